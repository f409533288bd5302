// The batcher's Add with the zaq flusher's default batch settings, from one and four
// threads into one batcher, for small log events of one tag set and for groups of
// 100 000 distinct tag sets; the timeout flush manager's UpdateRecord from eight
// threads over 50 configurations, with the 99th percentile of one call; and, with one
// open batch per busy file, its MillisecondsToNextDue (what the flushing thread asks
// before each wait) and a flush pass that takes every batch out.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/batch/Batcher.h"
#include "collection_pipeline/batch/TimeoutFlushManager.h"
#include "models/LogEvent.h"
#include "test/support/FakeWallClock.h"
#include "test/support/TestPlugins.h"

namespace ferrow {
namespace {

constexpr size_t kEventsPerGroup = 1000;
constexpr size_t kDistinctTagSets = 100000;
constexpr size_t kEventsPerDistinctGroup = 10;
// max_send_log_group_size / the expansion ratio, batch_send_metric_size,
// merge_log_count_limit, batch_send_interval.
constexpr DefaultFlushStrategyOptions kZaqOptions{8738133, 524288, 4000, 3};

// One batcher shared by the benchmark's threads, as one flusher's is by the processing threads.
struct SharedBatcher {
    SharedBatcher() {
        context.SetConfigName("bench-batcher");
        flusher.SetContext(context);
        flusher.SetPluginID("1");
        batcher.Init(Json::Value(), &flusher, kZaqOptions);
    }
    CollectionPipelineContext context;
    test::TestFlusher flusher;
    Batcher<EventBatchStatus> batcher;
};

SharedBatcher* sShared = nullptr;

PipelineEventGroup SmallEvents(size_t events, const std::string& tag) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    group.SetTag(StringView("__path__"), StringView(tag));
    for (size_t i = 0; i < events; ++i) {
        LogEvent* event = group.AddLogEvent();
        event->SetTimestamp(1700000000);
        event->SetContent(StringView("content"), StringView("GET /api/v1/items?id=1234567 200"));
    }
    return group;
}

// Arguments: none; Threads(n). Groups of 1000 small events of one tag set; building the
// groups and freeing the finished batches are not timed. Figures: events per second of
// one thread's time ("items_per_second", summed over threads) and heap allocations per
// event inside Add.
void BM_BatcherAdd(benchmark::State& state) {
    if (state.thread_index() == 0) {
        sShared = new SharedBatcher;
    }
    std::vector<BatchedEventsList> res;
    uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        res.clear();
        PipelineEventGroup group = SmallEvents(kEventsPerGroup, "/var/log/app.log");
        const uint64_t before = bench::HeapAllocationCount();
        state.ResumeTiming();
        sShared->batcher.Add(std::move(group), res);
        allocations += bench::HeapAllocationCount() - before;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEventsPerGroup));
    // The other threads allocate while they build their groups: only one thread's count
    // is its own.
    if (state.threads() == 1) {
        state.counters["allocs_per_event"]
            = static_cast<double>(allocations) / static_cast<double>(state.iterations() * kEventsPerGroup);
    }
    if (state.thread_index() == 0) {
        std::vector<BatchedEventsList> rest;
        sShared->batcher.FlushAll(rest);
        delete sShared;
        sShared = nullptr;
    }
}
BENCHMARK(BM_BatcherAdd)->Threads(1)->Threads(4)->UseRealTime();

// A flusher whose Flush finishes its batcher's batch of the key and drops it.
class FlushingFlusher : public test::TestFlusher {
public:
    FlushingFlusher(const WallClock& clock, TimeoutFlushManager* manager) : mBatcher(clock, manager) {}
    bool Flush(size_t key) override {
        BatchedEventsList list;
        mBatcher.FlushQueue(key, list);
        return true;
    }
    Batcher<EventBatchStatus> mBatcher;
};

// Groups of 10 events, each of another of 100 000 tag sets in turn: the map holds up to
// 100 000 items, and most Adds open a batch, copy its tags and make a time-out record.
// After each round over the tag sets the clock moves on by a second and the time-out
// flush runs (not timed), so batches leave after their 3 s as in the agent and the
// figure is the steady state, not the growth of an ever larger heap.
void BM_BatcherAddDistinctTagSets(benchmark::State& state) {
    test::FakeWallClock clock;
    TimeoutFlushManager manager(clock.AsClock());
    CollectionPipelineContext context;
    context.SetConfigName("bench-distinct");
    FlushingFlusher flusher(clock.AsClock(), &manager);
    flusher.SetContext(context);
    flusher.SetPluginID("1");
    flusher.mBatcher.Init(Json::Value(), &flusher, kZaqOptions);
    std::vector<std::string> tags;
    tags.reserve(kDistinctTagSets);
    for (size_t i = 0; i < kDistinctTagSets; ++i) {
        tags.push_back("/var/log/app-" + std::to_string(i) + ".log");
    }
    std::vector<BatchedEventsList> res;
    size_t next = 0;
    std::chrono::nanoseconds inAdd{0};
    for (auto _ : state) {
        state.PauseTiming();
        res.clear();
        if (next == 0) {
            clock.Advance(std::chrono::seconds(1));
            manager.FlushTimeoutBatch();
        }
        PipelineEventGroup group = SmallEvents(kEventsPerDistinctGroup, tags[next]);
        next = (next + 1) % kDistinctTagSets;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        flusher.mBatcher.Add(std::move(group), res);
        inAdd += std::chrono::steady_clock::now() - start;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEventsPerDistinctGroup));
    state.counters["add_ns_per_event"] = static_cast<double>(inAdd.count())
        / static_cast<double>(state.iterations() * kEventsPerDistinctGroup);
    std::vector<BatchedEventsList> rest;
    flusher.mBatcher.FlushAll(rest);
}
BENCHMARK(BM_BatcherAddDistinctTagSets)->Iterations(1000000);

TimeoutFlushManager* sManager = nullptr;
std::vector<std::string> sConfigNames;

// Threads(8): each call refreshes the record of one of 50 configurations (three
// flushers and 20 keys each), chosen in turn. Figures: calls per second over all threads
// and the 99th percentile of one call in nanoseconds (each thread's, averaged).
void BM_TimeoutFlushManagerUpdateRecord(benchmark::State& state) {
    if (state.thread_index() == 0) {
        sManager = new TimeoutFlushManager;
        sConfigNames.clear();
        for (int i = 0; i < 50; ++i) {
            sConfigNames.push_back("bench-config-" + std::to_string(i));
        }
    }
    test::TestFlusher flusher;
    std::vector<int64_t> latencies;
    latencies.reserve(1 << 20);
    size_t n = static_cast<size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        const std::string& config = sConfigNames[n % 50];
        const auto start = std::chrono::steady_clock::now();
        sManager->UpdateRecord(config, n % 3, n % 20 + 1, 3, &flusher);
        const auto end = std::chrono::steady_clock::now();
        if (latencies.size() < latencies.capacity()) {
            latencies.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
        }
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    std::sort(latencies.begin(), latencies.end());
    state.counters["p99_ns"] = benchmark::Counter(
        latencies.empty() ? 0.0 : static_cast<double>(latencies[latencies.size() * 99 / 100]),
        benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0) {
        delete sManager;
        sManager = nullptr;
    }
}
BENCHMARK(BM_TimeoutFlushManagerUpdateRecord)->Threads(8)->UseRealTime();

// The open batches of `files` busy files, opened over one second, time-out 2 s.
void OpenFileBatches(TimeoutFlushManager& manager, test::FakeWallClock& clock, Flusher* flusher, size_t files) {
    for (size_t i = 0; i < files; ++i) {
        clock.Advance(std::chrono::microseconds(1000000 / files));
        manager.UpdateRecord("bench-files", 0, i + 1, 2, flusher);
    }
}

// Argument: the number of open batches. Figure: the time of one MillisecondsToNextDue.
void BM_TimeoutFlushManagerNextDue(benchmark::State& state) {
    test::FakeWallClock clock;
    TimeoutFlushManager manager(clock.AsClock());
    test::TestFlusher flusher;
    OpenFileBatches(manager, clock, &flusher, static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager.MillisecondsToNextDue());
    }
}
BENCHMARK(BM_TimeoutFlushManagerNextDue)->Arg(1)->Arg(1000)->Arg(10000);

// Argument: the number of open batches. Each iteration opens them, lets their time-out
// pass and runs the flush pass that takes them all out. Figure: batches per second.
void BM_TimeoutFlushManagerFlushPass(benchmark::State& state) {
    test::FakeWallClock clock;
    TimeoutFlushManager manager(clock.AsClock());
    test::TestFlusher flusher;
    const auto files = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        OpenFileBatches(manager, clock, &flusher, files);
        clock.Advance(std::chrono::seconds(2));
        manager.FlushTimeoutBatch();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files));
}
BENCHMARK(BM_TimeoutFlushManagerFlushPass)->Arg(1000)->Arg(10000);

} // namespace
} // namespace ferrow
