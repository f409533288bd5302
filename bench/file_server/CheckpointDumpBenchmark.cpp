// A periodic checkpoint dump of 10 000 idle readers as the dispatcher runs it: each
// reader hands its state to the store, the store writes the checkpoint file and is
// emptied. Figures: CPU per dump, and heap allocations and bytes per reader (what a
// bulk of small blocks made at once would leave in the allocator's free lists).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "bench/support/CountingAllocator.h"
#include "checkpoint/CheckPointManager.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "file_server/FileTagOptions.h"
#include "file_server/MultilineOptions.h"
#include "file_server/reader/CheckpointStoreAdapter.h"
#include "file_server/reader/FileReaderOptions.h"
#include "file_server/reader/LogFileReader.h"

namespace ferrow {
namespace {

void BM_PeriodicDumpOfIdleReaders(benchmark::State& state) {
    char pattern[] = "/tmp/checkpoint_dump_bench.XXXXXX";
    const std::string dir = mkdtemp(pattern);
    AppConfig::GetInstance()->SetCheckPointFilePathForTest(dir + "/file_check_point");
    CollectionPipelineContext context;
    context.SetConfigName("idle-files");
    FileReaderOptions options;
    MultilineOptions multiline;
    FileTagOptions tags;
    std::vector<std::unique_ptr<LogFileReader>> readers;
    for (int64_t i = 0; i < state.range(0); ++i) {
        readers.push_back(std::make_unique<LogFileReader>("/var/log/idle/service",
                                                          "app-" + std::to_string(100000 + i) + ".log",
                                                          DevInode(2049, 500000 + i),
                                                          FileReaderConfig{&options, &context},
                                                          MultilineConfig{&multiline, &context},
                                                          FileTagConfig{&tags, &context}));
    }
    CheckPointManager store;
    CheckpointStoreAdapter adapter(store);
    SetReaderCheckpointStore(&adapter);
    uint64_t allocations = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const uint64_t allocationsBefore = bench::HeapAllocationCount();
        const uint64_t bytesBefore = bench::HeapAllocatedBytes();
        for (size_t i = 0; i < readers.size(); ++i) {
            readers[i]->DumpMetaToMem(false, static_cast<int32_t>(i));
        }
        if (!store.DumpCheckPointToLocal()) {
            state.SkipWithError("dump failed");
            break;
        }
        store.RemoveAllCheckPoint();
        allocations += bench::HeapAllocationCount() - allocationsBefore;
        bytes += bench::HeapAllocatedBytes() - bytesBefore;
    }
    SetReaderCheckpointStore(nullptr);
    const double readerDumps = static_cast<double>(state.iterations()) * static_cast<double>(readers.size());
    state.counters["allocs_per_reader"] = static_cast<double>(allocations) / readerDumps;
    state.counters["bytes_per_reader"] = static_cast<double>(bytes) / readerDumps;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PeriodicDumpOfIdleReaders)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ferrow
