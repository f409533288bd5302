// One CPU collection: reading, parsing and filling the group, over a statistics file
// of 256 cores and over the host's own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/support/CountingAllocator.h"
#include "host_monitor/collector/CPUCollector.h"
#include "host_monitor/collector/HostSystemStat.h"
#include "models/PipelineEventGroup.h"

namespace ferrow {
namespace {

// Both benchmarks hand a collector of their own to RunCollections, which warms it up, times
// repeated Collect calls and turns heap allocation counts into per-pass and per-event figures. The
// 256-core case writes a statistics file into a new temporary directory and points the
// process-wide host settings at it before the collector is built. It puts the settings back before
// the directory is removed. The other case leaves the settings as they are.
std::string WriteFixture(size_t cores) {
    char pattern[] = "/tmp/cpu_bench_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    std::ofstream out(dir + "/stat");
    out << "cpu  123456789 1234 23456789 987654321 123456 0 98765 0 0 0\n";
    for (size_t i = 0; i < cores; ++i) {
        // Adding the index gives each core its own numbers: cpu0 gets 4823411 in its first column
        // and cpu255 gets 4823666.
        out << "cpu" << i << " " << 4823411 + i << " 5312 " << 1923318 + i << " 38492211 12022 0 3411 0 0 0\n";
    }
    out << "intr 1234567890 0 0 0\nctxt 9876543210\nbtime 1700000000\nprocesses 123456\n";
    return dir;
}

// Groups are made and destroyed on this thread, so the pooled events come back to it.
void RunCollections(benchmark::State& state, CPUCollector& collector) {
    size_t events = 0;
    // Untimed passes, so that what is allocated on first use stays out of the allocation figures.
    for (int i = 0; i < 3; ++i) {
        PipelineEventGroup warm(std::make_shared<SourceBuffer>());
        collector.Collect({}, &warm);
    }
    const uint64_t before = bench::HeapAllocationCount();
    for (auto _ : state) {
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        if (!collector.Collect({}, &group)) {
            state.SkipWithError("collection failed");
            return;
        }
        events = group.GetEvents().size();
        benchmark::DoNotOptimize(group);
    }
    const double allocations = static_cast<double>(bench::HeapAllocationCount() - before);
    const double passes = static_cast<double>(state.iterations());
    state.counters["events"] = static_cast<double>(events);
    state.counters["allocs_per_pass"] = allocations / passes;
    // 2570 allocations over 10 passes of 257 events give 257 per pass and 1 per event. The test
    // for zero avoids a division by zero when a pass yields no events.
    state.counters["allocs_per_event"] = events == 0 ? 0 : allocations / passes / static_cast<double>(events);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events));
}

void BM_CPUCollect256Cores(benchmark::State& state) {
    const std::string dir = WriteFixture(256);
    const HostSystemSettings saved = GetHostSystemSettings();
    SetHostSystemSettings({dir, "stat", 100});
    {
        CPUCollector collector([] { return int64_t{1700000000}; });
        RunCollections(state, collector);
    }
    SetHostSystemSettings(saved);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CPUCollect256Cores);

void BM_CPUCollectProcStat(benchmark::State& state) {
    CPUCollector collector;
    RunCollections(state, collector);
}
BENCHMARK(BM_CPUCollectProcStat);

} // namespace
} // namespace ferrow
