/*
 * Turns the driver's batches into event groups and pushes them to the process queue of the bound
 * pipeline: application events become log events, measures become metric events and spans become
 * span events. Each Handle takes the binding once, before its loop, and uses it for the whole
 * call; while unbound it only counts the entries it drops. A batch gives at most one group, and a
 * refused push does not stop the batches after it.
 */
#include "ebpf/handler/ObserveHandler.h"

#include <string>

#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"
#include "models/SpanEvent.h"

namespace ferrow::ebpf {

namespace {

// Passed where a failed push has no detail to log; being a std::string, it selects the string
// overload of Push.
const std::string kNoValue;
constexpr char kServiceRequestsTotal[] = "service_requests_total";


// Counts the non-null entries for the drop counter. The member pointer names the entry list, so
// one function serves the three batch types: a null batch followed by a batch of two entries and
// one null gives 2.
template <typename Batches>
uint64_t CountEntries(const Batches& batches, auto member) {
    uint64_t count = 0;
    for (const auto& batch : batches) {
        if (batch != nullptr) {
            for (const auto& entry : (*batch).*member) {
                count += entry != nullptr ? 1 : 0;
            }
        }
    }
    return count;
}

} // namespace

void ObserveEventHandler::Handle(std::vector<std::unique_ptr<holvet::ApplicationBatchEvent>>& batches) {
    std::shared_ptr<const HandlerContext> context = AcquireContext();
    if (context == nullptr) {
        DropUnbound(CountEntries(batches, &holvet::ApplicationBatchEvent::mEvents));
        return;
    }
    for (const auto& batch : batches) {
        // An empty batch is skipped whole, so its batch tags are not sent either.
        if (batch == nullptr || batch->mEvents.empty()) {
            continue;
        }
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        group.MutableEvents().reserve(batch->mEvents.size());
        uint64_t processed = 0;
        for (const auto& event : batch->mEvents) {
            // The tags are the log's only contents, so an event without them gives no log and is
            // not counted.
            if (event == nullptr || event->mTags.empty()) {
                continue;
            }
            LogEvent* log = group.AddLogEvent();
            for (const auto& [key, value] : event->mTags) {
                log->SetContent(key, value);
            }
            // Splits nanoseconds since the epoch into whole seconds and the rest:
            // 1700000000123456789 becomes 1700000000 and 123456789.
            log->SetTimestamp(static_cast<int64_t>(event->mTimestampNs / 1000000000ULL),
                              static_cast<uint32_t>(event->mTimestampNs % 1000000000ULL));
            ++processed;
        }
        AddProcessed(processed);
        // Batch tags are set once on the group rather than copied into each log.
        for (const auto& [key, value] : batch->mTags) {
            group.SetTag(key, value);
        }
        Push(*context, std::move(group), "[Event] push queue failed!", kNoValue);
    }
}

void OtelMeterHandler::Handle(std::vector<std::unique_ptr<holvet::ApplicationBatchMeasure>>& batches,
                              uint64_t timestamp) {
    std::shared_ptr<const HandlerContext> context = AcquireContext();
    if (context == nullptr) {
        DropUnbound(CountEntries(batches, &holvet::ApplicationBatchMeasure::mMeasures));
        return;
    }
    for (const auto& batch : batches) {
        if (batch == nullptr) {
            continue;
        }
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        uint64_t processed = 0;
        for (const auto& measure : batch->mMeasures) {
            if (measure == nullptr) {
                continue;
            }
            ++processed;
            // Only type 0 becomes a metric; the value is not read for other types.
            if (measure->mMeasureType != 0) {
                continue;
            }
            MetricEvent* metric = group.AddMetricEvent();
            for (const auto& [key, value] : measure->mTags) {
                metric->SetTag(key, value);
            }
            // The name is not copied, which needs storage that outlives the event; the constant
            // array has static lifetime. Its size is 23 with the terminating zero, so the view
            // covers 22 characters.
            metric->SetNameNoCopy(StringView(kServiceRequestsTotal, sizeof(kServiceRequestsTotal) - 1));
            // The metrics of one call share the caller's timestamp, which is passed on without
            // conversion.
            metric->SetTimestamp(static_cast<int64_t>(timestamp));
            // A measure without a value still yields a metric, with 0 requests.
            const uint64_t requests = measure->mValue != nullptr ? measure->mValue->mRequestCount : 0;
            metric->SetValue(UntypedSingleValue{static_cast<double>(requests)});
        }
        AddProcessed(processed);
        Push(*context, std::move(group), "[Otel Metrics] push queue failed!", kNoValue);
    }
}

void OtelSpanHandler::Handle(std::vector<std::unique_ptr<holvet::ApplicationBatchSpan>>& batches) {
    std::shared_ptr<const HandlerContext> context = AcquireContext();
    if (context == nullptr) {
        DropUnbound(CountEntries(batches, &holvet::ApplicationBatchSpan::mSpans));
        return;
    }
    for (const auto& batch : batches) {
        if (batch == nullptr) {
            continue;
        }
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        group.MutableEvents().reserve(batch->mSpans.size());
        uint64_t processed = 0;
        for (const auto& span : batch->mSpans) {
            if (span == nullptr) {
                continue;
            }
            SpanEvent* event = group.AddSpanEvent();
            for (const auto& [key, value] : span->mTags) {
                event->SetTag(key, value);
            }
            event->SetName(span->mSpanName);
            // The kind number is cast unchanged, so the driver's numbering has to match
            // SpanEvent::Kind.
            event->SetKind(static_cast<SpanEvent::Kind>(span->mSpanKind));
            // Span times stay whole nanosecond values, unlike the log timestamps above.
            event->SetStartTime(span->mStartTimeNs);
            event->SetEndTime(span->mEndTimeNs);
            event->SetTraceId(span->mTraceId);
            event->SetSpanId(span->mSpanId);
            ++processed;
        }
        AddProcessed(processed);
        Push(*context, std::move(group), "[Span] push queue failed!", kNoValue);
    }
}

} // namespace ferrow::ebpf
