/*
 * Drives the eBPF event handlers with hand-built batches and inspects what reaches the process
 * queue. A handler is bound to a pipeline context, queue key and input index; Handle then turns a
 * batch into event groups and pushes them, and the tests take the groups back out to compare
 * fields, times and tags. The same tests follow the counters and log warnings when events are
 * skipped, the queue refuses a push or no binding exists. The last test covers the split of
 * nanosecond times into seconds and remainder.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "ebpf/handler/ObserveHandler.h"
#include "ebpf/handler/SecurityHandler.h"
#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/SpanEvent.h"
#include "test/prometheus/ScrapeTestQueue.h"
#include "test/support/LogCapture.h"

namespace ferrow::ebpf {

using test::LogCapture;
using test::ScrapeTestQueue;

namespace {

// Nonzero, so an index left at zero would be noticed; it also appears as pluginIdx:3 in the push
// warning.
constexpr uint32_t kInputIndex = 3;

std::unique_ptr<holvet::ApplicationEvent> Event(holvet::TagList tags, uint64_t ns) {
    auto event = std::make_unique<holvet::ApplicationEvent>();
    event->mTags = std::move(tags);
    event->mTimestampNs = ns;
    return event;
}

std::unique_ptr<holvet::ApplicationBatchEvent> EventBatch(holvet::TagList tags,
                                                          std::vector<std::unique_ptr<holvet::ApplicationEvent>> events) {
    auto batch = std::make_unique<holvet::ApplicationBatchEvent>();
    batch->mTags = std::move(tags);
    batch->mEvents = std::move(events);
    return batch;
}

// Builds a vector from up to three pointers, because move-only unique_ptr elements cannot be
// copied out of an initializer list. Null arguments are left out, so tests that need a null
// element push it by hand.
template <typename T>
std::vector<std::unique_ptr<T>> List(std::unique_ptr<T> a = nullptr,
                                     std::unique_ptr<T> b = nullptr,
                                     std::unique_ptr<T> c = nullptr) {
    std::vector<std::unique_ptr<T>> out;
    for (auto* p : {&a, &b, &c}) {
        if (*p != nullptr) {
            out.push_back(std::move(*p));
        }
    }
    return out;
}

std::unique_ptr<holvet::AbstractSecurityEvent> SecurityEvent(holvet::TagList tags, int64_t ns) {
    auto event = std::make_unique<holvet::AbstractSecurityEvent>();
    event->mTags = std::move(tags);
    event->mTimestampNs = ns;
    return event;
}

// Each event carries its index in the tag "n", which lets a test tell which event came first. The
// shared time of 5000000007 ns splits into 5 s and 7 ns.
std::vector<std::unique_ptr<holvet::AbstractSecurityEvent>> SecurityList(size_t count) {
    std::vector<std::unique_ptr<holvet::AbstractSecurityEvent>> events;
    for (size_t i = 0; i < count; ++i) {
        events.push_back(SecurityEvent({{"call", "open"}, {"n", std::to_string(i)}}, 5000000007));
    }
    return events;
}

// Keeps the log's iteration order, so comparing the result checks the order of the fields as well
// as their values.
std::vector<std::string> Contents(const LogEvent& log) {
    std::vector<std::string> out;
    for (const auto& [key, value] : log) {
        out.push_back(std::string(key) + "=" + std::string(value));
    }
    return out;
}

} // namespace

// GoogleTest creates a new fixture object for each test, so the queue and context members are not
// carried over from one test to the next.
class EventHandlerUnittest : public ::testing::Test {
protected:
    // The key is set on the context here and passed again in BindTo, so both name the same queue.
    void SetUp() override {
        mContext.SetConfigName("ebpf-pipeline");
        mContext.SetProcessQueueKey(mQueue.Key());
    }

    template <typename Handler>
    void BindTo(Handler& handler) {
        handler.Bind(mContext, mQueue.Key(), kInputIndex);
    }

    // The groups pushed since the last call; each carries the bound input index.
    std::vector<std::unique_ptr<ProcessQueueItem>> Taken() {
        auto items = mQueue.TakeAll();
        for (const auto& item : items) {
            // A non-fatal check, since a fatal ASSERT cannot be used in a function that returns a
            // value.
            EXPECT_EQ(kInputIndex, item->mInputIndex);
        }
        return items;
    }

    ScrapeTestQueue mQueue;
    CollectionPipelineContext mContext;
};

TEST_F(EventHandlerUnittest, ObserveEventsBecomeOneLogGroupPerBatch) {
    ObserveEventHandler handler;
    BindTo(handler);

    {
        SCOPED_TRACE("two events, one without tags, with batch tags");
        std::vector<std::unique_ptr<holvet::ApplicationEvent>> events;
        events.push_back(Event({{"a", "1"}, {"b", "2"}}, 5000000007ULL));
        // An event without tags produces no log: one log comes out of these two events, and the
        // processed count below is 1 rather than 2.
        events.push_back(Event({}, 9));
        auto batches = List(EventBatch({{"host", "h1"}, {"pid", "7"}}, std::move(events)));
        handler.Handle(batches);
        auto items = Taken();
        ASSERT_EQ(1U, items.size());
        const PipelineEventGroup& group = items[0]->mEventGroup;
        ASSERT_EQ(1U, group.GetEvents().size());
        const auto& log = group.GetEvents()[0].Cast<LogEvent>();
        EXPECT_EQ((std::vector<std::string>{"a=1", "b=2"}), Contents(log));
        EXPECT_EQ(5, log.GetTimestamp());
        EXPECT_EQ(7U, log.GetTimestampNanosecond().value_or(0));
        EXPECT_EQ("h1", group.GetTag("host"));
        EXPECT_EQ("7", group.GetTag("pid"));
        EXPECT_EQ(1U, handler.GetProcessedCount());
    }
    {
        SCOPED_TRACE("a batch without events pushes nothing; one of tagless events an empty group; nulls skipped");
        std::vector<std::unique_ptr<holvet::ApplicationEvent>> tagless;
        tagless.push_back(nullptr);
        tagless.push_back(Event({}, 1));
        // Filled by hand because List would drop the null batch. Of the three entries only the
        // last yields a group: its events are a null and a tagless one, so the group is empty but
        // still carries the batch tag.
        std::vector<std::unique_ptr<holvet::ApplicationBatchEvent>> batches;
        batches.push_back(nullptr);
        batches.push_back(EventBatch({}, {}));
        batches.push_back(EventBatch({{"t", "v"}}, std::move(tagless)));
        handler.Handle(batches);
        auto items = Taken();
        ASSERT_EQ(1U, items.size());
        EXPECT_TRUE(items[0]->mEventGroup.GetEvents().empty());
        EXPECT_EQ("v", items[0]->mEventGroup.GetTag("t"));
        // Still 1 from the block above: pushing a group without logs adds nothing to the count.
        EXPECT_EQ(1U, handler.GetProcessedCount());
    }
}

TEST_F(EventHandlerUnittest, SpansAndMeasures) {
    OtelSpanHandler spans;
    OtelMeterHandler meter;
    BindTo(spans);
    BindTo(meter);

    {
        SCOPED_TRACE("a span batch without spans pushes an empty group");
        // Unlike an observe batch without events, which pushes nothing, a span batch without spans
        // still yields one group.
        auto batches = List(std::make_unique<holvet::ApplicationBatchSpan>());
        spans.Handle(batches);
        auto items = Taken();
        ASSERT_EQ(1U, items.size());
        EXPECT_TRUE(items[0]->mEventGroup.GetEvents().empty());
    }
    {
        SCOPED_TRACE("a span's fields, tags, kind and times are copied");
        auto span = std::make_unique<holvet::ApplicationSpan>();
        span->mTags = {{"z", "26"}, {"a", "1"}};
        span->mTraceId = "trace-1";
        span->mSpanId = "span-1";
        span->mSpanName = "GET /";
        span->mSpanKind = 2;
        span->mStartTimeNs = 100;
        span->mEndTimeNs = 250;
        auto batch = std::make_unique<holvet::ApplicationBatchSpan>();
        batch->mSpans.push_back(std::move(span));
        // The null span is skipped without being counted, so one event and a processed count of 1
        // are expected.
        batch->mSpans.push_back(nullptr);
        auto batches = List(std::move(batch));
        spans.Handle(batches);
        auto items = Taken();
        ASSERT_EQ(1U, items.size());
        ASSERT_EQ(1U, items[0]->mEventGroup.GetEvents().size());
        const auto& event = items[0]->mEventGroup.GetEvents()[0].Cast<SpanEvent>();
        EXPECT_EQ("trace-1", event.GetTraceId());
        EXPECT_EQ("span-1", event.GetSpanId());
        EXPECT_EQ("GET /", event.GetName());
        EXPECT_EQ(SpanEvent::Kind::Server, event.GetKind());
        EXPECT_EQ(100U, event.GetStartTime());
        EXPECT_EQ(250U, event.GetEndTime());
        EXPECT_EQ("1", event.GetTag("a"));
        EXPECT_EQ("26", event.GetTag("z"));
        // The span's times go only into the start and end fields; the event's own timestamp stays
        // 0.
        EXPECT_EQ(0, event.GetTimestamp());
        EXPECT_EQ(1U, spans.GetProcessedCount());
    }
    {
        SCOPED_TRACE("three measures, one of type 0: one service_requests_total");
        auto batch = std::make_unique<holvet::ApplicationBatchMeasure>();
        // Type 0 sits in the middle, so taking simply the first or last measure would fail. The
        // other two carry 99 requests, which makes a value from the wrong measure, or a sum,
        // differ from the expected 5.
        for (int type : {1, 0, 2}) {
            auto measure = std::make_unique<holvet::ApplicationMeasure>();
            measure->mMeasureType = type;
            measure->mTags["b"] = "2";
            measure->mTags["a"] = "1";
            measure->mValue = std::make_unique<holvet::ApplicationMeasureValue>();
            measure->mValue->mRequestCount = type == 0 ? 5 : 99;
            batch->mMeasures.push_back(std::move(measure));
        }
        auto batches = List(std::move(batch));
        // The time is passed in by the caller as seconds and ends up unchanged on the metric, with
        // no nanosecond part.
        meter.Handle(batches, 1700000000);
        auto items = Taken();
        ASSERT_EQ(1U, items.size());
        ASSERT_EQ(1U, items[0]->mEventGroup.GetEvents().size());
        const auto& metric = items[0]->mEventGroup.GetEvents()[0].Cast<MetricEvent>();
        EXPECT_EQ("service_requests_total", metric.GetName());
        // Fatal on purpose, because the next line dereferences this pointer.
        ASSERT_NE(nullptr, metric.GetValue<UntypedSingleValue>());
        EXPECT_DOUBLE_EQ(5.0, metric.GetValue<UntypedSingleValue>()->mValue);
        EXPECT_EQ("1", metric.GetTag("a"));
        EXPECT_EQ("2", metric.GetTag("b"));
        EXPECT_EQ(1700000000, metric.GetTimestamp());
        EXPECT_FALSE(metric.GetTimestampNanosecond().has_value());
        // Counts the measures received, not the metrics produced: three go in and one comes out.
        EXPECT_EQ(3U, meter.GetProcessedCount());
    }
}

// The blocks share one handler, log and queue, so their order matters: counts accumulate, and the
// queue is filled, used again and finally deleted.
TEST_F(EventHandlerUnittest, SecurityListsAndRefusedPushes) {
    SecurityHandler handler;
    BindTo(handler);
    LogCapture log;

    auto events = SecurityList(4);
    handler.Handle(events);
    auto items = Taken();
    ASSERT_EQ(1U, items.size());
    ASSERT_EQ(4U, items[0]->mEventGroup.GetEvents().size());
    const auto& first = items[0]->mEventGroup.GetEvents()[0].Cast<LogEvent>();
    EXPECT_EQ((std::vector<std::string>{"call=open", "n=0"}), Contents(first));
    EXPECT_EQ(5, first.GetTimestamp());
    EXPECT_EQ(7U, first.GetTimestampNanosecond().value_or(0));
    EXPECT_EQ(4U, handler.GetProcessedCount());

    std::vector<std::unique_ptr<holvet::AbstractSecurityEvent>> empty;
    // An empty list pushes no group at all.
    handler.Handle(empty);
    EXPECT_TRUE(Taken().empty());

    {
        SCOPED_TRACE("a full queue: one warning with the count, the group dropped");
        mQueue.Fill();
        auto refused = SecurityList(4);
        handler.Handle(refused);
        // The number after the message is the count of events in the lost group, here 4, not the
        // count of groups.
        EXPECT_EQ(1U, log.Count({"configName:ebpf-pipeline", "pluginIdx:3", "Push queue failed!:4"}));
        EXPECT_TRUE(Taken().empty());
        // The dropped events are counted too, 4 + 4 = 8, so this counter says how many events were
        // handled, not how many were delivered.
        EXPECT_EQ(8U, handler.GetProcessedCount());
    }
    {
        SCOPED_TRACE("the next call succeeds once the queue drained");
        // This push follows the Taken() call of the previous block, with no other queue call in
        // between.
        auto next = SecurityList(2);
        handler.Handle(next);
        auto taken = Taken();
        ASSERT_EQ(1U, taken.size());
        EXPECT_EQ(2U, taken[0]->mEventGroup.GetEvents().size());
    }
    {
        SCOPED_TRACE("no queue for the key");
        // The warning from the full queue contains the same text, so without clearing the count
        // below would be 2.
        log.Clear();
        mQueue.Delete();
        auto lost = SecurityList(4);
        handler.Handle(lost);
        EXPECT_EQ(1U, log.Count({"Push queue failed!:4"}));
    }
}

// A handler without a binding drops its input and adds the events to a separate counter, leaving
// the processed count at 0. It warns on the first dropped batch only; binding and unbinding again
// allows one more warning.
TEST_F(EventHandlerUnittest, UnboundCallsBuildNothingAndWarnOncePerUnbinding) {
    SecurityHandler security;
    ObserveEventHandler observe;
    LogCapture log;

    auto batchOf = [] {
        std::vector<std::unique_ptr<holvet::ApplicationEvent>> events;
        events.push_back(Event({{"k", "v"}}, 1));
        events.push_back(Event({{"k", "w"}}, 2));
        return List(EventBatch({}, std::move(events)));
    };
    // The first round runs on handlers that were never bound. The bind and unbind at the end of
    // the loop body set up the second round.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "never bound" : "bound, then unbound");
        log.Clear();
        for (int call = 0; call < 3; ++call) {
            auto events = SecurityList(4);
            security.Handle(events);
            auto batches = batchOf();
            observe.Handle(batches);
        }
        EXPECT_TRUE(Taken().empty());
        EXPECT_EQ(0U, security.GetProcessedCount());
        EXPECT_EQ(0U, observe.GetProcessedCount());
        // Dropped events add up across rounds. Three calls of 4 security events make 12 and then
        // 24; three calls of 2 observe events make 6 and then 12.
        EXPECT_EQ(12U * (round + 1), security.GetUnboundDroppedCount());
        EXPECT_EQ(6U * (round + 1), observe.GetUnboundDroppedCount());
        // Six dropped batches give two warnings, one from each handler.
        EXPECT_EQ(2U, log.Count({"handler not bound, batch dropped"}));

        BindTo(security);
        BindTo(observe);
        EXPECT_EQ("ebpf-pipeline", security.Context()->mConfigName);
        security.Unbind();
        observe.Unbind();
        // After unbinding, Context() returns null, so callers have to check it before use.
        EXPECT_EQ(nullptr, security.Context());
    }
}

// Seconds round towards negative infinity, which keeps the remainder between 0 and 999999999 and
// so fits an unsigned field. For -1500000000 that gives -2 s plus 500000000 ns, whereas plain C++
// division would give -1 and a negative remainder.
TEST(SplitNanosecondsTest, FloorDivision) {
    struct Case {
        int64_t ns;
        int64_t seconds;
        uint32_t nanoseconds;
    };
    const Case cases[] = {
        {5000000007, 5, 7},
        {0, 0, 0},
        {999999999, 0, 999999999},
        {-1, -1, 999999999},
        {-1000000000, -1, 0},
        {-1500000000, -2, 500000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ns);
        const auto [seconds, nanoseconds] = SplitNanoseconds(c.ns);
        EXPECT_EQ(c.seconds, seconds);
        EXPECT_EQ(c.nanoseconds, nanoseconds);
    }
}

} // namespace ferrow::ebpf
