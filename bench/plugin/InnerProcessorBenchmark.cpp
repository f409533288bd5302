// The inner processors of the file and container inputs, the first hot path behind the
// reader: bytes per second over 512 KiB blocks, and heap allocations per line made by
// the processor alone (building the input group is neither timed nor counted).
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/LogLikeText.h"
#include "bench/support/BoundProcessor.h"
#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/ProcessorInstance.h"
#include "models/LogEvent.h"
#include "plugin/processor/inner/ProcessorMergeMultilineLogNative.h"
#include "plugin/processor/inner/ProcessorParseContainerLogNative.h"
#include "plugin/processor/inner/ProcessorSplitLogStringNative.h"
#include "plugin/processor/inner/ProcessorSplitMultilineLogStringNative.h"

namespace ferrow {
namespace {

// Times line splitting, multiline splitting and merging, and container-log parsing on generated
// text. Each benchmark builds one block of text, then hands `Run` two callables: one that wraps a
// copy of the block in a fresh group, and one that calls the processor on that group. Each round
// needs a new group because the processor works on it in place. For merging and container parsing
// the line splitter runs inside the group maker, which keeps its cost out of the figures. Rates
// use the block's real size and line feeds, since a block can exceed the nominal size.
constexpr size_t kBlockBytes = 512 * 1024;

using bench::Bound;

// The lines of the log-like text, each cut or padded to `lineBytes` with its line feed.
std::string FixedLines(size_t bytes, size_t lineBytes) {
    // Twice the wanted size leaves room for the tails that cutting throws away; if the source
    // still runs out, reading starts again at its beginning.
    const std::string source = bench::MakeLogLikeText(bytes * 2 + lineBytes * 4);
    std::string text;
    text.reserve(bytes + lineBytes);
    size_t pos = 0;
    // Whole lines are added until the size is reached, so the result can overshoot: 100-byte lines
    // give 5,243 lines and 524,300 bytes, 1024-byte lines give exactly 512 lines.
    while (text.size() < bytes) {
        std::string line;
        while (line.size() < lineBytes - 1) {
            const size_t end = source.find('\n', pos);
            line += source.substr(pos, end - pos);
            // Wraps to the start after the last line. A search that finds no line feed wraps too,
            // because npos + 1 is 0.
            pos = end + 1 >= source.size() ? 0 : end + 1;
            if (line.size() < lineBytes - 1) {
                line += ' ';
            }
        }
        line.resize(lineBytes - 1);
        text += line;
        text += '\n';
    }
    return text;
}

// Counts line feeds, so an unterminated last line would be missed; the text builders here all end
// their text with one.
size_t CountLines(const std::string& text) {
    size_t lines = 0;
    for (char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    return lines;
}

// A group as the reader hands it on: one event viewing the whole block in the buffer.
PipelineEventGroup BlockGroup(const std::string& block, bool offsetKey) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    // The event only views its content, so the bytes must live in the group's own buffer and not
    // in `block`.
    const StringBuffer copy = group.GetSourceBuffer()->AllocateStringBuffer(block.size());
    std::memcpy(copy.data, block.data(), block.size());
    LogEvent* event = group.AddLogEvent(true);
    event->SetContentNoCopy(StringView("content"), StringView(copy.data, block.size()));
    event->SetPosition(4096, block.size());
    event->SetTimestamp(1700000000);
    if (offsetKey) {
        group.SetMetadataNoCopy(EventGroupMetaKey::LOG_FILE_OFFSET_KEY, StringView("__file_offset__"));
    }
    return group;
}

// Runs `process` on a fresh group from `make` per iteration; only the call is timed and
// its allocations counted. Two untimed rounds first warm the thread's event pool.
template <typename Make, typename Process>
void Run(benchmark::State& state, size_t bytes, size_t lines, Make make, Process process) {
    for (int i = 0; i < 2; ++i) {
        PipelineEventGroup group = make();
        process(group);
    }
    uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        PipelineEventGroup group = make();
        // Read after `make` has run, so that building the group does not enter the difference
        // taken after the call.
        const uint64_t before = bench::HeapAllocationCount();
        state.ResumeTiming();
        process(group);
        benchmark::DoNotOptimize(group.GetEvents().data());
        state.PauseTiming();
        // Taken before the group is released, so that handing the events back cannot add to the
        // count.
        allocations += bench::HeapAllocationCount() - before;
        // The events go back to the pool outside the timed part.
        { PipelineEventGroup done = std::move(group); }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    const double total = static_cast<double>(state.iterations() * lines);
    state.counters["lines/s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
    // A plain value, unlike the rate above: allocations over all iterations divided by the input
    // lines of all iterations.
    state.counters["allocs/line"] = benchmark::Counter(static_cast<double>(allocations) / total);
}

// ---- line split ----

void BM_LineSplit(benchmark::State& state) {
    const size_t lineBytes = static_cast<size_t>(state.range(0));
    const bool offsets = state.range(1) != 0;
    const bool raw = state.range(2) != 0;
    const std::string block = FixedLines(kBlockBytes, lineBytes);
    Bound<ProcessorSplitLogStringNative> split(raw ? R"({"EnableRawContent": true})" : "{}");
    Run(
        state, block.size(), CountLines(block), [&] { return BlockGroup(block, offsets); },
        [&](PipelineEventGroup& group) { split.processor->Process(group); });
}
// Offsets and raw content are switched on one at a time, so each row compares with the 0, 0 row of
// the same line length.
BENCHMARK(BM_LineSplit)
    ->ArgNames({"line", "offsets", "raw"})
    ->Args({100, 0, 0})
    ->Args({100, 1, 0})
    ->Args({100, 0, 1})
    ->Args({1024, 0, 0})
    ->Args({1024, 1, 0})
    ->Args({1024, 0, 1});

// ---- multiline ----

// Log lines, each second one followed by a stack trace of eight frames.
std::string StackTraceText(size_t bytes) {
    const std::string lines = bench::MakeLogLikeText(bytes);
    std::string text;
    size_t pos = 0;
    for (size_t n = 0; text.size() < bytes; ++n) {
        const size_t end = lines.find('\n', pos);
        text.append(lines, pos, end - pos + 1);
        pos = end + 1 >= lines.size() ? 0 : end + 1;
        // Applies to the first, third and later odd log lines. Each pair of log lines thus yields
        // 11 lines of text: two log lines, the exception line and eight frames.
        if (n % 2 == 0) {
            text += "java.lang.IllegalStateException: request failed\n";
            for (int frame = 0; frame < 8; ++frame) {
                text += "\tat com.example.service.Handler.handle" + std::to_string(frame) + "(Handler.java:"
                    + std::to_string(100 + frame) + ")\n";
            }
        }
    }
    // The cut may fall inside a line; overwriting the last byte keeps the block exactly `bytes`
    // long and still ended by a line feed.
    text.resize(bytes);
    text.back() = '\n';
    return text;
}

// Lines of 64 KiB, each beginning with a date.
std::string LongLineText(size_t bytes) {
    std::string text;
    while (text.size() < bytes) {
        // The prefix has 25 characters, so 25 + 65,510 + 1 for the line feed makes 65,536 bytes,
        // and eight lines fill the 512 KiB block exactly.
        std::string line = "2024-05-01 12:00:00 INFO " + std::string(64 * 1024 - 26, 'x');
        text += line + "\n";
    }
    return text;
}

std::string MultilineText(int64_t kind) {
    return kind == 0 ? StackTraceText(kBlockBytes) : LongLineText(kBlockBytes);
}

// A bare JSON member without braces, which the callers add. The doubled backslashes are JSON
// escapes; the parsed pattern is ^\d{4}-\d{2}-\d{2}, which frames starting with a tab do not
// match.
constexpr char kStartPattern[] = R"("StartPattern": "^\\d{4}-\\d{2}-\\d{2}")";

void BM_MultilineSplit(benchmark::State& state) {
    const std::string block = MultilineText(state.range(0));
    Bound<ProcessorSplitMultilineLogStringNative> split(std::string("{") + kStartPattern + "}");
    Run(
        state, block.size(), CountLines(block), [&] { return BlockGroup(block, false); },
        [&](PipelineEventGroup& group) { split.processor->Process(group); });
}
BENCHMARK(BM_MultilineSplit)->ArgName("long_lines")->Arg(0)->Arg(1);

void BM_MultilineMerge(benchmark::State& state) {
    const std::string block = MultilineText(state.range(0));
    Bound<ProcessorSplitLogStringNative> split("{}");
    Bound<ProcessorMergeMultilineLogNative> merge(std::string(R"({"MergeType": "regex", )") + kStartPattern + "}");
    // The split belongs to the untimed preparation, so only the merge of the already split events
    // is measured.
    auto make = [&] {
        PipelineEventGroup group = BlockGroup(block, false);
        split.processor->Process(group);
        return group;
    };
    Run(state, block.size(), CountLines(block), make, [&](PipelineEventGroup& group) { merge.processor->Process(group); });
}
BENCHMARK(BM_MultilineMerge)->ArgName("long_lines")->Arg(0)->Arg(1);

// ---- container log parsing ----

// Container lines around log-like text; every second line on stderr when `mixed`.
std::string ContainerText(bool json, bool mixed) {
    // The loop makes one pass without wrapping and relies on this text ending in a line feed: a
    // failed search would set `pos` back to 0. The wrappers come on top, so the block grows beyond
    // `kBlockBytes`.
    const std::string lines = bench::MakeLogLikeText(kBlockBytes);
    std::string text;
    size_t pos = 0;
    for (size_t n = 0; pos < lines.size(); ++n) {
        const size_t end = lines.find('\n', pos);
        const std::string line = lines.substr(pos, end - pos);
        pos = end + 1;
        const char* stream = mixed && n % 2 == 1 ? "stderr" : "stdout";
        if (json) {
            // In the raw string, \n stays a backslash and an n, the escaped line feed inside the
            // JSON value; the real one is appended below. The line goes in unescaped, so it must
            // hold no quotes or backslashes.
            text += R"({"log":")" + line + R"(\n","stream":")" + stream + R"(","time":"2024-05-01T12:00:00.123456789Z"})";
        } else {
            text += std::string("2024-05-01T12:00:00.123456789Z ") + stream + " F " + line;
        }
        text += '\n';
    }
    return text;
}

void BM_ContainerParse(benchmark::State& state) {
    const bool json = state.range(0) != 0;
    const bool mixed = state.range(1) != 0;
    const std::string block = ContainerText(json, mixed);
    // Character 10 is the line feed, so each container line becomes its own event before parsing.
    Bound<ProcessorSplitLogStringNative> split(R"({"SplitChar": 10})");
    // With mixed streams the stderr half is to be ignored, yet the per-line figures still divide
    // by all input lines.
    Bound<ProcessorParseContainerLogNative> parse(mixed ? R"({"IgnoringStderr": true})" : "{}");
    // Points to a string literal, which outlives the groups, as the metadata is set without a
    // copy.
    const char* mark = json ? "2" : "1";
    auto make = [&] {
        PipelineEventGroup group = BlockGroup(block, false);
        group.SetMetadataNoCopy(EventGroupMetaKey::CONTAINER_LOG_FORMAT, StringView(mark));
        split.processor->Process(group);
        return group;
    };
    Run(state, block.size(), CountLines(block), make, [&](PipelineEventGroup& group) { parse.processor->Process(group); });
}
BENCHMARK(BM_ContainerParse)
    ->ArgNames({"json", "half_ignored"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1});

} // namespace
} // namespace ferrow
