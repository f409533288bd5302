// Reads whole existing files into a running pipeline at an operator's request, on a
// thread of its own: every matching file is read from the request's start position to
// its end by a private reader, block by block, waiting whenever the pipeline's process
// queue is full so that nothing is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collection_pipeline/queue/QueueKey.h"
#include "file_server/FileServer.h"
#include "file_server/event_handler/CircularBuffer.h"

namespace ferrow {

class PipelineServices;

// One import request. It names the configuration rather than holding its options: the
// options are looked up again before each file, so a configuration removed meanwhile
// ends the request instead of leaving dangling pointers.
struct HistoryFileEvent {
    std::string configName;
    std::string dir;
    // A file name, or a wildcard pattern matched against the names in `dir`.
    std::string fileName;
    int64_t startPos = 0;
};

class HistoryFileImporter {
public:
    static constexpr size_t kQueueCapacity = 10000;

    // What one file of a request is read with. `keepAlive` holds the pipeline that owns
    // the options for the file's duration; `IsCurrent` is false once it is gone.
    struct Target {
        FileReaderConfig readerConfig{nullptr, nullptr};
        MultilineConfig multilineConfig{nullptr, nullptr};
        FileDiscoveryConfig discoveryConfig{nullptr, nullptr};
        QueueKey queueKey = -1;
        // Those of the pipeline's context, whose process queue `queueKey` is; null: the
        // agent's.
        PipelineServices* services = nullptr;
        std::shared_ptr<const void> keepAlive;
        std::function<bool()> isCurrent;
    };
    // The options of a configuration name; a Target without reader options when none.
    using Resolver = std::function<Target(const std::string& configName)>;

    // The process-wide importer over the file server and the pipeline manager; its
    // thread starts with it and runs until the process ends.
    static HistoryFileImporter* GetInstance();

    // Starts the importer thread. The destructor stops and joins it.
    explicit HistoryFileImporter(Resolver resolver);
    ~HistoryFileImporter();
    HistoryFileImporter(const HistoryFileImporter&) = delete;
    HistoryFileImporter& operator=(const HistoryFileImporter&) = delete;

    // Queues a request; blocks while kQueueCapacity requests wait.
    void PushEvent(const HistoryFileEvent& event);
    // Imports the listed files of one request.
    void LoadFileToLogStore(const HistoryFileEvent& event, const std::vector<std::string>& fileNames);

private:
    void Run();
    // Waits, in 10 ms steps, until the queue takes data; false when the pipeline is gone
    // or the importer stops.
    bool WaitForRoom(const Target& target) const;

    Resolver mResolver;
    std::unique_ptr<CircularBufferSem<HistoryFileEvent, kQueueCapacity>> mQueue;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

} // namespace ferrow
