#include "plugin/processor/inner/ProcessorPromParseMetricNative.h"

#include <json/json.h>
#include <xxhash.h>

#include <algorithm>
#include <utility>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/TimeUtil.h"
#include "logger/Logger.h"
#include "models/EventPool.h"
#include "models/MetricEvent.h"
#include "models/RawEvent.h"
#include "monitor/metric_models/MetricConstants.h"
#include "prometheus/Utils.h"
#include "prometheus/component/ScrapeRefusals.h"
#include "prometheus/labels/HashSet64.h"
#include "prometheus/labels/Labels.h"
#include "prometheus/labels/TextParser.h"
#include "prometheus/schedulers/ScrapeConfig.h"

namespace ferrow {

const std::string ProcessorPromParseMetricNative::sName = "processor_prom_parse_metric_native";

namespace {

// How much of a refused line a warning quotes.
constexpr size_t kMaxQuotedLine = 1024;

// The series and time of a sample, whatever the order of its labels: the labels' hashes
// are summed. No allocation, one pass over the name and labels.
uint64_t SeriesHash(const MetricEvent& metric) {
    const StringView name = metric.GetName();
    uint64_t labels = 0;
    for (auto it = metric.TagsBegin(); it != metric.TagsEnd(); ++it) {
        const uint64_t key = XXH3_64bits(it->first.data(), it->first.size());
        labels += XXH3_64bits_withSeed(it->second.data(), it->second.size(), key);
    }
    const uint64_t time[2] = {static_cast<uint64_t>(metric.GetTimestamp()), metric.GetTimestampNanosecond().value_or(0)};
    return XXH3_64bits_withSeed(name.data(), name.size(), labels) ^ XXH3_64bits(time, sizeof(time));
}

} // namespace

// The lines of one group that were refused: counted, and named once a group (which
// the warnings fold further, per target).
struct ProcessorPromParseMetricNative::Refusals {
    struct Cause {
        uint64_t count = 0;
        std::string first;
    };
    void Add(Cause& cause, StringView line, const char* why) {
        if (cause.count++ == 0) {
            cause.first.assign(line.data(), std::min(line.size(), kMaxQuotedLine));
            cause.first.append(why);
        }
    }
    void Report(const PipelineEventGroup& group, const CounterPtr& counter) const {
        if (invalid.count + repeated.count == 0) {
            return;
        }
        AddCounter(counter, invalid.count + repeated.count);
        const std::string target(group.GetMetadata(EventGroupMetaKey::PROMETHEUS_TARGET_HASH));
        if (invalid.count > 0) {
            prom::ReportScrapeRefusal(target, "text parser error parsing line", invalid.first, invalid.count,
                                      "lines refused");
        }
        if (repeated.count > 0) {
            prom::ReportScrapeRefusal(target, "repeated series in one scrape refused", repeated.first,
                                      repeated.count, "samples refused");
        }
    }

    Cause invalid;
    Cause repeated;
};

ProcessorPromParseMetricNative::ProcessorPromParseMetricNative() = default;
ProcessorPromParseMetricNative::~ProcessorPromParseMetricNative() = default;

bool ProcessorPromParseMetricNative::Init(const Json::Value& config) {
    mScrapeConfig = std::make_unique<ScrapeConfig>();
    mDiscardedEventsTotal = GetMetricsRecordRef().CreateCounter(METRIC_DISCARDED_EVENTS_TOTAL);
    return mScrapeConfig->InitBasic(config);
}

bool ProcessorPromParseMetricNative::IsSupportedEvent(const PipelineEventPtr& event) const {
    return event.Is<RawEvent>();
}

void ProcessorPromParseMetricNative::Process(PipelineEventGroup& group) {
    if (!mScrapeConfig) {
        return;
    }
    uint64_t scrapeMs = 0;
    if (!ParseDecimalUint64(group.GetMetadata(EventGroupMetaKey::PROMETHEUS_SCRAPE_TIMESTAMP_MILLISEC), scrapeMs)) {
        // The input always sets it; a group from elsewhere still gets a sound time.
        scrapeMs = static_cast<uint64_t>(GetCurrentTimeInMilliSeconds());
        if (HasContext()) {
            LOG_WARNING(GetContext().GetLogger(),
                        ("scrape_timestamp_milliseconds is not set", "")("config", GetContext().GetConfigName()));
        } else {
            LOG_WARNING(sLogger, ("scrape_timestamp_milliseconds is not set", ""));
        }
    }
    TextParser parser(mScrapeConfig->mHonorTimestamps);
    parser.SetDefaultTimestamp(static_cast<int64_t>(scrapeMs / 1000), static_cast<uint32_t>(scrapeMs % 1000 * 1000000));

    EventsContainer& events = group.MutableEvents();
    EventsContainer parsed;
    parsed.reserve(events.size());
    // A group of the input holds one whole scrape: a series may have one sample in it.
    thread_local HashSet64 tSeries;
    tSeries.Clear();
    Refusals refusals;
    // A line that fails leaves its event for the next line, so failures cost no event.
    std::unique_ptr<MetricEvent> metric;
    for (PipelineEventPtr& event : events) {
        if (!event.Is<RawEvent>()) {
            continue;
        }
        if (metric) {
            metric->Reset();
            metric->SetPipelineEventGroup(&group);
        } else {
            metric = group.CreateMetricEvent(true);
        }
        const StringView line = event.Cast<RawEvent>().GetContent();
        if (!parser.ParseLine(line, *metric)) {
            refusals.Add(refusals.invalid, line, parser.LastError());
            continue;
        }
        // As Prometheus' storage does: the first sample of a series for one time stands.
        if (!tSeries.Insert(SeriesHash(*metric))) {
            refusals.Add(refusals.repeated, line, "");
            continue;
        }
        metric->SetTag(kMetricNameLabel, metric->GetName());
        parsed.emplace_back(std::move(metric), true, nullptr);
    }
    events.swap(parsed);
    // The raw events go back to the pools they came from.
    ReleaseEventsToPools(parsed);
    refusals.Report(group, mDiscardedEventsTotal);
}

} // namespace ferrow
