/*
 * Checks a process queue whose capacity is measured in events and which makes room by discarding
 * its oldest groups. Only a group larger than the whole capacity is turned away. Pops hand out
 * whole groups in order, but not before at least one event is queued, and a full downstream sender
 * queue holds them back. Reset changes the capacity in place, trimming the oldest groups if needed
 * and dropping the downstream queues.
 */
#include "collection_pipeline/queue/CircularProcessQueue.h"

#include <gtest/gtest.h>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueue.h"
#include "test/collection_pipeline/queue/QueueTestUtil.h"
#include "test/support/LogCapture.h"
#include "test/support/RunningPipelines.h"

namespace ferrow {
namespace {

using test::MakeContext;
using test::MakeItem;
using test::ReadMetrics;

class CircularProcessQueueTest : public ::testing::Test {
protected:
    std::unique_ptr<CircularProcessQueue> MakeQueue(size_t cap = 1024) {
        auto queue = std::make_unique<CircularProcessQueue>(cap, mKey, 0, *mCtx);
        queue->EnablePop();
        return queue;
    }
    const std::string& Name() const { return mCtx->GetConfigName(); }

    std::unique_ptr<CollectionPipelineContext> mCtx
        = MakeContext(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Declared after mCtx, because members are initialised in this order and the key comes from
    // the context's name.
    QueueKey mKey = QueueKeyManager::GetInstance()->GetKey(mCtx->GetConfigName());
};

TEST_F(CircularProcessQueueTest, CapacityCountsEventsAndOnlyAnOversizedGroupIsRefused) {
    struct Case {
        const char* what;
        std::vector<size_t> queued;
        size_t pushed;
        bool accepted;
        size_t size;
        uint64_t discarded;
        // Input index of the group expected at the front, where 99 marks the pushed one; not
        // looked at when the queue ends up empty.
        size_t firstInputIndex;
    } cases[] = {
        {"1024 events fit an empty queue", {}, 1024, true, 1024, 0, 99},
        {"1025 into an empty queue are refused", {}, 1025, false, 0, 0, 0},
        {"1025 into a queue holding data are refused and the data kept", {100, 200}, 1025, false, 300, 0, 0},
        {"300 after ten groups of 100 evict the three oldest", std::vector<size_t>(10, 100), 300, true, 1000, 300, 3},
        {"a group without events is taken", {1024}, 0, true, 1024, 0, 0},
    };
    // Eviction goes on until the new group fits: dropping two of the ten leaves 800 + 300 = 1100,
    // still over 1024, and dropping three leaves 700 + 300 = 1000. The discard metric counts the
    // 300 events, not the three groups. A group of 1025 could never fit, so its push evicts
    // nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto queue = MakeQueue();
        for (size_t i = 0; i < c.queued.size(); ++i) {
            ASSERT_TRUE(queue->Push(MakeItem(c.queued[i], i)));
        }
        ReadMetrics(Name());
        auto item = MakeItem(c.pushed, 99);
        EXPECT_EQ(c.accepted, queue->Push(std::move(item)));
        EXPECT_EQ(!c.accepted, item != nullptr) << "a refused group stays with the caller";
        EXPECT_EQ(c.size, queue->Size());
        const auto metrics = ReadMetrics(Name());
        EXPECT_EQ(c.discarded, metrics.counters.at("discarded_events_total"));
        EXPECT_EQ(c.size, metrics.gauges.at("queue_size"));
        std::unique_ptr<ProcessQueueItem> front;
        if (c.size > 0) {
            ASSERT_TRUE(queue->Pop(front));
            EXPECT_EQ(c.firstInputIndex, front->mInputIndex);
        }
    }
}

TEST_F(CircularProcessQueueTest, QueueSizeCountsEventsAndEmptyGroupsWaitForEvents) {
    auto queue = MakeQueue();
    // An empty group adds nothing to the size, so Pop sees a queue without events. Once 50 events
    // follow, it comes out first and the size stays 50 until the next pop.
    ASSERT_TRUE(queue->Push(MakeItem(0, 0)));
    std::unique_ptr<ProcessQueueItem> item;
    EXPECT_FALSE(queue->Pop(item)) << "no events queued";
    for (size_t i = 1; i <= 10; ++i) {
        ASSERT_TRUE(queue->Push(MakeItem(5, i)));
    }
    EXPECT_EQ(50U, queue->Size());
    EXPECT_EQ(50U, ReadMetrics(Name()).gauges.at("queue_size"));

    ASSERT_TRUE(queue->Pop(item));
    EXPECT_EQ(0U, item->mInputIndex) << "the empty group comes out in its turn";
    ASSERT_TRUE(queue->Pop(item));
    EXPECT_EQ(45U, queue->Size());
    EXPECT_EQ(45U, ReadMetrics(Name()).gauges.at("queue_size"));
}

TEST_F(CircularProcessQueueTest, PopCountsThePipelineRegisteredUnderTheName) {
    test::RunningPipelines running;
    auto registered = running.Run(Name());
    auto carried = std::make_shared<CollectionPipeline>();
    auto queue = MakeQueue();
    auto carrying = MakeItem(1);
    carrying->mPipeline = carried;
    ASSERT_TRUE(queue->Push(std::move(carrying)));
    std::unique_ptr<ProcessQueueItem> item;
    ASSERT_TRUE(queue->Pop(item));
    // Only the pipeline registered under the configuration name is counted, whatever the item
    // carries.
    EXPECT_EQ(registered, item->mInProcessPipeline);
    EXPECT_EQ(1U, registered->GetInProcessCount());
    EXPECT_EQ(0U, carried->GetInProcessCount());
}

TEST_F(CircularProcessQueueTest, ResetToASmallerCapacityDiscardsTheOldestAndLogsOnce) {
    auto queue = MakeQueue();
    for (size_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(queue->Push(MakeItem(100, i)));
    }
    const auto before = ReadMetrics(Name());
    test::LogCapture log;
    // Discarding five groups would leave 500 events, over 450, so six go and 400 events stay. The
    // log counts groups, hence 6, in one line for the whole reset.
    queue->Reset(450);
    EXPECT_EQ(400U, queue->Size());
    EXPECT_EQ(1U,
              log.Count({"new circular process queue capacity is smaller than old queue size:discard old data",
                         "discard cnt:6",
                         "config:" + Name()}));
    EXPECT_EQ(1U, log.Lines().size());
    const auto after = ReadMetrics(Name());
    EXPECT_EQ(0U, after.counters.at("discarded_events_total")) << "reset changes no metric";
    // The gauges keep their values from before the reset, so queue_size still shows 1000 here
    // while Size() is 400.
    EXPECT_EQ(before.gauges, after.gauges);

    std::unique_ptr<ProcessQueueItem> item;
    // Reset leaves popping enabled, so no new EnablePop is needed.
    ASSERT_TRUE(queue->Pop(item));
    EXPECT_EQ(6U, item->mInputIndex);
    // The new capacity holds for pushes: 300 + 200 > 450 evicts one group.
    ASSERT_TRUE(queue->Push(MakeItem(200, 10)));
    EXPECT_EQ(400U, queue->Size());
}

TEST_F(CircularProcessQueueTest, ResetToALargerCapacityKeepsTheDataAndForgetsDownstreamQueues) {
    auto senderCtx = MakeContext(Name() + "-sender");
    SenderQueue full(1, 0, 1, 3, "flusher", *senderCtx);
    full.Push(test::MakeSenderItem("x"));
    auto queue = MakeQueue(100);
    queue->SetDownStreamQueues({&full});
    ASSERT_TRUE(queue->Push(MakeItem(100)));
    std::unique_ptr<ProcessQueueItem> item;
    EXPECT_FALSE(queue->Pop(item)) << "the downstream queue is full";

    test::LogCapture log;
    queue->Reset(2048);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(100U, queue->Size());
    // 100 + 1948 fills the new capacity to the last event without an eviction.
    ASSERT_TRUE(queue->Push(MakeItem(1948)));
    EXPECT_EQ(2048U, queue->Size());
    // The sender queue is still full; the pop succeeds because Reset dropped the link, which must
    // be set again if it is to count.
    EXPECT_TRUE(queue->Pop(item)) << "no downstream queue holds it back any more";
}

} // namespace
} // namespace ferrow
