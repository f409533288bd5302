// What the pollers' caches and the config manager's match caches hold per file once a
// directory of 10 000 idle files has been seen: blocks and bytes (the allocator's, as
// it rounds them) of the single-match and the multi-match cache, the directory poller's
// file records and the modification poller's records, and how many of the first-watch
// events the modification poller's first iteration makes wait at once.
#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <json/json.h>
#include <malloc.h>

#include <string>
#include <vector>

#ifdef QUENLO_BENCH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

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

DECLARE_int32(modify_stat_sleepMs);
DECLARE_int32(dirfile_stat_count);

namespace ferrow {
namespace {

constexpr int kFiles = 10000;

// One directory of 10 000 one-line files, as the agent's idle-cost scenario has.
bench::BenchDirTree& Tree() {
    static bench::BenchDirTree* sTree = new bench::BenchDirTree(1, 1, kFiles, "quiet line\n");
    return *sTree;
}

const std::string& Dir() {
    return Tree().dirs.front();
}

std::string Name(int i) {
    return "f" + std::to_string(i) + ".log";
}

struct Registered {
    Registered() {
        mContext.SetConfigName("bench");
        Json::Value params;
        std::string error;
        ParseJsonString("{\"FilePaths\":[\"" + Dir() + "/*.log\"]}", params, error);
        mOptions.Init(params, mContext, "input_file");
        FileServer::GetInstance()->AddFileDiscoveryConfig("bench", &mOptions, &mContext);
    }
    ~Registered() { FileServer::GetInstance()->RemoveFileDiscoveryConfig("bench"); }
    CollectionPipelineContext mContext;
    FileDiscoveryOptions mOptions;
};

size_t HeapBytesInUse() {
#ifdef QUENLO_BENCH_TCMALLOC
    size_t bytes = 0;
    MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes);
    return bytes;
#else
    return mallinfo2().uordblks;
#endif
}

// Blocks and bytes a step leaves held, per file.
struct Held {
    int64_t blocks = 0;
    size_t bytes = 0;
    void Begin() {
        bench::TrackHeldBlocks(true);
        blocks = bench::HeldBlocks();
        bytes = HeapBytesInUse();
    }
    void End(benchmark::State& state, const std::string& prefix) {
        state.counters[prefix + "_blocks_per_file"]
            = static_cast<double>(bench::HeldBlocks() - blocks) / static_cast<double>(kFiles);
        state.counters[prefix + "_bytes_per_file"]
            = (static_cast<double>(HeapBytesInUse()) - static_cast<double>(bytes)) / static_cast<double>(kFiles);
    }
};

void BM_MatchCachesPerFile(benchmark::State& state) {
    Registered config;
    const std::string& dir = Dir();
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) {
        names.push_back(Name(i));
    }
    for (auto _ : state) {
        ConfigManager configs;
        Held held;
        held.Begin();
        for (const std::string& name : names) {
            benchmark::DoNotOptimize(configs.FindBestMatch(dir, name));
        }
        held.End(state, "single");
        std::vector<FileDiscoveryConfig> out;
        held.Begin();
        for (const std::string& name : names) {
            out.clear();
            configs.FindAllMatchOrBest(out, dir, name);
        }
        held.End(state, "multi");
    }
}
BENCHMARK(BM_MatchCachesPerFile)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PollerCachesPerFile(benchmark::State& state) {
    FLAGS_dirfile_stat_count = 0;
    // Stat pauses as the agent makes them, without their sleep.
    FLAGS_modify_stat_sleepMs = 0;
    Registered config;
    ConfigManager configs;
    // The match cache is counted above: filled beforehand.
    for (int i = 0; i < kFiles; ++i) {
        configs.FindBestMatch(Dir(), Name(i));
    }
    for (auto _ : state) {
        PollingEventQueue queue;
        PollingModify modify(queue);
        PollingDirFile dirFile(queue, modify, configs);
        dirFile.StartWithoutThreadForTest();
        modify.StartWithoutThreadForTest();
        Held held;
        held.Begin();
        dirFile.PollingIteration();
        held.End(state, "dirfile");

        // The event thread's part, drained as soon as a push wakes it: the first watch
        // of a fresh file makes an event, and what counts is how many wait at once.
        size_t mostWaiting = 0;
        double eventBytes = 0;
        queue.SetWakeUp([&] {
            const size_t bytes = HeapBytesInUse();
            std::vector<Event*> events;
            queue.PopAllEvents(events);
            for (Event* event : events) {
                delete event;
            }
            if (events.size() > mostWaiting) {
                mostWaiting = events.size();
                eventBytes = (static_cast<double>(bytes) - static_cast<double>(HeapBytesInUse()))
                    / static_cast<double>(events.size());
            }
        });
        // The hand-over's names are freed by the iteration, or kept in the records.
        held.Begin();
        std::vector<PollingFileName> files;
        for (int i = 0; i < kFiles; ++i) {
            files.emplace_back(Dir(), Name(i));
        }
        modify.AddNewFile(std::move(files));
        modify.PollingIteration();
        held.End(state, "modify");
        queue.SetWakeUp({});
        state.counters["first_watch_events_at_once"] = static_cast<double>(mostWaiting);
        state.counters["first_watch_event_bytes"] = eventBytes;
        modify.Stop();
        dirFile.Stop();
    }
    FLAGS_dirfile_stat_count = 100;
    FLAGS_modify_stat_sleepMs = 10;
}
BENCHMARK(BM_PollerCachesPerFile)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ferrow
