// What one configuration scan costs when little or nothing changed: 2000 running,
// unchanged configurations (no file may be read), and 2000 files of which 100 are
// invalid and run nothing, so those 100 are read and checked again at every scan.
// Each reports the files read and the heap allocations per scan.
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/CountingAllocator.h"
#include "config/ConfigUtil.h"
#include "config/watcher/PipelineConfigWatcher.h"
#include "test/support/RunningPipelines.h"

namespace ferrow {
namespace {

constexpr int kFiles = 2000;

class BenchWatcher : public PipelineConfigWatcher {
public:
    BenchWatcher() = default;
};

// A directory of `kFiles` pipeline files, the first `invalid` of them invalid; every
// valid one runs. Removed with everything in it at the end.
class ScanFixture {
public:
    explicit ScanFixture(int invalid) {
        char pattern[] = "/tmp/quenlo-watcher-bench-XXXXXX";
        mDir = mkdtemp(pattern);
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "p" + std::to_string(i);
            std::ofstream(mDir + "/" + name + ".json")
                << (i < invalid ? R"({"inputs": [{"Type": "input_file"}]})"
                                : R"({"inputs": [{"Type": "input_file", "FilePaths": ["/var/log/)" + name
                                          + R"(.log"]}], "flushers": [{"Type": "flusher_zaq"}]})");
            if (i >= invalid) {
                mRunning.Run(name);
            }
        }
        mWatcher.AddSource(mDir);
        mWatcher.SetDetailLoader([this](const std::filesystem::path& path, Json::Value& detail) {
            ++mReads;
            return LoadConfigDetailFromFile(path, detail);
        });
        mWatcher.CheckConfigDiff(); // every file is new once
    }
    ~ScanFixture() { std::filesystem::remove_all(mDir); }

    BenchWatcher mWatcher;
    int64_t mReads = 0;

private:
    std::string mDir;
    test::RunningPipelines mRunning;
};

void Scan(benchmark::State& state, int invalid) {
    ScanFixture fixture(invalid);
    fixture.mReads = 0;
    const uint64_t start = bench::HeapAllocationCount();
    for (auto _ : state) {
        auto diffs = fixture.mWatcher.CheckConfigDiff();
        benchmark::DoNotOptimize(diffs);
    }
    state.counters["files_read_per_scan"] = static_cast<double>(fixture.mReads) / state.iterations();
    state.counters["allocs_per_scan"] = static_cast<double>(bench::HeapAllocationCount() - start) / state.iterations();
}

void BM_ScanUnchangedRunning(benchmark::State& state) {
    Scan(state, 0);
}
BENCHMARK(BM_ScanUnchangedRunning)->Unit(benchmark::kMillisecond);

void BM_ScanWithInvalidIdleFiles(benchmark::State& state) {
    Scan(state, 100);
}
BENCHMARK(BM_ScanWithInvalidIdleFiles)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ferrow
