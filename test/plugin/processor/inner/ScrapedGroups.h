// Event groups shaped as the Prometheus stream scraper hands them to the input's
// processors (raw sample lines in the group's buffer, the target's labels as tags, the
// scrape's metadata), and a one-line text form of metric events to compare them by.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"
#include "models/RawEvent.h"
#include "test/support/LabelPairs.h"

namespace ferrow::test {

using GroupMetadataTexts = std::map<EventGroupMetaKey, std::string>;

inline PipelineEventGroup MakeScrapedGroup(const std::vector<std::string>& lines,
                                           const LabelPairs& targetLabels,
                                           const GroupMetadataTexts& metadata) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (const std::string& line : lines) {
        group.AddRawEvent()->SetContent(line);
    }
    for (const auto& [name, value] : targetLabels) {
        group.SetTag(name, value);
    }
    for (const auto& [key, value] : metadata) {
        group.SetMetadata(key, value);
    }
    return group;
}

// "name value seconds.nanoseconds key=value,key=value" (nanoseconds "-" when unset).
inline std::string DescribeMetric(const MetricEvent& metric) {
    char value[32] = "-";
    if (const auto* single = metric.GetValue<UntypedSingleValue>()) {
        std::snprintf(value, sizeof(value), "%g", single->mValue);
    }
    std::string text = std::string(metric.GetName()) + " " + value + " " + std::to_string(metric.GetTimestamp()) + "."
        + (metric.GetTimestampNanosecond() ? std::to_string(*metric.GetTimestampNanosecond()) : "-") + " ";
    bool first = true;
    for (const auto& [key, tag] : metric.GetTags()) {
        text += (first ? "" : ",") + std::string(key) + "=" + std::string(tag);
        first = false;
    }
    return text;
}

// Every event of the group in order; an event that is not a metric shows as its kind.
inline std::vector<std::string> DescribeMetrics(const PipelineEventGroup& group) {
    std::vector<std::string> described;
    for (const PipelineEventPtr& event : group.GetEvents()) {
        if (!event) {
            described.emplace_back("(empty)");
        } else if (event.Is<MetricEvent>()) {
            described.push_back(DescribeMetric(event.Cast<MetricEvent>()));
        } else {
            described.push_back("kind " + std::to_string(static_cast<uint32_t>(event->GetType())));
        }
    }
    return described;
}

} // namespace ferrow::test
