// The file server's life-cycle costs at scale: a pause and resume for a configuration
// change over 10000 watched directories (file reading stands still meanwhile), the
// restore of 100000 unchanged file checkpoints, and the reader-state dump over 10000
// directories.
#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <json/json.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "bench/support/BenchDirTree.h"
#include "bench/support/NoopEventHandler.h"
#include "checkpoint/CheckPointManager.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/DevInode.h"
#include "common/HashUtil.h"
#include "common/JsonUtil.h"
#include "file_server/ConfigManager.h"
#include "file_server/EventDispatcher.h"
#include "file_server/FileDiscoveryOptions.h"
#include "file_server/FileServer.h"
#include "file_server/event/Event.h"
#include "file_server/event/EventSink.h"
#include "file_server/event_handler/EventHandler.h"
#include "file_server/event_listener/EventListener.h"
#include "test/support/RunningPipelines.h"

// Times whole-tree operations of the file server against real directories on disk. Each benchmark
// first builds a tree and then a Collection, which registers one configuration over it and lends
// the file server singleton its own manager and dispatcher. The tree has to come first and go
// last, since the Collection takes its paths from the tree's root. Events the dispatcher emits end
// in a sink that counts and deletes them. The Collection's destructor takes its parts out of the
// singletons again, so that the next benchmark can install its own.
DECLARE_int32(default_max_inotify_watch_num);

namespace ferrow {
namespace {

using bench::NoopHandler;

class CountingSink : public EventSink {
public:
    // Takes ownership of the events. The vector is cleared so the caller is not left with pointers
    // to deleted objects.
    void PushEventQueue(std::vector<Event*>& events) override {
        count += events.size();
        for (Event* event : events) {
            delete event;
        }
        events.clear();
    }
    // Grows over calls until the benchmark sets it back to 0.
    size_t count = 0;
};

using Tree = bench::BenchDirTree;

// One configuration over the tree, registered and running in the pipeline table, and
// a config manager and dispatcher of the benchmark's own driven by the file server.
struct Collection {
    explicit Collection(const Tree& tree) {
        // Set before any directory is registered, and well above the ten thousand directories of
        // the largest trees.
        FLAGS_default_max_inotify_watch_num = 200000;
        Json::Value params;
        std::string error;
        ParseJsonString(R"({"FilePaths":[")" + tree.root + R"(/**/*.log"],"MaxDirSearchDepth":3})", params, error);
        context.SetConfigName("bench");
        options.Init(params, context, "input_file");
        // Registers the addresses of members, so a Collection must stay where it was built until
        // its destructor removes the entry.
        FileServer::GetInstance()->AddFileDiscoveryConfig("bench", &options, &context);
        pipelines.Run("bench")->SetConfigForTest(params);
        manager.SetSharedHandlerFactory([] { return new NoopHandler(); });
        manager.SetDockerConfigPath(tree.root + "/docker_path_config.json");
        dispatcher.SetEventSink(&sink);
        FileServer::GetInstance()->SetComponents(&manager, &dispatcher);
        // Saved before it is overwritten, as the destructor puts it back; meanwhile the checkpoint
        // file path lies inside the tree.
        savedCheckpointPath = AppConfig::GetInstance()->GetCheckPointFilePath();
        AppConfig::GetInstance()->SetCheckPointFilePathForTest(tree.root + "/file_check_point");
        // Comes last: the configuration, handler factory, sink and components must be in place
        // before handlers are registered.
        manager.RegisterHandlers();
    }
    ~Collection() {
        // Detached first, while the manager and dispatcher still exist; otherwise the singleton
        // would keep pointers to destroyed members.
        FileServer::GetInstance()->SetComponents(nullptr, nullptr);
        FileServer::GetInstance()->RemoveFileDiscoveryConfig("bench");
        AppConfig::GetInstance()->SetCheckPointFilePathForTest(savedCheckpointPath);
        CheckPointManager::Instance()->RemoveAllCheckPoint();
    }
    CollectionPipelineContext context;
    FileDiscoveryOptions options;
    test::RunningPipelines pipelines;
    ConfigManager manager;
    EventListener listener;
    // Declared after the listener and the manager whose addresses it takes, so it is built after
    // them and destroyed before them.
    EventDispatcher dispatcher{&listener, &manager};
    CountingSink sink;
    std::string savedCheckpointPath;
};

// 100 × 100 directories of two files each; aim below 2 s per pause and resume.
void BM_PauseResumeForConfigUpdate(benchmark::State& state) {
    if (!bench::EnoughInotifyWatches(state)) {
        return;
    }
    Tree tree(100, 100, 2, "line\n");
    Collection collection(tree);
    for (auto _ : state) {
        FileServer::GetInstance()->Pause(true);
        FileServer::GetInstance()->Resume(true);
        state.PauseTiming();
        // Deleting handlers is left out of the pause and resume figure, but done every round so
        // that they don't pile up from one to the next.
        collection.manager.DeleteHandlers();
        state.ResumeTiming();
    }
    // Read after the last resume, so it also shows whether the directories are watched again.
    state.counters["watched_dirs"] = static_cast<double>(collection.dispatcher.GetWatchNum());
}
BENCHMARK(BM_PauseResumeForConfigUpdate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 1000 directories of 100 unchanged files, one checkpoint each; aim at 50000/s or more.
void BM_AddCheckpointEvents(benchmark::State& state) {
    Tree tree(10, 100, 100, "line\n");
    Collection collection(tree);
    uint64_t hash = 0;
    uint32_t size = 0;
    // Every file holds the same five bytes, so one signature serves all 100000 checkpoints; only
    // path and device/inode differ.
    CalculateStringSignature("line\n", hash, size);
    std::vector<CheckPoint> checkpoints;
    checkpoints.reserve(tree.files.size());
    for (const std::string& path : tree.files) {
        checkpoints.emplace_back(path, 5, size, hash, GetFileDevInode(path), "bench", "", true, false, "", false);
    }
    CheckPointManager* store = CheckPointManager::Instance();
    size_t restored = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each round starts from an emptied store and fresh copies, so all rounds restore the same
        // 100000 checkpoints whatever the previous one did to its own.
        store->RemoveAllCheckPoint();
        for (const CheckPoint& cp : checkpoints) {
            store->AddCheckPoint(new CheckPoint(cp));
        }
        collection.sink.count = 0;
        state.ResumeTiming();
        collection.dispatcher.AddCheckpointEvents();
        restored += collection.sink.count;
    }
    // The sink's count is reset every round, so this checks the last round only: one event for
    // each checkpoint.
    if (collection.sink.count != checkpoints.size()) {
        state.SkipWithError("not every checkpoint survived");
    }
    // The rate uses the total of all rounds over the timed part alone: 300000 events in 6 s would
    // give 50000/s.
    state.counters["checkpoints_per_s"] = benchmark::Counter(static_cast<double>(restored), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddCheckpointEvents)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 100 × 100 directories; aim below 100 ms per dump.
void BM_DumpAllHandlersMetaKeep(benchmark::State& state) {
    if (!bench::EnoughInotifyWatches(state)) {
        return;
    }
    // No files are needed, as the dump's cost is measured per directory.
    Tree tree(100, 100, 0);
    Collection collection(tree);
    for (auto _ : state) {
        collection.dispatcher.DumpAllHandlersMeta(false);
    }
    // Nothing registers handlers again between dumps, so this count also tells whether the watches
    // outlasted them.
    state.counters["dirs"] = static_cast<double>(collection.dispatcher.GetWatchNum());
}
BENCHMARK(BM_DumpAllHandlersMetaKeep)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace ferrow
