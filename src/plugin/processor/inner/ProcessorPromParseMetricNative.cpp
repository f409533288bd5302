#include "plugin/processor/inner/ProcessorPromParseMetricNative.h"

#include <json/json.h>

#include <utility>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamTable.h"
#include "common/TimeUtil.h"
#include "logger/Logger.h"
#include "models/EventPool.h"
#include "models/MetricEvent.h"
#include "models/RawEvent.h"
#include "plugin/input/InputPrometheus.h"
#include "prometheus/Utils.h"
#include "prometheus/labels/Labels.h"
#include "prometheus/labels/TextParser.h"
#include "prometheus/schedulers/ScrapeConfig.h"

namespace ferrow {

const std::string ProcessorPromParseMetricNative::sName = "processor_prom_parse_metric_native";

ProcessorPromParseMetricNative::ProcessorPromParseMetricNative() = default;
ProcessorPromParseMetricNative::~ProcessorPromParseMetricNative() = default;

namespace {

// Its configuration is the scrape job of the input that creates it.
constexpr const ParamTable* kPromParseMetricParts[] = {&InputPrometheus::sScrapeParams};

} // namespace

const ParamTable ProcessorPromParseMetricNative::sParams{{}, kPromParseMetricParts};

bool ProcessorPromParseMetricNative::Init(const Json::Value& config) {
    mScrapeConfig = std::make_unique<ScrapeConfig>();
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
        if (!parser.ParseLine(event.Cast<RawEvent>().GetContent(), *metric)) {
            continue;
        }
        metric->SetTag(kMetricNameLabel, metric->GetName());
        parsed.emplace_back(std::move(metric), true, nullptr);
    }
    events.swap(parsed);
    // The raw events go back to the pools they came from.
    ReleaseEventsToPools(parsed);
}

} // namespace ferrow
