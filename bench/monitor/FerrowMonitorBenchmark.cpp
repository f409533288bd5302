// One pass of the resource monitor's loop against the real /proc: the per-second pass
// (one read of the process stat file), the same with flow control and auto scaling
// (also the machine stat file), and a pass with the memory check (statm and gauges).
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdint>

#include "app_config/AppConfig.h"
#include "bench/support/CountingAllocator.h"
#include "common/FerrowCommonFlags.h"
#include "monitor/FerrowMonitor.h"
#include "monitor/Monitor.h"

namespace ferrow {
namespace {

enum Mode : int64_t { kPlain = 0, kScaled = 1, kMemoryCheck = 2 };

void BM_MonitorPass(benchmark::State& state) {
    const auto mode = static_cast<Mode>(state.range(0));
    AppConfig* config = AppConfig::GetInstance();
    config->SetInputFlowControlForTest(mode == kScaled);
    config->SetResourceAutoScaleForTest(mode == kScaled);
    FLAGS_monitor_interval = INT_MAX; // the 30 s checks are not part of these passes
    HarvaneMonitor::GetInstance()->Init("bench", "bench");

    int64_t now = 1'000'000;
    FerrowMonitor::Seams seams;
    seams.nowSec = [&now] { return now; };
    FerrowMonitor monitor(std::move(seams));
    monitor.Prepare({});
    const int64_t step = mode == kMemoryCheck ? 5 : 0;
    const uint64_t allocationsBefore = bench::HeapAllocationCount();
    for (auto _ : state) {
        now += step;
        benchmark::DoNotOptimize(monitor.RunCycle(now));
    }
    state.counters["allocs_per_pass"] = benchmark::Counter(
        static_cast<double>(bench::HeapAllocationCount() - allocationsBefore) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MonitorPass)->ArgName("plain_scaled_memcheck")->Arg(kPlain)->Arg(kScaled)->Arg(kMemoryCheck);

} // namespace
} // namespace ferrow
