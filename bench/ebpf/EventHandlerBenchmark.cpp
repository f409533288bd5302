// The eBPF handlers' hot path: driver records into one group, pushed into an accepting
// process queue, at the figures the handlers are held to (events a second on one core,
// heap allocations per event and per tag) and the cost of reading a binding.
#include <benchmark/benchmark.h>
#include <gflags/gflags.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "ebpf/handler/ObserveHandler.h"
#include "ebpf/handler/SecurityHandler.h"

DECLARE_int32(bounded_process_queue_capacity);

namespace ferrow::ebpf {
namespace {

// A queue under the benchmark's own name that the loop empties after each call, so
// every push is accepted and the queue's cost stays in the figure.
class AcceptingQueue {
public:
    explicit AcceptingQueue(const std::string& name) {
        FLAGS_bounded_process_queue_capacity = 16;
        mContext.SetConfigName(name);
        mKey = QueueKeyManager::GetInstance()->GetKey(name);
        mContext.SetProcessQueueKey(mKey);
        ProcessQueueManager::GetInstance()->CreateOrUpdateBoundedQueue(mKey, 0, mContext);
        ProcessQueueManager::GetInstance()->EnablePop(name);
    }
    ~AcceptingQueue() { ProcessQueueManager::GetInstance()->DeleteQueue(mKey); }

    // Pops and frees what was pushed; the number of groups.
    size_t Drain() {
        size_t groups = 0;
        std::unique_ptr<ProcessQueueItem> item;
        std::string configName;
        while (ProcessQueueManager::GetInstance()->PopItem(0, item, configName)) {
            item.reset();
            ++groups;
        }
        return groups;
    }
    const CollectionPipelineContext& Context() const { return mContext; }
    QueueKey Key() const { return mKey; }

private:
    CollectionPipelineContext mContext;
    QueueKey mKey = -1;
};

holvet::TagList Tags(size_t count, size_t sequence) {
    holvet::TagList tags;
    for (size_t i = 0; i < count; ++i) {
        tags.emplace_back("key_" + std::to_string(i), "value_" + std::to_string(sequence) + "_" + std::to_string(i));
    }
    return tags;
}

// Hands `records` to the handler once an iteration, emptying the queue after each call;
// counts the call's heap allocations only.
template <typename Handler, typename Records>
void Run(benchmark::State& state, Handler& handler, Records& records, AcceptingQueue& queue, size_t events) {
    uint64_t allocations = 0;
    size_t groups = 0;
    for (auto _ : state) {
        const uint64_t before = bench::HeapAllocationCount();
        handler.Handle(records);
        allocations += bench::HeapAllocationCount() - before;
        groups += queue.Drain();
    }
    const double handled = static_cast<double>(state.iterations() * events);
    state.SetItemsProcessed(static_cast<int64_t>(handled));
    state.counters["allocs/event"] = static_cast<double>(allocations) / handled;
    state.counters["groups/call"] = static_cast<double>(groups) / static_cast<double>(state.iterations());
}

// Arguments: events per list, tags per event.
void BM_SecurityHandle(benchmark::State& state) {
    const size_t events = static_cast<size_t>(state.range(0));
    const size_t tags = static_cast<size_t>(state.range(1));
    AcceptingQueue queue("bench-security");
    SecurityHandler handler;
    handler.Bind(queue.Context(), queue.Key(), 0);
    std::vector<std::unique_ptr<holvet::AbstractSecurityEvent>> list;
    for (size_t i = 0; i < events; ++i) {
        auto event = std::make_unique<holvet::AbstractSecurityEvent>();
        event->mTags = Tags(tags, i);
        event->mTimestampNs = 1700000000000000000 + static_cast<int64_t>(i);
        list.push_back(std::move(event));
    }
    Run(state, handler, list, queue, events);
}
BENCHMARK(BM_SecurityHandle)->Args({1000, 10})->Args({1000, 1})->Unit(benchmark::kMicrosecond);

// Arguments: events per batch, tags per event; one batch a call.
void BM_ObserveEventHandle(benchmark::State& state) {
    const size_t events = static_cast<size_t>(state.range(0));
    const size_t tags = static_cast<size_t>(state.range(1));
    AcceptingQueue queue("bench-observe");
    ObserveEventHandler handler;
    handler.Bind(queue.Context(), queue.Key(), 0);
    std::vector<std::unique_ptr<holvet::ApplicationBatchEvent>> batches;
    auto batch = std::make_unique<holvet::ApplicationBatchEvent>();
    batch->mTags = {{"host", "bench-host"}, {"pid", "4242"}};
    for (size_t i = 0; i < events; ++i) {
        auto event = std::make_unique<holvet::ApplicationEvent>();
        event->mTags = Tags(tags, i);
        event->mTimestampNs = 1700000000000000000ULL + i;
        batch->mEvents.push_back(std::move(event));
    }
    batches.push_back(std::move(batch));
    Run(state, handler, batches, queue, events);
}
BENCHMARK(BM_ObserveEventHandle)->Args({100, 10})->Args({1000, 10})->Args({1000, 1})->Unit(benchmark::kMicrosecond);

// What each handler call pays to see its binding.
void BM_ContextSnapshotRead(benchmark::State& state) {
    CollectionPipelineContext context;
    context.SetConfigName("bench-snapshot");
    SecurityHandler handler;
    handler.Bind(context, 1, 0);
    for (auto _ : state) {
        auto snapshot = handler.Context();
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(BM_ContextSnapshotRead)->ThreadRange(1, 4);

} // namespace
} // namespace ferrow::ebpf
