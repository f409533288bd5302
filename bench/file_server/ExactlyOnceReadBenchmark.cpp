// An exactly-once reader over a page-cached 1 GiB file, its blocks pushed into the
// reader's own exactly-once process queue, which a consumer thread drains. The consumer
// does to the checkpoint database what the exactly-once sender queue and the sending
// flusher do for every range: the slot's range saved uncommitted when the range takes
// it, saved committed once it was sent. Writes to a database in the system's temporary
// directory, synced or not. Besides the wall-clock rate, "MB/s/core" divides the bytes
// by the CPU time of the whole process (reader, consumer and database threads).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/CheckpointManagerV2.h"
#include "checkpoint/RangeCheckpoint.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "file_server/FileTagOptions.h"
#include "file_server/MultilineOptions.h"
#include "file_server/reader/ExactlyOnceOption.h"
#include "file_server/reader/FileReaderOptions.h"
#include "file_server/reader/LogBuffer.h"
#include "file_server/reader/LogFileReader.h"
#include "models/PipelineEventGroup.h"

namespace ferrow {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr uint32_t kSlots = 8;
constexpr const char* kConfig = "eo-bench";

// One directory per user, kept between runs: the file is written once and later runs
// read it from the page cache.
std::string BenchDir() {
    static const std::string dir = [] {
        std::string path = "/tmp/quenlo-exactly-once-bench-" + std::to_string(getuid());
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

std::string LogFile() {
    const std::string path = BenchDir() + "/app.log";
    if (access(path.c_str(), F_OK) == 0) {
        return path;
    }
    std::ofstream out(path, std::ios::binary);
    std::string chunk;
    int64_t written = 0;
    for (int64_t i = 0; written < kGiB; ++i) {
        std::string line = "2024-05-01 12:00:00.123 INFO [worker-" + std::to_string(i % 16)
            + "] request id=" + std::to_string(i) + " status=200 path=/api/v1/items ";
        line.resize(149, 'x');
        line += '\n';
        chunk += line;
        written += static_cast<int64_t>(line.size());
        if (chunk.size() >= (1U << 20)) {
            out << chunk;
            chunk.clear();
        }
    }
    out << chunk;
    return path;
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Takes the groups of every exactly-once queue of the configuration and saves their
// ranges as the sender queue and the flusher would.
class Consumer {
public:
    Consumer(CheckpointManagerV2& database, std::vector<std::shared_ptr<RangeCheckpoint>>* slots)
        : mDatabase(database), mSlots(slots) {
        mThread = std::thread([this] { Run(); });
    }
    ~Consumer() {
        mStop = true;
        mThread.join();
    }
    int64_t Bytes() const { return mBytes.load(); }
    void SetSlots(std::vector<std::shared_ptr<RangeCheckpoint>>* slots) { mSlots.store(slots); }

private:
    void Run() {
        ProcessQueueManager* queues = ProcessQueueManager::GetInstance();
        std::unique_ptr<ProcessQueueItem> item;
        std::string config;
        uint64_t next = 0;
        while (!mStop.load()) {
            if (!queues->PopItem(0, item, config)) {
                queues->Wait(1);
                continue;
            }
            const std::shared_ptr<RangeCheckpoint>& range = item->mEventGroup.GetExactlyOnceCheckpoint();
            std::vector<std::shared_ptr<RangeCheckpoint>>& slots = *mSlots.load();
            if (range == nullptr || slots.empty()) {
                continue;
            }
            RangeCheckpoint& slot = *slots[next++ % slots.size()];
            slot.data.set_read_offset(range->data.read_offset());
            slot.data.set_read_length(range->data.read_length());
            slot.data.set_committed(false);
            slot.Save(mDatabase);
            slot.data.set_committed(true);
            slot.Save(mDatabase);
            slot.data.set_sequence_id(slot.data.sequence_id() + 1);
            mBytes += static_cast<int64_t>(range->data.read_length());
            item.reset();
        }
    }

    CheckpointManagerV2& mDatabase;
    std::atomic<std::vector<std::shared_ptr<RangeCheckpoint>>*> mSlots;
    std::atomic<int64_t> mBytes{0};
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

void BM_ExactlyOnceReadIntoDrainingQueue(benchmark::State& state) {
    const std::string path = LogFile();
    const int64_t fileSize = static_cast<int64_t>(std::filesystem::file_size(path));
    const bool sync = state.range(0) != 0;
    const std::string dbDir = BenchDir() + (sync ? "/db-sync" : "/db");
    std::filesystem::remove_all(dbDir);
    CheckpointManagerV2::Options options;
    options.dir = dbDir;
    options.syncWrite = sync;
    options.runGCThread = false;
    CheckpointManagerV2 database(std::move(options));
    SetReaderExactlyOnceDatabase(&database);

    CollectionPipelineContext context;
    context.SetConfigName(kConfig);
    context.SetProjectName("project");
    context.SetLogstoreName("logstore");
    FileReaderOptions readerOptions;
    MultilineOptions multiline;
    FileTagOptions tags;
    ProcessQueueManager* queues = ProcessQueueManager::GetInstance();
    queues->EnablePop(kConfig);
    const size_t slash = path.rfind('/');
    const std::string primaryKey = ExactlyOncePrimaryKey(kConfig, path, GetFileDevInode(path));

    std::vector<std::shared_ptr<RangeCheckpoint>> noSlots;
    Consumer consumer(database, &noSlots);
    int64_t bytes = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A file new to the database each time: the reader starts at 0.
        std::vector<std::string> keys{primaryKey};
        AppendRangeCheckpointKeys(primaryKey, kSlots, keys);
        database.DeleteCheckpoints(keys);
        LogFileReaderPtr reader(LogFileReader::CreateLogFileReader(path.substr(0, slash),
                                                                   path.substr(slash + 1),
                                                                   GetFileDevInode(path),
                                                                   {&readerOptions, &context},
                                                                   {&multiline, &context},
                                                                   {nullptr, nullptr},
                                                                   {&tags, &context},
                                                                   kSlots,
                                                                   true));
        reader->UpdateFilePtr();
        reader->CheckFileSignatureAndOffset(false);
        const QueueKey key = reader->GetExactlyOnceOption()->fbKey;
        consumer.SetSlots(&reader->GetExactlyOnceOption()->rangeCheckpointPtrs);
        const int64_t consumedBefore = consumer.Bytes();
        state.ResumeTiming();

        const double cpuBefore = CpuSeconds();
        while (true) {
            // A short sleep rather than a spin: the CPU figure counts the waiting too.
            while (!queues->IsValidToPush(key)) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            LogBuffer buffer;
            const bool more = reader->ReadLog(buffer, nullptr);
            if (buffer.text.empty()) {
                if (!more) {
                    break;
                }
                continue;
            }
            PipelineEventGroup group = LogFileReader::GenerateEventGroup(reader, &buffer);
            group.SetExactlyOnceCheckpoint(buffer.rangeCheckpoint);
            queues->PushQueue(key, std::make_unique<ProcessQueueItem>(std::move(group), 0));
        }
        while (consumer.Bytes() - consumedBefore < fileSize) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        cpu += CpuSeconds() - cpuBefore;
        bytes += fileSize;

        state.PauseTiming();
        consumer.SetSlots(&noSlots);
        reader.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(bytes);
    state.counters["MB/s/core"] = cpu > 0 ? static_cast<double>(bytes) / 1e6 / cpu : 0;
    SetReaderExactlyOnceDatabase(nullptr);
}
BENCHMARK(BM_ExactlyOnceReadIntoDrainingQueue)
    ->ArgName("sync")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();

} // namespace
} // namespace ferrow
