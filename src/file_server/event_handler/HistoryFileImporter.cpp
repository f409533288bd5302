/*
 * Feeds existing files into a pipeline's process queue from one background thread. PushEvent puts
 * a request in a bounded ring; Run takes it out, expands its name pattern and passes the matches
 * to LoadFileToLogStore. There each file gets a freshly resolved Target, a reader of its own and a
 * loop of reads and pushes paced by WaitForRoom. A file that cannot be opened is skipped, while a
 * missing configuration or a failed push ends the whole request.
 */
#include "file_server/event_handler/HistoryFileImporter.h"

#include <utility>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "common/DevInode.h"
#include "common/FileSystemUtil.h"
#include "common/ThreadName.h"
#include "file_server/FileServerClock.h"
#include "file_server/reader/LogBuffer.h"
#include "file_server/reader/LogFileReader.h"
#include "logger/Logger.h"
#include "models/PipelineEventGroup.h"

namespace ferrow {

namespace {

// Pause between two looks at a queue without room, so also roughly how late a waiting import
// notices a stop.
constexpr int64_t kWaitStepMs = 10;

ProcessQueueManager& ProcessQueuesOf(const HistoryFileImporter::Target& target) {
    return (target.services != nullptr ? *target.services : PipelineServices::Agent()).ProcessQueues();
}

// `services`: those of the agent, whose pipelines the file server serves.
HistoryFileImporter::Target ResolveFromFileServer(PipelineServices& services, const std::string& configName) {
    HistoryFileImporter::Target target;
    // The shared pointer is taken before the file server is asked, so the pipeline cannot be
    // destroyed while its options are compared and copied below.
    std::shared_ptr<CollectionPipeline> pipeline = services.Pipelines().FindConfigByName(configName);
    if (!pipeline) {
        return target;
    }
    FileServer* server = FileServer::GetInstance();
    target.readerConfig = server->GetFileReaderConfig(configName);
    // Options registered by another pipeline of the same name (one being replaced)
    // do not belong to the one held here.
    if (target.readerConfig.second != &pipeline->GetContext()) {
        // Both members are cleared because LoadFileToLogStore recognises a missing configuration
        // by a null readerConfig.first.
        target.readerConfig = {nullptr, nullptr};
        return target;
    }
    target.multilineConfig = server->GetMultilineConfig(configName);
    target.discoveryConfig = server->GetFileDiscoveryConfig(configName);
    target.queueKey = pipeline->GetContext().GetProcessQueueKey();
    target.services = &pipeline->GetContext().GetServices();
    // Used only for comparison, never dereferenced. keepAlive holds the pipeline as long as the
    // Target lives, so no new pipeline can reuse this address meanwhile and pass for the old one.
    const CollectionPipeline* held = pipeline.get();
    // A replacement under the same name has another address, so this turns false on a reload as
    // well as on a removal.
    target.isCurrent = [&services, configName, held] {
        return services.Pipelines().FindConfigByName(configName).get() == held;
    };
    target.keepAlive = std::move(pipeline);
    return target;
}

} // namespace

HistoryFileImporter* HistoryFileImporter::GetInstance() {
    // Never deleted, so no destructor tries to join the thread while the process exits.
    static auto* sInstance = new HistoryFileImporter(
        [](const std::string& configName) { return ResolveFromFileServer(PipelineServices::Agent(), configName); });
    return sInstance;
}

HistoryFileImporter::HistoryFileImporter(Resolver resolver)
    : mResolver(std::move(resolver)),
      mQueue(std::make_unique<CircularBufferSem<HistoryFileEvent, kQueueCapacity>>()) {
    LOG_INFO(sLogger, ("HistoryFileImporter", "init"));
    // Started in the body, once the resolver, the ring and the stop flag are all constructed,
    // because Run uses them at once.
    mThread = std::thread([this] { Run(); });
}

HistoryFileImporter::~HistoryFileImporter() {
    // Must come before the push below: the thread woken by the empty request has to find the flag
    // set, or it would treat that request as an import.
    mStop.store(true);
    // Wakes the thread if it waits for a request. A full ring needs no wake-up, and a
    // blocking push could wait for ever: the slot the thread's last pop freed may have
    // gone to another push before the thread saw the stop and ended.
    mQueue->TryPush(HistoryFileEvent());
    mThread.join();
}

void HistoryFileImporter::PushEvent(const HistoryFileEvent& event) {
    // Logged before the push, so a request blocked by a full ring already shows in the log.
    LOG_INFO(sLogger,
             ("push event",
              "config:" + event.configName + ", dir:" + event.dir + ", filename:" + event.fileName
                  + ", pos:" + std::to_string(event.startPos)));
    mQueue->Push(event);
}

void HistoryFileImporter::Run() {
    SetThreadName("history_import");
    while (true) {
        HistoryFileEvent event;
        mQueue->Pop(event);
        // Tested right after the pop, so requests still in the ring at a stop are dropped without
        // being listed or read.
        if (mStop.load()) {
            return;
        }
        std::vector<std::string> names;
        if (!GetAllFiles(event.dir, event.fileName, names)) {
            LOG_WARNING(sLogger, ("get all files", "failed")("dir", event.dir)("file name", event.fileName));
            continue;
        }
        // Runs on this thread to its end, so requests are imported one at a time in the order they
        // were queued.
        LoadFileToLogStore(event, names);
    }
}

bool HistoryFileImporter::WaitForRoom(const Target& target) const {
    while (!ProcessQueuesOf(target).IsValidToPush(target.queueKey)) {
        // A resolver may leave isCurrent unset, which counts as still current; calling an empty
        // std::function would throw.
        if (mStop.load() || (target.isCurrent && !target.isCurrent())) {
            return false;
        }
        FileServerSleepMs(kWaitStepMs);
    }
    return true;
}

void HistoryFileImporter::LoadFileToLogStore(const HistoryFileEvent& event, const std::vector<std::string>& fileNames) {
    std::string fileList;
    for (const std::string& name : fileNames) {
        fileList += fileList.empty() ? name : "," + name;
    }
    LOG_INFO(sLogger, ("begin load history files, count", fileNames.size())("file list", fileList));

    const size_t count = fileNames.size();
    for (size_t i = 0; i < count; ++i) {
        const std::string& name = fileNames[i];
        // "/var/log/" and "/var/log" both give "/var/log/a.log". The empty test comes first
        // because back() on an empty string is undefined.
        const std::string path = !event.dir.empty() && event.dir.back() == '/' ? event.dir + name
                                                                                : event.dir + "/" + name;
        const int64_t start = FileServerSteadyMs();
        const std::string progress = "[" + std::to_string(i + 1) + "/" + std::to_string(count) + "]";
        LOG_INFO(sLogger, ("[progress]", progress)("process", "begin")("file", path));

        const DevInode devInode = GetFileDevInode(path);
        // The names were listed earlier, so a file may have vanished by now; only this one is
        // skipped.
        if (devInode.dev == 0 && devInode.inode == 0) {
            LOG_WARNING(sLogger,
                        ("[progress]", progress)("process", "failed")("file", path)("reason", "invalid dev inode"));
            continue;
        }
        // Declared before the reader and so destroyed after it, which keeps the pipeline alive
        // while this scope uses the reader made with its options.
        const Target target = mResolver(event.configName);
        if (target.readerConfig.first == nullptr) {
            LOG_WARNING(sLogger,
                        ("history import stopped, config no longer exists", event.configName)("[progress]", progress)(
                            "file", path));
            // Returns rather than continues, since the remaining files name the same
            // configuration.
            return;
        }
        LogFileReaderPtr reader(LogFileReader::CreateLogFileReader(event.dir,
                                                                   name,
                                                                   devInode,
                                                                   target.readerConfig,
                                                                   target.multilineConfig,
                                                                   target.discoveryConfig,
                                                                   FileTagConfig{nullptr, nullptr},
                                                                   0,
                                                                   true,
                                                                   true));
        if (!reader) {
            LOG_WARNING(sLogger,
                        ("[progress]", progress)("process", "failed")("file", path)(
                            "reason", "create log file reader failed"));
            continue;
        }
        if (!reader->UpdateFilePtr()) {
            LOG_WARNING(sLogger,
                        ("[progress]", progress)("process", "failed")("file", path)("reason", "open file ptr failed"));
            continue;
        }
        reader->SetLastFilePos(event.startPos);
        if (event.startPos > 0) {
            reader->SetFirstWatched(false);
        }
        reader->CheckFileSignatureAndOffset(false);

        // The second empty read ends the file. The flag is not reset by data in between: reads
        // giving A, nothing, B, nothing import A and B, then stop.
        bool sawEmpty = false;
        while (true) {
            // Room is awaited before reading, so no block is taken from the file while the queue
            // has no place for it.
            if (!WaitForRoom(target)) {
                LOG_WARNING(sLogger,
                            ("history import stopped, process queue no longer exists", event.configName)(
                                "file", path)("offset", reader->GetLastFilePos()));
                return;
            }
            LogBuffer buffer;
            reader->ReadLog(buffer, nullptr);
            if (buffer.text.empty()) {
                if (sawEmpty) {
                    break;
                }
                sawEmpty = true;
                continue;
            }
            auto item = std::make_unique<ProcessQueueItem>(LogFileReader::GenerateEventGroup(reader, &buffer), 0);
            // Back-pressure slows the import; the group waits until the queue takes it.
            int result = ProcessQueuesOf(target).PushQueue(target.queueKey, std::move(item));
            // Another producer can fill the queue between the wait and the push, so 1 means try
            // again. Retrying with the same item relies on PushQueue leaving it unmoved when it
            // returns 1. If the wait gives up, the result stays 1 and the check below ends the
            // request.
            while (result == 1 && WaitForRoom(target)) {
                result = ProcessQueuesOf(target).PushQueue(target.queueKey, std::move(item));
            }
            if (result != 0) {
                LOG_WARNING(sLogger,
                            ("history import stopped, process queue no longer exists", event.configName)(
                                "file", path)("offset", reader->GetLastFilePos()));
                return;
            }
        }
        // The time includes the waits for room, so a large value can mean a slow pipeline rather
        // than a slow disk.
        LOG_INFO(sLogger,
                 ("[progress]", progress)("process", "done")("file", path)("offset", reader->GetLastFilePos())(
                     "time(ms)", FileServerSteadyMs() - start));
    }
}

} // namespace ferrow
