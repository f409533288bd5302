// The agent's idle cost with the three device pipelines loaded (kernel records with
// extra data to HTTP, bbox records to a file, crash records to HTTP) on quiet
// pseudo-terminals: the built agent runs in a directory of its own, and the time its
// threads ran over a window after it settled is reported as a share of one core (also
// as utime + stime ticks, the figure of bench/ferrow/idle_cost.sh), with its resident
// memory. range(0): the window in seconds;
// range(1): 1 with the pipelines, 0 without any, for the agent's own share.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "test/jex/DevicePipelines.h"
#include "test/support/AgentRun.h"
#include "test/support/DeviceFiles.h"
#include "test/support/LoopbackHttpServer.h"

namespace ferrow {
namespace {

// utime + stime of the process, in clock ticks.
uint64_t CpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis, which may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    uint64_t ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stoull(field);
        }
    }
    return ticks;
}

// Nanoseconds the process's threads have run, summed from their scheduler statistics:
// exact where the ticks of utime and stime only sample.
uint64_t RunNanoseconds(pid_t pid) {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream schedstat(task.path() / "schedstat");
        uint64_t ran = 0;
        if (schedstat >> ran) {
            total += ran;
        }
    }
    return total;
}

uint64_t RssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}

void BM_AgentIdleWithDevicePipelines(benchmark::State& state) {
    const auto window = std::chrono::seconds(state.range(0));
    for (auto _ : state) {
        test::LoopbackHttpServer server;
        test::PseudoTerminal kmsg;
        test::PseudoTerminal bbox;
        test::PseudoTerminal rdr;
        test::AgentRun agent;
        const bool loaded = state.range(1) == 1;
        if (loaded) {
            test::DevicePipelines(agent.Dir(), server.Port()).WriteAll(kmsg.SlavePath(), bbox.SlavePath(), rdr.SlavePath());
        }
        if (!agent.Start()) {
            state.SkipWithError("the agent did not start");
            return;
        }
        const bool started = test::WaitUntil(
            [&] {
                const std::string log = agent.Log();
                if (!loaded) {
                    return true;
                }
                for (const char* name : {"kmsg", "bbox", "rdr"}) {
                    if (log.find(std::string("pipeline start:succeeded\tconfig:") + name) == std::string::npos) {
                        return false;
                    }
                }
                return true;
            },
            test::AgentRun::kTimeout);
        if (!started) {
            state.SkipWithError("the pipelines did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const uint64_t ticksBefore = CpuTicks(agent.Pid());
        const uint64_t ranBefore = RunNanoseconds(agent.Pid());
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(window);
        const uint64_t ticks = CpuTicks(agent.Pid()) - ticksBefore;
        const uint64_t ran = RunNanoseconds(agent.Pid()) - ranBefore;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["cpu_percent_of_core"] = 100.0 * static_cast<double>(ran) / 1e9 / seconds;
        state.counters["tick_percent_of_core"] = 100.0 * static_cast<double>(ticks) / sysconf(_SC_CLK_TCK) / seconds;
        state.counters["rss_kib"] = static_cast<double>(RssKiB(agent.Pid()));
        agent.Stop(SIGTERM);
    }
}
BENCHMARK(BM_AgentIdleWithDevicePipelines)->Args({60, 0})->Args({60, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace ferrow
