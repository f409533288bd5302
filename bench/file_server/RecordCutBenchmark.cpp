// The block cut of the file reader, run once per block read: plain lines (which only
// touch the block's tail), a block without any line feed (one backward scan of all of
// it), the character alignment, containerd text with partial lines, docker json-file
// lines, the JSON reader (which scans the whole block) and a multiline start pattern.
// Blocks are 512 KiB and end mid-line. Figures: bytes (or calls, or lines) per second
// and heap allocations per call.
#include <benchmark/benchmark.h>

#include <boost/regex.hpp>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "file_server/FileTagOptions.h"
#include "file_server/MultilineOptions.h"
#include "file_server/reader/ContainerdTextParser.h"
#include "file_server/reader/DockerJsonFileParser.h"
#include "file_server/reader/FileReaderOptions.h"
#include "file_server/reader/JsonLogFileReader.h"

namespace ferrow {
namespace {

constexpr size_t kBlockSize = 512 * 1024;

struct BenchReader : LogFileReader {
    using LogFileReader::LogFileReader;
    using LogFileReader::mLineParsers;
};

struct Setup {
    Setup() { context.SetConfigName("bench"); }
    std::unique_ptr<BenchReader> Reader(BaseLineParse* containerParser = nullptr) {
        auto reader = std::make_unique<BenchReader>("/var/log", "app.log", DevInode(1, 2),
                                                    FileReaderConfig{&options, &context},
                                                    MultilineConfig{&multiline, &context}, FileTagConfig{&tags, &context});
        if (containerParser != nullptr) {
            reader->mLineParsers.push_back(containerParser);
        }
        return reader;
    }

    CollectionPipelineContext context;
    FileReaderOptions options;
    MultilineOptions multiline;
    FileTagOptions tags;
};

// Lines from `line(i)` up to kBlockSize bytes; the last one is cut short, so the block
// ends mid-line. The block's terminating NUL follows it.
template <typename Line>
std::string Block(Line line) {
    std::string block;
    block.reserve(kBlockSize + 1);
    for (size_t i = 0; block.size() < kBlockSize; ++i) {
        block += line(i);
    }
    block.resize(kBlockSize);
    return block;
}

std::string Padded(std::string text, size_t length) {
    text.resize(length - 1, 'x');
    return text + "\n";
}

// Times the cut of `block` and reports its bytes and allocations.
void RunCut(benchmark::State& state, LogFileReader& reader, std::string& block) {
    const auto size = static_cast<int32_t>(block.size());
    uint64_t allocations = 0;
    for (auto _ : state) {
        int32_t rolled = 0;
        const uint64_t before = bench::HeapAllocationCount();
        benchmark::DoNotOptimize(reader.LastCompleteRecordEnd(block.data(), size, rolled, true));
        allocations += bench::HeapAllocationCount() - before;
        benchmark::DoNotOptimize(rolled);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    state.counters["allocs_per_call"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_PlainCut(benchmark::State& state) {
    Setup setup;
    auto reader = setup.Reader();
    std::string block = Block([](size_t i) {
        return Padded("2024-05-01T12:00:00.123Z INFO request served id=" + std::to_string(i), 150);
    });
    RunCut(state, *reader, block);
}
BENCHMARK(BM_PlainCut);

void BM_PlainCutWithoutLineFeed(benchmark::State& state) {
    Setup setup;
    auto reader = setup.Reader();
    std::string block(kBlockSize, 'x');
    RunCut(state, *reader, block);
}
BENCHMARK(BM_PlainCutWithoutLineFeed);

void BM_AlignToCharBoundary(benchmark::State& state) {
    Setup setup;
    auto reader = setup.Reader();
    // Ends in the first two bytes of a three-byte character.
    std::string block = Block([](size_t) { return Padded("\xE6\x97\xA5\xE5\xBF\x97 line", 150); });
    block.resize(kBlockSize - 1);
    block[kBlockSize - 3] = '\xE6';
    block[kBlockSize - 2] = '\x97';
    const auto size = static_cast<int32_t>(block.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader->AlignToCharBoundary(block.data(), size));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AlignToCharBoundary);

void BM_ContainerdCut(benchmark::State& state) {
    Setup setup;
    auto reader = setup.Reader(ContainerdTextParser::Instance());
    std::mt19937 rng(7);
    std::bernoulli_distribution partial(0.3);
    std::string block = Block([&](size_t i) {
        return Padded("2024-05-01T12:00:00.123456789Z stdout " + std::string(partial(rng) ? "P" : "F")
                          + " request served id=" + std::to_string(i),
                      150);
    });
    RunCut(state, *reader, block);
}
BENCHMARK(BM_ContainerdCut);

std::string DockerLine(size_t i, size_t length) {
    std::string log = "request served id=" + std::to_string(i) + " ";
    log.resize(length - 60, 'x');
    return R"({"log":")" + log + R"(\n","stream":"stdout","time":"2024-05-01T12:00:00.1Z"})" "\n";
}

// Arg: the invalid lines at the block's end.
void BM_DockerJsonFileCut(benchmark::State& state) {
    Setup setup;
    auto reader = setup.Reader(DockerJsonFileParser::Instance());
    std::string block = Block([](size_t i) { return DockerLine(i, 1024); });
    // The last line is cut short; the lines before it turn invalid.
    size_t at = block.size();
    for (int64_t i = 0; i < state.range(0); ++i) {
        at = block.rfind('\n', at - 1);
        block[at - 1] = ' '; // the closing brace of the line before
    }
    RunCut(state, *reader, block);
}
BENCHMARK(BM_DockerJsonFileCut)->Arg(0)->Arg(20);

void BM_JsonReaderCut(benchmark::State& state) {
    Setup setup;
    JsonLogFileReader reader("/var/log", "app.json", DevInode(1, 2), FileReaderConfig{&setup.options, &setup.context},
                             MultilineConfig{&setup.multiline, &setup.context},
                             FileTagConfig{&setup.tags, &setup.context});
    std::string block = Block([](size_t i) {
        std::string object = R"({"time":"2024-05-01T12:00:00Z","level":"INFO","ctx":{"id":)" + std::to_string(i)
                             + R"(,"tags":{"a":"x}","b":"\"y\""}},"msg":")";
        object.resize(300 - 3, 'm');
        return object + "\"}\n";
    });
    // The cut writes NUL over each record's line feed: put them back for the next call.
    std::vector<size_t> feeds;
    for (size_t i = 0; i < block.size(); ++i) {
        if (block[i] == '\n') {
            feeds.push_back(i);
        }
    }
    const auto size = static_cast<int32_t>(block.size());
    for (auto _ : state) {
        int32_t rolled = 0;
        benchmark::DoNotOptimize(reader.LastCompleteRecordEnd(block.data(), size, rolled, true));
        for (size_t at : feeds) {
            block[at] = '\n';
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_JsonReaderCut);

// Arg: 1 when one line in five starts a record, 0 when no line does.
void BM_MultilineStartCut(benchmark::State& state) {
    Setup setup;
    setup.multiline.mStartPatternReg = std::make_shared<boost::regex>(R"(^\d{4}-\d{2}-\d{2})");
    auto reader = setup.Reader();
    const bool starts = state.range(0) == 1;
    size_t lines = 0;
    std::string block = Block([&](size_t i) {
        ++lines;
        return Padded(starts && i % 5 == 0 ? "2024-05-01 12:00:00 ERROR request failed" : "    at com.example.Worker.run",
                      100);
    });
    RunCut(state, *reader, block);
    // Without a start line the cut walks every line of the block.
    if (!starts) {
        state.counters["lines_per_s"] = benchmark::Counter(
            static_cast<double>(lines) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    }
}
BENCHMARK(BM_MultilineStartCut)->Arg(1)->Arg(0);

} // namespace
} // namespace ferrow
