// The queues' hot paths: an event group through a bounded process queue (push, then the
// pop that counts it on its registered pipeline), a sender queue's push, fetch under
// three shared concurrency limiters and a rate limiter, release and removal, and the
// concurrency limiter that every sending queue of a region asks, from many threads.
// Every benchmark reports the heap allocations it made per operation.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/limiter/ConcurrencyLimiter.h"
#include "collection_pipeline/queue/BoundedProcessQueue.h"
#include "collection_pipeline/queue/SenderQueue.h"
#include "models/LogEvent.h"
#include "test/support/RunningPipelines.h"

namespace ferrow {
namespace {

void ReportAllocations(benchmark::State& state, uint64_t start) {
    const double made = static_cast<double>(bench::HeapAllocationCount() - start);
    state.counters["allocs/op"] = benchmark::Counter(made / static_cast<double>(state.iterations()));
}

std::unique_ptr<ProcessQueueItem> MakeItem(size_t events) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (size_t i = 0; i < events; ++i) {
        LogEvent* event = group.AddLogEvent();
        event->SetTimestamp(1700000000);
        event->SetContent("method", "GET");
        event->SetContent("path", "/api/v1/items?id=1234567");
        event->SetContent("status", "200");
    }
    return std::make_unique<ProcessQueueItem>(std::move(group), 0);
}

// One iteration: a 10-event group pushed and popped, and the processing thread's
// release of the pipeline the pop counted.
void BM_BoundedProcessQueuePushPop(benchmark::State& state) {
    CollectionPipelineContext ctx;
    ctx.SetConfigName("bench-bounded");
    test::RunningPipelines running;
    running.Run(ctx.GetConfigName());
    BoundedProcessQueue queue(5, 3, 5, 1, 0, ctx);
    queue.EnablePop();
    auto item = MakeItem(10);
    const uint64_t start = bench::HeapAllocationCount();
    for (auto _ : state) {
        if (!queue.Push(std::move(item)) || !queue.Pop(item)) {
            state.SkipWithError("queue refused");
            break;
        }
        item->mInProcessPipeline->SubInProcessCount();
    }
    ReportAllocations(state, start);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoundedProcessQueuePushPop);

// One iteration: a new 256-byte item pushed, fetched under the zaq flusher's three
// limiters and a rate limiter, its send finished and the item removed. The argument is
// the number of other items in the queue that are being sent, which the walks pass over.
void BM_SenderQueueCycle(benchmark::State& state) {
    CollectionPipelineContext ctx;
    ctx.SetConfigName("bench-sender");
    SenderQueue queue(15, 14, 15, 1, "flusher", ctx);
    queue.SetRateLimiter(UINT32_MAX);
    queue.SetConcurrencyLimiters({{"region", std::make_shared<ConcurrencyLimiter>("region", 100)},
                                  {"project", std::make_shared<ConcurrencyLimiter>("project", 100)},
                                  {"logstore", std::make_shared<ConcurrencyLimiter>("logstore", 100)}});
    std::vector<SenderQueueItem*> fetched;
    for (int64_t i = 0; i < state.range(0); ++i) {
        queue.Push(std::make_unique<SenderQueueItem>(std::string(256, 'x'), 1024, nullptr, 1));
    }
    queue.GetAvailableItems(fetched, -1);
    fetched.reserve(16);
    const std::string data(256, 'x');
    const uint64_t start = bench::HeapAllocationCount();
    for (auto _ : state) {
        fetched.clear();
        queue.Push(std::make_unique<SenderQueueItem>(std::string(data), 1024, nullptr, 1));
        queue.GetAvailableItems(fetched, 15);
        if (fetched.size() != 1) {
            state.SkipWithError("nothing fetched");
            break;
        }
        queue.DecreaseSendingCount(fetched[0]);
        queue.Remove(fetched[0]);
    }
    ReportAllocations(state, start);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SenderQueueCycle)->Arg(0)->Arg(14);

// One iteration per thread: the check, the hand-out and the release of one send on a
// limiter shared by all threads.
void BM_SharedConcurrencyLimiter(benchmark::State& state) {
    static ConcurrencyLimiter sLimiter("region", 1000);
    uint64_t refused = 0;
    const uint64_t start = bench::HeapAllocationCount();
    for (auto _ : state) {
        if (sLimiter.IsValidToPop()) {
            sLimiter.PostPop();
            sLimiter.OnSendDone();
        } else {
            ++refused;
        }
    }
    if (state.thread_index() == 0) {
        ReportAllocations(state, start);
    }
    state.counters["refused"] = benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedConcurrencyLimiter)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
} // namespace ferrow
