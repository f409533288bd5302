// The file input's configuration cost on the main loop: Init, Start and Stop of 1000
// "input_file" configurations per pass, as a configuration scan that replaces them all
// would run them. Reports the time per configuration and the allocations per one.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "logger/Logger.h"
#include "plugin/PluginRegistryLoader.h"
#include "plugin/input/InputFile.h"
#include "test/support/FileInputHarness.h"

namespace ferrow {
namespace {

constexpr int kConfigs = 1000;

Json::Value ConfigOf(int i, bool multiline) {
    Json::Value config;
    config["Type"] = "input_file";
    config["FilePaths"].append("/var/log/app" + std::to_string(i) + "/**/*.log");
    config["MaxDirSearchDepth"] = 3;
    config["Tags"]["FilePathTagKey"] = "__path__";
    if (multiline) {
        config["Multiline"]["StartPattern"] = "\\d{4}-\\d{2}-\\d{2} .*";
    }
    return config;
}

void BM_InputFileInitStartStop(benchmark::State& state) {
    const bool multiline = state.range(0) != 0;
    // The configuration reports stay out of the figure.
    sLogger = std::make_shared<spdlog::logger>("bench-file-input", std::make_shared<spdlog::sinks::null_sink_mt>());
    sLogger->set_level(spdlog::level::err);
    // The registry is filled once, ahead of the timed loop, and emptied again after it.
    LoadStaticPlugins(*PluginRegistry::GetInstance());
    std::vector<Json::Value> configs;
    configs.reserve(kConfigs);
    for (int i = 0; i < kConfigs; ++i) {
        // The JSON is built once and reused by every pass, which keeps its cost out of both time
        // and allocations.
        configs.push_back(ConfigOf(i, multiline));
    }
    uint64_t allocations = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<test::FileInputHarness<InputFile>>> inputs;
        inputs.reserve(kConfigs);
        // Read after the reserve, so the vector's own storage is not counted, while creating the
        // harnesses is.
        const uint64_t before = bench::HeapAllocationCount();
        for (int i = 0; i < kConfigs; ++i) {
            inputs.push_back(std::make_unique<test::FileInputHarness<InputFile>>("bench-" + std::to_string(i)));
            auto& h = *inputs.back();
            if (!h.Init(configs[i]) || !h.Input().Start()) {
                // SkipWithError only marks the run as failed; the return is what leaves the loop.
                state.SkipWithError("input did not start");
                return;
            }
        }
        // Stopping begins only once all 1000 inputs have started, so they are all running together
        // at this point.
        for (auto& h : inputs) {
            h->Input().Stop(true);
        }
        allocations += bench::HeapAllocationCount() - before;
        state.PauseTiming();
        // Destroying the harnesses is neither timed nor counted: the allocation total was taken
        // just above.
        inputs.clear();
        state.ResumeTiming();
    }
    PluginRegistry::GetInstance()->UnloadPlugins();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kConfigs);
    state.counters["allocs_per_config"] = benchmark::Counter(
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * kConfigs));
    // A rate divides by the elapsed seconds and the inversion flips it, giving microseconds per
    // configuration. Two passes are 2000 configurations, or 0.002 here; over 0.5 s that is 0.004,
    // inverted to 250.
    state.counters["us_per_config"] = benchmark::Counter(static_cast<double>(state.iterations() * kConfigs) * 1e-6,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_InputFileInitStartStop)->Arg(0)->Arg(1)->ArgName("multiline")->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ferrow
