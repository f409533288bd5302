/*
 * Checks a process queue that holds a limited number of groups and steers its producers by two
 * watermarks. Pushes succeed until the high mark is reached; then they are refused until pops
 * bring the queue down to the low mark, when the upstream receivers are told once. Until the exit
 * switch is thrown, a pop needs popping enabled, a waiting group and no full downstream sender
 * queue. The fixture supplies a context whose configuration name is the key to metrics and
 * pipelines, and a clock the test moves by hand.
 */
#include "collection_pipeline/queue/BoundedProcessQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/queue/SenderQueue.h"
#include "test/collection_pipeline/queue/QueueTestUtil.h"
#include "test/support/FakeWallClock.h"
#include "test/support/RunningPipelines.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using test::MakeContext;
using test::MakeItem;
using test::ReadMetrics;
using test::RecordingFeedback;

constexpr QueueKey kKey = 7;

class BoundedProcessQueueTest : public ::testing::Test {
protected:
    // The high mark serves as the capacity too. Popping is enabled here because a new queue starts
    // with it off, and the null receiver in the middle of the list makes each feedback prove that
    // it is skipped.
    std::unique_ptr<BoundedProcessQueue> MakeQueue(size_t low, size_t high) {
        auto queue = std::make_unique<BoundedProcessQueue>(high, low, high, kKey, 0, *mCtx, mClock.AsClock());
        queue->EnablePop();
        queue->SetUpStreamFeedbacks({&mFeedback1, nullptr, &mFeedback2});
        return queue;
    }
    const std::string& Name() const { return mCtx->GetConfigName(); }

    // The test's name becomes the configuration name, which keeps the metrics of one test apart
    // from another's.
    std::unique_ptr<CollectionPipelineContext> mCtx
        = MakeContext(::testing::UnitTest::GetInstance()->current_test_info()->name());
    test::FakeWallClock mClock;
    RecordingFeedback mFeedback1;
    RecordingFeedback mFeedback2;
};

TEST_F(BoundedProcessQueueTest, WatermarksRefuseAtHighAndFeedBackOnceAtLow) {
    auto queue = MakeQueue(3, 5);
    // Fullness counts groups, not events: five groups of ten events reach the high mark of 5.
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(queue->IsValidToPush());
        EXPECT_TRUE(queue->Push(MakeItem(10, i))) << i;
    }
    EXPECT_FALSE(queue->IsValidToPush());
    auto refused = MakeItem(4, 99);
    EXPECT_FALSE(queue->Push(std::move(refused)));
    ASSERT_NE(nullptr, refused) << "the group stays with the caller";
    EXPECT_EQ(4U, refused->mEventGroup.GetEvents().size());
    EXPECT_EQ(5U, queue->Size());

    std::unique_ptr<ProcessQueueItem> item;
    ASSERT_TRUE(queue->Pop(item));
    EXPECT_EQ(0U, item->mInputIndex);
    EXPECT_TRUE(mFeedback1.mKeys.empty()) << "four items: still full";
    EXPECT_FALSE(queue->IsValidToPush());
    // This pop leaves three groups, which is the low mark, so the queue turns valid again and
    // sends its feedback.
    ASSERT_TRUE(queue->Pop(item));
    EXPECT_EQ(1U, item->mInputIndex);
    EXPECT_EQ(std::vector<QueueKey>{kKey}, mFeedback1.mKeys);
    EXPECT_EQ(std::vector<QueueKey>{kKey}, mFeedback2.mKeys) << "every receiver, the null one left out";
    EXPECT_TRUE(queue->IsValidToPush());

    // Order is kept across the refill; draining a valid queue gives no more feedback.
    EXPECT_TRUE(queue->Push(MakeItem(1, 5)));
    for (size_t expected = 2; expected <= 5; ++expected) {
        ASSERT_TRUE(queue->Pop(item));
        EXPECT_EQ(expected, item->mInputIndex);
    }
    EXPECT_FALSE(queue->Pop(item));
    EXPECT_EQ(1U, mFeedback1.mKeys.size());
}

TEST_F(BoundedProcessQueueTest, FeedbackOnlyOnTheChangeFromFull) {
    // At most two groups are queued at a time, so the queue never fills and its pops have no
    // change to report.
    auto neverFull = MakeQueue(3, 5);
    std::unique_ptr<ProcessQueueItem> item;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(neverFull->Push(MakeItem(1)));
        ASSERT_TRUE(neverFull->Push(MakeItem(1)));
        ASSERT_TRUE(neverFull->Pop(item));
        ASSERT_TRUE(neverFull->Pop(item));
    }
    EXPECT_TRUE(mFeedback1.mKeys.empty());

    // With marks 0 and 1 a single push fills the queue and a single pop brings it down to the low
    // mark. The refused push in between adds no feedback.
    auto single = MakeQueue(0, 1);
    for (size_t fill = 1; fill <= 3; ++fill) {
        ASSERT_TRUE(single->Push(MakeItem(1)));
        EXPECT_FALSE(single->IsValidToPush());
        EXPECT_FALSE(single->Push(MakeItem(1)));
        ASSERT_TRUE(single->Pop(item));
        EXPECT_TRUE(single->IsValidToPush());
        EXPECT_EQ(fill, mFeedback1.mKeys.size()) << "one feedback per fill";
    }
}

// The cases share one queue and build on each other: the group pushed for the second case stays
// through two refused pops and leaves in the fourth. Their order therefore matters.
TEST_F(BoundedProcessQueueTest, PopCountsEveryAttemptAndTheNonEmptyOnes) {
    auto senderCtx = MakeContext(Name() + "-sender");
    SenderQueue downstream(1, 0, 1, 8, "flusher", *senderCtx);
    auto queue = MakeQueue(3, 5);
    queue->SetDownStreamQueues({nullptr, &downstream});
    ReadMetrics(Name());

    struct Case {
        const char* what;
        bool fill;
        bool enabled;
        bool fullDownstream;
        bool popped;
        // A fetch counts as valid once a group is waiting, even if the pop is then refused because
        // popping is off or the sender queue is full.
        uint64_t validFetches;
    } cases[] = {
        {"empty queue", false, true, false, false, 0},
        {"popping disabled", true, false, false, false, 1},
        {"downstream sender queue full", false, true, true, false, 1},
        {"poppable", false, true, false, true, 1},
    };
    std::unique_ptr<ProcessQueueItem> item;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fill) {
            ASSERT_TRUE(queue->Push(MakeItem(1)));
        }
        c.enabled ? queue->EnablePop() : queue->DisablePop();
        if (c.fullDownstream) {
            downstream.Push(test::MakeSenderItem("x"));
        } else if (downstream.Size() > 0) {
            // Only the last case gets here, after the one before it filled the sender queue. The
            // item is fetched first because Remove needs its pointer.
            std::vector<SenderQueueItem*> held;
            downstream.GetAvailableItems(held, -1);
            ASSERT_TRUE(downstream.Remove(held[0]));
        }
        // Reading the metrics starts the counters afresh, so the values below belong to the one
        // pop that follows.
        ReadMetrics(Name());
        const size_t before = queue->Size();
        EXPECT_EQ(c.popped, queue->Pop(item));
        EXPECT_EQ(c.popped ? before - 1 : before, queue->Size()) << "a refused pop leaves the items in place";
        const auto counters = ReadMetrics(Name()).counters;
        EXPECT_EQ(1U, counters.at("fetch_times_total"));
        EXPECT_EQ(c.validFetches, counters.at("valid_fetch_times_total"));
        EXPECT_EQ(c.popped ? 1U : 0U, counters.at("out_items_total"));
    }
}

// At exit a full sender queue holds no processing back: what the exit cannot send is
// counted there, and what stays in a process queue would be lost uncounted. The switch
// holds for the rest of the process, so it is thrown in a child.
TEST_F(BoundedProcessQueueTest, AtExitAFullSenderQueueNoLongerHoldsThePopBack) {
    auto senderCtx = MakeContext(Name() + "-sender");
    SenderQueue downstream(1, 0, 1, 8, "flusher", *senderCtx);
    auto queue = MakeQueue(3, 5);
    queue->SetDownStreamQueues({&downstream});
    downstream.Push(test::MakeSenderItem("x"));
    ASSERT_TRUE(queue->Push(MakeItem(1)));
    std::unique_ptr<ProcessQueueItem> item;
    // The refusal is shown first, so that the child's successful pop can be put down to the
    // switch.
    ASSERT_FALSE(queue->Pop(item));
    // The child exits with 0 only if the pop fails while disabled and succeeds once enabled. _exit
    // ends it at once, without exit handlers or destructors, and the parent's queue and switch
    // stay as they were.
    EXPECT_EXIT(
        {
            ProcessQueueInterface::IgnoreDownStreamFromNowOn();
            // Popping still needs to be enabled.
            queue->DisablePop();
            const bool whileDisabled = queue->Pop(item);
            queue->EnablePop();
            _exit(!whileDisabled && queue->Pop(item) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "");
}

TEST_F(BoundedProcessQueueTest, NewQueuePopsNothingBeforeEnablePop) {
    // Built directly, because MakeQueue would already enable popping.
    BoundedProcessQueue queue(5, 3, 5, kKey, 0, *mCtx, mClock.AsClock());
    ASSERT_TRUE(queue.Push(MakeItem(1)));
    std::unique_ptr<ProcessQueueItem> item;
    EXPECT_FALSE(queue.Pop(item));
    EXPECT_EQ(nullptr, item);
    queue.EnablePop();
    EXPECT_TRUE(queue.Pop(item));
}

// An item can be tied to two pipelines: mPipeline travels with it from the push, while
// mInProcessPipeline is set by the pop to the one then registered under the configuration name.
// Only the latter has its in-process count raised.
TEST_F(BoundedProcessQueueTest, PopCountsThePipelineRegisteredUnderTheNameAndHandsItBack) {
    test::RunningPipelines running;
    auto registered = running.Run(Name());
    auto carried = std::make_shared<CollectionPipeline>();
    auto queue = MakeQueue(3, 5);
    auto carrying = MakeItem(1, 0);
    carrying->mPipeline = carried;
    ASSERT_TRUE(queue->Push(std::move(carrying)));
    ASSERT_TRUE(queue->Push(MakeItem(1, 1)));

    std::unique_ptr<ProcessQueueItem> item;
    ASSERT_TRUE(queue->Pop(item));
    EXPECT_EQ(registered, item->mInProcessPipeline) << "the registered pipeline, not the carried one";
    EXPECT_EQ(carried, item->mPipeline) << "the item keeps the pipeline that must process it";
    EXPECT_EQ(1U, registered->GetInProcessCount());
    EXPECT_EQ(0U, carried->GetInProcessCount());

    // The name's pipeline is gone: the pop still succeeds and counts nothing.
    running.Set(Name(), nullptr);
    ASSERT_TRUE(queue->Pop(item));
    EXPECT_EQ(1U, item->mInputIndex);
    EXPECT_EQ(nullptr, item->mInProcessPipeline);
    // Still 1 from the first pop: replacing the first item with the second does not lower the
    // count.
    EXPECT_EQ(1U, registered->GetInProcessCount());
}

TEST_F(BoundedProcessQueueTest, SetPipelineForItemsKeepsACarriedPipeline) {
    auto queue = MakeQueue(3, 5);
    auto carried = std::make_shared<CollectionPipeline>();
    auto given = std::make_shared<CollectionPipeline>();
    auto carrying = MakeItem(1, 0);
    carrying->mPipeline = carried;
    ASSERT_TRUE(queue->Push(std::move(carrying)));
    ASSERT_TRUE(queue->Push(MakeItem(1, 1)));
    // Fills in only the items without a pipeline, so the first keeps carried and the second gets
    // given.
    queue->SetPipelineForItems(given);

    std::unique_ptr<ProcessQueueItem> item;
    ASSERT_TRUE(queue->Pop(item));
    EXPECT_EQ(carried, item->mPipeline);
    ASSERT_TRUE(queue->Pop(item));
    EXPECT_EQ(given, item->mPipeline);
}

TEST_F(BoundedProcessQueueTest, MetricsFollowPushesAndPops) {
    auto queue = MakeQueue(3, 5);
    auto first = MakeItem(2);
    const uint64_t size = first->mEventGroup.DataSize();
    ASSERT_TRUE(queue->Push(std::move(first)));
    ASSERT_TRUE(queue->Push(MakeItem(2)));
    mClock.Advance(1500ms);

    auto metrics = ReadMetrics(Name());
    EXPECT_EQ(2U, metrics.counters["in_items_total"]);
    EXPECT_EQ(2 * size, metrics.counters["in_size_bytes"]);
    EXPECT_EQ(2U, metrics.gauges["queue_size"]);
    EXPECT_EQ(2 * size, metrics.gauges["queue_size_bytes"]);
    EXPECT_EQ(1U, metrics.gauges["valid_to_push_status"]);

    std::unique_ptr<ProcessQueueItem> item;
    ASSERT_TRUE(queue->Pop(item));
    metrics = ReadMetrics(Name());
    EXPECT_EQ(1U, metrics.counters["out_items_total"]);
    // Both groups have waited 1500 ms, but only the popped one is counted; both together would
    // give 3000.
    EXPECT_EQ(1500U, metrics.timeCounters["total_delay_ms"]) << "waited from the push on the injected clock";
    EXPECT_EQ(1U, metrics.gauges["queue_size"]);
    EXPECT_EQ(size, metrics.gauges["queue_size_bytes"]);

    // One group is left, so four more reach the high mark of 5 and the status drops to 0.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(queue->Push(MakeItem(2)));
    }
    EXPECT_EQ(0U, ReadMetrics(Name()).gauges["valid_to_push_status"]);
}

} // namespace
} // namespace ferrow
