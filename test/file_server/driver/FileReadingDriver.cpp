// file_reading_driver: the file server with its event thread, readers, dispatcher and
// checkpoint stores, in a process of its own, collecting DIR/logs/*.log into a sink
// that keeps what it got on disk, so the crash tests can kill it at any moment and
// start it again over the same directory.
//
//   file_reading_driver --work_dir=DIR [--exactly_once=N] [--dump_interval_ms=M]
//                       [--read_buffer_size=B] [--send_latency_ms=L] [--tail_size_kb=T]
//                       [agent flags...]
//
// Default mode: each group's lines are appended to DIR/delivered.txt and synced, L ms
// after the group was taken. Exactly-once mode (N range slots per file): the driver
// plays the log service behind the exactly-once sender queue: an item handed out is
// stored L/2 ms later, once per (hash key, sequence id), in DIR/ranges.bin, and
// completed after L ms, which commits its range; a range read again after a restart is
// noted in DIR/replays.txt as the processing thread takes it. A record a kill cut short
// is cut off at the next start: it was never delivered. The reader state is dumped
// every M ms (the main loop's periodic dump, shortened). SIGTERM: reading is held, the
// queues drain into the sink, the checkpoint file is written, "stopped" is printed and
// the process exits 0. "started" is printed once the file server runs. The log, every
// line flushed, goes to DIR/driver.log.
#include <fcntl.h>
#include <gflags/gflags.h>
#include <signal.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_config/AppConfig.h"
#include "checkpoint/CheckPointManager.h"
#include "checkpoint/CheckpointManagerV2.h"
#include "checkpoint/RangeCheckpoint.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/queue/BoundedSenderQueueInterface.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "common/JsonUtil.h"
#include "file_server/ConfigManager.h"
#include "file_server/EventDispatcher.h"
#include "file_server/FileDiscoveryOptions.h"
#include "file_server/FileServer.h"
#include "file_server/FileTagOptions.h"
#include "file_server/MultilineOptions.h"
#include "file_server/event/BlockedEventManager.h"
#include "file_server/event_handler/LogInput.h"
#include "file_server/reader/CheckpointStoreAdapter.h"
#include "file_server/reader/FileReaderOptions.h"
#include "file_server/reader/LogFileReader.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "plugin/flusher/zaq/ZAQSenderQueueItem.h"
#include "test/file_server/driver/RangeStore.h"
#include "test/support/InputFeedbacks.h"
#include "test/support/RunningPipelines.h"
#include "test/support/TempDir.h"

DEFINE_string(work_dir, "", "the driver's directory: logs/ is collected, the sink and the agent data live beside it");
DEFINE_int32(exactly_once, 0, "range slots per file; 0 reads in the default mode");
DEFINE_int32(dump_interval_ms, 200, "period of the reader-state dump");
DEFINE_int32(read_buffer_size, 0, "largest block read at once; 0 keeps the reader's default");
DEFINE_int32(tail_size_kb, 0, "how much of a file first seen at a start is read; 0 reads it whole");
DEFINE_int32(send_latency_ms,
             0,
             "how long the destination takes: a group is written that long after it was taken; an exactly-once "
             "range is stored half that long after its item was handed out and committed when it has passed");

DECLARE_string(data_dir);
DECLARE_bool(enable_polling_discovery);

namespace ferrow::test {
namespace {

constexpr const char* kConfig = "driven";

std::atomic<bool> sTerminate{false};

void OnTerminate(int) {
    sTerminate = true;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Cuts a record a kill left half written: it was never delivered.
void CutPartialRecord(const std::string& path, size_t complete) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && static_cast<size_t>(info.st_size) > complete
        && truncate(path.c_str(), static_cast<off_t>(complete)) != 0) {
        LOG_ERROR(sLogger, ("cannot cut the partial record of", path));
    }
}

// The length of the lines of `path` that end with a line feed.
size_t CompleteLines(const std::string& path) {
    const std::string bytes = ReadAll(path);
    const size_t last = bytes.rfind('\n');
    return last == std::string::npos ? 0 : last + 1;
}

// The inode in a range key: primary key "config-path-dev-inode" + "_slot_r".
uint64_t InodeOfRangeKey(const std::string& rangeKey) {
    std::string primary;
    if (!GetPrimaryKeyOfRangeKey(rangeKey, primary)) {
        return 0;
    }
    return std::strtoull(primary.c_str() + primary.rfind('-') + 1, nullptr, 10);
}

// Drains the process queues on its own thread, as the processing threads would, into
// what stands in for the pipeline's destination.
class Sink {
public:
    Sink(const std::string& workDir, bool exactlyOnce) : mExactlyOnce(exactlyOnce) {
        // What a kill cut short was never delivered or stored: the destination takes a
        // request whole or not at all.
        if (!exactlyOnce) {
            const std::string deliveredPath = workDir + "/delivered.txt";
            CutPartialRecord(deliveredPath, CompleteLines(deliveredPath));
            mDelivered = open(deliveredPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            return;
        }
        const std::string storePath = workDir + "/ranges.bin";
        auto [ranges, complete] = DecodeDriverRanges(ReadAll(storePath), true);
        CutPartialRecord(storePath, complete);
        for (const DriverRange& range : ranges) {
            mStoredKeys.emplace(range.hashKey, range.sequenceId);
        }
        mStore = open(storePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const std::string replaysPath = workDir + "/replays.txt";
        CutPartialRecord(replaysPath, CompleteLines(replaysPath));
        mReplays = open(replaysPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }

    // Until `stop` is set and every queue is empty.
    void Run(const std::atomic<bool>& stop) {
        ProcessQueueManager* queues = ProcessQueueManager::GetInstance();
        std::unique_ptr<ProcessQueueItem> item;
        std::string config;
        while (true) {
            const bool popped = queues->PopItem(0, item, config);
            if (popped) {
                Deliver(*item);
                item.reset();
            }
            if (mExactlyOnce) {
                Send();
            }
            if (popped) {
                continue;
            }
            if (stop && queues->IsAllQueueEmpty()
                && (!mExactlyOnce
                    || (mInFlight.empty() && ExactlyOnceQueueManager::GetInstance()->IsAllSenderQueueEmpty()))) {
                return;
            }
            queues->Wait(mInFlight.empty() ? 20 : 2);
        }
    }

private:
    static std::string TextOf(const PipelineEventGroup& group) {
        std::string text;
        for (const auto& event : group.GetEvents()) {
            if (!text.empty()) {
                text += '\n';
            }
            const StringView content = event.Cast<LogEvent>().GetContent("content");
            text.append(content.data(), content.size());
        }
        return text;
    }

    void Deliver(ProcessQueueItem& item) {
        std::string text = TextOf(item.mEventGroup);
        if (!mExactlyOnce) {
            std::this_thread::sleep_for(mLatency);
            text += '\n';
            if (!WriteAll(mDelivered, text) || fsync(mDelivered) != 0) {
                LOG_ERROR(sLogger, ("delivered lines not written", errno));
            }
            return;
        }
        const std::shared_ptr<RangeCheckpoint>& checkpoint = item.mEventGroup.GetExactlyOnceCheckpoint();
        if (checkpoint == nullptr) {
            LOG_ERROR(sLogger, ("group without a range checkpoint", text.size()));
            return;
        }
        if (checkpoint->data.has_hash_key()) {
            DriverRange replay{checkpoint->data.hash_key(),
                               checkpoint->data.sequence_id(),
                               InodeOfRangeKey(checkpoint->key),
                               checkpoint->data.read_offset(),
                               checkpoint->data.read_length(),
                               ""};
            WriteAll(mReplays, EncodeDriverRange(replay, false));
        }
        const QueueKey key = checkpoint->fbKey;
        const size_t size = text.size();
        auto sendItem = std::make_unique<ZAQSenderQueueItem>(
            std::move(text), size, nullptr, key, "l", RawDataType::EVENT_GROUP, false, checkpoint);
        if (ExactlyOnceQueueManager::GetInstance()->PushSenderQueue(key, std::move(sendItem)) != 0) {
            LOG_ERROR(sLogger, ("range refused by its sender queue", key));
        }
    }

    // The items the sender queues hand out are "sent": stored half the latency later,
    // unless their key and sequence id are stored already, and completed as a sent item
    // is, committing its range, once the latency has passed.
    void Send() {
        ExactlyOnceQueueManager* queues = ExactlyOnceQueueManager::GetInstance();
        const auto now = std::chrono::steady_clock::now();
        std::vector<SenderQueueItem*> items;
        queues->GetAvailableSenderQueueItems(items, -1);
        for (SenderQueueItem* item : items) {
            mInFlight.push_back({static_cast<ZAQSenderQueueItem*>(item), now, false});
        }
        for (auto it = mInFlight.begin(); it != mInFlight.end();) {
            if (!it->stored && now - it->handedOut >= mLatency / 2) {
                Store(*it->item);
                it->stored = true;
            }
            if (!it->stored || now - it->handedOut < mLatency) {
                ++it;
                continue;
            }
            RangeCheckpoint& checkpoint = *it->item->mExactlyOnceCheckpoint;
            checkpoint.data.set_committed(true);
            checkpoint.Save();
            checkpoint.data.set_sequence_id(checkpoint.data.sequence_id() + 1);
            const QueueKey key = it->item->mQueueKey;
            queues->DecreaseSendingCount(key, it->item);
            queues->RemoveSenderQueueItem(key, it->item);
            it = mInFlight.erase(it);
        }
    }

    void Store(const ZAQSenderQueueItem& item) {
        const RangeCheckpoint& checkpoint = *item.mExactlyOnceCheckpoint;
        const RangeCheckpointPB& data = checkpoint.data;
        if (!mStoredKeys.emplace(data.hash_key(), data.sequence_id()).second) {
            return;
        }
        DriverRange stored{data.hash_key(),
                           data.sequence_id(),
                           InodeOfRangeKey(checkpoint.key),
                           data.read_offset(),
                           data.read_length(),
                           item.mData};
        if (!WriteAll(mStore, EncodeDriverRange(stored, true)) || fsync(mStore) != 0) {
            LOG_ERROR(sLogger, ("range not stored", checkpoint.key));
        }
    }

    struct InFlight {
        ZAQSenderQueueItem* item;
        std::chrono::steady_clock::time_point handedOut;
        bool stored;
    };

    bool mExactlyOnce;
    std::chrono::milliseconds mLatency{FLAGS_send_latency_ms};
    std::list<InFlight> mInFlight;
    int mDelivered = -1;
    int mStore = -1;
    int mReplays = -1;
    std::set<std::pair<std::string, uint64_t>> mStoredKeys;
};

int Run() {
    const std::string workDir = FLAGS_work_dir;
    const std::string logDir = workDir + "/logs";
    mkdir(logDir.c_str(), 0755);
    mkdir((workDir + "/data").c_str(), 0755);
    FLAGS_data_dir = workDir + "/data";
    FLAGS_enable_polling_discovery = false;

    auto logger = spdlog::basic_logger_mt("driver", workDir + "/driver.log");
    logger->set_level(spdlog::level::info);
    // Every line: the log of a killed run ends where it was killed.
    logger->flush_on(spdlog::level::info);
    sLogger = logger;
    AppConfig::GetInstance()->SetCheckPointFilePathForTest(workDir + "/data/file_check_point");
    if (FLAGS_read_buffer_size > 0) {
        LogFileReader::SetReadBufferSize(FLAGS_read_buffer_size);
    }
    signal(SIGTERM, OnTerminate);

    const bool exactlyOnce = FLAGS_exactly_once > 0;
    RunningPipelines pipelines;
    auto pipeline = std::make_shared<CollectionPipeline>();
    Json::Value config;
    std::string error;
    ParseJsonString(R"({"inputs":[{"Type":"input_file","EnableExactlyOnce":)" + std::to_string(FLAGS_exactly_once)
                        + "}]}",
                    config,
                    error);
    pipeline->SetConfigForTest(config);
    CollectionPipelineContext& ctx = pipeline->GetContext();
    ctx.SetConfigName(kConfig);
    ctx.SetProjectName("p");
    ctx.SetLogstoreName("l");
    ctx.SetRegion("r");
    ctx.SetPipeline(pipeline.get());
    ctx.SetProcessQueueKey(QueueKeyManager::GetInstance()->GetKey(kConfig));
    pipelines.Set(kConfig, pipeline);

    Json::Value discoveryConfig;
    ParseJsonString(R"({"FilePaths":[")" + logDir + R"(/*.log"]})", discoveryConfig, error);
    FileDiscoveryOptions discovery;
    if (!discovery.Init(discoveryConfig, ctx, "input_file")) {
        std::fprintf(stderr, "file_reading_driver: bad discovery options\n");
        return 2;
    }
    FileReaderOptions readerOptions;
    // A file first seen at a start is read from its beginning, however long it grew,
    // unless a tail size is given.
    readerOptions.TailSizeKB
        = FLAGS_tail_size_kb > 0 ? static_cast<uint32_t>(FLAGS_tail_size_kb) : FileReaderOptions::kMaxTailSizeKB;
    MultilineOptions multiline;
    FileTagOptions tags;
    FileServer* server = FileServer::GetInstance();
    server->AddFileDiscoveryConfig(kConfig, &discovery, &ctx);
    server->AddFileReaderConfig(kConfig, &readerOptions, &ctx);
    server->AddMultilineConfig(kConfig, &multiline, &ctx);
    server->AddFileTagConfig(kConfig, &tags, &ctx);
    if (exactlyOnce) {
        server->AddExactlyOnceConcurrency(kConfig, static_cast<uint32_t>(FLAGS_exactly_once));
    }

    SetReaderCheckpointStore(CheckpointStoreAdapter::GetInstance());
    BoundedSenderQueueInterface::SetFeedback(ProcessQueueManager::GetInstance());
    InputFeedbacks feedbacks;
    feedbacks.Set("input_file", BlockedEventManager::GetInstance());
    ProcessQueueManager* queues = ProcessQueueManager::GetInstance();
    if (!exactlyOnce) {
        queues->CreateOrUpdateBoundedQueue(ctx.GetProcessQueueKey(), 0, ctx);
        queues->SetFeedbackInterfaces(ctx.GetProcessQueueKey(), {BlockedEventManager::GetInstance()});
    }
    queues->EnablePop(kConfig);
    server->SetThreads(LogInput::GetInstance(), nullptr, nullptr);

    Sink sink(workDir, exactlyOnce);
    std::atomic<bool> drained{false};
    std::thread drain([&] { sink.Run(drained); });
    server->Start();
    std::printf("started\n");
    std::fflush(stdout);

    // A dump empties the store after writing it, so a checkpoint restored at the start
    // and not yet taken up by its reader would be gone from the next file: with an
    // interval this short, dumping starts once the restored ones are taken up (or,
    // should one never be, after a while).
    const auto start = std::chrono::steady_clock::now();
    auto lastDump = start;
    bool restoredTakenUp = false;
    while (!sTerminate) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto now = std::chrono::steady_clock::now();
        if (now - lastDump < std::chrono::milliseconds(FLAGS_dump_interval_ms)) {
            continue;
        }
        lastDump = now;
        if (!restoredTakenUp) {
            server->Pause(false);
            restoredTakenUp = CheckPointManager::Instance()->GetAllFileCheckPoint().empty();
            server->Resume(false);
            if (!restoredTakenUp && now - start < std::chrono::seconds(30)) {
                continue;
            }
            restoredTakenUp = true;
        }
        EventDispatcher::GetInstance()->DumpCheckPoint();
        ConfigManager::GetInstance()->DeleteHandlers();
    }
    LOG_INFO(sLogger, ("received SIGTERM", "hold reading, drain the queues, save the checkpoints"));
    server->Stop();
    drained = true;
    drain.join();
    // As the agent: the checkpoints once the queues are drained.
    server->WriteExitCheckpoint({});
    LOG_INFO(sLogger, ("driver", "stopped"));
    logger->flush();
    std::printf("stopped\n");
    std::fflush(stdout);
    // The event thread is never stopped; the singletons it uses stay.
    _exit(0);
}

} // namespace
} // namespace ferrow::test

int main(int argc, char** argv) {
    gflags::ParseCommandLineFlags(&argc, &argv, true);
    if (FLAGS_work_dir.empty()) {
        std::fprintf(stderr, "usage: file_reading_driver --work_dir=DIR [--exactly_once=N] [flags]\n");
        return 2;
    }
    return ferrow::test::Run();
}
