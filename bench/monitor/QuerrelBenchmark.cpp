// The status reporter on the alarm and send paths: whether a destination is profile
// data (an ordinary logstore, answered without the lock, and a profile logstore), the
// registry's accessor, and raising a repeated alarm with the reporter's check.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/CountingAllocator.h"
#include "config/provider/Provider.h"
#include "monitor/AlarmManager.h"
#include "monitor/querrel/Querrel.h"

namespace {

using ferrow::GetQuerrel;
using ferrow::Querrel;

// Allocations per iteration, measured by the first thread over its own loop.
template <typename Body>
void Run(benchmark::State& state, Body body) {
    const uint64_t before = ferrow::bench::HeapAllocationCount();
    for (auto _ : state) {
        body();
    }
    if (state.thread_index() == 0) {
        state.counters["allocs_per_call"] = benchmark::Counter(
            static_cast<double>(ferrow::bench::HeapAllocationCount() - before) / static_cast<double>(state.iterations()));
    }
    state.SetItemsProcessed(state.iterations());
}

Querrel* Reporter() {
    static Querrel* reporter = [] {
        Querrel* q = GetQuerrel();
        q->SetProfileProjectName("region-profile", "profile-project-of-the-region");
        return q;
    }();
    return reporter;
}

// An ordinary logstore (answered before the lock) or a profile one (compared under it).
void BM_IsProfileData(benchmark::State& state, const char* logstoreName) {
    Querrel* reporter = Reporter();
    const std::string region = "region-profile";
    const std::string project = "profile-project-of-the-region";
    const std::string logstore = logstoreName;
    Run(state, [&] { benchmark::DoNotOptimize(reporter->IsProfileData(region, project, logstore)); });
}
BENCHMARK_CAPTURE(BM_IsProfileData, ordinary, "application_logstore");
BENCHMARK_CAPTURE(BM_IsProfileData, ordinary, "application_logstore")->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_IsProfileData, profile, "ferrow_alarm");
BENCHMARK_CAPTURE(BM_IsProfileData, profile, "ferrow_alarm")->Threads(8)->UseRealTime();

void BM_GetQuerrel(benchmark::State& state) {
    Reporter();
    Run(state, [] { benchmark::DoNotOptimize(GetQuerrel()); });
}
BENCHMARK(BM_GetQuerrel);
BENCHMARK(BM_GetQuerrel)->Threads(8)->UseRealTime();

// The alarm benchmark's repeat case, with the reporter's check installed as the agent does.
void BM_SendAlarmRepeatWithCheck(benchmark::State& state) {
    ferrow::AlarmManager* manager = ferrow::AlarmManager::GetInstance();
    manager->SetProfileDataCheck(&ferrow::IsQuerrelProfileData);
    Reporter();
    const std::string message = "parse time fail";
    const std::string region = "cn-a";
    const std::string project = "project";
    const std::string config = "config";
    const std::string logstore = "logstore";
    Run(state, [&] { manager->SendAlarm(ferrow::PARSE_TIME_FAIL_ALARM, message, region, project, config, logstore); });
}
BENCHMARK(BM_SendAlarmRepeatWithCheck);
BENCHMARK(BM_SendAlarmRepeatWithCheck)->Threads(8)->UseRealTime();

} // namespace
