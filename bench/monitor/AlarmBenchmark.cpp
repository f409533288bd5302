// Cost of raising an alarm: a repeat of a pending item (the common case on an error
// path that fires per event) and a new target each time; the low-level allowance.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "models/PipelineEventGroup.h"
#include "monitor/AlarmManager.h"

namespace {

using ferrow::AlarmManager;

// The same five strings go into each call, so after the first one a call repeats an alarm already
// raised. They are built before the loop to keep their construction out of the time.
void BM_SendAlarmRepeat(benchmark::State& state) {
    AlarmManager* manager = AlarmManager::GetInstance();
    const std::string message = "parse time fail";
    const std::string region = "cn-a";
    const std::string project = "project";
    const std::string config = "config";
    const std::string logstore = "logstore";
    for (auto _ : state) {
        manager->SendAlarm(ferrow::PARSE_TIME_FAIL_ALARM, message, region, project, config, logstore);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendAlarmRepeat);
// Eight threads raise the identical alarm on the one shared manager. Wall-clock time is used
// because CPU time would leave out any time a thread spends blocked.
BENCHMARK(BM_SendAlarmRepeat)->Threads(8)->UseRealTime();

// Cycles through 1024 config names, so targets differ within a round; a flush between rounds keeps
// the next round from merely repeating the last.
void BM_SendAlarmNewTarget(benchmark::State& state) {
    AlarmManager* manager = AlarmManager::GetInstance();
    std::vector<std::string> configs;
    for (int i = 0; i < 1024; ++i) {
        configs.push_back("config-" + std::to_string(i));
    }
    size_t i = 0;
    for (auto _ : state) {
        manager->SendAlarm(ferrow::DISCARD_DATA_ALARM, "discard", "cn-b", "project", configs[i++ % configs.size()],
                           "logstore");
        // `i` was already advanced by the send, so this first holds at 1024, just after
        // "config-1023" went out, and not on the first pass.
        if (i % configs.size() == 0) {
            state.PauseTiming();
            FLAGS_ferrow_alarm_interval = 0;
            std::vector<ferrow::PipelineEventGroup> groups;
            manager->FlushAlarms(groups);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendAlarmNewTarget);

void BM_IsLowLevelAlarmValid(benchmark::State& state) {
    AlarmManager* manager = AlarmManager::GetInstance();
    for (auto _ : state) {
        // The result is consumed so that the call cannot be dropped as unused.
        benchmark::DoNotOptimize(manager->IsLowLevelAlarmValid());
    }
}
BENCHMARK(BM_IsLowLevelAlarmValid);

} // namespace
