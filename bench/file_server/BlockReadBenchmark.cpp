// Reading files block by block as the readers do: the positioned read and the cut after
// the last complete record, the same with each block wrapped into its event group, GBK
// conversion, a containerd file with partial lines, and the history importer feeding a
// process queue that a consumer drains. The files are written once and read from the
// page cache.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "file_server/MultilineOptions.h"
#include "file_server/event_handler/HistoryFileImporter.h"
#include "file_server/reader/FileReaderOptions.h"
#include "file_server/reader/LogBuffer.h"
#include "file_server/reader/LogFileReader.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"

namespace ferrow {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// One directory per user, kept between runs: the files are written once and later runs
// read them from the page cache.
std::string BenchDir() {
    static const std::string dir = [] {
        std::string path = "/tmp/quenlo-block-bench-" + std::to_string(getuid());
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

// Lines of `lineSize` bytes (line feed included) up to `size` bytes, written once.
std::string MakeFile(const std::string& name, int64_t size, size_t lineSize, const std::function<std::string(int64_t)>& line) {
    const std::string path = BenchDir() + "/" + name;
    // The name alone decides reuse: a changed size, line length or line builder takes effect only
    // under a new name or after the old file is deleted.
    if (access(path.c_str(), F_OK) == 0) {
        return path;
    }
    std::ofstream out(path, std::ios::binary);
    std::string chunk;
    int64_t written = 0;
    // The size is checked before each line, so the last line is whole and the file may end a
    // little past `size`: 1 GiB in 150-byte lines takes 7158279 lines, 26 bytes over.
    for (int64_t i = 0; written < size; ++i) {
        std::string text = line(i);
        // Pads a short line and cuts a long one, leaving room for the line feed, so each line is
        // exactly `lineSize` bytes; `lineSize` must be at least 1.
        text.resize(lineSize - 1, 'x');
        text += '\n';
        chunk += text;
        written += static_cast<int64_t>(text.size());
        // Lines are gathered to about 1 MiB before they go to the stream; what is left after the
        // last full chunk is written behind the loop.
        if (chunk.size() >= (1U << 20)) {
            out << chunk;
            chunk.clear();
        }
    }
    out << chunk;
    return path;
}

// Shared by the two plain read benchmarks and the history import; whichever runs first writes it.
std::string PlainFile() {
    return MakeFile("plain.log", kGiB, 150, [](int64_t i) {
        return "2024-05-01 12:00:00.123 INFO [worker-" + std::to_string(i % 16) + "] request id=" + std::to_string(i)
            + " status=200 path=/api/v1/items ";
    });
}

// Readers are given the addresses of these members, so a Setup must stay in place and outlive each
// reader opened from it.
struct Setup {
    Setup() {
        context.SetConfigName("bench");
        context.SetProjectName("project");
        context.SetLogstoreName("logstore");
    }
    // Splits the path at its last slash into directory and file name, so the path must contain
    // one, as those from MakeFile do.
    std::unique_ptr<LogFileReader> Open(const std::string& path) {
        const size_t slash = path.rfind('/');
        auto reader = std::make_unique<LogFileReader>(path.substr(0, slash),
                                                      path.substr(slash + 1),
                                                      GetFileDevInode(path),
                                                      FileReaderConfig{&options, &context},
                                                      MultilineConfig{&multiline, &context},
                                                      FileTagConfig{nullptr, &context});
        reader->SetFirstWatched(false);
        reader->UpdateFilePtr();
        reader->CheckFileSignatureAndOffset(false);
        return reader;
    }
    CollectionPipelineContext context;
    FileReaderOptions options;
    MultilineOptions multiline;
};

// Page faults served without disk I/O, for the whole process since it started; callers take the
// difference of two readings.
int64_t MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Reads the whole file each iteration; `wrap` also builds every block's event group.
void ReadFile(benchmark::State& state, const std::string& path, Setup& setup, bool wrap) {
    int64_t bytes = 0;
    int64_t blocks = 0;
    uint64_t allocations = 0;
    int64_t faults = 0;
    for (auto _ : state) {
        // A new reader per iteration starts the file over. Opening it falls inside the timed loop
        // but before the two readings below, so its allocations and faults stay out of the
        // per-block figures.
        LogFileReaderPtr reader(setup.Open(path));
        const uint64_t allocationsBefore = bench::HeapAllocationCount();
        const int64_t faultsBefore = MinorFaults();
        while (true) {
            // Made anew for each block, so creating and releasing the buffer is part of the
            // measured cost.
            LogBuffer buffer;
            const bool more = reader->ReadLog(buffer, nullptr);
            // An empty block alone does not end the file: reading goes on while ReadLog reports
            // more, and such a block is still counted.
            if (buffer.text.empty() && !more) {
                break;
            }
            bytes += buffer.readLength;
            ++blocks;
            if (wrap) {
                PipelineEventGroup group = LogFileReader::GenerateEventGroup(reader, &buffer);
                // Keeps the compiler from discarding the group as unused; it is destroyed at the
                // end of this scope, so its release is timed too.
                benchmark::DoNotOptimize(group);
            }
        }
        allocations += bench::HeapAllocationCount() - allocationsBefore;
        faults += MinorFaults() - faultsBefore;
    }
    state.SetBytesProcessed(bytes);
    // Totals over all iterations are divided by the blocks of those same iterations, so the figure
    // does not grow with the iteration count; the check avoids dividing by zero when nothing was
    // read.
    state.counters["allocs/block"] = blocks > 0 ? static_cast<double>(allocations) / blocks : 0;
    state.counters["faults/block"] = blocks > 0 ? static_cast<double>(faults) / blocks : 0;
}

void BM_ReadLogLoop(benchmark::State& state) {
    Setup setup;
    ReadFile(state, PlainFile(), setup, false);
}
BENCHMARK(BM_ReadLogLoop)->Unit(benchmark::kMillisecond)->MinTime(2);

// Same file and loop as BM_ReadLogLoop, so the difference between the two results is the cost of
// building and dropping the event groups.
void BM_ReadLogAndGenerateEventGroup(benchmark::State& state) {
    Setup setup;
    ReadFile(state, PlainFile(), setup, true);
}
BENCHMARK(BM_ReadLogAndGenerateEventGroup)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ReadGbk50ByteLines(benchmark::State& state) {
    // "你好" in GBK repeated, 50 bytes a line.
    const std::string path = MakeFile("gbk.log", kGiB / 4, 50, [](int64_t) {
        std::string text;
        // Twelve times 4 bytes is 48; MakeFile adds one 'x' and the line feed to reach 50, so no
        // two-byte character is cut.
        for (int k = 0; k < 12; ++k) {
            text += "\xc4\xe3\xba\xc3";
        }
        return text;
    });
    Setup setup;
    // Set before ReadFile, which opens the readers on these options.
    setup.options.FileEncoding = static_cast<int32_t>(FileReaderOptions::Encoding::GBK);
    ReadFile(state, path, setup, false);
}
BENCHMARK(BM_ReadGbk50ByteLines)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ReadContainerdWithPartialLines(benchmark::State& state) {
    const std::string path = MakeFile("containerd.log", kGiB / 4, 150, [](int64_t i) {
        return std::string("2024-05-01T12:00:00.123456789Z stdout ") + (i % 10 < 3 ? "P" : "F") + " request id="
            + std::to_string(i) + " ";
    });
    Setup setup;
    setup.options.InputType = 2;
    ReadFile(state, path, setup, false);
}
BENCHMARK(BM_ReadContainerdWithPartialLines)->Unit(benchmark::kMillisecond)->MinTime(2);

// The process's peak resident size, in KiB on Linux. It never falls, so if an earlier benchmark
// peaked higher, the growth computed from it is zero.
int64_t MaxRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The importer is given the whole file as one event and fills the queue, the consumer thread pops
// groups and adds up their events' lengths, and this thread ends an iteration once that sum
// reaches the file size.
void BM_HistoryImportIntoDrainingQueue(benchmark::State& state) {
    const std::string path = PlainFile();
    const size_t slash = path.rfind('/');
    Setup setup;
    const QueueKey key = QueueKeyManager::GetInstance()->GetKey("history-bench");
    setup.context.SetProcessQueueKey(key);
    ProcessQueueManager* queues = ProcessQueueManager::GetInstance();
    queues->CreateOrUpdateBoundedQueue(key, 0, setup.context);
    // Takes the same name the queue key was made from; the queue is created and opened for popping
    // before the consumer starts.
    queues->EnablePop("history-bench");
    const auto fileSize = static_cast<int64_t>(std::filesystem::file_size(path));

    std::atomic<int64_t> consumed{0};
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        std::unique_ptr<ProcessQueueItem> item;
        std::string config;
        while (!stop.load()) {
            if (queues->PopItem(0, item, config)) {
                for (const auto& event : item->mEventGroup.GetEvents()) {
                    // The wait below ends only if these lengths add up to the whole file, line
                    // feeds included; an uncounted part would leave it spinning.
                    consumed += static_cast<int64_t>(event.Cast<LogEvent>().GetPosition().second);
                }
                // Frees the group right away instead of holding it until the next successful pop,
                // which would add to the peak memory reported.
                item.reset();
            } else {
                std::this_thread::yield();
            }
        }
    });
    // Gives the same target whatever name is asked for. It points into `setup`, which is declared
    // earlier and so outlives the importer.
    HistoryFileImporter importer([&](const std::string&) {
        HistoryFileImporter::Target target;
        target.readerConfig = {&setup.options, &setup.context};
        target.multilineConfig = {&setup.multiline, &setup.context};
        target.queueKey = key;
        return target;
    });
    const int64_t rssBefore = MaxRssKiB();
    int64_t bytes = 0;
    for (auto _ : state) {
        // Must come before the push: bytes counted ahead of a reset would be lost and the wait
        // would not end. The previous iteration has already been counted in full here.
        consumed = 0;
        importer.PushEvent({"bench", path.substr(0, slash), path.substr(slash + 1), 0});
        while (consumed.load() < fileSize) {
            std::this_thread::yield();
        }
        bytes += fileSize;
    }
    state.SetBytesProcessed(bytes);
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(MaxRssKiB() - rssBefore) / 1024.0;
    // The consumer must have finished before the queue is deleted and before the locals it
    // captured by reference go away.
    stop = true;
    consumer.join();
    queues->DeleteQueue(key);
}
// The reading and draining happen on other threads while this one only yields, so throughput is
// taken against wall time.
BENCHMARK(BM_HistoryImportIntoDrainingQueue)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

} // namespace
} // namespace ferrow
