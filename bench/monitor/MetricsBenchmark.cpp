// Cost of a metric update on the data path: one thread, eight threads on one counter,
// and eight threads on separate counters of one record, against eight unpadded
// neighbouring atomics that share cache lines.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "monitor/metric_models/MetricRecord.h"

namespace {

using ferrow::CounterPtr;
using ferrow::MetricsRecord;
using ferrow::MetricsRecordSnapshot;
using ferrow::MetricsSnapshotList;

constexpr int kThreads = 8;

MetricsRecord& BenchRecord() {
    static MetricsRecord* sRecord = new MetricsRecord(
        "component", std::make_shared<ferrow::MetricLabels>(), std::make_shared<ferrow::DynamicMetricLabels>());
    return *sRecord;
}

const std::vector<CounterPtr>& SeparateCounters() {
    static std::vector<CounterPtr> sCounters = [] {
        std::vector<CounterPtr> counters;
        for (int i = 0; i < kThreads; ++i) {
            counters.push_back(BenchRecord().CreateCounter("in_events_total"));
        }
        return counters;
    }();
    return sCounters;
}

void BM_CounterAdd(benchmark::State& state) {
    static CounterPtr sCounter = BenchRecord().CreateCounter("in_events_total");
    for (auto _ : state) {
        sCounter->Add(1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterAdd);
BENCHMARK(BM_CounterAdd)->Threads(kThreads)->UseRealTime();

void BM_CounterAddSeparateCountersOfOneRecord(benchmark::State& state) {
    const CounterPtr& counter = SeparateCounters()[state.thread_index() % kThreads];
    for (auto _ : state) {
        counter->Add(1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterAddSeparateCountersOfOneRecord)->Threads(kThreads)->UseRealTime();

// What the padding avoids: eight counters side by side on one or two cache lines.
void BM_UnpaddedNeighbourAtomics(benchmark::State& state) {
    static std::array<std::atomic<uint64_t>, kThreads> sValues{};
    std::atomic<uint64_t>& value = sValues[state.thread_index() % kThreads];
    for (auto _ : state) {
        value.fetch_add(1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnpaddedNeighbourAtomics)->Threads(kThreads)->UseRealTime();

void BM_CollectRecordOfTenCounters(benchmark::State& state) {
    MetricsRecord record("component", std::make_shared<ferrow::MetricLabels>(),
                         std::make_shared<ferrow::DynamicMetricLabels>());
    for (int i = 0; i < 10; ++i) {
        record.CreateCounter("c" + std::to_string(i))->Add(1);
    }
    for (auto _ : state) {
        MetricsSnapshotList snapshotList;
        const MetricsRecordSnapshot* snapshot = record.Collect(snapshotList);
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(BM_CollectRecordOfTenCounters);

} // namespace
