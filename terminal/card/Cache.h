// A key-to-object cache whose keeping rules come from a strategy object, and the card's cache that keeps each
// entry for five minutes. The cache has no lock: its card uses it under the caller's entry lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace Orv::Middleware::Terminal {

// Keeps everything: every step is a no-op and every entry stays valid.
template <typename Key, typename Value>
class CacheStrategy {
public:
    CacheStrategy() = default;
    CacheStrategy(const CacheStrategy&) = default;
    CacheStrategy& operator=(const CacheStrategy&) = default;
    CacheStrategy(CacheStrategy&&) = default;
    CacheStrategy& operator=(CacheStrategy&&) = default;
    virtual ~CacheStrategy() = default;

    virtual void OnInsert(const Key& /*key*/, const std::shared_ptr<Value>& /*object*/) {}
    virtual void OnErase(const Key& /*key*/) {}
    virtual void OnAccess(const Key& /*key*/) {}
    virtual void Clear() {}
    virtual bool IsValid(const Key& /*key*/) { return true; }
    // Appends the keys of entries the cache should drop now.
    virtual void CollectExpired(std::vector<Key>& /*expired*/) {}
};

// Keeps each entry for five minutes from the time it was stored. The clock is injectable so tests can move
// time; it is a monotonic clock, so setting the wall clock neither ages nor revives entries.
template <typename Key, typename Value>
class CardCacheStrategy : public CacheStrategy<Key, Value> {
public:
    using Clock = std::chrono::steady_clock;
    using ClockFunction = std::function<Clock::time_point()>;
    static constexpr std::chrono::seconds Lifetime{300};

    CardCacheStrategy() : clock_(&Clock::now) {}
    explicit CardCacheStrategy(ClockFunction clock)
        : clock_(clock ? std::move(clock) : ClockFunction(&Clock::now)) {}
    ~CardCacheStrategy() override = default;

    void OnInsert(const Key& key, const std::shared_ptr<Value>& /*object*/) override {
        stored_[key] = clock_();
    }
    void OnErase(const Key& key) override { stored_.erase(key); }
    void Clear() override { stored_.clear(); }

    bool IsValid(const Key& key) override {
        auto found = stored_.find(key);
        return found != stored_.end() && !IsExpired(found->second, clock_());
    }

    // Only the leading run of expired entries in key order is collected: the walk stops at the first entry
    // that is still valid. An expired entry behind it goes when a Get meets it or a later purge reaches it.
    void CollectExpired(std::vector<Key>& expired) override {
        const auto now = clock_();
        for (const auto& [key, storedAt] : stored_) {
            if (!IsExpired(storedAt, now)) break;
            expired.push_back(key);
        }
    }

private:
    static bool IsExpired(Clock::time_point storedAt, Clock::time_point now) {
        return now > storedAt + Lifetime;
    }

    ClockFunction clock_;
    std::map<Key, Clock::time_point> stored_;
};

// Every step goes through a virtual slot, so a derived cache or strategy can replace any of them.
template <typename Key, typename Value, typename Strategy>
class Cache {
public:
    using Map = std::map<Key, std::shared_ptr<Value>>;

    Cache() = default;
    explicit Cache(Strategy strategy) : strategy_(std::move(strategy)) {}
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;
    virtual ~Cache() = default;

    // Stores the object, replacing an entry under the same key (whose record the strategy forgets first).
    virtual void Put(const Key& key, std::shared_ptr<Value> object) {
        if (!map_.empty()) Erase(map_.find(key));
        auto inserted = map_.emplace(key, std::move(object)).first;
        strategy_.OnInsert(inserted->first, inserted->second);
        Purge();
    }

    // The stored object, or empty when there is none or the strategy no longer counts it as valid (the entry
    // is then dropped). An empty cache answers without asking the strategy.
    virtual std::shared_ptr<Value> Get(const Key& key) {
        if (map_.empty()) return nullptr;
        auto found = map_.find(key);
        if (found == map_.end()) return nullptr;
        strategy_.OnAccess(key);
        if (strategy_.IsValid(key)) return found->second;
        Erase(found);
        return nullptr;
    }

    virtual void Clear() {
        strategy_.Clear();
        map_.clear();
    }

    // Drops the entries the strategy reports as expired.
    virtual void Purge() {
        std::vector<Key> expired;
        strategy_.CollectExpired(expired);
        for (const Key& key : expired) Erase(map_.find(key));
    }

    // Does nothing for a key that has no entry.
    void Remove(const Key& key) { Erase(map_.find(key)); }

    // Drops every entry whose key the predicate picks.
    template <typename Predicate>
    void RemoveIf(Predicate picks) {
        for (auto position = map_.begin(); position != map_.end();) {
            auto next = std::next(position);
            if (picks(position->first)) Erase(position);
            position = next;
        }
    }

    std::size_t Size() const { return map_.size(); }
    Strategy& GetStrategy() { return strategy_; }

protected:
    // Drops the entry at the position; the end position does nothing.
    virtual void Erase(typename Map::iterator position) {
        if (position == map_.end()) return;
        strategy_.OnErase(position->first);
        map_.erase(position);
    }

private:
    Strategy strategy_;
    Map map_;
};

// The cache a card keeps of the objects it read or created.
template <typename Key, typename Value>
class CardCache : public Cache<Key, Value, CardCacheStrategy<Key, Value>> {
    using Base = Cache<Key, Value, CardCacheStrategy<Key, Value>>;

public:
    using Base::Base;
    ~CardCache() override = default;

    void Add(const Key& key, std::shared_ptr<Value> object) { this->Put(key, std::move(object)); }
    std::shared_ptr<Value> Find(const Key& key) { return this->Get(key); }
};

}  // namespace Orv::Middleware::Terminal
