/*
 * Exercises how a card answers typed object requests from its cache, from registered actions, or
 * from both. Each test builds a card whose actions count their calls, so a changed or unchanged
 * counter shows whether a request got past the cache. Reads, creates and deletes go through the
 * same cache, keyed by object type and identifier, and the later tests check expiry, refusal of
 * bad calls and change notifications. The counters belong to one card object, so each test starts
 * from zero with its own card.
 */
#include <gtest/gtest.h>

#include "terminal/card/AppletObjects.h"
#include "terminal/card/Card.h"
#include "terminal/card/File.h"
#include "terminal/card/tests/CardTestDoubles.h"

namespace Orv::Middleware::Terminal {
namespace {

using Testing::ScriptedConnection;

// A card profile with a few registered actions that count their calls instead of talking to a card.
class ActionCard : public Card {
public:
    // The registered lambdas capture this, so they are valid only while this very object lives at
    // its address.
    ActionCard(std::shared_ptr<ICommandHandler> connection, bool caching)
        : Card("Reader", "3B", std::move(connection), caching, "TestCard") {
        RegisterAction<ActionType::Get, AppletStatus>([this](const std::string& id) {
            ++statusReads;
            return std::make_shared<AppletStatus>(this, id);
        });
        RegisterAction<ActionType::Get, CardManager>([this](const std::string& id) {
            ++managerReads;
            return std::make_shared<CardManager>(this, id);
        });
        RegisterAction<ActionType::Get, FileIdentity>([this](const std::string&) {
            return std::make_shared<FileIdentity>(this, "CD00CD01", 0, ByteVector{}, 0);
        });
        // A Create action receives the object itself, unlike Get and Delete, which receive an
        // identifier.
        RegisterAction<ActionType::Create, FileIdentity>(
            [this](const std::shared_ptr<FileIdentity>&) { ++creates; });
        RegisterAction<ActionType::Delete, File>([this](const std::string&) { ++deletes; });
        RegisterAction<ActionType::Get, File>([this](const std::string& id) {
            ++fileReads;
            return std::make_shared<File>(this, id, 1, 0, ByteVector{}, 0);
        });
        RegisterAction<ActionType::Exists, FilePicture>([](const std::string&) { return true; });
    }
    using Card::RegisterAction;

    int statusReads = 0, managerReads = 0, fileReads = 0, creates = 0, deletes = 0;
};

// With both flags the cache is asked first and the card only on a miss.
constexpr CacheFlags kBoth = CacheFlags::FromCache | CacheFlags::FromCard;

struct ObjectAccessTest : ::testing::Test {
    std::shared_ptr<ScriptedConnection> connection = std::make_shared<ScriptedConnection>();
};

TEST_F(ObjectAccessTest, KeysNameVerbTypeAndIdentifier) {
    EXPECT_EQ((ActionKey<ActionType::Get, AppletStatus>()),
              "Get class Orv::Middleware::Terminal::AppletStatus");
    // The key of an Exists action begins with the word Unknown.
    EXPECT_EQ((ActionKey<ActionType::Exists, FilePicture>()),
              "Unknown class Orv::Middleware::Terminal::FilePicture");
    // The separating space stays even when the identifier is empty, so this key ends in a space.
    EXPECT_EQ(CacheKey<AppletStatus>(""), "class Orv::Middleware::Terminal::AppletStatus ");
    EXPECT_EQ(CacheKey<File>("C000C001"), "class Orv::Middleware::Terminal::File C000C001");
}

TEST_F(ObjectAccessTest, FlagsChooseCacheCardOrBoth) {
    ActionCard card(connection, true);
    // Neither None nor a cache-only lookup on an empty cache may run the action; both give null
    // and leave the counter at 0.
    EXPECT_EQ(card.GetObject<AppletStatus>("", CacheFlags::None), nullptr);
    EXPECT_EQ(card.GetObject<AppletStatus>("", CacheFlags::FromCache), nullptr);
    EXPECT_EQ(card.statusReads, 0);

    auto first = card.GetObject<AppletStatus>("", kBoth);
    auto second = card.GetObject<AppletStatus>("", kBoth);
    EXPECT_EQ(first, second);
    EXPECT_EQ(card.GetObject<AppletStatus>("", CacheFlags::FromCache), first);
    EXPECT_EQ(card.statusReads, 1);

    // FromCard alone skips the lookup but still stores its result, replacing the old entry. That
    // is why the last request returns fresh, not first.
    auto fresh = card.GetObject<AppletStatus>("", CacheFlags::FromCard);
    EXPECT_NE(fresh, first);
    EXPECT_EQ(card.statusReads, 2);
    EXPECT_EQ(card.GetObject<AppletStatus>("", kBoth), fresh);
}

// With caching off, the FromCache flag finds nothing and results are not stored, so two requests
// make two different objects.
TEST_F(ObjectAccessTest, WithoutCachingEveryReadGoesToTheCard) {
    ActionCard card(connection, false);
    auto first = card.GetObject<AppletStatus>("", kBoth);
    auto second = card.GetObject<AppletStatus>("", kBoth);
    EXPECT_NE(first, second);
    EXPECT_EQ(card.statusReads, 2);
    EXPECT_EQ(card.GetCache().Size(), 0u);
}

TEST_F(ObjectAccessTest, TypesWithTheSameIdentifierAreSeparateEntries) {
    ActionCard card(connection, true);
    card.GetObject<AppletStatus>("01", kBoth);
    card.GetObject<CardManager>("01", kBoth);
    EXPECT_EQ(card.statusReads, 1);
    EXPECT_EQ(card.managerReads, 1);
    EXPECT_EQ(card.GetCache().Size(), 2u);
}

TEST_F(ObjectAccessTest, EntriesExpireAfterFiveMinutes) {
    ActionCard card(connection, true);
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The strategy reads the time through a reference to now, so advancing now ages the entries.
    // It is replaced before the first read so that the entry is stamped with this clock.
    card.GetCache().GetStrategy() = CardCacheStrategy<std::string, CardObject>([&] { return now; });
    card.GetObject<AppletStatus>("", kBoth);
    now += std::chrono::seconds(300);
    card.GetObject<AppletStatus>("", kBoth);
    EXPECT_EQ(card.statusReads, 1);
    // An entry aged exactly 300 seconds is still served, one aged 301 is not. The hit at 300 did
    // not renew it, otherwise it would be only one second old here.
    now += std::chrono::seconds(1);
    card.GetObject<AppletStatus>("", kBoth);
    EXPECT_EQ(card.statusReads, 2);
}

TEST_F(ObjectAccessTest, CreateAndDeleteKeepTheCacheInStep) {
    ActionCard card(connection, true);
    auto identity = std::make_shared<FileIdentity>(&card, "CD00CD01", 0, ByteVector{}, 0);
    card.CreateObject(identity);
    EXPECT_EQ(card.creates, 1);
    // Creating stores the very object passed in, under its own identifier. The entry for the empty
    // identifier is separate and stays unfilled.
    EXPECT_EQ(card.GetObject<FileIdentity>("CD00CD01", CacheFlags::FromCache), identity);
    EXPECT_EQ(card.GetObject<FileIdentity>("", CacheFlags::FromCache), nullptr);

    card.GetObject<File>("C000C001", kBoth);
    card.DeleteObject<File>("C000C001");
    EXPECT_EQ(card.deletes, 1);
    // The delete also dropped the cached File, so this request reaches the card again and makes
    // the second read.
    card.GetObject<File>("C000C001", kBoth);
    EXPECT_EQ(card.fileReads, 2);

    EXPECT_TRUE((card.ExecuteAction<ActionType::Exists, FilePicture>(std::string())));
}

TEST_F(ObjectAccessTest, MissingActionsAndEmptyObjectsAreRefused) {
    struct Case {
        std::function<void()> call;
        int code;
        std::string message;
    };
    Card plain("Reader", "3B", connection, true, "");
    ActionCard card(connection, true);
    // A missing action gives -13 on the card with an empty profile name but -4 on the named one,
    // with the same text. The null update has no action registered either, yet its message is
    // empty, so the null check comes before the action lookup.
    const Case cases[] = {
        {[&] { plain.GetObject<AppletStatus>("01", kBoth); }, -13, "Action not found."},
        {[&] { plain.DeleteObject<File>("C000C001"); }, -13, "Action not found."},
        {[&] { card.DeleteObject<AppletStatus>("01"); }, -4, "Action not found."},
        {[&] { card.CreateObject<FileIdentity>(nullptr); }, -4, ""},
        {[&] { card.UpdateObject<FileIdentity>(nullptr); }, -4, ""},
        {[&] {
             card.RegisterAction<ActionType::Get, AppletStatus>(
                 [](const std::string&) -> std::shared_ptr<AppletStatus> { return nullptr; });
         },
         -4, "CardProfile action function already registered."},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "expected " << c.code;
        } catch (const TerminalException& e) {
            EXPECT_EQ(e.GetCode(), c.code);
            EXPECT_EQ(e.GetMessage(), c.message);
        }
    }
    // The refused registration would have returned null. A count of 1 shows that the original
    // action ran, and that none of the rows above had run it.
    card.GetObject<AppletStatus>("", kBoth);
    EXPECT_EQ(card.statusReads, 1);  // the first registration stayed
}

TEST_F(ObjectAccessTest, ChangesOfObjectsReadFromTheCardAreForwardedOnce) {
    auto card = std::make_unique<ActionCard>(connection, true);
    std::vector<std::pair<std::string, std::string>> seen;
    card->ConnectDataChanged(
        [&](const std::string& type, const std::string& property) { seen.emplace_back(type, property); });

    auto read = card->GetObject<FileIdentity>("", kBoth);
    card->GetObject<FileIdentity>("", kBoth);  // served from the cache, not connected again
    read->MarkChanged("Additional");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("class Orv::Middleware::Terminal::FileIdentity"),
                                      std::string("Additional")));

    // An object handed to CreateObject is cached but not connected, so its change adds nothing to
    // seen.
    auto created = std::make_shared<FileIdentity>(card.get(), "CD00CD01", 0, ByteVector{}, 0);
    card->CreateObject(created);
    created->MarkChanged("Additional");
    EXPECT_EQ(seen.size(), 1u);

    // The test still shares ownership of read, which therefore outlives the card and must cope
    // with having no receiver.
    card.reset();
    read->MarkChanged("Additional");  // the card is gone: nothing to reach
    EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace Orv::Middleware::Terminal
