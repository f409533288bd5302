// Arbitrary bytes as the body of one scrape, read whole through the Prometheus input's
// road: the stream scraper (the first byte picks the answer's format, text, OpenMetrics
// or protocol buffers, and the size of the pieces the body arrives in), the exposition
// checks it makes (line lengths, TYPE lines, limits), the parse processor (repeated
// series) and the relabel processor (target and external labels, rules, label limits,
// the scrape's health metrics) under one of a few jobs. Nothing may crash or read
// outside the group's memory; every event left is a metric whose name and labels lie in
// the group's own buffer, with no label named with "__" but "__name__" of the health
// metrics, and the last metric is "up".
#include <gflags/gflags.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/http/HttpResponse.h"
#include "fuzz/plugin/ProcessorFuzzing.h"
#include "models/MetricEvent.h"
#include "plugin/processor/inner/ProcessorPromParseMetricNative.h"
#include "plugin/processor/inner/ProcessorPromRelabelMetricNative.h"
#include "prometheus/component/StreamScraper.h"
#include "prometheus/labels/Labels.h"
#include "prometheus/schedulers/ScrapeConfig.h"

DECLARE_bool(enable_prom_stream_scrape);

namespace {

using namespace ferrow;
using ferrow::fuzz::CheckOwned;

constexpr const char* kJobs[] = {
    R"x({"job_name": "j"})x",
    R"x({"job_name": "j", "honor_labels": true, "honor_timestamps": false, "sample_limit": 50,
        "external_labels": {"zone": "z", "job": "ext"}})x",
    R"x({"job_name": "j", "label_limit": 4, "label_name_length_limit": 16, "label_value_length_limit": 32,
        "metric_relabel_configs": [{"source_labels": ["__name__"], "regex": "go_.*", "action": "drop"},
                                   {"regex": "(.+)_(.+)", "replacement": "m_$2", "action": "LabelMap"},
                                   {"source_labels": ["instance"], "target_label": "h", "action": "uppercase"}]})x",
};
constexpr const char* kContentTypes[] = {
    "text/plain; version=0.0.4",
    "application/openmetrics-text; version=1.0.0",
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited",
};

struct Road {
    Road() {
        for (const char* job : kJobs) {
            auto set = std::make_unique<fuzz::ProcessorSet>();
            set->Add<ProcessorPromParseMetricNative>(job);
            set->Add<ProcessorPromRelabelMetricNative>(job);
            sets.push_back(std::move(set));
            auto config = std::make_unique<ScrapeConfig>();
            if (!ParseAndInit(*config, job)) {
                std::abort();
            }
            configs.push_back(std::move(config));
        }
        // Each scrape in one group: the scraper's group is taken as it ends.
        FLAGS_enable_prom_stream_scrape = false;
    }
    static bool ParseAndInit(ScrapeConfig& config, const char* job) {
        Json::Value value;
        Json::Reader().parse(job, value);
        return config.InitBasic(value);
    }
    std::vector<std::unique_ptr<fuzz::ProcessorSet>> sets;
    std::vector<std::unique_ptr<ScrapeConfig>> configs;
};

Road& GetRoad() {
    static Road* road = new Road();
    return *road;
}

bool IsOwnLabel(StringView key) {
    return key == "zone" || key == "job" || key == "instance" || key == "hv_target_hash" || key == "status"
        || key == "__name__";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    Road& road = GetRoad();
    const size_t job = data[0] % std::size(kJobs);
    const size_t format = (data[0] / 4) % std::size(kContentTypes);
    const size_t piece = 1 + (data[0] / 16) * 37;
    Labels target;
    target.Set("job", "node");
    target.Set("instance", "10.0.0.1:9100");
    prom::StreamScraper scraper(std::move(target), -1, 0, "fuzz-target", nullptr, 1700000000123000000LL);
    scraper.SetLimits(*road.configs[job]);
    HttpHeaderMap headers(compareHeader);
    headers["Content-Type"] = kContentTypes[format];
    scraper.OnBodyStart(headers);
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    for (size_t at = 0; at < body.size(); at += piece) {
        if (prom::StreamScraper::MetricWriteCallback(body.data() + at, 1, std::min(piece, body.size() - at), &scraper)
            == 0) {
            break;
        }
    }
    ++scraper.mStreamIndex;
    scraper.FlushCache();
    scraper.SetAutoMetricMeta(true, "OK", 0.5);
    scraper.SetTargetLabels(scraper.mEventGroup);
    PipelineEventGroup group = std::move(scraper.mEventGroup);
    group.SetMetadata(EventGroupMetaKey::PROMETHEUS_SCRAPE_TIMESTAMP_MILLISEC, StringView("1700000000123"));
    group.SetMetadata(EventGroupMetaKey::PROMETHEUS_TARGET_HASH, StringView("fuzz-target"));
    fuzz::ProcessorSet& set = *road.sets[job];
    set.At(0).Process(group);
    set.At(1).Process(group);

    const auto& events = group.GetEvents();
    if (events.empty()) {
        std::abort(); // the health metrics at least
    }
    for (const PipelineEventPtr& entry : events) {
        if (!entry.Is<MetricEvent>()) {
            std::abort();
        }
        const MetricEvent& metric = entry.Cast<MetricEvent>();
        CheckOwned(group, metric.GetName());
        for (auto it = metric.TagsBegin(); it != metric.TagsEnd(); ++it) {
            if (!IsOwnLabel(it->first)) {
                CheckOwned(group, it->first);
            }
            CheckOwned(group, it->second);
            if (it->first.starts_with("__") && it->first != "__name__") {
                std::abort();
            }
        }
    }
    if (events.back().Cast<MetricEvent>().GetName() != "up") {
        std::abort();
    }
    return 0;
}
