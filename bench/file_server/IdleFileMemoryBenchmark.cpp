// What an idle file keeps on the heap: 10 000 one-line files of one directory, each
// with its reader made as the modify handler makes it and its descriptor closed again,
// as an idle reader's is. Figures per file: the blocks alive and the allocator's bytes
// for them (its size classes), and the bytes asked while they were made. Three sets:
// the readers alone; the readers in a modify handler's queues and maps; and the same
// with the file input's metrics manager, which gives each reader its record.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/DevInode.h"
#include "file_server/FileServer.h"
#include "file_server/FileTagOptions.h"
#include "file_server/MultilineOptions.h"
#include "file_server/event/Event.h"
#include "file_server/event_handler/ModifyHandler.h"
#include "file_server/reader/FileReaderOptions.h"
#include "file_server/reader/LogFileReader.h"
#include "monitor/MetricManager.h"
#include "monitor/PluginMetricManager.h"
#include "monitor/metric_models/MetricConstants.h"
#include "plugin/input/FileInputCommon.h"

namespace ferrow {
namespace {

// Both benchmarks take the shared directory, built on the first call, and run their reader-making
// loop inside MeasureIdleFiles, which reads the heap counters before and after it. The differences
// of the iterations are summed into one Held, and Report divides the sums by iterations times
// files. What belongs to the benchmark itself is set up before the measurement and released after
// it, so it stays out of the figures. The options and the context live in the shared directory
// because the reader configurations hold only pointers to them.
constexpr int kFiles = 10000;

struct IdleDirectory {
    IdleDirectory() {
        // mkdtemp writes the chosen suffix over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/idle_file_memory_bench.XXXXXX";
        dir = mkdtemp(pattern);
        context.SetConfigName(kConfig);
        for (int i = 0; i < kFiles; ++i) {
            // Counting from 100000 keeps the names equally long: app-100000.log to app-109999.log,
            // 14 characters each, so no file needs more room for its name than another.
            names.push_back("app-" + std::to_string(100000 + i) + ".log");
            std::ofstream(dir + "/" + names.back()) << "one line\n";
            // The temporary stream above is closed at the end of its statement, so the file exists
            // with its line in it when its identity is read. names and devInodes share the index
            // i.
            devInodes.push_back(GetFileDevInode(dir + "/" + names.back()));
        }
    }
    ~IdleDirectory() { std::filesystem::remove_all(dir); }

    static constexpr const char* kConfig = "idle-files";
    std::string dir;
    std::vector<std::string> names;
    std::vector<DevInode> devInodes;
    CollectionPipelineContext context;
    FileReaderOptions reader;
    MultilineOptions multiline;
    FileTagOptions tags;
};

// A function-local static: the files are written once for all the runs and removed at process
// exit. Callers take it before they measure, so the cost of building it is in no figure.
IdleDirectory& Directory() {
    static IdleDirectory sDirectory;
    return sDirectory;
}

// The file input's metrics of the configuration, made as the input makes them.
void AddFileMetrics() {
    static MetricsRecordRef sInputRecord;
    // The record is static and bound once, so a repeated run reuses it and makes only a new
    // manager.
    if (!sInputRecord.IsBound()) {
        WriteMetrics::GetInstance()->CreateMetricsRecordRef(sInputRecord,
                                                            METRIC_CATEGORY_PLUGIN,
                                                            {{"project", "p"},
                                                             {"logstore", "l"},
                                                             {"pipeline_name", IdleDirectory::kConfig},
                                                             {"plugin_type", "input_file"},
                                                             {"plugin_id", "1"}});
    }
    std::shared_ptr<PluginMetricManager> manager;
    IntGaugePtr fileTotal;
    CreateFileInputMetrics(sInputRecord, manager, fileTotal);
    // Registered under the same name that the modify handler gets; BM_IdleFilesInAModifyHandler
    // removes it by that name at its end.
    FileServer::GetInstance()->AddPluginMetricManager(IdleDirectory::kConfig, manager);
}

// Used both for one iteration's differences and for their running sum. blocks and bytes are signed
// because they are net changes, which fall when memory is released; asked only grows.
struct Held {
    int64_t blocks = 0;
    int64_t bytes = 0;
    uint64_t asked = 0;
};

// Makes the files' readers (by `make`), closes their descriptors and counts what stays.
template <typename Make>
Held MeasureIdleFiles(Make&& make) {
    // Tracking goes on before the first snapshot and off after the last, so both snapshots are
    // taken while blocks are being followed. Memory that make() takes and gives back cancels out
    // of blocks and bytes but stays in asked, which is why asked can be far above what is held.
    bench::TrackHeldBlocks(true);
    const int64_t blocksBefore = bench::HeldBlocks();
    const int64_t bytesBefore = bench::HeldBytes();
    const uint64_t askedBefore = bench::HeapAllocatedBytes();
    make();
    Held held{bench::HeldBlocks() - blocksBefore,
              bench::HeldBytes() - bytesBefore,
              bench::HeapAllocatedBytes() - askedBefore};
    bench::TrackHeldBlocks(false);
    return held;
}

void Report(benchmark::State& state, const Held& total) {
    // The totals cover all iterations: with 2 iterations of 10000 files the divisor is 20000, so
    // 100000 blocks held in total would be reported as 5 per file.
    const double files = static_cast<double>(state.iterations()) * kFiles;
    state.counters["blocks_per_file"] = static_cast<double>(total.blocks) / files;
    state.counters["held_bytes_per_file"] = static_cast<double>(total.bytes) / files;
    state.counters["asked_bytes_per_file"] = static_cast<double>(total.asked) / files;
}

void BM_IdleReadersAlone(benchmark::State& state) {
    IdleDirectory& d = Directory();
    const FileReaderConfig readerConfig{&d.reader, &d.context};
    const MultilineConfig multilineConfig{&d.multiline, &d.context};
    const FileTagConfig tagConfig{&d.tags, &d.context};
    Held total;
    for (auto _ : state) {
        std::vector<LogFileReaderPtr> readers;
        // Reserved outside the measurement, so the vector's own array is not counted and push_back
        // does not reallocate inside it.
        readers.reserve(kFiles);
        const Held held = MeasureIdleFiles([&] {
            for (int i = 0; i < kFiles; ++i) {
                LogFileReaderPtr reader(LogFileReader::CreateLogFileReader(
                    d.dir, d.names[i], d.devInodes[i], readerConfig, multilineConfig, {nullptr, nullptr}, tagConfig, 0,
                    false));
                reader->CloseFilePtr();
                // Keeps the reader alive past the second snapshot; without it the reader would be
                // gone at the end of the loop body and count as nothing held.
                readers.push_back(std::move(reader));
            }
        });
        total.blocks += held.blocks;
        total.bytes += held.bytes;
        total.asked += held.asked;
    }
    Report(state, total);
}
BENCHMARK(BM_IdleReadersAlone)->Iterations(2)->Unit(benchmark::kMillisecond);

// state.range(0): with the file input's metrics manager.
void BM_IdleFilesInAModifyHandler(benchmark::State& state) {
    IdleDirectory& d = Directory();
    if (state.range(0) != 0) {
        AddFileMetrics();
    }
    const FileReaderConfig readerConfig{&d.reader, &d.context};
    const MultilineConfig multilineConfig{&d.multiline, &d.context};
    const FileDiscoveryConfig discoveryConfig{nullptr, &d.context};
    const FileTagConfig tagConfig{&d.tags, &d.context};
    Held total;
    for (auto _ : state) {
        auto handler = std::make_unique<ModifyHandler>(IdleDirectory::kConfig, discoveryConfig);
        const Held held = MeasureIdleFiles([&] {
            for (int i = 0; i < kFiles; ++i) {
                const Event event(d.dir, d.names[i], EVENT_CREATE, 1, 0, d.devInodes[i].dev, d.devInodes[i].inode);
                LogFileReaderPtr reader = handler->CreateLogFileReaderPtr(event,
                                                                          d.names[i],
                                                                          d.devInodes[i],
                                                                          readerConfig,
                                                                          multilineConfig,
                                                                          discoveryConfig,
                                                                          tagConfig,
                                                                          0,
                                                                          false);
                // The local pointer goes at the end of each pass, so what is still counted
                // afterwards is what the handler itself keeps.
                if (reader != nullptr) {
                    reader->CloseFilePtr();
                }
            }
        });
        total.blocks += held.blocks;
        total.bytes += held.bytes;
        total.asked += held.asked;
        // Frees the handler after the counters were read, and before the next iteration makes a
        // new one.
        handler.reset();
    }
    Report(state, total);
    FileServer::GetInstance()->RemovePluginMetricManager(IdleDirectory::kConfig);
}
BENCHMARK(BM_IdleFilesInAModifyHandler)->ArgName("metrics")->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ferrow
