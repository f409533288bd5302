// Cost of a log statement: disabled (one level test) and enabled through the
// asynchronous logger from several threads. The asynchronous queue drops the oldest
// line when it is full, so beside the statements per second the enabled runs report
// the lines that really reached the log files and the queue's overrun count.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app_config/AgentPaths.h"
#include "common/FerrowCommonFlags.h"
#include "logger/RepeatedWarnings.h"
#include "logger/setup/LoggerSetup.h"

namespace {

const std::string& BenchDir() {
    static const std::string sDir =
        (std::filesystem::temp_directory_path() / ("quenlo-bench-" + std::to_string(getpid()))).string();
    return sDir;
}

void SetUpAgentLogger() {
    static bool sDone = [] {
        std::filesystem::create_directories(BenchDir());
        FLAGS_conf_dir = BenchDir();
        FLAGS_logs_dir = BenchDir();
        ferrow::Logger::Instance().InitGlobalLoggers();
        return true;
    }();
    (void)sDone;
}

// Lines in the agent's log files (the current one and those rotated away).
size_t LinesInLogFiles() {
    const std::string name = ferrow::GetAgentLogName();
    const std::string stem = std::filesystem::path(name).stem().string();
    size_t lines = 0;
    for (const auto& entry : std::filesystem::directory_iterator(BenchDir())) {
        std::string file = entry.path().filename().string();
        if (!entry.is_regular_file() || (file != name && file.rfind(stem + ".", 0) != 0)) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        lines += static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    }
    return lines;
}

// Waits until the queue is empty and the files stop growing: every line the queue
// kept has then been written.
size_t LinesOnceDrained() {
    size_t last = static_cast<size_t>(-1);
    while (true) {
        while (spdlog::thread_pool()->queue_size() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        size_t now = LinesInLogFiles();
        if (now == last) {
            return now;
        }
        last = now;
    }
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
    size_t linesBefore = 0;
    size_t overrunsBefore = 0;
    if (state.thread_index() == 0) {
        linesBefore = LinesOnceDrained();
        overrunsBefore = spdlog::thread_pool()->overrun_counter();
    }
    std::string path = "/var/log/messages";
    int64_t i = 0;
    for (auto _ : state) {
        LOG_INFO(sLogger, ("read file", path)("offset", ++i)("size", 4096));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // Every thread has left its loop here; the counters are set once, for all.
        double written = static_cast<double>(LinesOnceDrained() - linesBefore);
        double statements = static_cast<double>(state.iterations()) * state.threads();
        state.counters["written/s"] = benchmark::Counter(written, benchmark::Counter::kIsRate);
        state.counters["written_share"] = written / statements;
        state.counters["overruns"] = static_cast<double>(spdlog::thread_pool()->overrun_counter() - overrunsBefore);
    }
}
BENCHMARK(BM_AsyncInfoStatements)->Threads(1)->Threads(4)->UseRealTime();

// A warning that keeps repeating with the same text, as a send that keeps failing
// writes it: after its first line the repeat limiter only counts it.
void BM_RepeatedWarning(benchmark::State& state) {
    SetUpAgentLogger();
    if (state.thread_index() == 0) {
        ferrow::LimitRepeatedWarnings(std::chrono::hours(1));
    }
    std::string endpoint = "eu-west.zaq.example";
    for (auto _ : state) {
        LOG_WARNING(sLogger, ("send data to ZAQ fail", "retry later")("endpoint", endpoint));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        ferrow::LimitRepeatedWarnings(std::chrono::milliseconds(0));
    }
}
BENCHMARK(BM_RepeatedWarning)->Threads(1)->Threads(4)->UseRealTime();

// A warning per event whose text differs every time (the line that failed to parse):
// every one is written, and the limiter must neither slow it down nor keep its texts.
void BM_DistinctWarnings(benchmark::State& state) {
    SetUpAgentLogger();
    if (state.thread_index() == 0) {
        ferrow::LimitRepeatedWarnings(std::chrono::hours(1));
    }
    const std::string line(static_cast<size_t>(state.range(0)), 'x');
    int64_t i = state.thread_index() * (int64_t{1} << 40);
    for (auto _ : state) {
        LOG_WARNING(sLogger, ("unmatched log string", "please check regex")("offset", ++i)("first line:", line));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        ferrow::LimitRepeatedWarnings(std::chrono::milliseconds(0));
    }
}
BENCHMARK(BM_DistinctWarnings)->Arg(64)->Arg(4096)->Threads(1)->Threads(4)->UseRealTime();

} // namespace
