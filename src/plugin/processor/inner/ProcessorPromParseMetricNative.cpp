#include "plugin/processor/inner/ProcessorPromParseMetricNative.h"

#include <json/json.h>
// Inlined: a sample hashes a few short texts, where a call into the library costs more
// than the hash.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/LogExcerpt.h"
#include "common/ParamTable.h"
#include "common/TimeUtil.h"
#include "logger/Logger.h"
#include "models/EventPool.h"
#include "models/MetricEvent.h"
#include "models/RawEvent.h"
#include "plugin/input/InputPrometheus.h"
#include "monitor/metric_models/MetricConstants.h"
#include "prometheus/PrometheusConstants.h"
#include "prometheus/Utils.h"
#include "prometheus/component/ScrapeRefusals.h"
#include "prometheus/labels/HashSet64.h"
#include "prometheus/labels/Labels.h"
#include "prometheus/labels/TextParser.h"
#include "prometheus/schedulers/ScrapeConfig.h"

namespace ferrow {

const std::string ProcessorPromParseMetricNative::sName = "processor_prom_parse_metric_native";

namespace {

// The hash of one label. A value the line holds as it is (no escape) is hashed with its
// key over the text key="value (a key holds no '='), in place where the line writes
// the label so, else (blanks around '=') written out first. An escaped value, which the
// parser copied out of the line and which no line can write otherwise, is hashed apart,
// seeded by its key.
uint64_t LabelHash(StringView key, StringView value, StringView line, std::string& canonical) {
    const char* const lineEnd = line.data() + line.size();
    const bool inLine = value.data() >= line.data() && value.data() + value.size() <= lineEnd;
    if (!inLine) {
        return XXH3_64bits_withSeed(value.data(), value.size(), XXH3_64bits(key.data(), key.size()));
    }
    if (key.data() >= line.data() && value.data() == key.data() + key.size() + 2 && key.data()[key.size()] == '='
        && key.data()[key.size() + 1] == '"') {
        return XXH3_64bits(key.data(), key.size() + 2 + value.size());
    }
    canonical.assign(key.data(), key.size());
    canonical.append("=\"");
    canonical.append(value.data(), value.size());
    return XXH3_64bits(canonical.data(), canonical.size());
}

// The series and time of a sample, whatever the order of its labels: the labels' hashes
// are summed. The "__name__" tag is the name, counted as such. `line` is the sample's
// line.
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
// cache, where one set over a large scrape would wait on memory at every sample. The
// series kept are noted in order (appending costs no wait); a name whose block comes
// back later (the exposition repeats a metric) turns the check into one set over the
// whole scrape, filled first from those notes. A scrape in several groups keeps one
// across them. Clear keeps the storage for the next scrape.
class ScrapeSeries {
public:
    void Clear() {
        mBlock.Clear();
        mNames.Clear();
        if (mWhole) {
            mAll.Clear();
        }
        mHistory.clear();
        mNameHash = 0;
        mWhole = false;
        StartGroup();
    }
    // A group of the scrape begins: the name views of the one before are gone.
    void StartGroup() { mName = StringView(); }

    // False when the sample repeats a series of the scrape; `line` is its line.
    bool Insert(const MetricEvent& metric, StringView line) {
        const uint64_t hash = SeriesHash(metric, line, mCanonical);
        if (mWhole) {
            return mAll.Insert(hash);
        }
        const StringView name = metric.GetName();
        if (name != mName) {
            mName = name;
            // The same name as the block's (at the start of a group) goes on with it.
            const uint64_t nameHash = XXH3_64bits(name.data(), name.size());
            if (nameHash != mNameHash) {
                mNameHash = nameHash;
                mBlock.Clear();
                if (!mNames.Insert(nameHash)) {
                    mWhole = true;
                    for (uint64_t seen : mHistory) {
                        mAll.Insert(seen);
                    }
                    mHistory.clear();
                    return mAll.Insert(hash);
                }
            }
        }
        if (!mBlock.Insert(hash)) {
            return false;
        }
        mHistory.push_back(hash);
        return true;
    }

private:
    HashSet64 mBlock;
    HashSet64 mNames;
    HashSet64 mAll;
    std::vector<uint64_t> mHistory;
    StringView mName; // a view into the current group
    uint64_t mNameHash = 0;
    bool mWhole = false;
    std::string mCanonical;
};

} // namespace

// The scrapes whose groups the processing threads may take at once and in any order:
// one entry a scrape (its target and time), dropped once each of its groups has been
// seen, or when it is ten minutes old (a group that never came).
class ProcessorPromParseMetricNative::SpreadScrapes {
public:
    struct Scrape {
        std::mutex mutex;
        std::unique_ptr<ScrapeSeries> series; // under the mutex, as the two counts
        uint64_t groupsSeen = 0;
        uint64_t groupsTotal = 0;
        uint64_t scrapeMs = 0;
    };

    // The entry of the scrape `group` is part of; null for a group that is a whole scrape.
    std::shared_ptr<Scrape> Find(const PipelineEventGroup& group, uint64_t scrapeMs, std::string& key) {
        const StringView total = group.GetMetadata(EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL);
        if (total == "1" || !group.HasMetadata(EventGroupMetaKey::PROMETHEUS_TARGET_HASH)) {
            return nullptr;
        }
        key.assign(group.GetMetadata(EventGroupMetaKey::PROMETHEUS_TARGET_HASH));
        key.append(1, '@').append(std::to_string(scrapeMs));
        std::lock_guard<std::mutex> lock(mMutex);
        if (mScrapes.size() >= kPruneFrom) {
            const uint64_t oldest = static_cast<uint64_t>(GetCurrentTimeInMilliSeconds()) - kForgetAfterMs;
            std::erase_if(mScrapes, [oldest](const auto& entry) { return entry.second->scrapeMs < oldest; });
        }
        std::shared_ptr<Scrape>& scrape = mScrapes[key];
        if (!scrape) {
            scrape = std::make_shared<Scrape>();
            scrape->scrapeMs = scrapeMs;
            // The storage of a finished scrape serves the next one.
            if (mSpare.empty()) {
                scrape->series = std::make_unique<ScrapeSeries>();
            } else {
                scrape->series = std::move(mSpare.back());
                mSpare.pop_back();
            }
        }
        return scrape;
    }

    // One more group of the scrape seen; the caller holds its mutex.
    void Seen(const PipelineEventGroup& group, const std::string& key, Scrape& scrape) {
        ++scrape.groupsSeen;
        uint64_t total = 0;
        if (ParseDecimalUint64(group.GetMetadata(EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL), total)) {
            scrape.groupsTotal = total;
        }
        if (scrape.groupsTotal != 0 && scrape.groupsSeen >= scrape.groupsTotal) {
            scrape.series->Clear();
            std::lock_guard<std::mutex> lock(mMutex);
            if (mSpare.size() < kSpareKept) {
                mSpare.push_back(std::move(scrape.series));
            }
            mScrapes.erase(key);
        }
    }

private:
    static constexpr size_t kPruneFrom = 64;
    static constexpr uint64_t kForgetAfterMs = 10 * 60 * 1000;
    static constexpr size_t kSpareKept = 16;

    std::mutex mMutex;
    std::unordered_map<std::string, std::shared_ptr<Scrape>> mScrapes;
    std::vector<std::unique_ptr<ScrapeSeries>> mSpare;
};

// The lines of one group that were refused: counted, and named once a group (which
// the warnings fold further, per target).
struct ProcessorPromParseMetricNative::Refusals {
    struct Cause {
        uint64_t count = 0;
        std::string first;
    };
    void Add(Cause& cause, StringView line, const char* why) {
        if (cause.count++ == 0) {
            cause.first.assign(LogExcerpt(line));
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

ProcessorPromParseMetricNative::ProcessorPromParseMetricNative() : mSpreadScrapes(std::make_unique<SpreadScrapes>()) {
}
ProcessorPromParseMetricNative::~ProcessorPromParseMetricNative() = default;

namespace {

// Its configuration is the scrape job of the input that creates it.
constexpr const ParamTable* kPromParseMetricParts[] = {&InputPrometheus::sScrapeParams};

} // namespace

const ParamTable ProcessorPromParseMetricNative::sParams{{}, kPromParseMetricParts};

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
    parser.SetOpenMetrics(group.GetMetadata(EventGroupMetaKey::PROMETHEUS_EXPOSITION_FORMAT)
                          == prometheus::OPENMETRICS_FORMAT);
    parser.SetDefaultTimestamp(static_cast<int64_t>(scrapeMs / 1000), static_cast<uint32_t>(scrapeMs % 1000 * 1000000));

    EventsContainer& events = group.MutableEvents();
    EventsContainer parsed;
    parsed.reserve(events.size());
    // A series may have one sample in a scrape, which a group holds whole or in part.
    thread_local ScrapeSeries tSeries;
    std::string spreadKey;
    const std::shared_ptr<SpreadScrapes::Scrape> spread = mSpreadScrapes->Find(group, scrapeMs, spreadKey);
    std::unique_lock<std::mutex> spreadLock;
    if (spread) {
        spreadLock = std::unique_lock<std::mutex>(spread->mutex);
        spread->series->StartGroup();
    } else {
        tSeries.Clear();
    }
    ScrapeSeries& series = spread ? *spread->series : tSeries;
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
        if (!series.Insert(*metric, line)) {
            refusals.Add(refusals.repeated, line, "");
            continue;
        }
        metric->SetTag(kMetricNameLabel, metric->GetName());
        parsed.emplace_back(std::move(metric), true, nullptr);
    }
    if (spread) {
        mSpreadScrapes->Seen(group, spreadKey, *spread);
    }
    events.swap(parsed);
    // The raw events go back to the pools they came from.
    ReleaseEventsToPools(parsed);
    refusals.Report(group, mDiscardedEventsTotal);
}

} // namespace ferrow
