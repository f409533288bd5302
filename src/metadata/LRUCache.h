// A least-recently-used cache with a bounded size and a sweeping thread of its own
// that drops entries not inserted or replaced for five minutes. The Kubernetes
// metadata client keeps two of them (by container id and by IP address), shared by
// every labelling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace ferrow::lru11 {

// Lock policy that takes no lock. The sweeping thread always runs, so such a cache
// is sound only when its owner orders every sweep against its own calls (through a
// sleeper it controls); a cache shared with the real sweep uses std::mutex.
struct NullLock {
    void lock() {}
    void unlock() {}
    bool try_lock() { return true; }
};

template <typename Key, typename Value>
struct KeyValuePair {
    KeyValuePair(Key key, Value value, std::chrono::steady_clock::time_point insertTime)
        : mKey(std::move(key)), mValue(std::move(value)), mInsertTime(insertTime) {}

    Key mKey;
    Value mValue;
    // Of the last Insert of this key; lookups never change it.
    std::chrono::steady_clock::time_point mInsertTime;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
// Waits for the given period; must return soon after stop is requested on the token.
using Sleeper = std::function<void(std::chrono::steady_clock::duration, std::stop_token)>;

// The default sleeper: waits on a condition variable that a stop request signals, so
// a sleep woken early (spuriously or by a signal) goes on for the remaining time.
void SleepUnlessStopped(std::chrono::steady_clock::duration period, std::stop_token stop);

// Hash of text keys that also takes views, so a lookup by view builds no key.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

template <typename Key, typename Value>
using DefaultMap = std::unordered_map<Key,
                                      typename std::list<KeyValuePair<Key, Value>>::iterator,
                                      std::conditional_t<std::is_same_v<Key, std::string>, TextHash, std::hash<Key>>,
                                      std::equal_to<>>;

template <typename Key, typename Value, typename Lock = std::mutex, typename Map = DefaultMap<Key, Value>>
class Cache {
public:
    static constexpr std::chrono::seconds kStaleAge{300};
    static constexpr std::chrono::seconds kSweepPeriod{60};

    // `maxSize` 0 means unbounded; pruning starts once the size reaches `maxSize` +
    // `elasticity`. The sweeping thread starts before the constructor returns. Null
    // callables mean the steady clock and SleepUnlessStopped.
    Cache(uint64_t maxSize, uint64_t elasticity, SteadyClock clock = nullptr, Sleeper sleeper = nullptr)
        : mMaxSize(maxSize),
          mElasticity(elasticity),
          mClock(clock ? std::move(clock) : SteadyClock(&std::chrono::steady_clock::now)),
          mSleeper(sleeper ? std::move(sleeper) : Sleeper(&SleepUnlessStopped)),
          mSweeper([this](std::stop_token stop) { SweepLoop(stop); }) {}

    // Stops the sweep, which wakes at once, and joins it before the entries go.
    virtual ~Cache() {
        mSweeper.request_stop();
        if (mSweeper.joinable()) {
            mSweeper.join();
        }
    }

    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // A present key gets the new value and a fresh insert time and moves to the front,
    // with no pruning; a new key goes to the front and may evict from the back.
    void Insert(const Key& key, Value value) {
        const auto now = mClock();
        std::lock_guard<Lock> guard(mLock);
        auto found = mCache.find(key);
        if (found != mCache.end()) {
            found->second->mValue = std::move(value);
            found->second->mInsertTime = now;
            mKeys.splice(mKeys.begin(), mKeys, found->second);
            return;
        }
        mKeys.emplace_front(key, std::move(value), now);
        try {
            mCache.emplace(key, mKeys.begin());
        } catch (...) {
            mKeys.pop_front();
            throw;
        }
        Prune();
    }

    // False when absent. A hit moves the entry to the front (its insert time stays)
    // and copies the value out, so a shared value outlives a later eviction.
    template <typename K>
    bool Lookup(const K& key, Value& value) {
        std::lock_guard<Lock> guard(mLock);
        auto found = mCache.find(key);
        if (found == mCache.end()) {
            return false;
        }
        mKeys.splice(mKeys.begin(), mKeys, found->second);
        value = found->second->mValue;
        return true;
    }

    // Observers that leave the order alone.
    template <typename K>
    bool Contains(const K& key) const {
        std::lock_guard<Lock> guard(mLock);
        return mCache.find(key) != mCache.end();
    }
    size_t Size() const {
        std::lock_guard<Lock> guard(mLock);
        return mCache.size();
    }

private:
    using List = std::list<KeyValuePair<Key, Value>>;

    // Called with the lock held.
    void Prune() {
        if (mMaxSize == 0 || mCache.size() < mMaxSize + mElasticity) {
            return;
        }
        while (mCache.size() > mMaxSize) {
            mCache.erase(mKeys.back().mKey);
            mKeys.pop_back();
        }
    }

    // Removes from the back what was inserted more than kStaleAge ago, stopping at the
    // first younger entry: entries nearer the front are not examined.
    void Sweep() {
        const auto cutoff = mClock() - kStaleAge;
        std::lock_guard<Lock> guard(mLock);
        while (!mKeys.empty() && mKeys.back().mInsertTime < cutoff) {
            mCache.erase(mKeys.back().mKey);
            mKeys.pop_back();
        }
    }

    void SweepLoop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            Sweep();
            mSleeper(kSweepPeriod, stop);
        }
    }

    mutable Lock mLock;
    Map mCache;
    List mKeys; // most recently used first
    const uint64_t mMaxSize;
    const uint64_t mElasticity;
    const SteadyClock mClock;
    const Sleeper mSleeper;
    // Last, so it starts after every member it uses; its stop state is the stop flag.
    std::jthread mSweeper;
};

} // namespace ferrow::lru11
