// The per-sample cost of the Prometheus input's two processors on the processing
// threads: samples per second and heap allocations per sample for the parsing
// processor on one scraped group of 100 000 lines (the "__name__" copy included), and
// for the relabelling processor on the parsed group with 5 target labels and 2
// external labels, without rules and with a keep rule on "__name__". Each iteration
// gets a fresh group, built while the clock is stopped.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/ProcessorInstance.h"
#include "models/RawEvent.h"
#include "plugin/processor/inner/ProcessorPromParseMetricNative.h"
#include "plugin/processor/inner/ProcessorPromRelabelMetricNative.h"

namespace ferrow {
namespace {

constexpr size_t kLines = 100000;

constexpr char kJob[] = R"({"job_name": "node", "external_labels": {"cluster": "prod-east", "region": "eu-1"}})";
// Keeps the two names of four that start with "node_cpu" or "node_memory".
constexpr char kJobKeepRule[] = R"({"job_name": "node", "external_labels": {"cluster": "prod-east", "region": "eu-1"},
    "metric_relabel_configs": [{"action": "keep", "source_labels": ["__name__"], "regex": "node_(cpu|memory).*"}]})";

// A processor bound to a context of its own, as a pipeline holds it.
struct PromProcessor {
    PromProcessor(std::unique_ptr<Processor> plugin, const char* config) {
        context.SetConfigName("bench");
        processor = plugin.get();
        instance = std::make_unique<ProcessorInstance>(std::move(plugin), "1");
        Json::Value json;
        Json::Reader().parse(config, json);
        if (!instance->Init(json, context)) {
            std::fprintf(stderr, "Init failed: %s\n", config);
            std::abort();
        }
    }
    CollectionPipelineContext context;
    std::unique_ptr<ProcessorInstance> instance;
    Processor* processor = nullptr;
};

// The text of one scrape: node-exporter-like lines with three labels.
const std::string& ScrapeBody() {
    static const std::string body = [] {
        const char* const names[] = {"node_cpu_seconds_total", "node_network_receive_bytes_total",
                                     "node_memory_active_bytes", "node_disk_io_time_seconds_total"};
        std::string text;
        char line[160];
        for (size_t i = 0; i < kLines; ++i) {
            // Metrics of 100 series, each metric's lines in one block and every series
            // once, as an exposition has them (a repeated series is refused).
            const size_t metric = i / 100;
            const int n = std::snprintf(line, sizeof(line),
                                        "%s_%zu{cpu=\"%zu\",mode=\"idle\",device=\"eth%zu\"} %zu.%zu\n",
                                        names[metric % 4], metric, i % 100 / 8, i % 8, i * 7, i % 100);
            text.append(line, static_cast<size_t>(n));
        }
        return text;
    }();
    return body;
}

// One raw event per line, pointing into the body copied into the group's buffer, the
// target's labels as tags and the scrape time, as the stream scraper leaves them.
PipelineEventGroup ScrapedGroup() {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    const std::string& body = ScrapeBody();
    const StringView text = group.GetSourceBuffer()->CopyString(body);
    group.MutableEvents().reserve(kLines);
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t end = text.find('\n', begin);
        group.AddRawEvent(true)->SetContentNoCopy(text.substr(begin, end - begin));
        begin = end + 1;
    }
    const char* const target[][2] = {{"__address__", "10.0.0.1:9100"}, {"instance", "10.0.0.1:9100"},
                                     {"job", "node"}, {"namespace", "monitoring"}, {"pod", "node-exporter-x7k2p"}};
    for (const auto& label : target) {
        group.SetTag(label[0], label[1]);
    }
    group.SetMetadata(EventGroupMetaKey::PROMETHEUS_SCRAPE_TIMESTAMP_MILLISEC, "1700000000123");
    group.SetMetadata(EventGroupMetaKey::PROMETHEUS_TARGET_HASH, "hash1");
    // The whole scrape in one group, as a scrape of less than prom_stream_bytes_size
    // comes: its series are checked within the group.
    group.SetMetadata(EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL, "1");
    return group;
}

// Runs `measured` on a fresh scraped group per iteration, after `prepare` (when
// given) with the clock stopped; the group must end with `expected` events.
void RunOnFreshGroups(benchmark::State& state, Processor* prepare, Processor& measured, size_t expected) {
    uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto group = std::make_unique<PipelineEventGroup>(ScrapedGroup());
        if (prepare != nullptr) {
            prepare->Process(*group);
        }
        state.ResumeTiming();
        const uint64_t before = bench::HeapAllocationCount();
        measured.Process(*group);
        allocations += bench::HeapAllocationCount() - before;
        state.PauseTiming();
        if (group->GetEvents().size() != expected) {
            state.SkipWithError("unexpected number of samples");
        }
        group.reset();
        state.ResumeTiming();
    }
    const double samples = static_cast<double>(state.iterations() * kLines);
    state.SetItemsProcessed(static_cast<int64_t>(samples));
    state.counters["allocs/sample"] = benchmark::Counter(static_cast<double>(allocations) / samples);
}

void BM_PromParse(benchmark::State& state) {
    PromProcessor parse(std::make_unique<ProcessorPromParseMetricNative>(), kJob);
    RunOnFreshGroups(state, nullptr, *parse.processor, kLines);
}
BENCHMARK(BM_PromParse)->Unit(benchmark::kMillisecond);

void RunRelabel(benchmark::State& state, const char* config, size_t expected) {
    PromProcessor parse(std::make_unique<ProcessorPromParseMetricNative>(), config);
    PromProcessor relabel(std::make_unique<ProcessorPromRelabelMetricNative>(), config);
    RunOnFreshGroups(state, parse.processor, *relabel.processor, expected);
}

// The scrape's health metrics come with its samples.
constexpr size_t kHealthMetrics = 6;

void BM_PromRelabelNoRules(benchmark::State& state) {
    RunRelabel(state, kJob, kLines + kHealthMetrics);
}
BENCHMARK(BM_PromRelabelNoRules)->Unit(benchmark::kMillisecond);

void BM_PromRelabelKeepRule(benchmark::State& state) {
    RunRelabel(state, kJobKeepRule, kLines / 2 + kHealthMetrics);
}
BENCHMARK(BM_PromRelabelKeepRule)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ferrow
