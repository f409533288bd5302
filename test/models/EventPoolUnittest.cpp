#include "models/EventPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"
#include "models/RawEvent.h"
#include "models/SpanEvent.h"
#include "test/support/FakeClock.h"
#include "test/support/FlagTable.h"
#include "test/support/LogCapture.h"
#include "test/support/LongCase.h"

namespace ferrow {

namespace {

using test::FakeClock;
using test::LogCapture;

constexpr auto kLog = PipelineEvent::Type::LOG;

std::shared_ptr<SourceBuffer> NewBuffer() {
    return std::make_shared<SourceBuffer>();
}

// Gives `n` new, reset log events to `pool`.
void GiveBack(EventPool& pool, size_t n) {
    std::vector<std::unique_ptr<LogEvent>> events;
    for (size_t i = 0; i < n; ++i) {
        events.push_back(std::make_unique<LogEvent>(nullptr));
    }
    pool.Release(std::move(events));
}

std::string GcLine(const char* type, size_t freed, size_t left) {
    return std::string("event type:") + type + "\tgc event cnt:" + std::to_string(freed)
        + "\tpool size:" + std::to_string(left);
}

} // namespace

TEST(EventPoolTest, IntervalFlag) {
    test::ExpectFlags({{"event_pool_gc_interval_sec", "int32", "60", ""}});
}

// Each row gives events back, hands some out, returns those, then runs one pass.
TEST(EventPoolTest, CollectionKeepsWhatTheBusiestMomentUsed) {
    struct Case {
        const char* name;
        bool shared;
        size_t givenBack;
        size_t handedOut;
        size_t freed;
        size_t left;
    } cases[] = {
        {"untouched list is freed whole", false, 5, 0, 5, 0},
        {"list that ran down to zero keeps everything", false, 3, 3, 0, 3},
        {"frees the events no hand-out needed", false, 5, 2, 3, 2},
        {"empty pool frees nothing", false, 0, 0, 0, 0},
        {"shared: standby list is freed at every pass", true, 4, 0, 4, 0},
        {"shared: standby freed even when the active list ran dry", true, 1, 1, 1, 0},
        {"shared: unused actives and returns are freed", true, 5, 2, 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(1000);
        EventPool pool(c.shared, clock.AsFunction());
        PipelineEventGroup group(NewBuffer());
        GiveBack(pool, c.givenBack);
        std::vector<std::unique_ptr<LogEvent>> taken;
        for (size_t i = 0; i < c.handedOut; ++i) {
            taken.push_back(pool.AcquireLogEvent(&group));
        }
        for (auto& event : taken) {
            event->Reset();
        }
        pool.Release(std::move(taken));

        LogCapture capture;
        pool.CheckGC();
        EXPECT_EQ(c.left, pool.FreeCount(kLog));
        if (c.freed > 0) {
            EXPECT_TRUE(capture.Contains({"event pool gc:done", GcLine("log", c.freed, c.left)})) << capture.All();
        } else {
            EXPECT_TRUE(capture.Lines().empty()) << capture.All();
        }
    }
}

TEST(EventPoolTest, PassNeedsStrictlyMoreThanTheInterval) {
    FakeClock clock(1000);
    EventPool pool(false, clock.AsFunction());
    LogCapture capture;

    // A new pool's last pass is at 0, so its first check collects.
    GiveBack(pool, 2);
    pool.CheckGC();
    EXPECT_EQ(0u, pool.FreeCount(kLog));

    GiveBack(pool, 2);
    clock.Set(1060);
    pool.CheckGC();
    EXPECT_EQ(2u, pool.FreeCount(kLog));
    clock.Set(1061);
    pool.CheckGC();
    EXPECT_EQ(0u, pool.FreeCount(kLog));

    // The interval is read at every check.
    FLAGS_event_pool_gc_interval_sec = 5;
    GiveBack(pool, 1);
    clock.Set(1066);
    pool.CheckGC();
    EXPECT_EQ(1u, pool.FreeCount(kLog));
    clock.Set(1067);
    pool.CheckGC();
    EXPECT_EQ(0u, pool.FreeCount(kLog));
    FLAGS_event_pool_gc_interval_sec = 60;
}

TEST(EventPoolTest, KindsAreCollectedInOrder) {
    FakeClock clock(1000);
    EventPool pool(true, clock.AsFunction());
    {
        PipelineEventGroup group(NewBuffer());
        group.AddRawEvent(true, &pool);
        group.AddSpanEvent(true, &pool);
        group.AddMetricEvent(true, &pool);
        group.AddLogEvent(true, &pool);
        group.AddLogEvent(true, &pool);
    }
    LogCapture capture;
    pool.CheckGC();
    auto lines = capture.Lines();
    ASSERT_EQ(4u, lines.size()) << capture.All();
    EXPECT_NE(std::string::npos, lines[0].find(GcLine("log", 2, 0)));
    EXPECT_NE(std::string::npos, lines[1].find(GcLine("metric", 1, 0)));
    EXPECT_NE(std::string::npos, lines[2].find(GcLine("span", 1, 0)));
    EXPECT_NE(std::string::npos, lines[3].find(GcLine("raw", 1, 0)));
}

TEST(EventPoolTest, SharedPoolSwapsInStandbyOnlyWhenActiveRunsDry) {
    EventPool pool(true);
    PipelineEventGroup group(NewBuffer());

    // Both lists empty: a new event, attached to the group.
    auto fresh = pool.AcquireLogEvent(&group);
    EXPECT_EQ(&group, fresh->GetPipelineEventGroup());
    EXPECT_EQ(0u, pool.FreeCount(kLog));

    fresh->Reset();
    LogEvent* freshRaw = fresh.get();
    std::vector<std::unique_ptr<LogEvent>> back;
    back.push_back(std::move(fresh));
    pool.Release(std::move(back));
    EXPECT_EQ(1u, pool.FreeCount(kLog));

    auto reused = pool.AcquireLogEvent(&group);
    EXPECT_EQ(freshRaw, reused.get());
    EXPECT_EQ(&group, reused->GetPipelineEventGroup());
    EXPECT_EQ(0u, pool.FreeCount(kLog));

    // While the active list still holds events, returns wait in the standby list.
    std::vector<std::unique_ptr<LogEvent>> two;
    two.push_back(std::make_unique<LogEvent>(nullptr));
    two.push_back(std::make_unique<LogEvent>(nullptr));
    LogEvent* firstOfTwo = two[0].get();
    LogEvent* secondOfTwo = two[1].get();
    pool.Release(std::move(two));
    auto second = pool.AcquireLogEvent(&group);
    EXPECT_EQ(secondOfTwo, second.get()); // swapped in, taken from the end
    std::vector<std::unique_ptr<LogEvent>> late;
    late.push_back(std::make_unique<LogEvent>(nullptr));
    LogEvent* lateRaw = late[0].get();
    pool.Release(std::move(late));
    auto first = pool.AcquireLogEvent(&group);
    EXPECT_EQ(firstOfTwo, first.get());
    auto third = pool.AcquireLogEvent(&group);
    EXPECT_EQ(lateRaw, third.get());
    EXPECT_EQ(0u, pool.FreeCount(kLog));
}

TEST(EventPoolTest, GroupGivesEventsBackToTheirOwnPoolAndKind) {
    EventPool first(true);
    EventPool second(false);
    {
        PipelineEventGroup group(NewBuffer());
        group.AddLogEvent(true, &first)->SetContent("k", "v");
        group.AddRawEvent(true, &first)->SetContent("raw");
        group.AddLogEvent(true, &second);
        group.AddMetricEvent(true, &second)->SetName("m");
        group.AddLogEvent(true, &first);
        group.AddLogEvent(); // not pooled: deleted
        group.AddSpanEvent(false, &first); // a pool without the flag: deleted
    }
    EXPECT_EQ(2u, first.FreeCount(PipelineEvent::Type::LOG));
    EXPECT_EQ(1u, first.FreeCount(PipelineEvent::Type::RAW));
    EXPECT_EQ(0u, first.FreeCount(PipelineEvent::Type::SPAN));
    EXPECT_EQ(1u, second.FreeCount(PipelineEvent::Type::LOG));
    EXPECT_EQ(1u, second.FreeCount(PipelineEvent::Type::METRIC));

    // What comes back out is reset and of the kind asked for.
    PipelineEventGroup next(NewBuffer());
    RawEvent* raw = next.AddRawEvent(true, &first);
    EXPECT_EQ(PipelineEvent::Type::RAW, raw->GetType());
    EXPECT_TRUE(raw->GetContent().empty());
    EXPECT_EQ(&next, raw->GetPipelineEventGroup());
    LogEvent* log = next.AddLogEvent(true, &first);
    EXPECT_TRUE(log->begin() == log->end());
    MetricEvent* metric = next.AddMetricEvent(true, &second);
    EXPECT_TRUE(metric->GetName().empty());
}

TEST(EventPoolTest, CopiedGroupReturnsItsPooledCopies) {
    EventPool pool(false);
    {
        PipelineEventGroup group(NewBuffer());
        group.AddLogEvent(true, &pool);
        group.AddLogEvent(true, &pool);
        PipelineEventGroup copy = group.Copy();
    }
    EXPECT_EQ(4u, pool.FreeCount(kLog));
}

TEST(EventPoolTest, ThreadLocalPoolOfTheDestroyingThread) {
    // Created here from this thread's pool, destroyed on another thread: the events
    // go to that thread's pool.
    auto group = std::make_unique<PipelineEventGroup>(NewBuffer());
    LogEvent* event = group->AddLogEvent(true);
    EXPECT_EQ(group.get(), event->GetPipelineEventGroup());
    group->AddSpanEvent(true);
    EXPECT_EQ(0u, GetThreadLocalEventPool().FreeCount(kLog));

    size_t otherLogs = 0;
    size_t otherSpans = 0;
    std::thread other([&] {
        group.reset();
        otherLogs = GetThreadLocalEventPool().FreeCount(kLog);
        otherSpans = GetThreadLocalEventPool().FreeCount(PipelineEvent::Type::SPAN);
    });
    other.join();
    EXPECT_EQ(1u, otherLogs);
    EXPECT_EQ(1u, otherSpans);
    EXPECT_EQ(0u, GetThreadLocalEventPool().FreeCount(kLog));

    // On one thread the event comes straight back out of its pool.
    LogEvent* first = nullptr;
    {
        PipelineEventGroup local(NewBuffer());
        first = local.AddLogEvent(true);
    }
    EXPECT_EQ(1u, GetThreadLocalEventPool().FreeCount(kLog));
    PipelineEventGroup again(NewBuffer());
    std::unique_ptr<LogEvent> created = again.CreateLogEvent(true);
    EXPECT_EQ(first, created.get());
    EXPECT_EQ(&again, created->GetPipelineEventGroup());
}

// A group owned by a thread-local object that was built before the thread's pool
// is destroyed after that pool: its events are freed directly instead of going into
// the destroyed pool, and pooled creation there makes plain events.
TEST(EventPoolTest, GroupsOutlivingTheThreadPoolFreeTheirEvents) {
    struct Holder {
        std::unique_ptr<PipelineEventGroup> mGroup;
        bool* mSawPoolGone = nullptr;
        ~Holder() {
            *mSawPoolGone = TryGetThreadLocalEventPool() == nullptr;
            mGroup.reset();
            PipelineEventGroup late(NewBuffer());
            late.AddLogEvent(true)->SetContent("k", "v");
        }
    };
    bool sawPoolGone = false;
    std::thread thread([&] {
        thread_local Holder holder; // made before the thread's pool, so destroyed after it
        holder.mSawPoolGone = &sawPoolGone;
        holder.mGroup = std::make_unique<PipelineEventGroup>(NewBuffer());
        holder.mGroup->AddLogEvent(true)->SetContent("a", "b");
        holder.mGroup->AddMetricEvent(true);
    });
    thread.join();
    EXPECT_TRUE(sawPoolGone);
}

namespace {

// Hands groups from the acquiring thread to one releasing thread.
class GroupQueue {
public:
    void Push(std::unique_ptr<PipelineEventGroup> group) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mGroups.push_back(std::move(group));
        }
        mCv.notify_one();
    }
    void Close() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mClosed = true;
        }
        mCv.notify_one();
    }
    // Null once the queue is closed and drained.
    std::unique_ptr<PipelineEventGroup> Pop() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCv.wait(lock, [this] { return mClosed || !mGroups.empty(); });
        if (mGroups.empty()) {
            return nullptr;
        }
        auto group = std::move(mGroups.front());
        mGroups.pop_front();
        return group;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::deque<std::unique_ptr<PipelineEventGroup>> mGroups;
    bool mClosed = false;
};

} // namespace

// One thread takes events from a shared pool and collects it now and then while
// four threads destroy the groups and so give the events back.
TEST(EventPoolTest, SharedPoolUnderConcurrentGiveBacks) {
    constexpr size_t kReleasers = 4;
    constexpr size_t kEventsPerGroup = 100;
    // A sanitizer makes each step 20 to 40 times dearer: there a fraction of the plain
    // build's count, which still interleaves the threads thoroughly.
    constexpr size_t kGroups = test::kSanitizedBuild ? 2500 : 10000; // 10^6 events in the plain build
    FakeClock clock(1000);
    EventPool pool(true, clock.AsFunction());
    std::vector<GroupQueue> queues(kReleasers);
    std::atomic<size_t> destroyed{0};

    std::vector<std::thread> releasers;
    for (size_t i = 0; i < kReleasers; ++i) {
        releasers.emplace_back([&, i] {
            while (auto group = queues[i].Pop()) {
                group.reset();
                destroyed.fetch_add(1);
            }
        });
    }

    size_t dirty = 0;
    std::thread acquirer([&] {
        for (size_t g = 0; g < kGroups; ++g) {
            auto group = std::make_unique<PipelineEventGroup>(NewBuffer());
            for (size_t e = 0; e < kEventsPerGroup; ++e) {
                LogEvent* event = group->AddLogEvent(true, &pool);
                if (event->GetPipelineEventGroup() != group.get() || event->begin() != event->end()) {
                    ++dirty;
                }
                event->SetContent("k", "v");
            }
            queues[g % kReleasers].Push(std::move(group));
            if (g % 50 == 0) {
                clock.Advance(61);
                pool.CheckGC();
            }
        }
        for (auto& queue : queues) {
            queue.Close();
        }
    });
    acquirer.join();
    for (auto& thread : releasers) {
        thread.join();
    }

    EXPECT_EQ(0u, dirty);
    EXPECT_EQ(kGroups, destroyed.load());
    size_t held = pool.FreeCount(kLog);
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, kGroups * kEventsPerGroup);
    clock.Advance(61);
    pool.CheckGC();
    clock.Advance(61);
    pool.CheckGC();
    EXPECT_EQ(0u, pool.FreeCount(kLog));
}

} // namespace ferrow
