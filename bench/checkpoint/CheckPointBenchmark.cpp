// The checkpoint file's dump and load at 10 000 and 100 000 entries (the dump runs
// while reading is paused), the store's memory per entry, and the search for a moved
// file over a directory of 1000 files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app_config/AppConfig.h"
#include "bench/support/CountingAllocator.h"
#include "checkpoint/CheckPointManager.h"

namespace ferrow {
namespace {

// A directory under the system temporary directory, removed at the end.
struct ScratchDir {
    // mkdtemp fills in the six X's in place, so the pattern has to be a writable array; path keeps
    // a copy because the array ends with the constructor.
    ScratchDir() {
        char pattern[] = "/tmp/checkpoint_bench.XXXXXX";
        path = mkdtemp(pattern);
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
    std::string path;
};

// Gives every entry its own path and inode, so that the store should end up with exactly count
// file checkpoints, the number BM_LoadCheckPointFile compares against. Each CheckPoint is handed
// over as a raw pointer and is not deleted here.
void Fill(CheckPointManager& store, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        // The product is unsigned and wraps modulo 2^64; as the multiplier is odd, no two entries
        // get the same value. Entry 0 gets 0.
        auto* cpt = new CheckPoint("/var/log/service/app-" + std::to_string(i) + ".log", 1048576 + i, 1024,
                                   0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(i), DevInode(2049, 100000 + i),
                                   "service-config", "/var/log/service/app-" + std::to_string(i) + ".log.1", true,
                                   false, "", false);
        cpt->mUpdateTime = 1700000000 + static_cast<int32_t>(i);
        store.AddCheckPoint(cpt);
    }
    for (int64_t i = 0; i < count / 100; ++i) {
        store.AddDirCheckPoint("/var/log/service/d" + std::to_string(i));
    }
}

// The first two fields of statm are total and resident size in pages; the total is read only to
// get past it. 25 600 resident pages of 4096 bytes give 104 857 600. If the file cannot be opened,
// the result is 0.
int64_t ResidentBytes() {
    long pages = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// First, so that no store freed by another benchmark lends it its pages.
void BM_StoreMemoryPerEntry(benchmark::State& state) {
    const int64_t count = state.range(0);
    double bytes = 0;
    double allocations = 0;
    for (auto _ : state) {
        auto store = std::make_unique<CheckPointManager>();
        // Both baselines are taken once the empty store exists, so its construction is not charged
        // to the entries. The allocation count does include the temporary strings that Fill
        // builds.
        const int64_t before = ResidentBytes();
        const uint64_t allocBefore = bench::HeapAllocationCount();
        Fill(*store, count);
        bytes = static_cast<double>(ResidentBytes() - before) / count;
        allocations = static_cast<double>(bench::HeapAllocationCount() - allocBefore) / count;
        benchmark::DoNotOptimize(store.get());
    }
    state.counters["resident_bytes_per_entry"] = bytes;
    state.counters["allocs_per_entry"] = allocations;
}
// A second iteration could fill pages that the first store had freed and so show too little
// growth, hence exactly one.
BENCHMARK(BM_StoreMemoryPerEntry)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DumpCheckPointFile(benchmark::State& state) {
    ScratchDir dir;
    // The path is set on the process-wide AppConfig, so each benchmark must set its own before it
    // dumps or loads: one set by an earlier benchmark lies in a directory already removed.
    AppConfig::GetInstance()->SetCheckPointFilePathForTest(dir.path + "/file_check_point");
    CheckPointManager store;
    Fill(store, state.range(0));
    for (auto _ : state) {
        if (!store.DumpCheckPointToLocal()) {
            state.SkipWithError("dump failed");
            break;
        }
    }
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(dir.path + "/file_check_point")) / (1 << 20);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DumpCheckPointFile)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadCheckPointFile(benchmark::State& state) {
    ScratchDir dir;
    AppConfig::GetInstance()->SetCheckPointFilePathForTest(dir.path + "/file_check_point");
    {
        CheckPointManager store;
        Fill(store, state.range(0));
        store.DumpCheckPointToLocal();
    }
    for (auto _ : state) {
        auto store = std::make_unique<CheckPointManager>();
        store->LoadCheckPoint();
        // A load that dropped entries would only look faster, so the count is checked on each
        // iteration. The directories that Fill adds are not part of it.
        if (store->GetAllFileCheckPoint().size() != static_cast<size_t>(state.range(0))) {
            state.SkipWithError("load lost entries");
            break;
        }
        state.PauseTiming(); // the store's destruction is not the load's
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadCheckPointFile)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole directory is examined: the wanted identity is none of its files.
void BM_SearchDirectoryOf1000Files(benchmark::State& state) {
    ScratchDir dir;
    for (int i = 0; i < 1000; ++i) {
        std::ofstream(dir.path + "/file-" + std::to_string(i) + ".log") << "x";
    }
    FileFindCache cache;
    for (auto _ : state) {
        // Cleared before each search rather than after it, so that no search starts with cached
        // results and the last one's entries are still there for files_seen.
        cache.clear();
        auto found = SearchFilePathByDevInodeInDirectory(dir.path, 0, DevInode(1, 1), &cache);
        benchmark::DoNotOptimize(found);
    }
    state.counters["files_seen"] = static_cast<double>(cache.size());
}
BENCHMARK(BM_SearchDirectoryOf1000Files)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace ferrow
