/*
 * Checks how the card object cache keeps, replaces and expires entries, and how it divides the
 * work with its strategy. The expiry tests run on a clock the fixture holds and moves forward by
 * hand, so five minutes pass without waiting and the limit can be tested to the nanosecond. A
 * second strategy only records its calls, which fixes the order in which the cache consults it.
 * The remaining tests cover a strategy without expiry and the flag operators.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "terminal/card/Cache.h"
#include "terminal/card/CacheFlags.h"
#include "terminal/card/CardObject.h"

namespace Orv::Middleware::Terminal {
namespace {

using namespace std::chrono_literals;
using Strategy = CardCacheStrategy<std::string, CardObject>;
using TimePoint = Strategy::Clock::time_point;

// The strategy's clock reads the member now through the captured this at each call, so adding to
// now ages the entries already stored.
class CardCacheTest : public ::testing::Test {
protected:
    TimePoint now{std::chrono::hours(1000)};
    CardCache<std::string, CardObject> cache{Strategy([this] { return now; })};

    // Hands back the stored object, so that a test can compare identity and not just equal
    // content.
    std::shared_ptr<CardObject> Add(const std::string& key) {
        auto object = std::make_shared<CardObject>(key);
        cache.Add(key, object);
        return object;
    }
};

// The limit is inclusive: at exactly five minutes the entry is still found, one nanosecond later
// it is not. The failed Find also removes the entry, hence size 0 without a purge.
TEST_F(CardCacheTest, EntryLivesFiveMinutesThenGetDropsIt) {
    const auto pin = Add("class Orv::Middleware::Terminal::Pin 01");
    now += 5min;
    EXPECT_EQ(cache.Find("class Orv::Middleware::Terminal::Pin 01"), pin);
    EXPECT_EQ(cache.Find("class Orv::Middleware::Terminal::Pin 02"), nullptr);

    now += 1ns;
    EXPECT_EQ(cache.Find("class Orv::Middleware::Terminal::Pin 01"), nullptr);
    EXPECT_EQ(cache.Size(), 0u);
    // The cache only dropped its share.
    EXPECT_EQ(pin->GetIdentifier(), "class Orv::Middleware::Terminal::Pin 01");
}

// The last lookup comes 8 minutes after the first put but 4 after the second, so it succeeds only
// if replacing restarts the time.
TEST_F(CardCacheTest, PutOfAnExistingKeyReplacesTheObjectAndRestartsItsTime) {
    Add("k");
    now += 4min;
    const auto second = Add("k");
    EXPECT_EQ(cache.Size(), 1u);
    now += 4min;
    EXPECT_EQ(cache.Find("k"), second);
}

// Purge goes by key order, not by age or order of insertion, and stops at the first live entry. At
// the purge "a" and "c" are 6 minutes old and "b" is 3, so an expired entry can outlast a purge
// until Find meets it.
TEST_F(CardCacheTest, PurgeTakesOnlyTheLeadingRunOfExpiredKeys) {
    Add("a");
    Add("c");
    now += 3min;
    const auto b = Add("b");
    now += 3min;  // "a" and "c" have expired, "b" has not.

    cache.Purge();
    EXPECT_EQ(cache.Size(), 2u);  // "a" went; the walk stopped at "b", so "c" stayed.
    EXPECT_EQ(cache.Find("c"), nullptr);
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_EQ(cache.Find("b"), b);

    // A put purges too: "b" is expired by now and comes first in key order.
    now += 3min;
    Add("d");
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_NE(cache.Find("d"), nullptr);
}

TEST_F(CardCacheTest, RemoveAndClear) {
    Add("a");
    Add("b");
    cache.Remove("never stored");
    EXPECT_EQ(cache.Size(), 2u);
    cache.Remove("a");
    EXPECT_EQ(cache.Find("a"), nullptr);
    EXPECT_EQ(cache.Size(), 1u);

    // Clear has to reach the strategy as well: "b" has not aged at all, yet the strategy no longer
    // counts it as valid. The cache stays usable afterwards.
    cache.Clear();
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_FALSE(cache.GetStrategy().IsValid("b"));
    Add("b");
    EXPECT_NE(cache.Find("b"), nullptr);
}

// Records every strategy call so tests can see which steps the cache takes.
class RecordingStrategy : public CacheStrategy<std::string, CardObject> {
public:
    // One text per call, the step and then its key; the expected list below depends on this exact
    // form.
    std::vector<std::string> calls;
    void OnInsert(const std::string& key, const std::shared_ptr<CardObject>&) override {
        calls.push_back("insert " + key);
    }
    void OnErase(const std::string& key) override { calls.push_back("erase " + key); }
    void OnAccess(const std::string& key) override { calls.push_back("access " + key); }
    void Clear() override { calls.push_back("clear"); }
    bool IsValid(const std::string& key) override {
        calls.push_back("valid " + key);
        return true;
    }
    // Adds no key to the list, so the purge that follows a put removes nothing.
    void CollectExpired(std::vector<std::string>&) override { calls.push_back("collect"); }
};

// A put inserts first and collects expired keys after. Putting an existing key erases the old
// entry before inserting the new one. A hit reports the access before validity is asked, so a
// strategy that renews entries on access would do so before they are judged.
TEST(CacheTest, StepsReachTheStrategyInOrder) {
    Cache<std::string, CardObject, RecordingStrategy> cache;
    auto& calls = cache.GetStrategy().calls;

    EXPECT_EQ(cache.Get("k"), nullptr);
    EXPECT_TRUE(calls.empty()) << "an empty cache answers without asking the strategy";

    cache.Put("k", std::make_shared<CardObject>("k"));
    cache.Put("k", std::make_shared<CardObject>("k"));
    EXPECT_NE(cache.Get("k"), nullptr);
    // A miss in a filled cache does not reach the strategy either, so "absent" does not appear in
    // the list.
    EXPECT_EQ(cache.Get("absent"), nullptr);
    cache.Remove("k");
    cache.Clear();
    EXPECT_EQ(calls, (std::vector<std::string>{"insert k", "collect", "erase k", "insert k", "collect",
                                               "access k", "valid k", "erase k", "clear"}));
}

TEST(CacheTest, BaseStrategyNeverExpires) {
    Cache<std::string, CardObject, CacheStrategy<std::string, CardObject>> cache;
    const auto object = std::make_shared<CardObject>("01");
    cache.Put("a", object);
    cache.Put("b", std::make_shared<CardObject>("02"));
    cache.Purge();
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_EQ(cache.Get("a"), object);
}

// The two sources are separate bits, so 1 | 2 gives 3 and either can be asked for. Asking for None
// gives false, where a test of the form (value & flag) == flag would give true.
TEST(CacheFlagsTest, ValuesAndCombinations) {
    EXPECT_EQ(static_cast<int>(CacheFlags::FromCache), 1);
    EXPECT_EQ(static_cast<int>(CacheFlags::FromCard), 2);
    const CacheFlags both = CacheFlags::FromCache | CacheFlags::FromCard;
    EXPECT_EQ(static_cast<int>(both), 3);
    EXPECT_TRUE(HasFlag(both, CacheFlags::FromCache));
    EXPECT_TRUE(HasFlag(both, CacheFlags::FromCard));
    EXPECT_FALSE(HasFlag(CacheFlags::FromCache, CacheFlags::FromCard));
    EXPECT_FALSE(HasFlag(CacheFlags::None, CacheFlags::FromCache));
    EXPECT_FALSE(HasFlag(both, CacheFlags::None));
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
