// The per-event cost of the timestamp, filter and desensitizing processors on the
// processing threads: events per second over groups that keep all their events (so
// one group serves every iteration), bytes per second for the UTF-8 scan and for
// masking, and heap allocations per event. Linked with the agent's allocator where
// the build uses it.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/BoundProcessor.h"
#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/ProcessorInstance.h"
#include "common/FerrowCommonFlags.h"
#include "models/LogEvent.h"
#include "plugin/processor/ProcessorDesensitizeNative.h"
#include "plugin/processor/ProcessorFilterNative.h"
#include "plugin/processor/ProcessorParseTimestampNative.h"

namespace ferrow {
namespace {

constexpr size_t kTimeGroupEvents = 1000;
constexpr size_t kFilterGroupEvents = 1000;
constexpr size_t kMaskGroupEvents = 100;
constexpr size_t kMaskValueSize = 1024;

using bench::Bound;

// Runs `processor` over one group again and again; the group must keep every event.
void RunOnKeptGroup(benchmark::State& state, Processor& processor, PipelineEventGroup& group) {
    const size_t size = group.GetEvents().size();
    const uint64_t before = bench::HeapAllocationCount();
    for (auto _ : state) {
        processor.Process(group);
        benchmark::DoNotOptimize(group.GetEvents().data());
    }
    if (group.GetEvents().size() != size) {
        state.SkipWithError("events were removed");
    }
    const double events = static_cast<double>(state.iterations() * size);
    state.SetItemsProcessed(static_cast<int64_t>(events));
    state.counters["allocs/event"]
        = benchmark::Counter(static_cast<double>(bench::HeapAllocationCount() - before) / events);
}

// ---- timestamps ----

// A group whose "time" fields come from `text` (given the event's number).
template <typename Text>
PipelineEventGroup TimeGroup(Text text) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (size_t i = 0; i < kTimeGroupEvents; ++i) {
        group.AddLogEvent()->SetContent("time", text(i));
    }
    return group;
}

void RunTimestamp(benchmark::State& state, const char* format, PipelineEventGroup group) {
    // Events of any host zone stay: only times that are not positive would go.
    FLAGS_quenlo_discard_old_data = false;
    auto plugin = std::make_unique<ProcessorParseTimestampNative>();
    plugin->SetClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1714557600)); });
    Bound<ProcessorParseTimestampNative> bound(
        std::string(R"({"SourceKey": "time", "SourceFormat": ")") + format + "\"}", std::move(plugin));
    RunOnKeptGroup(state, *bound.processor, group);
}

std::string Millis(size_t i) {
    char text[8];
    std::snprintf(text, sizeof(text), "%03zu", i % 1000);
    return text;
}

// One second, a different fraction per event: the prefix shortcut reads the fraction.
void BM_TimestampOneSecondFraction(benchmark::State& state) {
    RunTimestamp(state, "%Y-%m-%d %H:%M:%S.%f",
                 TimeGroup([](size_t i) { return "2024-05-01 10:00:00." + Millis(i); }));
}
BENCHMARK(BM_TimestampOneSecondFraction);

// One second without fraction: the shortcut parses nothing.
void BM_TimestampOneSecondWhole(benchmark::State& state) {
    RunTimestamp(state, "%Y-%m-%d %H:%M:%S", TimeGroup([](size_t) { return std::string("2024-05-01 10:00:00"); }));
}
BENCHMARK(BM_TimestampOneSecondWhole);

// A new second per event: every text is parsed in full.
void BM_TimestampDistinctSeconds(benchmark::State& state) {
    RunTimestamp(state, "%Y-%m-%d %H:%M:%S.%f", TimeGroup([](size_t i) {
                     char text[32];
                     std::snprintf(text, sizeof(text), "2024-05-01 10:%02zu:%02zu.%s", i / 60 % 60, i % 60,
                                   Millis(i * 7).c_str());
                     return std::string(text);
                 }));
}
BENCHMARK(BM_TimestampDistinctSeconds);

// ---- filter ----

std::string Pad(std::string text, char fill) {
    text.resize(100, fill);
    return text;
}

// Three 100-byte fields that pass both filters below.
PipelineEventGroup FilterGroup() {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (size_t i = 0; i < kFilterGroupEvents; ++i) {
        LogEvent* event = group.AddLogEvent();
        event->SetContent("level", Pad("ERROR disk " + std::to_string(i) + " of the data volume is full: ", 'x'));
        event->SetContent("path", Pad("/api/v1/volumes/" + std::to_string(i) + "/blocks?offset=", '7'));
        event->SetContent("agent", Pad("Mozilla/5.0 (X11; Linux aarch64) agent build " + std::to_string(i) + " ", 'z'));
    }
    return group;
}

void RunFilter(benchmark::State& state, const char* config) {
    Bound<ProcessorFilterNative> bound(config);
    PipelineEventGroup group = FilterGroup();
    RunOnKeptGroup(state, *bound.processor, group);
}

void BM_FilterIncludeRule3(benchmark::State& state) {
    RunFilter(state, R"({"Include": {"level": "ERROR .*", "path": "/api/v1/[a-z]+/\\d+/.*",
                                     "agent": "Mozilla/5\\.0 .*"}})");
}
BENCHMARK(BM_FilterIncludeRule3);

// and(or(leaf, leaf), not(leaf)): five nodes, three leaves.
void BM_FilterTree5(benchmark::State& state) {
    RunFilter(state, R"({"ConditionExp": {"operator": "and", "operands": [
        {"operator": "or", "operands": [{"key": "level", "exp": "ERROR .*", "type": "regex"},
                                        {"key": "level", "exp": "WARN .*", "type": "regex"}]},
        {"operator": "not", "operands": [{"key": "path", "exp": "/health.*", "type": "regex"}]}]}})");
}
BENCHMARK(BM_FilterTree5);

// ---- UTF-8 scan ----

void RunUtf8Scan(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(ProcessorFilterNative::ContainsNonUTF8(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ContainsNonUTF8Ascii(benchmark::State& state) {
    std::string text;
    while (text.size() < 64 * 1024) {
        text += "2024-05-01 10:00:00.123 INFO [main] request served in 12 ms\n";
    }
    RunUtf8Scan(state, text);
}
BENCHMARK(BM_ContainsNonUTF8Ascii);

// About one character in four beyond ASCII, of two, three and four bytes.
void BM_ContainsNonUTF8Mixed(benchmark::State& state) {
    std::string text;
    while (text.size() < 64 * 1024) {
        text += "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC ok \xF0\x9F\x98\x80 na\xC3\xAFve ";
    }
    RunUtf8Scan(state, text);
}
BENCHMARK(BM_ContainsNonUTF8Mixed);

// ---- masking ----

// 1 KiB of comma-separated filler with `matches` secrets "id=..." spread over it.
std::string MaskValue(size_t matches) {
    std::string value;
    size_t placed = 0;
    while (value.size() < kMaskValueSize) {
        if (placed < matches && value.size() >= placed * kMaskValueSize / (matches == 0 ? 1 : matches)) {
            value += "id=a1b2c3d4e5,";
            ++placed;
        } else {
            value += "lorem ipsum dolor sit amet,";
        }
    }
    value.resize(kMaskValueSize);
    return value;
}

void RunMask(benchmark::State& state, const char* method) {
    const size_t matches = static_cast<size_t>(state.range(0));
    Bound<ProcessorDesensitizeNative> bound(
        std::string(R"({"SourceKey": "content", "ContentPatternBeforeReplacedString": "id=",
                        "ReplacedContentPattern": "[^,]+", )")
        + method + "}");
    const std::string value = MaskValue(matches);
    uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        for (size_t i = 0; i < kMaskGroupEvents; ++i) {
            group.AddLogEvent()->SetContent("content", value);
        }
        const uint64_t before = bench::HeapAllocationCount();
        state.ResumeTiming();
        bound.processor->Process(group);
        state.PauseTiming();
        allocations += bench::HeapAllocationCount() - before;
        benchmark::DoNotOptimize(group.GetEvents().data());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMaskGroupEvents * kMaskValueSize));
    state.counters["allocs/event"] = benchmark::Counter(
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * kMaskGroupEvents));
}

void BM_DesensitizeConst(benchmark::State& state) {
    RunMask(state, R"("Method": "const", "ReplacingString": "********")");
}
BENCHMARK(BM_DesensitizeConst)->Arg(0)->Arg(1)->Arg(10);

void BM_DesensitizeMd5(benchmark::State& state) {
    RunMask(state, R"("Method": "md5")");
}
BENCHMARK(BM_DesensitizeMd5)->Arg(0)->Arg(1)->Arg(10);

} // namespace
} // namespace ferrow
