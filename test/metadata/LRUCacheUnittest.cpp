/*
 * Drives a size- and age-bounded cache through its real sweeping thread, with the clock and the
 * sleep between passes replaced so that time moves only on request. The first test replays
 * scripted steps and checks which keys remain. The next two check value ownership and deferred
 * pruning. The last two turn to threads: one destroys a cache whose sweep is asleep, the other
 * mixes inserts, lookups and back-to-back sweeps. Clocks, sleepers and counters are declared
 * before the cache because its thread reaches them by reference and must end first.
 */
#include "metadata/LRUCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test/support/ChildProcess.h"
#include "test/support/FakeClock.h"
#include "test/support/FakeSleeper.h"

namespace ferrow {

namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::FakeSleeper;

using TextCache = lru11::Cache<std::string, std::shared_ptr<std::string>, std::mutex>;

// The fake clock counts seconds.
lru11::SteadyClock SteadyFrom(const FakeClock& clock) {
    // The clock is captured by reference and read at each call, so an Advance is seen by the next
    // reading, and the clock must outlive any cache holding this function.
    return [&clock] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock.Now())); };
}

std::string Key(int i) {
    return "k" + std::to_string(i);
}

// One step of a scenario: insert keys k<from>..k<to - 1> or a named key, look a key
// up, move the clock on, or let the sweeping thread run one pass.
struct Step {
    enum Kind { Insert, Lookup, Advance, Sweep } kind;
    // In an Insert step an empty key selects the range below; any other value names the single key
    // to insert.
    std::string key;
    int from = 0;
    // Exclusive, so 0 to 501 inserts k0 through k500.
    int to = 0;
    int64_t seconds = 0;
};

Step InsertRange(int from, int to) {
    return {Step::Insert, "", from, to};
}
Step Insert(std::string key) {
    return {Step::Insert, std::move(key)};
}
Step Lookup(std::string key) {
    return {Step::Lookup, std::move(key)};
}
Step Advance(int64_t seconds) {
    // The two zeros fill the unused range so that the last initializer lands in seconds.
    return {Step::Advance, "", 0, 0, seconds};
}
Step Sweep() {
    return {Step::Sweep, ""};
}

} // namespace

TEST(LRUCacheTest, SizeOrderAndAgeFollowInsertsLookupsAndSweeps) {
    struct Case {
        const char* name;
        uint64_t maxSize;
        std::vector<Step> steps;
        size_t size;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Ages follow from the steps. In the first sweep case front-old enters at 1000, back-301 at
    // 1009 and stop-299 at 1011, and the sweep runs at 1310. The lookup has put front-old in
    // front, so the sweep meets back-301 first (301 s, removed), then stop-299 (299 s, stop), and
    // never reaches front-old although it is 310 s old. Two seconds later both remaining entries
    // are past 300 s and go.
    const std::vector<Case> cases = {
        {"500 distinct inserts evict nothing", 500, {InsertRange(0, 500)}, 500, {Key(0), Key(499)}, {}},
        {"the 501st distinct key evicts the least recently used",
         500,
         {InsertRange(0, 501)},
         500,
         {Key(1), Key(500)},
         {Key(0)}},
        {"a lookup of the oldest key makes the second oldest the victim",
         500,
         {InsertRange(0, 500), Lookup(Key(0)), Insert(Key(500))},
         500,
         {Key(0), Key(2), Key(500)},
         {Key(1)}},
        {"re-inserting a present key neither grows nor prunes",
         500,
         {InsertRange(0, 500), Insert(Key(0))},
         500,
         {Key(0), Key(1), Key(499)},
         {}},
        {"re-inserting moves the key to the front",
         500,
         {InsertRange(0, 500), Insert(Key(0)), Insert(Key(500))},
         500,
         {Key(0), Key(2)},
         {Key(1)}},
        {"re-inserting refreshes the insert time",
         500,
         {InsertRange(0, 500), Advance(10), Insert(Key(0)), Advance(295), Sweep()},
         1,
         {Key(0)},
         {Key(1), Key(499)}},
        {"maxSize 0 grows without bound", 0, {InsertRange(0, 2000)}, 2000, {Key(0), Key(1999)}, {}},
        {"the sweep removes from the back and stops at the first younger entry",
         500,
         {Insert("front-old"), Advance(9), Insert("back-301"), Advance(2), Insert("stop-299"), Lookup("front-old"),
          Advance(299), Sweep()},
         2,
         {"front-old", "stop-299"},
         {"back-301"}},
        {"a lookup moves an entry but never extends its life",
         500,
         {Insert("front-old"), Advance(9), Insert("back-301"), Advance(2), Insert("stop-299"), Lookup("front-old"),
          Advance(299), Sweep(), Lookup("front-old"), Advance(2), Sweep()},
         0,
         {},
         {"front-old", "stop-299"}},
        {"an entry of exactly 300 s stays", 500, {Insert("a"), Advance(300), Sweep()}, 1, {"a"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(1000);
        FakeSleeper sleeper;
        // The slack is 0 here, so the first key beyond maxSize already evicts.
        TextCache cache(c.maxSize, 0, SteadyFrom(clock), sleeper.AsFunction());
        // The first pass runs on the empty cache as the thread starts.
        ASSERT_TRUE(sleeper.WaitEntered(1, 10s));
        for (const Step& step : c.steps) {
            switch (step.kind) {
                case Step::Insert:
                    if (step.key.empty()) {
                        for (int i = step.from; i < step.to; ++i) {
                            cache.Insert(Key(i), std::make_shared<std::string>(Key(i)));
                        }
                    } else {
                        cache.Insert(step.key, std::make_shared<std::string>(step.key));
                    }
                    break;
                case Step::Lookup: {
                    std::shared_ptr<std::string> value;
                    // The lookup is an action as much as a check: a hit moves the key to the
                    // front, which later evictions and sweeps depend on.
                    ASSERT_TRUE(cache.Lookup(step.key, value)) << step.key;
                    EXPECT_EQ(step.key, *value);
                    break;
                }
                case Step::Advance:
                    clock.Advance(step.seconds);
                    break;
                case Step::Sweep:
                    // The pass runs on the cache's own thread, so the steps after it, and the
                    // final checks, rely on this wait having succeeded.
                    ASSERT_TRUE(sleeper.RunPass(10s));
                    break;
            }
        }
        EXPECT_EQ(c.size, cache.Size());
        for (const std::string& key : c.present) {
            EXPECT_TRUE(cache.Contains(key)) << key;
        }
        for (const std::string& key : c.absent) {
            EXPECT_FALSE(cache.Contains(key)) << key;
        }
        // The sweep asks for a one-minute sleep whatever the size limit; the fake sleeper only
        // records it.
        EXPECT_EQ(std::chrono::steady_clock::duration(60s), sleeper.LastPeriod());
    }
}

// With room for a single entry, the second distinct key is enough to evict the first.
TEST(LRUCacheTest, ReplacingAndLookingUpHandOutTheCurrentValue) {
    FakeClock clock;
    FakeSleeper sleeper;
    TextCache cache(1, 0, SteadyFrom(clock), sleeper.AsFunction());
    std::shared_ptr<std::string> value;
    EXPECT_FALSE(cache.Lookup(std::string_view("a"), value));
    EXPECT_EQ(nullptr, value);

    auto first = std::make_shared<std::string>("first");
    cache.Insert("a", first);
    cache.Insert("a", std::make_shared<std::string>("second"));
    // Only the local pointer is left, so the cache dropped its own reference when the key was
    // inserted again.
    EXPECT_EQ(1, first.use_count()) << "the replaced value is released";
    ASSERT_TRUE(cache.Lookup(std::string_view("a"), value));
    EXPECT_EQ("second", *value);

    // Evicted by the next key, the value handed out lives on with its holder alone.
    cache.Insert("b", std::make_shared<std::string>("other"));
    EXPECT_FALSE(cache.Contains("a"));
    EXPECT_EQ("second", *value);
    EXPECT_EQ(1, value.use_count());
}

// With a limit of 4 and a slack of 2, the fifth key is tolerated. The sixth reaches 4 + 2 and
// prunes down to 4, not to 5, so k0 and k1 leave together.
TEST(LRUCacheTest, ElasticityDefersPruningUntilTheSlackIsUsed) {
    FakeClock clock;
    FakeSleeper sleeper;
    TextCache cache(4, 2, SteadyFrom(clock), sleeper.AsFunction());
    for (int i = 0; i < 5; ++i) {
        cache.Insert(Key(i), nullptr);
    }
    EXPECT_EQ(5u, cache.Size());
    cache.Insert(Key(5), nullptr);
    EXPECT_EQ(4u, cache.Size());
    EXPECT_FALSE(cache.Contains(Key(0)));
    EXPECT_FALSE(cache.Contains(Key(1)));
    EXPECT_TRUE(cache.Contains(Key(2)));
}

// The real sleeper: a sweep period is a minute, so a destructor that waited for the
// sleep to end would still be running long after this wait gives up.
TEST(LRUCacheTest, DestroyingWhileTheSweepSleepsDoesNotWaitForThePeriod) {
    std::atomic<int> sleeps{0};
    auto cache = std::make_unique<TextCache>(
        500, 0, nullptr, [&](std::chrono::steady_clock::duration period, std::stop_token stop) {
            // Counted before sleeping, so a count of 1 tells the test that the first pass is over
            // and the sleep is about to begin.
            ++sleeps;
            lru11::SleepUnlessStopped(period, stop);
        });
    cache->Insert("a", std::make_shared<std::string>("value"));
    // Destroying earlier could stop the thread before it ever slept, and the wake-up would go
    // untested.
    ASSERT_TRUE(test::WaitUntil([&] { return sleeps.load() == 1; }, 10s));

    std::atomic<bool> destroyed{false};
    // Destruction runs on its own thread so that the wait below can time it; 20 s is well short of
    // the 60 s period.
    std::thread destroyer([&] {
        cache.reset();
        destroyed = true;
    });
    EXPECT_TRUE(test::WaitUntil([&] { return destroyed.load(); }, 20s));
    destroyer.join();
    EXPECT_EQ(1, sleeps.load()) << "the woken sweep ends instead of running again";
}

// Callers on eight threads while the sweep runs without pause and the entries age:
// the map and the list must stay one (every hit holds its own key's value).
TEST(LRUCacheTest, ConcurrentInsertsAndLookupsWhileSweeping) {
    FakeClock clock;
    std::atomic<bool> swept{false};
    // This sleeper returns at once, so passes follow each other with only a yield between them.
    TextCache cache(500, 0, SteadyFrom(clock), [&](std::chrono::steady_clock::duration, std::stop_token) {
        swept = true;
        std::this_thread::yield();
    });
    constexpr int kThreads = 8;
    constexpr int kOps = 4000;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::shared_ptr<std::string> value;
            for (int i = 0; i < kOps; ++i) {
                // 7 shares no factor with 1200, so a thread walks through all 1200 keys before
                // repeating one, and the offset of 131 per thread starts them apart. More keys
                // than the 500 allowed keeps eviction busy.
                const std::string key = Key((i * 7 + t * 131) % 1200);
                if (i % 3 == 0) {
                    cache.Insert(key, std::make_shared<std::string>(key));
                    // Each thread inserts 1334 times, so the clock is moved 10672 times in all,
                    // far past the 300 s life of an entry.
                    clock.Advance(1);
                } else if (cache.Lookup(key, value) && *value != key) {
                    // A miss is not counted, since eviction or a sweep may have taken the key;
                    // only a hit with another key's value is an error.
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(swept.load());
    EXPECT_EQ(0, mismatches.load());
    EXPECT_LE(cache.Size(), 500u);
}

} // namespace ferrow
