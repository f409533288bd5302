// Random relabel rules over random label sets. The rules are applied to an owned
// set and to a metric event bound to the same labels: nothing may crash, and where
// the order of labels cannot matter (no labelmap rule) both must keep or drop alike
// and end with the same labels.
#include <fuzzer/FuzzedDataProvider.h>
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"
#include "prometheus/labels/Labels.h"
#include "prometheus/labels/Relabel.h"

namespace {

using ferrow::Labels;

const char* const kNames[] = {"a", "b", "job", "__name__", "__meta_x", ""};
const char* const kPatterns[] = {"(.*)", "a.*", "(a|b)+", "^go_.*", "(x+x+)+y", "([a-z]+)_(\\d*)", "(z)?.*",
                                 "(?P<n>[a-z]+)_(?U)(.*)"};
const char* const kFormats[] = {"$1", "${1}_$2", "x_$1", "", "$&$$", "\\U$1", "$ 1", "(?1a:b)",
                                "${n}$1x", "$n_${2}$"};

std::string Name(FuzzedDataProvider& in) {
    return in.ConsumeBool() ? kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)]
                            : in.ConsumeRandomLengthString(16);
}

std::string Pick(FuzzedDataProvider& in, const char* const* table, size_t size) {
    return in.ConsumeBool() ? table[in.ConsumeIntegralInRange<size_t>(0, size - 1)] : in.ConsumeRandomLengthString(24);
}

Json::Value MakeRule(FuzzedDataProvider& in, bool& hasLabelMap) {
    Json::Value rule(Json::objectValue);
    if (in.ConsumeBool()) {
        Json::Value sources(Json::arrayValue);
        for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 3); n > 0; --n) {
            sources.append(Name(in));
        }
        rule["source_labels"] = sources;
    }
    if (in.ConsumeBool()) {
        rule["separator"] = in.ConsumeRandomLengthString(3);
    }
    if (in.ConsumeBool()) {
        rule["target_label"] = in.ConsumeBool() ? Name(in) : Pick(in, kFormats, std::size(kFormats));
    }
    if (in.ConsumeBool()) {
        rule["regex"] = Pick(in, kPatterns, std::size(kPatterns));
    }
    if (in.ConsumeBool()) {
        rule["replacement"] = Pick(in, kFormats, std::size(kFormats));
    }
    if (in.ConsumeBool()) {
        rule["modulus"] = Json::UInt64(in.ConsumeIntegral<uint64_t>());
    }
    // A known action, its upper-case form (not known) or any text.
    std::string action = ferrow::RelabelActionName(
        static_cast<ferrow::RelabelAction>(in.ConsumeIntegralInRange<int32_t>(0, 11)));
    if (in.ConsumeBool()) {
        action = in.ConsumeBool() ? "REPLACE" : in.ConsumeRandomLengthString(12);
    }
    if (in.ConsumeIntegralInRange<int>(0, 15) != 0) {
        rule["action"] = action;
    }
    hasLabelMap = hasLabelMap || action == "labelmap";
    if (in.ConsumeBool()) {
        Json::Value names(Json::arrayValue);
        for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 3); n > 0; --n) {
            names.append(Name(in));
        }
        rule["match_list"] = names;
    }
    return rule;
}

std::map<std::string, std::string> Collect(const Labels& labels) {
    std::map<std::string, std::string> out;
    size_t count = 0;
    labels.ForEach([&](const std::string& name, const std::string& value) {
        out[name] = value;
        ++count;
    });
    if (count != labels.Count() || out.size() != count) {
        std::abort(); // names are unique and Count agrees with the iteration
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Json::Value rules(Json::arrayValue);
    bool hasLabelMap = false;
    for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 4); n > 0; --n) {
        rules.append(MakeRule(in, hasLabelMap));
    }
    ferrow::RelabelConfigList list;
    list.Init(rules); // the rules before a failing one stay and are applied

    // The bound event views these strings, which outlive it.
    std::deque<std::string> texts;
    ferrow::PipelineEventGroup group(std::make_shared<ferrow::SourceBuffer>());
    ferrow::MetricEvent* event = group.AddMetricEvent();
    const std::string& metricName = texts.emplace_back(in.ConsumeRandomLengthString(16));
    event->SetNameNoCopy(metricName);
    Labels owned;
    owned.Set(std::string(ferrow::kMetricNameLabel), metricName);
    for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 6); n > 0; --n) {
        const std::string& name = texts.emplace_back(Name(in));
        const std::string& value = texts.emplace_back(in.ConsumeRandomLengthString(32));
        if (name == ferrow::kMetricNameLabel) {
            continue;
        }
        owned.Set(name, value);
        event->SetTagNoCopy(name, value);
    }

    const bool ownedKept = list.Process(owned);
    const bool boundKept = list.Process(*event);
    if (event->GetName() != metricName) {
        std::abort(); // the event's own name never changes
    }
    const auto ownedLabels = Collect(owned);
    (void)owned.Hash();
    std::map<std::string, std::string> boundLabels;
    for (const auto& tag : event->GetTags()) {
        if (!boundLabels.emplace(std::string(tag.first), std::string(tag.second)).second) {
            std::abort(); // tag names stay unique
        }
    }
    if (!hasLabelMap && (ownedKept != boundKept || (ownedKept && ownedLabels != boundLabels))) {
        std::abort();
    }
    return 0;
}
