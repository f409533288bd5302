// What the plug-in instances add per group on the processing threads: counting events
// and bytes in and out and timing the plug-in, around plug-ins that do nothing. Every
// benchmark reports the heap allocations it made per call. Linked with the agent's
// allocator where the build uses it.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/AccessLogGroup.h"
#include "bench/support/CountingAllocator.h"
#include "bench/support/NoopPlugins.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/FlusherInstance.h"
#include "collection_pipeline/plugin/instance/ProcessorInstance.h"

namespace ferrow {
namespace {

constexpr size_t kGroupEvents = 100;

using bench::NoopFlusher;
using bench::NoopProcessor;

PipelineEventGroup MakeGroup() {
    return bench::MakeAccessLogGroup(kGroupEvents);
}

void ReportAllocations(benchmark::State& state, uint64_t start) {
    const double made = static_cast<double>(bench::HeapAllocationCount() - start);
    state.counters["allocs/call"] = benchmark::Counter(made / static_cast<double>(state.iterations()));
}

// One call over a vector holding one 100-event group; the instance walks the group's
// events twice for its byte counts (in and out).
void BM_ProcessorInstanceProcess(benchmark::State& state) {
    CollectionPipelineContext context;
    ProcessorInstance instance(std::make_unique<NoopProcessor>(), "1");
    instance.Init(Json::Value(Json::objectValue), context);
    std::vector<PipelineEventGroup> groups;
    groups.push_back(MakeGroup());
    const uint64_t start = bench::HeapAllocationCount();
    for (auto _ : state) {
        instance.Process(groups);
        benchmark::ClobberMemory();
    }
    ReportAllocations(state, start);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kGroupEvents));
}
BENCHMARK(BM_ProcessorInstanceProcess);

// One Send of a 100-event group; one walk of its events for the byte count.
void BM_FlusherInstanceSend(benchmark::State& state) {
    CollectionPipelineContext context;
    FlusherInstance instance(std::make_unique<NoopFlusher>(), "1");
    Json::Value goPipeline;
    instance.Init(Json::Value(Json::objectValue), context, 0, goPipeline);
    PipelineEventGroup group = MakeGroup();
    const uint64_t start = bench::HeapAllocationCount();
    for (auto _ : state) {
        // The flusher does not take the group over, so it stays whole for the next call.
        benchmark::DoNotOptimize(instance.Send(std::move(group)));
    }
    ReportAllocations(state, start);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kGroupEvents));
}
BENCHMARK(BM_FlusherInstanceSend);

// The walk alone, for reading the two figures above.
void BM_GroupDataSize(benchmark::State& state) {
    PipelineEventGroup group = MakeGroup();
    for (auto _ : state) {
        benchmark::DoNotOptimize(group.DataSize());
    }
}
BENCHMARK(BM_GroupDataSize);

} // namespace
} // namespace ferrow
