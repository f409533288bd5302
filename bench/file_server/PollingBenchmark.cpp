// The pollers at scale over 1000 directories × 100 files: one modification-poller
// iteration over 100 000 watched files without stat pauses, one directory-poller
// iteration (plain and wildcard configuration), the heap each cached record costs
// besides its path strings, and the CPU both pollers use while idle over 1000 files.
#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <json/json.h>
#include <malloc.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchDirTree.h"
#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/JsonUtil.h"
#include "file_server/ConfigManager.h"
#include "file_server/FileDiscoveryOptions.h"
#include "file_server/FileServer.h"
#include "file_server/event/Event.h"
#include "file_server/polling/PollingDirFile.h"
#include "file_server/polling/PollingEventQueue.h"
#include "file_server/polling/PollingModify.h"

// Times the pollers by building a queue, a modification poller and, where needed, a directory
// poller, then calling PollingIteration by hand; only the idle benchmark starts their threads. A
// discovery configuration reaches the directory poller through the FileServer singleton,
// registered for the length of one benchmark. The flags are process-wide, so each benchmark that
// changes them sets them first and puts fixed values back at its end, which the idle benchmark
// relies on because it sets none itself. Popped events are raw pointers that the popping side must
// delete.
DECLARE_int32(modify_stat_count);
DECLARE_int32(dirfile_stat_count);
DECLARE_int32(polling_file_first_watch_timeout);

namespace ferrow {
namespace {

// 10 × 100 directories of 100 files, made once for all benchmarks.
bench::BenchDirTree& Tree() {
    static bench::BenchDirTree* sTree = new bench::BenchDirTree(10, 100, 100);
    return *sTree;
}

// FileServer is given the addresses of both members, so the object has to stay in place while
// registered; the destructor's body unregisters before the members go. The fixed name "bench"
// allows one registration at a time.
struct Registered {
    explicit Registered(const std::string& path) {
        mContext.SetConfigName("bench");
        Json::Value params;
        std::string error;
        ParseJsonString("{\"FilePaths\":[\"" + path + "\"],\"MaxDirSearchDepth\":-1}", params, error);
        mOptions.Init(params, mContext, "input_file");
        FileServer::GetInstance()->AddFileDiscoveryConfig("bench", &mOptions, &mContext);
    }
    ~Registered() { FileServer::GetInstance()->RemoveFileDiscoveryConfig("bench"); }
    CollectionPipelineContext mContext;
    FileDiscoveryOptions mOptions;
};

// Yields 1000 × 100 = 100 000 pairs of directory and name, f0.log to f99.log in each directory;
// the 100 has to agree with the last argument in Tree().
std::vector<PollingFileName> AllFiles() {
    std::vector<PollingFileName> files;
    for (const std::string& dir : Tree().dirs) {
        for (int f = 0; f < 100; ++f) {
            files.emplace_back(dir, "f" + std::to_string(f) + ".log");
        }
    }
    return files;
}

void DrainQueue(PollingEventQueue& queue) {
    std::vector<Event*> events;
    queue.PopAllEvents(events);
    for (Event* event : events) {
        delete event;
    }
}

// A single reading means little; callers subtract two, and whatever is allocated or freed between
// them counts.
size_t HeapInUse() {
    return mallinfo2().uordblks;
}

void BM_PollingModifyIteration(benchmark::State& state) {
    FLAGS_modify_stat_count = 0;
    PollingEventQueue queue;
    PollingModify modify(queue);
    modify.StartWithoutThreadForTest();
    modify.AddNewFile(AllFiles());
    modify.PollingIteration(); // records every file
    DrainQueue(queue);
    uint64_t allocations = 0;
    for (auto _ : state) {
        // The count brackets the iteration alone, so the drain's allocations stay out of the
        // figure, though its time is part of the loop.
        const uint64_t before = bench::HeapAllocationCount();
        modify.PollingIteration();
        allocations += bench::HeapAllocationCount() - before;
        DrainQueue(queue);
    }
    state.counters["files"] = static_cast<double>(modify.GetCacheSizeForTest());
    state.counters["allocs_per_iteration"]
        = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    modify.Stop();
    FLAGS_modify_stat_count = 100;
}
BENCHMARK(BM_PollingModifyIteration)->Unit(benchmark::kMillisecond);

void BM_PollingDirFileIteration(benchmark::State& state) {
    const bool wildcard = state.range(0) != 0;
    FLAGS_dirfile_stat_count = 0;
    // Old files: the steady state, where nothing is handed over again.
    FLAGS_polling_file_first_watch_timeout = 0;
    // Arg 1 takes the wildcard path and Arg 0 the plain one; both are meant to reach the same
    // files of the shared tree.
    Registered config(Tree().root + (wildcard ? "/o*/i*/*.log" : "/**/*.log"));
    ConfigManager configs;
    PollingEventQueue queue;
    PollingModify modify(queue);
    PollingDirFile dirFile(queue, modify, configs);
    dirFile.StartWithoutThreadForTest();
    // Fills the directory and file caches and the match cache in configs outside the timing, so
    // the loop meets only known entries. The modification poller is merely a constructor argument
    // here and runs no iteration.
    dirFile.PollingIteration();
    for (auto _ : state) {
        dirFile.PollingIteration();
    }
    DrainQueue(queue);
    state.SetLabel(wildcard ? "wildcard" : "plain");
    state.counters["dirs"] = static_cast<double>(dirFile.GetDirCacheSizeForTest());
    state.counters["files"] = static_cast<double>(dirFile.GetFileCacheSizeForTest());
    dirFile.Stop();
    FLAGS_dirfile_stat_count = 100;
    FLAGS_polling_file_first_watch_timeout = 10800;
}
BENCHMARK(BM_PollingDirFileIteration)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Heap of the caches minus the heap the same path strings take on their own.
void BM_CachedRecordMemory(benchmark::State& state) {
    FLAGS_dirfile_stat_count = 0;
    FLAGS_modify_stat_count = 0;
    Registered config(Tree().root + "/**/*.log");
    ConfigManager configs;
    {
        // The config manager's match cache is not ours to count: filled beforehand.
        PollingEventQueue queue;
        PollingModify modify(queue);
        // These pollers and their caches end with the block, while configs lives on with its cache
        // filled.
        PollingDirFile warm(queue, modify, configs);
        warm.StartWithoutThreadForTest();
        warm.PollingIteration();
    }
    double dirFileBytes = 0;
    double modifyBytes = 0;
    for (auto _ : state) {
        PollingEventQueue queue;
        PollingModify modify(queue);
        PollingDirFile dirFile(queue, modify, configs);
        dirFile.StartWithoutThreadForTest();
        modify.StartWithoutThreadForTest();
        // Built before the first reading, so the list itself is not charged to the directory
        // poller.
        std::vector<PollingFileName> files = AllFiles();

        size_t before = HeapInUse();
        dirFile.PollingIteration();
        const size_t dirFileHeap = HeapInUse() - before;
        const size_t records = dirFile.GetDirCacheSizeForTest() + dirFile.GetFileCacheSizeForTest();
        before = HeapInUse();
        {
            std::vector<std::string> keys;
            keys.reserve(records);
            // Taken after the reserve, so the vector's own buffer can be subtracted and only the
            // heap of the strings remains.
            const size_t vectorHeap = HeapInUse() - before;
            for (const std::string& dir : Tree().dirs) {
                keys.push_back(dir);
            }
            for (const std::string& file : Tree().files) {
                keys.push_back(file);
            }
            // With 20 000 000 bytes of cache, 8 000 000 bytes of strings and 100 000 records, this
            // gives (20 000 000 - 8 000 000) / 100 000 = 120 bytes per record.
            dirFileBytes = (static_cast<double>(dirFileHeap) - (HeapInUse() - before - vectorHeap))
                / static_cast<double>(records);
        }

        // Read anew because the comparison strings have been released by now.
        before = HeapInUse();
        modify.AddNewFile(files);
        // The new list equals the one it replaces, so it weighs the same at both readings and
        // cancels out of the difference.
        files = AllFiles(); // the hand-over copy is freed by the iteration
        modify.PollingIteration();
        DrainQueue(queue); // the first-watch events are the event thread's
        const size_t modifyHeap = HeapInUse() - before;
        // The names fit in the strings themselves; only the directories take heap.
        before = HeapInUse();
        {
            std::vector<std::string> dirs(files.size());
            const size_t vectorHeap = HeapInUse() - before;
            for (size_t i = 0; i < files.size(); ++i) {
                // One copy for each file, not for each directory: a path shared by 100 files is
                // subtracted 100 times.
                dirs[i] = files[i].first;
            }
            modifyBytes = (static_cast<double>(modifyHeap) - (HeapInUse() - before - vectorHeap))
                / static_cast<double>(files.size());
        }
        DrainQueue(queue);
    }
    state.counters["dirfile_bytes_per_record"] = dirFileBytes;
    state.counters["modify_bytes_per_record"] = modifyBytes;
    FLAGS_dirfile_stat_count = 100;
    FLAGS_modify_stat_count = 100;
}
// The results are heap differences, not times, and each pass overwrites them, so one pass is
// enough.
BENCHMARK(BM_CachedRecordMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Counts the CPU time of all threads in the process; 2 s and 500 000 000 ns become 2.5.
double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Both pollers on their threads at the default intervals over 1000 unchanging files.
void BM_IdlePollersCpu(benchmark::State& state) {
    // Declared first and so destroyed last, after the pollers that watch its 1 × 10 × 100 files.
    bench::BenchDirTree tree(1, 10, 100);
    Registered config(tree.root + "/**/*.log");
    ConfigManager configs;
    PollingEventQueue queue;
    PollingModify modify(queue);
    PollingDirFile dirFile(queue, modify, configs);
    // The modification poller starts first and stops last, so it is running whenever the directory
    // poller has files to hand over.
    modify.Start();
    dirFile.Start();
    // Past the first iterations, which record everything.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    double share = 0;
    for (auto _ : state) {
        const double cpuBefore = ProcessCpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(20));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        // This thread sleeps through the window, so the CPU time is nearly all the pollers'. 0.05
        // s of CPU over 20 s gives 0.0025, reported as 0.25 percent of a core.
        share = (ProcessCpuSeconds() - cpuBefore) / wall;
    }
    dirFile.Stop();
    modify.Stop();
    DrainQueue(queue);
    state.counters["core_percent"] = share * 100;
}
BENCHMARK(BM_IdlePollersCpu)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace ferrow
