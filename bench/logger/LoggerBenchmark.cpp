// Cost of a log statement: disabled (one level test) and enabled through the
// asynchronous logger from several threads.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app_config/AgentPaths.h"
#include "common/FerrowCommonFlags.h"
#include "logger/Logger.h"

namespace {

void SetUpAgentLogger() {
    static bool sDone = [] {
        std::string dir = (std::filesystem::temp_directory_path() / ("quenlo-bench-" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(dir);
        FLAGS_conf_dir = dir;
        FLAGS_logs_dir = dir;
        ferrow::Logger::Instance().InitGlobalLoggers();
        return true;
    }();
    (void)sDone;
}

void BM_DisabledStatement(benchmark::State& state) {
    auto previous = sLogger;
    sLogger = std::make_shared<spdlog::logger>("bench-disabled", std::make_shared<spdlog::sinks::null_sink_mt>());
    sLogger->set_level(spdlog::level::err);
    std::string path = "/var/log/messages";
    for (auto _ : state) {
        LOG_INFO(sLogger, ("open file", path)("offset", 12345)("size", 4096));
    }
    sLogger = previous;
}
BENCHMARK(BM_DisabledStatement);

// Enabled INFO lines through the agent's own asynchronous rotating logger.
void BM_AsyncInfoStatements(benchmark::State& state) {
    SetUpAgentLogger();
    std::string path = "/var/log/messages";
    int64_t i = 0;
    for (auto _ : state) {
        LOG_INFO(sLogger, ("read file", path)("offset", ++i)("size", 4096));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsyncInfoStatements)->Threads(1)->Threads(4)->UseRealTime();

} // namespace
