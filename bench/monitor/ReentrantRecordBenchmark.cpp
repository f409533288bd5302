// What a file reader's shared metrics record costs: the heap it holds and the
// allocations it takes while 10 000 of them are alive, the CPU of making and releasing
// them, and the CPU of a metrics pass (snapshot and readings) over them.
#include <benchmark/benchmark.h>
#include <gperftools/malloc_extension.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "monitor/MetricManager.h"
#include "monitor/PluginMetricManager.h"
#include "monitor/metric_models/MetricConstants.h"
#include "monitor/metric_models/SelfMonitorMetricEvent.h"
#include "plugin/input/FileInputCommon.h"

namespace {

using namespace ferrow;

constexpr int kRecords = 10000;

size_t AllocatedBytes() {
    size_t bytes = 0;
    MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes);
    return bytes;
}

// The file input's manager, made as the input makes it, from the labels of an input's
// own record.
std::shared_ptr<PluginMetricManager> FileInputManager() {
    static MetricsRecordRef sInputRecord;
    if (!sInputRecord.IsBound()) {
        WriteMetrics::GetInstance()->CreateMetricsRecordRef(sInputRecord,
                                                            METRIC_CATEGORY_PLUGIN,
                                                            {{"project", "bench-project"},
                                                             {"logstore", "bench-logstore"},
                                                             {"pipeline_name", "bench-files"},
                                                             {"plugin_type", "input_file"},
                                                             {"plugin_id", "1"}});
    }
    std::shared_ptr<PluginMetricManager> manager;
    IntGaugePtr fileTotal;
    CreateFileInputMetrics(sInputRecord, manager, fileTotal);
    return manager;
}

// A reader's labels, as LogFileReader::GetMetricLabels makes them.
MetricLabels ReaderLabels(int i) {
    return {{"file_name", "/var/lib/quenlo-idle/many/logs/f" + std::to_string(i) + ".log"},
            {"file_dev", "66306"},
            {"file_inode", std::to_string(3400000 + i)}};
}

// Drops the reclaimed records of earlier runs, so that they do not count.
void Reclaim() {
    ReadMetrics::GetInstance()->UpdateMetrics();
    ReadMetrics::GetInstance()->UpdateMetrics();
}

void BM_ReaderRecordsHeld(benchmark::State& state) {
    auto manager = FileInputManager();
    std::vector<MetricLabels> labels;
    for (int i = 0; i < kRecords; ++i) {
        labels.push_back(ReaderLabels(i));
    }
    double bytes = 0;
    double allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Reclaim();
        std::vector<ReentrantMetricsRecordRef> records;
        records.reserve(kRecords);
        std::vector<MetricLabels> handed;
        handed.reserve(kRecords);
        const size_t bytesBefore = AllocatedBytes();
        const uint64_t allocationsBefore = bench::HeapAllocationCount();
        // Each list handed over as a reader hands over the one it makes (counted: a
        // record may keep it).
        for (int i = 0; i < kRecords; ++i) {
            handed.push_back(labels[i]);
        }
        state.ResumeTiming();
        for (int i = 0; i < kRecords; ++i) {
            records.push_back(manager->GetOrCreateReentrantMetricsRecordRef(std::move(handed[i])));
        }
        state.PauseTiming();
        handed.clear();
        allocations += static_cast<double>(bench::HeapAllocationCount() - allocationsBefore);
        bytes += static_cast<double>(AllocatedBytes() - bytesBefore);
        state.ResumeTiming();
        for (int i = 0; i < kRecords; ++i) {
            manager->ReleaseReentrantMetricsRecordRef(labels[i]);
        }
        records.clear();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["held_bytes_per_record"] = bytes / runs / kRecords;
    // With the two of the handed-over list (its pairs and the path's text).
    state.counters["allocs_per_record"] = allocations / runs / kRecords;
}
BENCHMARK(BM_ReaderRecordsHeld)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ReaderRecordsMetricsPass(benchmark::State& state) {
    Reclaim();
    auto manager = FileInputManager();
    std::vector<ReentrantMetricsRecordRef> records;
    std::vector<Counter*> counters;
    for (int i = 0; i < kRecords; ++i) {
        records.push_back(manager->GetOrCreateReentrantMetricsRecordRef(ReaderLabels(i)));
        counters.push_back(records.back()->GetCounter(METRIC_OUT_EVENTS_TOTAL).get());
    }
    size_t readings = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (Counter* counter : counters) {
            counter->Add(3);
        }
        const uint64_t before = bench::HeapAllocationCount();
        state.ResumeTiming();
        ReadMetrics::GetInstance()->UpdateMetrics();
        ReadMetrics::GetInstance()->ReadAsSelfMonitorMetricEvents(
            [&readings](SelfMonitorMetricEvent&) { ++readings; });
        state.PauseTiming();
        allocations += bench::HeapAllocationCount() - before;
        state.ResumeTiming();
    }
    state.counters["readings_per_pass"] = static_cast<double>(readings) / static_cast<double>(state.iterations());
    state.counters["allocs_per_record"]
        = static_cast<double>(allocations) / static_cast<double>(state.iterations()) / kRecords;
    for (int i = 0; i < kRecords; ++i) {
        manager->ReleaseReentrantMetricsRecordRef(ReaderLabels(i));
    }
}
BENCHMARK(BM_ReaderRecordsMetricsPass)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
