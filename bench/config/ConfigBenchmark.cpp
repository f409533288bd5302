// What checking a pipeline configuration costs on the configuration scan: rewriting the
// environment references of a large document, and the topology check of a
// configuration with 50 plug-ins. Both report the heap allocations per call.
#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <json/json.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "config/CollectionConfig.h"
#include "test/support/TestPlugins.h"

namespace ferrow {
namespace {

constexpr size_t kStrings = 20000;

// 1000 plug-in entries of 20 strings each, about 50 bytes of text per string; every
// tenth string refers to a variable (set or unset, with a default) and every
// twentieth holds an escape.
Json::Value MakeLargeDocument() {
    Json::Value processors(Json::arrayValue);
    for (size_t i = 0; i < kStrings / 20; ++i) {
        Json::Value entry(Json::objectValue);
        entry["Type"] = "processor_parse_regex_native";
        // Starts at 1 because Type is already the entry's first string; the 19 keys make up the
        // other 19.
        for (size_t j = 1; j < 20; ++j) {
            const size_t n = i * 20 + j;
            std::string value;
            if (n % 10 == 0) {
                value = n % 20 == 0 ? "/data/${QUENLO_BENCH_HOST}/logs/app-" + std::to_string(n) + ".log"
                                    : "${QUENLO_BENCH_UNSET:fallback-value}/segment/" + std::to_string(n);
            } else if (n % 20 == 5) {
                value = "price $$" + std::to_string(n) + " is literal text, not a ref";
            } else {
                value = "^(\\d+)-(\\w+) plain value number " + std::to_string(n) + " of the set";
            }
            entry["Key" + std::to_string(j)] = value;
        }
        processors.append(entry);
    }
    Json::Value document(Json::objectValue);
    document["processors"] = processors;
    return document;
}

// Size of the document as compact JSON; the empty indentation leaves out line breaks and padding,
// so only content counts towards the throughput figure.
size_t TextSize(const Json::Value& document) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, document).size();
}

// Turns a total gathered over the whole run into a per-call average, so it belongs after the loop,
// once the iteration count is final.
void ReportAllocations(benchmark::State& state, uint64_t made) {
    state.counters["allocs/call"]
        = benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
}

void BM_ReplaceEnvVarRefInConf(benchmark::State& state) {
    setenv("QUENLO_BENCH_HOST", "host-17.example", 1);
    unsetenv("QUENLO_BENCH_UNSET");
    const Json::Value original = MakeLargeDocument();
    const size_t bytes = TextSize(original);
    uint64_t made = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The call rewrites its argument in place, so each iteration needs a fresh copy; otherwise
        // later iterations would find the references already replaced. The copy is made before the
        // counter is read, which keeps its allocations out of the total.
        Json::Value document = original;
        bool found = false;
        const uint64_t start = bench::HeapAllocationCount();
        state.ResumeTiming();
        ReplaceEnvVarRefInConf(document, found);
        benchmark::DoNotOptimize(found);
        state.PauseTiming();
        made += bench::HeapAllocationCount() - start;
        state.ResumeTiming();
    }
    // Throughput is based on the size before substitution, the same for each iteration.
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
    state.counters["document_bytes"] = static_cast<double>(bytes);
    ReportAllocations(state, made);
}
BENCHMARK(BM_ReplaceEnvVarRefInConf)->Unit(benchmark::kMillisecond);

// Gives the registry a creator for each native type name used by MakePipelineDocument. The names
// of the extended tail (processor_ext_40 to processor_ext_46, flusher_ext) get none here. The
// registry is a process-wide singleton, so the benchmark unloads it again at its end.
void RegisterPlugins() {
    PluginRegistry* registry = PluginRegistry::GetInstance();
    registry->RegisterInputCreator(std::make_unique<test::NamedInputCreator>("input_file"));
    for (const char* name : {"processor_split_string_native", "processor_parse_regex_native",
                             "processor_parse_timestamp_native", "processor_filter_regex_native"}) {
        registry->RegisterProcessorCreator(std::make_unique<test::NamedProcessorCreator>(name));
    }
    registry->RegisterFlusherCreator(std::make_unique<test::NamedFlusherCreator>("flusher_zaq"));
}

// A file input, 40 native processors, 7 extended ones and two flushers: 50 plug-ins,
// each with a few parameters.
Json::Value MakePipelineDocument(bool extendedTail) {
    const char* native[] = {"processor_split_string_native", "processor_parse_regex_native",
                            "processor_parse_timestamp_native", "processor_filter_regex_native"};
    Json::Value document(Json::objectValue);
    document["createTime"] = 1700000000;
    document["global"]["TopicType"] = "none";
    // append returns a reference to the stored element, so the assignments below fill the document
    // itself, not a copy.
    Json::Value& input = document["inputs"].append(Json::objectValue);
    input["Type"] = "input_file";
    input["FilePaths"].append("/var/log/app/**/*.log");
    input["MaxDirSearchDepth"] = 3;
    Json::Value& processors = document["processors"];
    // 47 processors, one input and two flushers make the 50 plug-ins. With the extended tail, i =
    // 40 to 46 become the seven extended ones; the others cycle through the four native names, so
    // i = 5 gives native[1], processor_parse_regex_native.
    for (size_t i = 0; i < 47; ++i) {
        Json::Value& entry = processors.append(Json::objectValue);
        const bool extended = extendedTail && i >= 40;
        entry["Type"] = extended ? "processor_ext_" + std::to_string(i) : std::string(native[i % 4]);
        entry["SourceKey"] = "content";
        entry["Regex"] = "(\\d+)-(\\w+)";
        entry["Keys"].append("a");
        entry["Keys"].append("b");
    }
    Json::Value& zaq = document["flushers"].append(Json::objectValue);
    zaq["Type"] = "flusher_zaq";
    zaq["Project"] = "project";
    zaq["Logstore"] = "logstore";
    zaq["Region"] = "region";
    Json::Value& second = document["flushers"].append(Json::objectValue);
    second["Type"] = extendedTail ? "flusher_ext" : "flusher_zaq";
    // Only the all-native document routes: its second flusher takes a Match on tags, while the
    // first has no condition.
    if (!extendedTail) {
        second["Match"]["Type"] = "tag";
    }
    return document;
}

// extended 0: 47 native processors and two routed flushers; 1: an extended tail of
// processors and an extended flusher. env 1: references are substituted first, as the
// agent runs. The documents are copied outside the timing.
void BM_CollectionConfigParse(benchmark::State& state) {
    RegisterPlugins();
    // The flag is global and outlives a run, so it is set on each entry rather than left at what
    // the previous argument pair chose.
    FLAGS_enable_env_ref_in_config = state.range(1) == 1;
    const Json::Value original = MakePipelineDocument(state.range(0) == 1);
    // Each configuration is parsed once, so a new one is needed per iteration. Building 256 at a
    // time means the timer is paused once per 256 iterations, which spreads the cost of pausing
    // over many short calls.
    constexpr size_t kBatch = 256;
    std::vector<CollectionConfig> batch;
    // Starting at the end of a batch makes the first iteration build one. Iterations 0 to 255 then
    // use entries 0 to 255, and iteration 256 refills.
    size_t next = kBatch;
    uint64_t made = 0;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            // Destroys the parsed configurations of the previous batch while the timer is paused,
            // so their teardown is not charged to parsing.
            batch.clear();
            for (size_t i = 0; i < kBatch; ++i) {
                // Each configuration owns its own deep copy of the document, so nothing one Parse
                // does to its copy can reach the next.
                batch.emplace_back("bench", std::make_unique<Json::Value>(original));
            }
            next = 0;
            state.ResumeTiming();
        }
        // The two readings enclose Parse alone, so allocations made while refilling the batch are
        // not counted.
        const uint64_t start = bench::HeapAllocationCount();
        const bool accepted = batch[next++].Parse();
        made += bench::HeapAllocationCount() - start;
        if (!accepted) {
            // SkipWithError marks the run as failed but does not leave the loop; the break does.
            // Without this check, a rejected document would report the time of an early exit as if
            // it were a full parse.
            state.SkipWithError("configuration rejected");
            break;
        }
    }
    ReportAllocations(state, made);
    // The library may call this function several times, for each argument pair and while it
    // settles the iteration count, so each call registers the plug-ins afresh and removes them
    // here.
    PluginRegistry::GetInstance()->UnloadPlugins();
}
// Each pair is {extended, env}, read as state.range(0) and state.range(1). Comparing {0, 1} with
// {0, 0} shows the cost of substitution on the same document, and {0, 1} with {1, 1} the effect of
// the extended tail.
BENCHMARK(BM_CollectionConfigParse)
    ->ArgNames({"extended", "env"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace ferrow
