/*
 * Checks what a batch takes from a group, how it counts its size, and where its events go when it
 * ends. Each test fills a group, turns it into a batch with TakeBatch and compares the batch's
 * fields with what the group held. The later tests count a pool's free events to tell the two
 * endings apart: a batch destroyed or replaced gives pooled events back, while Clear deletes them.
 * Pools are therefore declared before the batches whose events name them, and so outlive them.
 */
#include "collection_pipeline/batch/BatchedEvents.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "checkpoint/RangeCheckpoint.h"
#include "models/EventPool.h"
#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/RawEvent.h"
#include "test/collection_pipeline/batch/BatchTestUtil.h"

namespace ferrow {

namespace {

constexpr auto kLog = PipelineEvent::Type::LOG;
constexpr auto kMetric = PipelineEvent::Type::METRIC;
constexpr auto kRaw = PipelineEvent::Type::RAW;

using test::TakeBatch;

} // namespace

TEST(BatchedEventsTest, TakesOverOneGroup) {
    PipelineEventGroup empty(std::make_shared<SourceBuffer>());
    BatchedEvents bare = TakeBatch(empty);
    EXPECT_EQ(72U, bare.mSizeBytes) << "a batch without tags or events";
    ASSERT_EQ(1U, bare.mSourceBuffers.size());
    // TakeBatch copies the shared pointer, so the group still has its buffer to compare with.
    EXPECT_EQ(empty.GetSourceBuffer(), bare.mSourceBuffers[0]);

    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    group.SetTag("host", "a1");
    group.AddLogEvent()->SetContent("k", "value");
    group.AddRawEvent()->SetContent("raw line");
    // The prefix is a view into the group's own buffer, which the batch goes on holding, so its
    // bytes live as long as the batch needs them.
    const StringView packId = group.GetSourceBuffer()->CopyString("pack");
    auto checkpoint = std::make_shared<RangeCheckpoint>();
    group.SetExactlyOnceCheckpoint(checkpoint);
    // Read before TakeBatch, which moves the events out of the group.
    const size_t expected = group.DataSize();
    BatchedEvents batch = TakeBatch(group, packId);
    EXPECT_EQ(expected, batch.mSizeBytes) << "72 + tag bytes + event sizes, as the group counts";
    EXPECT_EQ(2U, batch.mEvents.size());
    EXPECT_EQ("a1", batch.mTags.Get("host"));
    // "host" and "a1": 4 + 2 bytes.
    EXPECT_EQ(6U, batch.mTags.DataSize());
    EXPECT_EQ(checkpoint, batch.mExactlyOnceCheckpoint);
    // Compares addresses, not text: the batch keeps the view it was given and makes no copy.
    EXPECT_EQ(packId.data(), batch.mPackIdPrefix.data());
}

// Pooled events of every kind go back to the pool their entry names, event by event,
// also when the batch holds several kinds or starts with an empty entry.
TEST(BatchedEventsTest, DestructionGivesPooledEventsBackByTheirOwnKind) {
    struct Case {
        const char* name;
        bool leadingEmptyEntry;
        bool threadPool; // the entries name no pool: the destroying thread's takes them
    };
    const Case cases[] = {
        {"named pool", false, false},
        {"first entry empty", true, false},
        {"thread-local pool", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventPool named(false);
        // The pool whose free lists are checked; entryPool below is what the entries name, null in
        // the thread-local case.
        EventPool& pool = c.threadPool ? GetThreadLocalEventPool() : named;
        EventPool* entryPool = c.threadPool ? nullptr : &named;
        // Only differences are compared, since the thread-local pool outlives a case and may
        // already hold free events.
        const size_t logsBefore = pool.FreeCount(kLog);
        const size_t metricsBefore = pool.FreeCount(kMetric);
        const size_t rawsBefore = pool.FreeCount(kRaw);
        {
            PipelineEventGroup group(std::make_shared<SourceBuffer>());
            if (c.leadingEmptyEntry) {
                group.MutableEvents().emplace_back();
            }
            group.AddLogEvent(true, entryPool)->SetContent("a", "1");
            group.AddMetricEvent(true, entryPool)->SetName("m");
            group.AddLogEvent(true, entryPool);
            group.AddRawEvent(false)->SetContent("not pooled: deleted");
            // Destroyed at the end of this block, so the counts below see what it gave back.
            BatchedEvents batch = TakeBatch(group);
        }
        // The first and third events added are the two logs.
        EXPECT_EQ(logsBefore + 2, pool.FreeCount(kLog));
        EXPECT_EQ(metricsBefore + 1, pool.FreeCount(kMetric)) << "a metric goes to the metric list";
        EXPECT_EQ(rawsBefore, pool.FreeCount(kRaw));
    }
}

TEST(BatchedEventsTest, ClearLeavesAReusableBatch) {
    EventPool pool(false);
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    group.SetTag("host", "a1");
    group.AddLogEvent(true, &pool);
    group.SetExactlyOnceCheckpoint(std::make_shared<RangeCheckpoint>());
    BatchedEvents batch = TakeBatch(group, group.GetSourceBuffer()->CopyString("pack"));
    // A weak pointer, so that the test itself does not keep the buffer alive.
    std::weak_ptr<SourceBuffer> buffer = batch.mSourceBuffers[0];
    // The old group still shares the buffer; replacing it leaves the batch as the only holder,
    // which the expired() check below relies on.
    group = PipelineEventGroup(std::make_shared<SourceBuffer>());

    batch.Clear();
    EXPECT_TRUE(batch.mEvents.empty());
    EXPECT_TRUE(batch.mTags.Empty());
    EXPECT_EQ(0U, batch.mTags.DataSize());
    EXPECT_TRUE(batch.mSourceBuffers.empty());
    EXPECT_TRUE(buffer.expired()) << "the batch held the last reference";
    EXPECT_EQ(0U, batch.mSizeBytes);
    EXPECT_EQ(nullptr, batch.mExactlyOnceCheckpoint);
    EXPECT_TRUE(batch.mPackIdPrefix.empty());
    EXPECT_EQ(0U, pool.FreeCount(kLog)) << "events still held by Clear are deleted, not pooled";

    // Reused: a new batch moved in, and its pooled event returned at the end.
    PipelineEventGroup next(std::make_shared<SourceBuffer>());
    next.AddLogEvent(true, &pool);
    batch = TakeBatch(next);
    EXPECT_EQ(1U, batch.mEvents.size());
    // No tags here, so only the fixed 72 bytes and the one event count.
    EXPECT_EQ(72U + batch.mEvents[0]->DataSize(), batch.mSizeBytes);
    // Assigning over a batch treats its events as destruction does. The count was 0 after Clear,
    // so the 1 below can only be this second event.
    batch = BatchedEvents();
    EXPECT_EQ(1U, pool.FreeCount(kLog)) << "the replaced batch's pooled event went back";
}

} // namespace ferrow
