#include "plugin/processor/inner/ProcessorPromParseMetricNative.h"

#include <json/json.h>
// Inlined: a sample hashes a few short texts, where a call into the library costs more
// than the hash.
#define XXH_INLINE_ALL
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

// The hash of one label over the text key="value (a key holds no '='), the same whether
// the line writes the label so, where it is hashed in place, or otherwise (blanks
// around '=', an escaped value), when that text is written out first.
uint64_t LabelHash(StringView key, StringView value, StringView line, std::string& canonical) {
    const char* const lineEnd = line.data() + line.size();
    if (key.data() >= line.data() && value.data() + value.size() <= lineEnd
        && value.data() == key.data() + key.size() + 2 && key.data()[key.size()] == '='
        && key.data()[key.size() + 1] == '"') {
        return XXH3_64bits(key.data(), key.size() + 2 + value.size());
    }
    canonical.assign(key.data(), key.size());
    canonical.append("=\"");
    canonical.append(value.data(), value.size());
    return XXH3_64bits(canonical.data(), canonical.size());
}

// The series and time of a sample, whatever the order of its labels: the labels' hashes
// are summed. The "__name__" tag of a kept sample is its name, counted as such. `line` is
// the sample's line, empty when it is not at hand.
uint64_t SeriesHash(const MetricEvent& metric, StringView line, std::string& canonical) {
    const StringView name = metric.GetName();
    uint64_t labels = 0;
    for (auto it = metric.TagsBegin(); it != metric.TagsEnd(); ++it) {
        if (it->first != kMetricNameLabel) {
            labels += LabelHash(it->first, it->second, line, canonical);
        }
    }
    // The time goes into the seed with the labels; the name's hash mixes them all.
    const uint64_t time = static_cast<uint64_t>(metric.GetTimestamp()) * 0x9E3779B97F4A7C15ULL
        + metric.GetTimestampNanosecond().value_or(0) * 0xC2B2AE3D27D4EB4FULL;
    return XXH3_64bits_withSeed(name.data(), name.size(), labels + time);
}

// The series of one scrape, checked block by block: an exposition gives the lines of a
// metric as one block, so the set of the current block's series stays small and in the
// cache, where one set over a large scrape would wait on memory at every sample. A
// name whose block comes back later (the exposition repeats a metric) turns the check
// into one set over the whole scrape, filled first with the samples kept so far.
class ScrapeSeries {
public:
    void Start() {
        mBlock.Clear();
        mNames.Clear();
        if (mWhole) {
            mAll.Clear();
        }
        mName = StringView();
        mWhole = false;
    }

    // False when the sample repeats a series of the scrape; `line` is its line, `kept`
    // the samples before it that were kept.
    bool Insert(const MetricEvent& metric, StringView line, const EventsContainer& kept) {
        const uint64_t hash = SeriesHash(metric, line, mCanonical);
        if (mWhole) {
            return mAll.Insert(hash);
        }
        const StringView name = metric.GetName();
        if (name != mName) {
            mName = name;
            mBlock.Clear();
            if (!mNames.Insert(XXH3_64bits(name.data(), name.size()))) {
                mWhole = true;
                for (const PipelineEventPtr& event : kept) {
                    mAll.Insert(SeriesHash(event.Cast<MetricEvent>(), StringView(), mCanonical));
                }
                return mAll.Insert(hash);
            }
        }
        return mBlock.Insert(hash);
    }

private:
    HashSet64 mBlock;
    HashSet64 mNames;
    HashSet64 mAll;
    StringView mName;
    bool mWhole = false;
    std::string mCanonical;
};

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
    thread_local ScrapeSeries tSeries;
    tSeries.Start();
    Refusals refusals;
    // A line that fails leaves its event for the next line, so refusals cost no event.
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
        if (!tSeries.Insert(*metric, line, parsed)) {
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
