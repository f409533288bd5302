// The file reader's per-block paths: wrapping a 512 KiB block of lines into its event
// group with the file's metadata and tags, and the truncation check the modify handler
// runs on an open, unchanged file at every event.
#include <benchmark/benchmark.h>
#include <json/value.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "file_server/FileTagOptions.h"
#include "file_server/MultilineOptions.h"
#include "file_server/reader/FileReaderOptions.h"
#include "file_server/reader/LogBuffer.h"
#include "file_server/reader/LogFileReader.h"
#include "models/PipelineEventGroup.h"

namespace ferrow {
namespace {

constexpr size_t kBlockSize = 512 * 1024;
constexpr size_t kLineSize = 150;

// A reader of a container's file with the path and inode tags on and two container
// metadata tags, as the container input would create it.
struct BenchReader : LogFileReader {
    using LogFileReader::LogFileReader;
    using LogFileReader::MutableDetails;
};

struct ReaderSetup {
    ReaderSetup() {
        context.SetConfigName("bench");
        context.SetProjectName("project");
        context.SetLogstoreName("logstore");
        Json::Value config;
        config["AppendingLogPositionMeta"] = true;
        tags.Init(config, context, "input_file", true);
    }
    LogFileReaderPtr MakeReader(const std::string& dir, const std::string& name, const DevInode& id) {
        auto reader = std::make_shared<BenchReader>(
            dir, name, id, FileReaderConfig{&options, &context}, MultilineConfig{&multiline, &context},
            FileTagConfig{&tags, &context});
        reader->MutableDetails().containerMetadatas
            = {{TagKey::K8S_POD_NAME, "frontend-7d9f8c6b5-x2x4q"}, {TagKey::K8S_NAMESPACE, "production"}};
        return reader;
    }

    CollectionPipelineContext context;
    FileReaderOptions options;
    MultilineOptions multiline;
    FileTagOptions tags;
};

std::string MakeBlock(size_t blockSize, size_t& lines) {
    std::string text;
    text.reserve(blockSize);
    lines = 0;
    while (text.size() + kLineSize <= blockSize) {
        std::string line = "2024-05-01T12:00:00.123Z INFO [worker-" + std::to_string(lines % 16)
                           + "] request served path=/api/v1/items status=200 bytes=" + std::to_string(lines);
        line.resize(kLineSize - 1, 'x');
        text += line;
        text += '\n';
        ++lines;
    }
    text.pop_back(); // the block's text ends without its final line feed
    return text;
}

// Figures: block lines per second of GenerateEventGroup (the block's arena is filled
// outside the timing, as the read does it) and heap allocations per group; the 64 KiB
// block shows the allocations do not grow with the lines.
void BM_GenerateEventGroup(benchmark::State& state) {
    ReaderSetup setup;
    LogFileReaderPtr reader = setup.MakeReader("/var/log/containers/frontend", "access.log", DevInode(2049, 1312));
    size_t lines = 0;
    const std::string text = MakeBlock(static_cast<size_t>(state.range(0)), lines);
    uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        LogBuffer block;
        char* bytes = block.sourceBuffer->Allocate(text.size() + 1);
        std::memcpy(bytes, text.data(), text.size());
        bytes[text.size()] = '\0';
        block.text = StringView(bytes, text.size());
        block.readLength = static_cast<int64_t>(text.size()) + 1;
        state.ResumeTiming();

        const uint64_t before = bench::HeapAllocationCount();
        PipelineEventGroup group = LogFileReader::GenerateEventGroup(reader, &block);
        allocations += bench::HeapAllocationCount() - before;
        benchmark::DoNotOptimize(group);

        state.PauseTiming();
        { PipelineEventGroup gone = std::move(group); }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines));
    state.counters["lines_per_block"] = static_cast<double>(lines);
    state.counters["allocs_per_group"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GenerateEventGroup)->Arg(64 * 1024)->Arg(kBlockSize);

// Figure: calls per second of CheckFileSignatureAndOffset on an open file that has not
// changed since it was read to its end.
void BM_CheckFileSignatureAndOffsetUnchanged(benchmark::State& state) {
    char path[] = "/tmp/quenlo-bench-reader-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("mkstemp");
        return;
    }
    const std::string content(64 * 1024, 'a');
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        state.SkipWithError("write");
    }
    close(fd);
    const std::string full(path);
    const size_t slash = full.rfind('/');
    ReaderSetup setup;
    LogFileReaderPtr reader = setup.MakeReader(full.substr(0, slash), full.substr(slash + 1), GetFileDevInode(full));
    if (!reader->UpdateFilePtr() || !reader->CheckFileSignatureAndOffset(false)) {
        state.SkipWithError("open");
    }
    reader->SetLastFilePos(static_cast<int64_t>(content.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader->CheckFileSignatureAndOffset(true));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    reader.reset();
    unlink(path);
}
BENCHMARK(BM_CheckFileSignatureAndOffsetUnchanged);

} // namespace
} // namespace ferrow
