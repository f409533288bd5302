// Cost of one self-monitor metrics pass over 10 000 records of the registry, every
// series due at every pass (interval 1): snapshot, readings, rules, event map and the
// metric group pushed into a real process queue, which is popped outside the timing.
// The file-reader case also reports what the server holds per series.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "monitor/MetricManager.h"
#include "monitor/PluginMetricManager.h"
#include "monitor/metric_models/MetricConstants.h"
#include "monitor/self_monitor/SelfMonitorServer.h"

namespace {

using namespace ferrow;

constexpr int kRecords = 10000;

// A bound process queue of its own, popped by the benchmark.
class BenchQueue {
public:
    explicit BenchQueue(const std::string& name) {
        mContext.SetConfigName(name);
        mContext.SetProcessQueueKey(QueueKeyManager::GetInstance()->GetKey(name));
        ProcessQueueManager::GetInstance()->CreateOrUpdateBoundedQueue(mContext.GetProcessQueueKey(), 0, mContext);
        ProcessQueueManager::GetInstance()->EnablePop(name);
    }
    CollectionPipelineContext& Context() { return mContext; }
    // The events of the groups popped.
    size_t Drain() {
        size_t events = 0;
        std::unique_ptr<ProcessQueueItem> item;
        std::string name;
        while (ProcessQueueManager::GetInstance()->PopItem(0, item, name)) {
            events += item->mEventGroup.GetEvents().size();
        }
        return events;
    }

private:
    CollectionPipelineContext mContext;
};

// Timed passes of `server`, `touch` run before each outside the timing.
template <typename Touch>
void RunPasses(benchmark::State& state, SelfMonitorServer& server, BenchQueue& queue, Touch&& touch) {
    size_t events = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        touch();
        const uint64_t before = bench::HeapAllocationCount();
        state.ResumeTiming();
        server.SendMetrics();
        state.PauseTiming();
        allocations += bench::HeapAllocationCount() - before;
        events += queue.Drain();
        state.ResumeTiming();
    }
    state.counters["records"] = kRecords;
    state.counters["events_per_pass"] = static_cast<double>(events) / static_cast<double>(state.iterations());
    state.counters["allocs_per_record"]
        = static_cast<double>(allocations) / static_cast<double>(state.iterations()) / kRecords;
}

SelfMonitorMetricRules EveryPass() {
    SelfMonitorMetricRules rules;
    rules.mPluginMetricsRule.mInterval = 1;
    rules.mPluginSourceMetricsRule.mInterval = 1;
    return rules;
}

void BM_SelfMonitorMetricsPass(benchmark::State& state) {
    std::vector<MetricsRecordRef> records(kRecords);
    std::vector<CounterPtr> counters;
    for (int i = 0; i < kRecords; ++i) {
        WriteMetrics::GetInstance()->CreateMetricsRecordRef(
            records[i], METRIC_CATEGORY_PLUGIN,
            {{"project", "bench-project"}, {"pipeline_name", "pipeline-" + std::to_string(i % 100)},
             {"plugin_id", std::to_string(i)}, {"plugin_type", "processor_parse_json_native"}});
        counters.push_back(records[i].CreateCounter("in_events_total"));
        counters.push_back(records[i].CreateCounter("out_events_total"));
        records[i].CreateIntGauge("queue_size")->Set(i);
    }
    BenchQueue queue("bench-self-metrics");
    SelfMonitorServer server;
    server.UpdateMetricPipeline(&queue.Context(), 0, EveryPass());
    RunPasses(state, server, queue, [&] {
        for (const CounterPtr& counter : counters) {
            counter->Add(3);
        }
    });
    server.RemoveMetricPipeline(&queue.Context());
}
BENCHMARK(BM_SelfMonitorMetricsPass)->Unit(benchmark::kMillisecond)->Iterations(20);

// Bytes the allocator has handed out (the system allocator's count, chunk headers
// included).
size_t HeapInUse() {
    return mallinfo2().uordblks;
}

// The series of 10 000 file readers of one file input, as the agent makes them: one
// record per file from the input's plug-in manager, the input's labels leading.
void BM_SelfMonitorFileReaderSeries(benchmark::State& state) {
    MetricsRecordRef input;
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(
        input, METRIC_CATEGORY_PLUGIN,
        {{"project", "bench-project"}, {"pipeline_name", "bench-file-pipeline"}, {"plugin_id", "1"},
         {"plugin_type", "input_file"}});
    PluginMetricManager manager(input.GetLabels(),
                                {{"out_events_total", METRIC_TYPE_COUNTER},
                                 {"out_event_groups_total", METRIC_TYPE_COUNTER},
                                 {"out_size_bytes", METRIC_TYPE_COUNTER},
                                 {"size_bytes", METRIC_TYPE_INT_GAUGE},
                                 {"read_offset_bytes", METRIC_TYPE_INT_GAUGE},
                                 {"regex_give_up_total", METRIC_TYPE_COUNTER}},
                                METRIC_CATEGORY_PLUGIN_SOURCE);
    std::vector<ReentrantMetricsRecordRef> readers;
    std::vector<CounterPtr> counters;
    for (int i = 0; i < kRecords; ++i) {
        char path[64];
        std::snprintf(path, sizeof(path), "/var/log/quenlo-bench/many/file-%05d.log", i);
        readers.push_back(manager.GetOrCreateReentrantMetricsRecordRef(
            {{"file_name", path}, {"file_dev", "2049"}, {"file_inode", std::to_string(1300000 + i)}}));
        counters.push_back(readers.back()->GetCounter("out_events_total"));
        readers.back()->GetIntGauge("size_bytes")->Set(22);
    }
    BenchQueue queue("bench-reader-series");
    const auto touch = [&] {
        for (const CounterPtr& counter : counters) {
            counter->Add(1);
        }
    };

    // What one server holds once every series is made: its first pass makes them, the
    // second only merges into them, and the server's end frees them.
    auto fresh = std::make_unique<SelfMonitorServer>();
    fresh->UpdateMetricPipeline(&queue.Context(), 0, EveryPass());
    touch();
    const uint64_t first = bench::HeapAllocationCount();
    fresh->SendMetrics();
    const uint64_t second = bench::HeapAllocationCount();
    queue.Drain();
    touch();
    const uint64_t steady = bench::HeapAllocationCount();
    fresh->SendMetrics();
    const uint64_t end = bench::HeapAllocationCount();
    queue.Drain();
    malloc_trim(0);
    const size_t held = HeapInUse();
    fresh.reset();
    const size_t freed = held - HeapInUse();

    SelfMonitorServer server;
    server.UpdateMetricPipeline(&queue.Context(), 0, EveryPass());
    RunPasses(state, server, queue, touch);
    state.counters["series_bytes"] = static_cast<double>(freed) / kRecords;
    state.counters["series_allocs"]
        = (static_cast<double>(second - first) - static_cast<double>(end - steady)) / kRecords;
    server.RemoveMetricPipeline(&queue.Context());
}
BENCHMARK(BM_SelfMonitorFileReaderSeries)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
