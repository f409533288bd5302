// Costs on the hot path of the event model: copying strings into the arena against
// std::string, building, copying and destroying a log group, and pooled against
// unpooled event creation.
// Every benchmark also reports the heap allocations it made per unit of work. Linked
// with the agent's allocator where the build uses it.
#include <benchmark/benchmark.h>

#include <gflags/gflags.h>

#include <memory>
#include <string>

#include "bench/support/CountingAllocator.h"
#include "models/EventPool.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "models/SourceBuffer.h"

namespace ferrow {
namespace {

// Allocations made while the object lives, reported per `units` of work.
class AllocationCounter {
public:
    explicit AllocationCounter(benchmark::State& state) : mState(state), mStart(bench::HeapAllocationCount()) {}
    void Report(const char* name, double units) {
        double made = static_cast<double>(bench::HeapAllocationCount() - mStart);
        mState.counters[name] = benchmark::Counter(made / units);
    }

private:
    benchmark::State& mState;
    uint64_t mStart;
};

void BM_SourceBufferCopyString(benchmark::State& state) {
    const std::string text(static_cast<size_t>(state.range(0)), 'x');
    auto buffer = std::make_unique<SourceBuffer>();
    AllocationCounter allocations(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(buffer->CopyString(text).data);
        // A group's arena lives for one group: start a new one every 4 MiB.
        if (buffer->GetAllocatedBytes() > (4u << 20)) {
            buffer = std::make_unique<SourceBuffer>();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    allocations.Report("allocs/copy", static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SourceBufferCopyString)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);

void BM_StdStringCopy(benchmark::State& state) {
    const std::string text(static_cast<size_t>(state.range(0)), 'x');
    AllocationCounter allocations(state);
    for (auto _ : state) {
        std::string copy(text);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    allocations.Report("allocs/copy", static_cast<double>(state.iterations()));
}
BENCHMARK(BM_StdStringCopy)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);

constexpr int kGroupEvents = 1000;

// Heap allocations of one phase of each iteration, summed, reported per event.
class PhaseAllocations {
public:
    template <typename F>
    void Count(F&& phase) {
        uint64_t before = bench::HeapAllocationCount();
        phase();
        mTotal += bench::HeapAllocationCount() - before;
    }
    void Report(benchmark::State& state, const char* name) const {
        state.counters[name] = benchmark::Counter(
            static_cast<double>(mTotal) / (static_cast<double>(state.iterations()) * kGroupEvents));
    }

private:
    uint64_t mTotal = 0;
};

// One group of 1000 log events with three contents each, as a parser leaves it.
std::unique_ptr<PipelineEventGroup> MakeLogGroup(bool pooled) {
    static const std::string method = "GET";
    static const std::string path = "/api/v1/items?id=1234567";
    static const std::string status = "200";
    auto group = std::make_unique<PipelineEventGroup>(std::make_shared<SourceBuffer>());
    group->MutableEvents().reserve(kGroupEvents);
    for (int i = 0; i < kGroupEvents; ++i) {
        LogEvent* event = group->AddLogEvent(pooled);
        event->SetTimestamp(1700000000 + i);
        event->SetContent("method", method);
        event->SetContent("path", path);
        event->SetContent("status", status);
    }
    return group;
}

// Building and destroying a group; allocations counted for each phase apart.
void BuildLogGroup(benchmark::State& state, bool pooled) {
    size_t arenaBlocks = 0;
    PhaseAllocations build;
    PhaseAllocations destroy;
    for (auto _ : state) {
        std::unique_ptr<PipelineEventGroup> group;
        build.Count([&] { group = MakeLogGroup(pooled); });
        benchmark::DoNotOptimize(group->DataSize());
        arenaBlocks = group->GetSourceBuffer()->GetBlockCount();
        destroy.Count([&] { group.reset(); });
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kGroupEvents);
    build.Report(state, "allocs_build/event");
    destroy.Report(state, "allocs_destroy/event");
    state.counters["arena_blocks/group"] = static_cast<double>(arenaBlocks);
}

void BM_BuildLogGroup(benchmark::State& state) {
    BuildLogGroup(state, false);
}
BENCHMARK(BM_BuildLogGroup);

void BM_BuildLogGroupPooled(benchmark::State& state) {
    BuildLogGroup(state, true);
}
BENCHMARK(BM_BuildLogGroupPooled);

// What the router pays for every flusher but one: a copy of a 1000-event group. The
// copy carries the pool marks of its source, so its destruction is measured too.
void BM_CopyLogGroup(benchmark::State& state) {
    const bool pooled = state.range(0) != 0;
    auto source = MakeLogGroup(pooled);
    const int32_t interval = FLAGS_event_pool_gc_interval_sec;
    FLAGS_event_pool_gc_interval_sec = -1; // every check collects
    PhaseAllocations copying;
    PhaseAllocations destroy;
    for (auto _ : state) {
        std::unique_ptr<PipelineEventGroup> copy;
        copying.Count([&] { copy = std::make_unique<PipelineEventGroup>(source->Copy()); });
        benchmark::DoNotOptimize(copy.get());
        state.PauseTiming();
        destroy.Count([&] { copy.reset(); });
        // The copies went to this thread's pool, which nothing draws from: trim it as
        // its periodic collection would, so that it does not grow with the iterations.
        GetThreadLocalEventPool().CheckGC();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kGroupEvents);
    copying.Report(state, "allocs_copy/event");
    destroy.Report(state, "allocs_destroy/event");
    FLAGS_event_pool_gc_interval_sec = interval;
}
BENCHMARK(BM_CopyLogGroup)->ArgName("pooled")->Arg(0)->Arg(1);

// Destroying a 1000-event group alone: pooled events go back to the thread's pool.
void BM_DestroyLogGroup(benchmark::State& state) {
    const bool pooled = state.range(0) != 0;
    PhaseAllocations destroy;
    for (auto _ : state) {
        state.PauseTiming();
        auto group = MakeLogGroup(pooled);
        state.ResumeTiming();
        destroy.Count([&] { group.reset(); });
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kGroupEvents);
    destroy.Report(state, "allocs_destroy/event");
}
BENCHMARK(BM_DestroyLogGroup)->ArgName("pooled")->Arg(0)->Arg(1);

// Creating and destroying events alone, 1000 per group.
void CreateEvents(benchmark::State& state, bool pooled, EventPool* pool) {
    AllocationCounter allocations(state);
    for (auto _ : state) {
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        group.MutableEvents().reserve(kGroupEvents);
        for (int i = 0; i < kGroupEvents; ++i) {
            benchmark::DoNotOptimize(group.AddLogEvent(pooled, pool));
        }
    }
    double events = static_cast<double>(state.iterations()) * kGroupEvents;
    state.SetItemsProcessed(static_cast<int64_t>(events));
    allocations.Report("allocs/event", events);
}

void BM_CreateLogEventUnpooled(benchmark::State& state) {
    CreateEvents(state, false, nullptr);
}
BENCHMARK(BM_CreateLogEventUnpooled);

void BM_CreateLogEventThreadLocalPool(benchmark::State& state) {
    CreateEvents(state, true, nullptr);
}
BENCHMARK(BM_CreateLogEventThreadLocalPool);

void BM_CreateLogEventSharedPool(benchmark::State& state) {
    EventPool pool(true);
    CreateEvents(state, true, &pool);
}
BENCHMARK(BM_CreateLogEventSharedPool);

} // namespace
} // namespace ferrow
