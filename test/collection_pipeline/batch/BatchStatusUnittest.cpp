/*
 * Feeds events to batch statuses under a fake clock and checks what they accumulate and when a
 * ZAQEventBatchStatus asks for a flush before the next event. Two times are in play: the
 * wall-clock second of the first Update, which gives the batch its age, and the timestamps inside
 * the events, which decide whether an event fits the batch. The current second is always passed in
 * by the test, so nothing here waits for real time.
 */
#include "collection_pipeline/batch/BatchStatus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"
#include "models/RawEvent.h"
#include "models/SpanEvent.h"
#include "test/support/FakeWallClock.h"

namespace ferrow {

namespace {

using test::FakeWallClock;
using namespace std::chrono_literals;
using std::chrono::seconds;

// 1700000400 is 22:20:00 UTC; "12:mm:ss" below are offsets from a minute like it.
constexpr int64_t kMinute = 1700000400;
// An hour away from the log timestamps, so a create time taken from an event instead of the clock
// would show.
constexpr int64_t kNow = kMinute + 3600;
const FakeWallClock::TimePoint kNowPoint{std::chrono::seconds(kNow)};

// Makes an event that belongs to no group. The type must be one of the four cases, since
// SetTimestamp is called on whatever the switch created.
PipelineEventPtr Event(PipelineEvent::Type type, int64_t timestamp) {
    std::unique_ptr<PipelineEvent> event;
    switch (type) {
        case PipelineEvent::Type::LOG:
            event = std::make_unique<LogEvent>(nullptr);
            break;
        case PipelineEvent::Type::METRIC:
            event = std::make_unique<MetricEvent>(nullptr);
            break;
        case PipelineEvent::Type::SPAN:
            event = std::make_unique<SpanEvent>(nullptr);
            break;
        case PipelineEvent::Type::RAW:
            event = std::make_unique<RawEvent>(nullptr);
            break;
    }
    event->SetTimestamp(timestamp);
    return PipelineEventPtr(std::move(event), false, nullptr);
}

// Rounds down to whole seconds, so a clock 3.9 s past kNow gives kNow + 3.
int64_t Seconds(const FakeWallClock& clock) {
    return std::chrono::floor<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

} // namespace

TEST(BatchStatusTest, UpdateCountsAndKeepsTheFirstCreateTime) {
    FakeWallClock clock(kNowPoint);
    ZAQEventBatchStatus status;
    EXPECT_EQ(0, status.GetCreateTime());

    // The two events lie in different minutes, at 10 s and 200 s, that is 0 and 3 minutes after
    // kMinute, which reveals which of them set the create minute.
    PipelineEventPtr first = Event(PipelineEvent::Type::LOG, kMinute + 10);
    PipelineEventPtr second = Event(PipelineEvent::Type::LOG, kMinute + 200);
    status.Update(first, Seconds(clock));
    clock.Advance(seconds(5));
    status.Update(second, Seconds(clock));
    EXPECT_EQ(kNow, status.GetCreateTime()) << "the second Update, 5 s later, keeps it";
    EXPECT_EQ(kMinute / 60, status.GetCreateTimeMinute()) << "the first event's own minute";
    EXPECT_EQ(2U, status.GetCnt());
    EXPECT_EQ(first->DataSize() + second->DataSize(), status.GetSize());

    // Reset has to clear the create time as well as the totals: a zero create time lets the next
    // Update set it again, here to kNow + 5 with the minute of the second event.
    status.Reset();
    EXPECT_EQ(0U, status.GetCnt());
    EXPECT_EQ(0U, status.GetSize());
    EXPECT_EQ(0, status.GetCreateTime());
    EXPECT_EQ(0, status.GetCreateTimeMinute());
    status.Update(second, Seconds(clock));
    EXPECT_EQ(kNow + 5, status.GetCreateTime()) << "a reset status starts again";
    EXPECT_EQ((kMinute + 200) / 60, status.GetCreateTimeMinute());

    // The status without a create minute follows the same rule: the clock moves on to kNow + 6,
    // but the first Update's kNow + 5 stays.
    EventBatchStatus plain;
    plain.Update(first, Seconds(clock));
    clock.Advance(seconds(1));
    plain.Update(second, Seconds(clock));
    EXPECT_EQ(kNow + 5, plain.GetCreateTime());
}

TEST(BatchStatusTest, NeedFlush) {
    using T = PipelineEvent::Type;
    // A status holding one first event, and the event that would come next after the given age.
    struct Case {
        const char* name;
        T firstType;
        int64_t firstTimestamp;
        std::chrono::milliseconds age; // between the first event's Update and the question
        T type;
        int64_t timestamp;
        // Whole seconds, and the age must exceed it: with 3, an age of 4 s flushes and one of 3 s
        // does not.
        uint32_t timeout;
        bool expected;
    };
    // Logs and raw events must share the minute of the first event: 12:00:59 joins 12:00:10,
    // 12:01:00 does not. Metrics are measured against the batch's create time instead, where 300 s
    // is still accepted and 301 s in either direction is not. Minutes come from division that
    // truncates towards zero, so -59 and 59 both give 0 while -60 gives -1.
    const Case cases[] = {
        {"log, batch older than the timeout", T::LOG, kMinute, 4s, T::LOG, kMinute, 3, true},
        {"metric, batch older than the timeout", T::METRIC, kNow, 4s, T::METRIC, kNow, 3, true},
        {"span, batch older than the timeout", T::SPAN, kMinute, 4s, T::SPAN, kMinute, 3, true},
        {"raw, batch older than the timeout", T::RAW, kMinute, 4s, T::RAW, kMinute, 3, true},
        {"batch 3.9 s old: whole seconds, as old as the timeout", T::LOG, kMinute, 3900ms, T::LOG, kMinute, 3,
         false},
        {"batch exactly as old as the timeout", T::LOG, kMinute, 3s, T::LOG, kMinute, 3, false},
        {"log at 12:00:59 after 12:00:10", T::LOG, kMinute + 10, 0s, T::LOG, kMinute + 59, 3, false},
        {"log at 12:01:00 after 12:00:10", T::LOG, kMinute + 10, 0s, T::LOG, kMinute + 60, 3, true},
        {"log a minute earlier", T::LOG, kMinute + 10, 0s, T::LOG, kMinute - 1, 3, true},
        {"raw in another minute", T::RAW, kMinute, 0s, T::RAW, kMinute + 60, 3, true},
        {"metric 301 s before the create time", T::METRIC, kNow, 0s, T::METRIC, kNow - 301, 3, true},
        {"metric 300 s before the create time", T::METRIC, kNow, 0s, T::METRIC, kNow - 300, 3, false},
        {"metric 301 s after the create time", T::METRIC, kNow, 0s, T::METRIC, kNow + 301, 3, true},
        {"metric in another minute, within 300 s", T::METRIC, kNow, 0s, T::METRIC, kNow + 120, 3, false},
        {"-59 s and 59 s: both minute 0", T::LOG, -59, 0s, T::LOG, 59, 3, false},
        {"-60 s is minute -1, -59 s minute 0", T::LOG, -60, 0s, T::LOG, -59, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWallClock clock(kNowPoint);
        ZAQEventBatchStatus status;
        // Age counts from this call, so the clock is moved only afterwards.
        status.Update(Event(c.firstType, c.firstTimestamp), Seconds(clock));
        clock.Advance(c.age);
        // The candidate is only compared with the status, not added to it; the caller decides
        // first and updates later.
        EXPECT_EQ(c.expected,
                  ZAQEventBatchStatus::NeedFlush(status, Event(c.type, c.timestamp), c.timeout, Seconds(clock)));
    }
}

} // namespace ferrow
