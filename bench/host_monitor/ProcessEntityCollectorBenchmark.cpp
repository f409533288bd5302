// The process-entity collector: parsing one stat line, and whole collections over
// synthetic process directories of 1 000 and 10 000 processes on tmpfs, with the
// pacing sleep off, per process and per collection, with heap allocations.
#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/support/CountingAllocator.h"
#include "host_monitor/collector/HostSystemStat.h"
#include "host_monitor/collector/ProcessEntityCollector.h"
#include "models/PipelineEventGroup.h"

// Stat lines made by KernelLine reach the collector either directly, through ParseProcessStat, or
// as files that Collect reads from a ProcessTree. The tree redirects the process-wide host
// settings for as long as it lives, so it has to exist before the collector and outlast it. Both
// benchmarks pass in their own clock functions, which keeps real time out of the results. The
// second one moves its clock by hand between collections.
DECLARE_int32(process_collect_silent_count);

namespace ferrow {
namespace {

constexpr int64_t kSecond = 1000000000;

// A stat line as the kernel writes it, 52 fields.
std::string KernelLine(int32_t pid, uint64_t utime) {
    // Counting from 1, `utime` is field 14 and the fixed 1345 after it is field 15. Lines of one
    // tree differ only in the pid and this value.
    return std::to_string(pid) + " (kworker/u16:3) S 2 0 0 0 -1 69238880 0 0 0 0 " + std::to_string(utime)
        + " 1345 0 0 20 0 1 0 1843 0 0 18446744073709551615 0 0 0 0 0 0 0 2147483647 0 0 0 0 17 5 0 0 0 0 0 0 0 0 "
          "0 0 0 0 0\n";
}

// A process directory under /dev/shm (tmpfs) with `count` processes and "btime".
class ProcessTree {
public:
    // Writes all the files first and switches the settings last, so the settings point at a
    // complete tree.
    explicit ProcessTree(int32_t count) {
        char pattern[] = "/dev/shm/process_bench_XXXXXX";
        mDir = mkdtemp(pattern);
        std::ofstream(mDir + "/stat") << "cpu  1 2 3 4 5 6 7 8 9 10\nbtime 1700000000\nprocesses 9\n";
        for (int32_t pid = 1; pid <= count; ++pid) {
            const std::string dir = mDir + "/" + std::to_string(pid);
            std::filesystem::create_directory(dir);
            // The unnamed stream is destroyed at the end of the statement, which flushes and
            // closes the file. Process 7 gets a `utime` of 1007.
            std::ofstream(dir + "/stat") << KernelLine(pid, 1000 + static_cast<uint64_t>(pid));
        }
        // Has to come before the switch, because the destructor restores this copy.
        mSaved = GetHostSystemSettings();
        SetHostSystemSettings({mDir, "stat", 100});
    }
    // Settings go back first, so they do not name a directory that has already been deleted.
    ~ProcessTree() {
        SetHostSystemSettings(mSaved);
        std::filesystem::remove_all(mDir);
    }

private:
    std::string mDir;
    HostSystemSettings mSaved;
};

void BM_ParseProcessStat(benchmark::State& state) {
    ProcessTree tree(0); // its statistics file gives the boot time
    ProcessEntityCollector collector([] { return int64_t{0}; }, [] { return int64_t{1700000000}; });
    const std::string source = KernelLine(4242, 98765);
    std::string line;
    // With room for the whole line set aside, the first assign in the loop needs no allocation
    // that would be counted against parsing.
    line.reserve(source.size());
    // Asked for once before counting starts, so the cost of a first lookup is not charged to the
    // parsed lines.
    collector.GetSystemBootSeconds();
    const uint64_t before = bench::HeapAllocationCount();
    for (auto _ : state) {
        line.assign(source);
        benchmark::DoNotOptimize(collector.ParseProcessStat(4242, line));
    }
    state.counters["allocs_per_line"] = static_cast<double>(bench::HeapAllocationCount() - before)
        / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseProcessStat);

void BM_CollectProcessTree(benchmark::State& state) {
    const int32_t count = static_cast<int32_t>(state.range(0));
    ProcessTree tree(count);
    // Restores the gflags values when the function ends, so the pacing override does not reach
    // later benchmarks.
    gflags::FlagSaver saver;
    FLAGS_process_collect_silent_count = INT32_MAX; // pacing off
    // Captured by reference below: raising this variable in the loop is what moves the collector's
    // clock. It is declared before the collector and so outlives it.
    int64_t steady = 100 * kSecond;
    ProcessEntityCollector collector([&steady] { return steady; }, [] { return int64_t{1700000000}; },
                                     [](std::chrono::system_clock::duration) {});
    const HostMonitorTimerEvent::CollectConfig config{"process_entity", 1, 0, std::chrono::seconds(15)};
    {
        // The first collection runs untimed and uncounted, so the loop measures a collector that
        // has already seen these processes.
        PipelineEventGroup first(std::make_shared<SourceBuffer>());
        collector.Collect(config, &first);
    }
    size_t events = 0;
    const uint64_t before = bench::HeapAllocationCount();
    for (auto _ : state) {
        // Every reading is older than a second: each collection reads every file.
        steady += 2 * kSecond;
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        collector.Collect(config, &group);
        events = group.GetEvents().size();
        benchmark::DoNotOptimize(group);
    }
    const double allocations = static_cast<double>(bench::HeapAllocationCount() - before);
    state.counters["events"] = static_cast<double>(events);
    state.counters["allocs_per_process"]
        = allocations / static_cast<double>(state.iterations()) / static_cast<double>(count);
    // The flags multiply the count by the iterations, divide by the time and invert the result,
    // leaving seconds per process. With 1000 processes and 20 ms per pass the rate is 50000 per
    // second, shown as 20 microseconds.
    state.counters["time_per_process"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_CollectProcessTree)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ferrow
