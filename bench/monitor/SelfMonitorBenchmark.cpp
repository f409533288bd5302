// Cost of one self-monitor metrics pass over 10 000 records of the registry, every
// series due at every pass (interval 1): snapshot, readings, rules, event map and the
// metric group pushed into a real process queue, which is popped outside the timing.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "monitor/MetricManager.h"
#include "monitor/SelfMonitorServer.h"
#include "monitor/metric_models/MetricConstants.h"

namespace {

using namespace ferrow;

constexpr int kRecords = 10000;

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
    CollectionPipelineContext context;
    context.SetConfigName("bench-self-metrics");
    context.SetProcessQueueKey(QueueKeyManager::GetInstance()->GetKey("bench-self-metrics"));
    ProcessQueueManager::GetInstance()->CreateOrUpdateBoundedQueue(context.GetProcessQueueKey(), 0, context);
    ProcessQueueManager::GetInstance()->EnablePop("bench-self-metrics");

    SelfMonitorMetricRules rules;
    rules.mPluginMetricsRule.mInterval = 1;
    SelfMonitorServer server;
    server.UpdateMetricPipeline(&context, 0, rules);

    size_t events = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const CounterPtr& counter : counters) {
            counter->Add(3);
        }
        const uint64_t before = bench::HeapAllocationCount();
        state.ResumeTiming();
        server.SendMetrics();
        state.PauseTiming();
        allocations += bench::HeapAllocationCount() - before;
        std::unique_ptr<ProcessQueueItem> item;
        std::string name;
        while (ProcessQueueManager::GetInstance()->PopItem(0, item, name)) {
            events += item->mEventGroup.GetEvents().size();
        }
        item.reset();
        state.ResumeTiming();
    }
    state.counters["records"] = kRecords;
    state.counters["events_per_pass"] = static_cast<double>(events) / static_cast<double>(state.iterations());
    state.counters["allocs_per_record"]
        = static_cast<double>(allocations) / static_cast<double>(state.iterations()) / kRecords;
    server.RemoveMetricPipeline(&context);
}
BENCHMARK(BM_SelfMonitorMetricsPass)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
