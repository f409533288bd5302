// Tailing costs: one file appended by a writer thread and tailed through inotify, the
// event thread and a draining queue (the event thread's CPU per GB at full speed, and
// how far reading falls behind a 100 MB/s writer); a MODIFY of one of 10 000 files of
// one directory; and the periodic clean-up over 100 000 readers.
#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "common/JsonUtil.h"
#include "file_server/ConfigManager.h"
#include "file_server/FileDiscoveryOptions.h"
#include "file_server/FileServer.h"
#include "file_server/FileTagOptions.h"
#include "file_server/MultilineOptions.h"
#include "file_server/event/BlockedEventManager.h"
#include "file_server/event/Event.h"
#include "file_server/event_handler/LogInput.h"
#include "file_server/event_handler/ModifyHandler.h"
#include "file_server/reader/FileReaderOptions.h"
#include "file_server/reader/LogFileReader.h"
#include "models/LogEvent.h"
#include "test/support/ModifyHandlerProbe.h"

DECLARE_int32(bounded_process_queue_capacity);

namespace ferrow {
namespace {

// One configuration over a fresh directory, its options in the file server and its
// own bounded process queue.
struct Setup {
    explicit Setup(const std::string& name) {
        dir = "/tmp/quenlo-modify-bench-" + std::to_string(getuid()) + "-" + name;
        std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
        context.SetConfigName(name);
        context.SetProcessQueueKey(QueueKeyManager::GetInstance()->GetKey(name));
        ProcessQueueManager::GetInstance()->CreateOrUpdateBoundedQueue(context.GetProcessQueueKey(), 0, context);
        ProcessQueueManager::GetInstance()->SetFeedbackInterfaces(context.GetProcessQueueKey(),
                                                                  {BlockedEventManager::GetInstance()});
        ProcessQueueManager::GetInstance()->EnablePop(name);
        Json::Value params;
        std::string error;
        ParseJsonString("{\"FilePaths\":[\"" + dir + "/*.log\"]}", params, error);
        discovery.Init(params, context, "input_file");
        FileServer* server = FileServer::GetInstance();
        server->AddFileDiscoveryConfig(name, &discovery, &context);
        server->AddFileReaderConfig(name, &reader, &context);
        server->AddMultilineConfig(name, &multiline, &context);
        server->AddFileTagConfig(name, &tags, &context);
    }
    ~Setup() { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string dir;
    CollectionPipelineContext context;
    FileDiscoveryOptions discovery;
    FileReaderOptions reader;
    MultilineOptions multiline;
    FileTagOptions tags;
};

std::set<std::string> ThreadIds() {
    std::set<std::string> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ids.insert(entry->d_name);
            }
        }
        closedir(dir);
    }
    return ids;
}

// User and system CPU seconds of one thread of this process.
double ThreadCpuSeconds(const std::string& tid) {
    std::ifstream stat("/proc/self/task/" + tid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) {
        fields >> skip;
    }
    double user = 0;
    double system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool sEventThreadStarted = false;

// The event thread, started once for the whole process; every call first watches the
// directories of the configurations set up since, while the thread is held.
const std::string& EventThread() {
    if (sEventThreadStarted) {
        LogInput::GetInstance()->HoldOn();
        ConfigManager::GetInstance()->RegisterHandlers();
        LogInput::GetInstance()->Resume();
    }
    static const std::string tid = [] {
        sEventThreadStarted = true;
        const std::set<std::string> before = ThreadIds();
        ConfigManager::GetInstance()->RegisterHandlers();
        LogInput::GetInstance()->Start();
        for (int i = 0; i < 1000; ++i) {
            for (const std::string& id : ThreadIds()) {
                if (before.count(id) == 0) {
                    return id;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::string();
    }();
    return tid;
}

// Holds the event thread, when an earlier benchmark started it, while a benchmark
// drives a handler itself: the thread finds the benchmark's directory on its own and
// would read the same files into the same process queue, so that the benchmark's
// push could wait for ever on a queue only the benchmark drains.
class EventThreadHeld {
public:
    EventThreadHeld() {
        if (sEventThreadStarted) {
            LogInput::GetInstance()->HoldOn();
        }
    }
    ~EventThreadHeld() {
        if (sEventThreadStarted) {
            LogInput::GetInstance()->Resume();
        }
    }
};

// Counts the bytes of every group popped from the process queues.
class Drain {
public:
    Drain() {
        mThread = std::thread([this] {
            std::unique_ptr<ProcessQueueItem> item;
            std::string config;
            while (!mEnd.load()) {
                if (!ProcessQueueManager::GetInstance()->PopItem(0, item, config)) {
                    ProcessQueueManager::GetInstance()->Wait(5);
                    continue;
                }
                for (const auto& event : item->mEventGroup.GetEvents()) {
                    // The line feed the block dropped.
                    mBytes += event.Cast<LogEvent>().GetContent("content").size() + 1;
                }
            }
        });
    }
    ~Drain() {
        mEnd = true;
        mThread.join();
    }
    int64_t Bytes() const { return mBytes.load(); }

private:
    std::atomic<bool> mEnd{false};
    std::atomic<int64_t> mBytes{0};
    std::thread mThread;
};

std::string LineChunk(size_t bytes) {
    std::string chunk;
    for (int n = 0; chunk.size() + 200 < bytes; ++n) {
        chunk += "app.log " + std::to_string(n) + " " + std::string(180, 'x') + "\n";
    }
    return chunk;
}

// False when the bytes have not all been drained within five minutes.
bool WaitFor(const Drain& drain, int64_t bytes) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (drain.Bytes() < bytes) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Makes the file with one line and waits until it was tailed: a file the handler first
// meets with bytes in it is an old file, read from its tail only.
int StartTailedFile(const std::string& path, const Drain& drain, int64_t& drained) {
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const std::string first = "app.log start\n";
    benchmark::DoNotOptimize(write(fd, first.data(), first.size()));
    drained += static_cast<int64_t>(first.size());
    if (!WaitFor(drain, drained)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Event-thread CPU per GB at full writing speed; `throughput` is the file bytes tailed
// per second of wall time.
void BM_TailOneFileFullSpeed(benchmark::State& state) {
    static Setup setup("tail-full");
    const std::string& tid = EventThread();
    Drain drain;
    const std::string chunk = LineChunk(1 << 20);
    const int64_t total = 1LL << 30;
    double cpu = 0;
    int64_t tailed = 0;
    for (auto _ : state) {
        int64_t drained = drain.Bytes();
        const int fd = StartTailedFile(setup.dir + "/app.log", drain, drained);
        if (fd < 0) {
            state.SkipWithError("the file was not tailed");
            return;
        }
        const double cpuStart = ThreadCpuSeconds(tid);
        std::thread writer([&] {
            for (int64_t written = 0; written < total; written += static_cast<int64_t>(chunk.size())) {
                benchmark::DoNotOptimize(write(fd, chunk.data(), chunk.size()));
            }
            close(fd);
        });
        writer.join();
        const int64_t bytes = (total + static_cast<int64_t>(chunk.size()) - 1) / static_cast<int64_t>(chunk.size())
            * static_cast<int64_t>(chunk.size());
        if (!WaitFor(drain, drained + bytes)) {
            state.SkipWithError("the appended bytes did not all arrive");
            return;
        }
        cpu += ThreadCpuSeconds(tid) - cpuStart;
        tailed += bytes;
    }
    const double gb = static_cast<double>(tailed) / 1e9;
    state.counters["event_thread_cpu_s_per_GB"] = cpu / gb;
    state.counters["GB_per_s_per_core"] = cpu > 0 ? gb / cpu : 0;
    state.SetBytesProcessed(tailed);
}
BENCHMARK(BM_TailOneFileFullSpeed)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 100 MB/s writer: the most bytes written but not yet taken from the queue, in
// blocks of the reader's buffer size (an upper bound of how far reading falls behind).
void BM_TailOneFileAt100MBps(benchmark::State& state) {
    static Setup setup("tail-paced");
    EventThread();
    Drain drain;
    const std::string chunk = LineChunk(1 << 20);
    int64_t maxLag = 0;
    for (auto _ : state) {
        int64_t start = drain.Bytes();
        const int fd = StartTailedFile(setup.dir + "/app.log", drain, start);
        if (fd < 0) {
            state.SkipWithError("the file was not tailed");
            return;
        }
        int64_t written = 0;
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < 300; ++i) {
            // 1 MiB every 10 ms.
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(10);
            benchmark::DoNotOptimize(write(fd, chunk.data(), chunk.size()));
            written += static_cast<int64_t>(chunk.size());
            maxLag = std::max(maxLag, written - (drain.Bytes() - start) - static_cast<int64_t>(chunk.size()));
        }
        close(fd);
        if (!WaitFor(drain, start + written)) {
            state.SkipWithError("the appended bytes did not all arrive");
            return;
        }
    }
    state.counters["max_blocks_behind"] =
        static_cast<double>(maxLag) / static_cast<double>(LogFileReader::sReadBufferSize);
}
BENCHMARK(BM_TailOneFileAt100MBps)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A MODIFY of one of 10 000 files of one directory: the lookups, the identity checks
// and a read that finds one new line.
void BM_HandleModifyOneOf10000(benchmark::State& state) {
    const EventThreadHeld held;
    static Setup setup("modify-10000");
    ModifyHandler handler("modify-10000", {&setup.discovery, &setup.context});
    constexpr int kFiles = 10000;
    std::vector<int> fds;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".log";
        fds.push_back(open((setup.dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
        benchmark::DoNotOptimize(write(fds.back(), "first line\n", 11));
        handler.Handle(Event(setup.dir, name, EVENT_MODIFY, 1));
    }
    std::unique_ptr<ProcessQueueItem> item;
    std::string config;
    auto empty = [&] {
        while (ProcessQueueManager::GetInstance()->PopItem(0, item, config)) {
        }
    };
    empty();
    const std::string line = "app.log 1 " + std::string(100, 'x') + "\n";
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const int file = (i++ * 7919) % kFiles;
        benchmark::DoNotOptimize(write(fds[file], line.data(), line.size()));
        const Event event(setup.dir, "f" + std::to_string(file) + ".log", EVENT_MODIFY, 1);
        state.ResumeTiming();
        handler.Handle(event);
        state.PauseTiming();
        empty();
        state.ResumeTiming();
    }
    for (int fd : fds) {
        close(fd);
    }
}
BENCHMARK(BM_HandleModifyOneOf10000)->Unit(benchmark::kMicrosecond);

// The periodic clean-up of a handler with 100 000 readers, one per file name, none due.
void BM_HandleTimeOut100000(benchmark::State& state) {
    const EventThreadHeld held;
    static Setup setup("timeout-100000");
    ModifyHandler handler("timeout-100000", {&setup.discovery, &setup.context});
    test::ModifyHandlerProbe probe(handler);
    const FileReaderConfig readerConfig{&setup.reader, &setup.context};
    const MultilineConfig multilineConfig{&setup.multiline, &setup.context};
    const FileTagConfig tagConfig{&setup.tags, &setup.context};
    for (uint64_t i = 0; i < 100000; ++i) {
        probe.Append(std::make_shared<LogFileReader>(
            setup.dir, "f" + std::to_string(i) + ".log", DevInode(9, i + 1), readerConfig, multilineConfig, tagConfig));
    }
    for (auto _ : state) {
        handler.HandleTimeOut();
    }
    state.counters["readers"] = static_cast<double>(probe.ReaderCount());
}
BENCHMARK(BM_HandleTimeOut100000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ferrow
