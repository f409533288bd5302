// Watching directories at scale: one configuration's full registration over a tree of
// directories and files, and the dispatch of one write per file (read from inotify,
// routed to the directory's handler), at small and large directory counts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gflags/gflags.h>
#include <json/json.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/BenchDirTree.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/JsonUtil.h"
#include "file_server/ConfigManager.h"
#include "file_server/EventDispatcher.h"
#include "file_server/FileDiscoveryOptions.h"
#include "file_server/FileServer.h"
#include "file_server/event/Event.h"
#include "file_server/event/EventSink.h"
#include "file_server/event_handler/EventHandler.h"
#include "file_server/event_listener/EventListener.h"

// The flag is defined elsewhere; its type here must match that definition.
DECLARE_int32(default_max_inotify_watch_num);

namespace ferrow {
namespace {

constexpr int kFilesPerDir = 10;
// Writes between two reads stay below the kernel's default queue of 16384 records.
constexpr int kWritesPerRead = 8000;

// Does no work of its own, so the timings cover registration and routing, not reading. The clobber
// keeps the compiler from treating a call to Handle as having no effect.
class NoopHandler : public EventHandler {
public:
    void Handle(const Event&) override { benchmark::ClobberMemory(); }
    bool DumpReaderMeta(bool, bool) override { return true; }
};

// Takes ownership of what it is pushed: it deletes the events and empties the caller's vector, so
// no dangling pointers stay behind.
class DroppingSink : public EventSink {
public:
    void PushEventQueue(std::vector<Event*>& events) override {
        for (Event* event : events) {
            delete event;
        }
        events.clear();
    }
};

// Called first by both benchmarks, which return before building a tree when it fails. The flag is
// set before any manager or dispatcher exists and keeps its value for the rest of the process.
bool EnoughWatches(benchmark::State& state) {
    if (!bench::EnoughInotifyWatches(state)) {
        return false;
    }
    FLAGS_default_max_inotify_watch_num = 200000;
    return true;
}

// outer × inner directories, kFilesPerDir files in each leaf.
struct Tree : bench::BenchDirTree {
    Tree(int outer, int inner) : BenchDirTree(outer, inner, kFilesPerDir) {}
};

// Keeps one discovery configuration registered for as long as it lives. The server is handed the
// addresses of its members, so it must not be copied or moved, and the fixed name allows one at a
// time.
struct Config {
    explicit Config(const std::string& root) {
        Json::Value params;
        std::string error;
        // The root is pasted into the JSON text unescaped, so it must hold no quote or backslash.
        ParseJsonString(R"({"FilePaths":[")" + root + R"(/**/*.log"],"MaxDirSearchDepth":3})", params, error);
        context.SetConfigName("bench");
        options.Init(params, context, "input_file");
        // Registered last, once the options are filled in. The destructor's body withdraws it
        // before the members are destroyed.
        FileServer::GetInstance()->AddFileDiscoveryConfig("bench", &options, &context);
    }
    ~Config() { FileServer::GetInstance()->RemoveFileDiscoveryConfig("bench"); }
    CollectionPipelineContext context;
    FileDiscoveryOptions options;
};

// Arguments: outer and inner directory counts (10 × 10 and 100 × 100).
void BM_RegisterHandlers(benchmark::State& state) {
    if (!EnoughWatches(state)) {
        return;
    }
    Tree tree(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    // Declared after the tree, so the configuration is withdrawn before the tree object is
    // destroyed.
    Config config(tree.root);
    DroppingSink sink;
    for (auto _ : state) {
        // Each iteration registers into a new manager, listener and dispatcher, so directories
        // registered by the last one do not shorten the work. Building and tearing them down is
        // not timed.
        state.PauseTiming();
        auto manager = std::make_unique<ConfigManager>();
        manager->SetSharedHandlerFactory([] { return new NoopHandler(); });
        auto listener = std::make_unique<EventListener>();
        auto dispatcher = std::make_unique<EventDispatcher>(listener.get(), manager.get());
        dispatcher->SetEventSink(&sink);
        state.ResumeTiming();
        benchmark::DoNotOptimize(manager->RegisterHandlers());
        state.PauseTiming();
        // The dispatcher was given raw pointers to the other two, so it goes first.
        dispatcher.reset();
        listener.reset();
        manager.reset();
        state.ResumeTiming();
    }
    state.counters["dirs"] = static_cast<double>(tree.dirs.size());
    // A rate inverted is time per item: 300 directories in 0.6 s would show as 2 ms each.
    state.counters["per_dir"] = benchmark::Counter(static_cast<double>(state.iterations() * tree.dirs.size()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// The fixed count bounds the run: untimed setup and teardown would otherwise be repeated as often
// as the timed part alone called for.
BENCHMARK(BM_RegisterHandlers)->Args({10, 10})->Args({100, 100})->Unit(benchmark::kMillisecond)->Iterations(3);

// Arguments: outer and inner directory counts (1 × 10 and 100 × 100).
void BM_Dispatch(benchmark::State& state) {
    if (!EnoughWatches(state)) {
        return;
    }
    Tree tree(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    Config config(tree.root);
    ConfigManager manager;
    manager.SetSharedHandlerFactory([] { return new NoopHandler(); });
    EventListener listener;
    EventDispatcher dispatcher(&listener, &manager);
    DroppingSink sink;
    dispatcher.SetEventSink(&sink);
    std::vector<std::unique_ptr<NoopHandler>> handlers;
    for (const std::string& dir : tree.dirs) {
        // The vector owns the handlers and the dispatcher gets raw pointers; growing the vector
        // moves only the owning pointers, so the handlers' addresses hold.
        handlers.push_back(std::make_unique<NoopHandler>());
        EventHandler* handler = handlers.back().get();
        dispatcher.RegisterEventHandler(dir, {&config.options, &config.context}, handler);
    }
    // Only files in directories that got a watch are written: other processes share
    // the user's watch limit, and a directory without one yields no events.
    std::vector<int> fds;
    for (size_t i = 0; i < tree.files.size(); ++i) {
        int32_t wd = -1;
        // Files are listed directory by directory, kFilesPerDir to each, so file 27 belongs to
        // directory 2.
        if (dispatcher.GetWd(tree.dirs[i / kFilesPerDir], wd) && wd >= 0) {
            fds.push_back(open(tree.files[i].c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        }
    }
    state.counters["watched_files"] = static_cast<double>(fds.size());
    std::vector<Event*> events;
    int64_t handled = 0;
    for (auto _ : state) {
        // With 100 × 100 directories all watched, 100000 files make 13 batches: twelve of 8000 and
        // one of 4000.
        for (size_t start = 0; start < fds.size(); start += kWritesPerRead) {
            state.PauseTiming();
            const size_t end = std::min(fds.size(), start + kWritesPerRead);
            for (size_t i = start; i < end; ++i) {
                (void)!write(fds[i], "y\n", 2);
            }
            state.ResumeTiming();
            size_t seen = 0;
            // Ends when each write has been seen, or after 100000 empty reads in a row, so a lost
            // event cannot hang the benchmark. A read that brings events restarts the idle count.
            for (int idle = 0; seen < end - start && idle < 100000;) {
                dispatcher.ReadInotifyEvents(events);
                for (Event* event : events) {
                    // The lookup may find no handler; the event is then dropped, yet still deleted
                    // and counted.
                    if (EventHandler* handler = dispatcher.FindDirHandler(event->GetSource()); handler != nullptr) {
                        handler->Handle(*event);
                    }
                    delete event;
                }
                idle = events.empty() ? idle + 1 : 0;
                seen += events.size();
                handled += static_cast<int64_t>(events.size());
                // The events are already deleted, and the same vector goes into the next read.
                events.clear();
            }
        }
    }
    for (int fd : fds) {
        close(fd);
    }
    state.counters["dirs"] = static_cast<double>(tree.dirs.size());
    // Based on events received, not writes made, so lost events do not inflate the rate. The
    // inverse below gives time per event: 8000 events in 4 ms are 500 ns each.
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(handled), benchmark::Counter::kIsRate);
    state.counters["per_event"] = benchmark::Counter(static_cast<double>(handled),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Dispatch)->Args({1, 10})->Args({100, 100})->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace ferrow
