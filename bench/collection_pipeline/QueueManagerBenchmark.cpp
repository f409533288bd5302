// The queue managers' hot paths: groups through the process queue manager from four
// producers to one or four processing threads, over a few queues of one level or 200
// queues over the three levels; and the sending thread's fetch over 1000 sender queues,
// a tenth of which hold items.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/limiter/ConcurrencyLimiter.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "models/LogEvent.h"
#include "test/support/RunningPipelines.h"

namespace ferrow {
namespace {

constexpr int kProducers = 4;
constexpr size_t kGroupsPerRound = 200000;

std::unique_ptr<ProcessQueueItem> MakeItem() {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    LogEvent* event = group.AddLogEvent();
    event->SetTimestamp(1700000000);
    event->SetContent("content", "GET /api/v1/items?id=1234567 200");
    return std::make_unique<ProcessQueueItem>(std::move(group), 0);
}

// Arguments: processing threads, queues. Queue i has priority i mod 3 when there are
// more queues than producers, else 0. Each producer builds a one-event group, pushes it
// round robin over the queues and retries a refused one after yielding; the processing
// threads wait on the manager when a pop finds nothing, and free the groups. The figure
// counts groups popped per second of wall time, building and freeing them included.
void BM_ProcessQueueManagerPopItem(benchmark::State& state) {
    const int consumers = static_cast<int>(state.range(0));
    const size_t queueCount = static_cast<size_t>(state.range(1));
    ProcessQueueManager manager(ExactlyOnceQueueManager::GetInstance(), CollectionPipelineManager::GetInstance());
    manager.SetProcessThreadCount(static_cast<uint32_t>(consumers));
    test::RunningPipelines running;
    std::vector<std::unique_ptr<CollectionPipelineContext>> contexts;
    std::vector<QueueKey> keys;
    for (size_t i = 0; i < queueCount; ++i) {
        contexts.push_back(std::make_unique<CollectionPipelineContext>());
        contexts.back()->SetConfigName("bench-pop-" + std::to_string(queueCount) + "-" + std::to_string(i));
        const QueueKey key = QueueKeyManager::GetInstance()->GetKey(contexts.back()->GetConfigName());
        const uint32_t priority = queueCount > kProducers ? static_cast<uint32_t>(i % 3) : 0;
        manager.CreateOrUpdateBoundedQueue(key, priority, *contexts.back());
        manager.EnablePop(contexts.back()->GetConfigName());
        running.Run(contexts.back()->GetConfigName());
        keys.push_back(key);
    }

    for (auto _ : state) {
        std::atomic<size_t> popped{0};
        std::vector<std::thread> threads;
        for (int p = 0; p < kProducers; ++p) {
            threads.emplace_back([&, p] {
                size_t next = static_cast<size_t>(p);
                for (size_t i = 0; i < kGroupsPerRound / kProducers; ++i) {
                    auto item = MakeItem();
                    while (manager.PushQueue(keys[next % keys.size()], std::move(item)) != 0) {
                        std::this_thread::yield();
                    }
                    next += kProducers;
                }
            });
        }
        for (int c = 0; c < consumers; ++c) {
            threads.emplace_back([&, c] {
                std::unique_ptr<ProcessQueueItem> item;
                std::string configName;
                while (popped.load(std::memory_order_relaxed) < kGroupsPerRound) {
                    if (manager.PopItem(static_cast<uint64_t>(c), item, configName)) {
                        item->mInProcessPipeline->SubInProcessCount();
                        item.reset();
                        popped.fetch_add(1, std::memory_order_relaxed);
                    } else {
                        manager.Wait(1);
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kGroupsPerRound));
}
BENCHMARK(BM_ProcessQueueManagerPopItem)
    ->ArgNames({"consumers", "queues"})
    ->Args({1, 4})
    ->Args({4, 4})
    ->Args({1, 200})
    ->Args({4, 200})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The cost without contention: one thread pushes a group and pops it again, over the
// argument's number of queues (priorities as above), the group rebuilt by nobody.
void BM_ProcessQueueManagerPushPopOneThread(benchmark::State& state) {
    const size_t queueCount = static_cast<size_t>(state.range(0));
    ProcessQueueManager manager(ExactlyOnceQueueManager::GetInstance(), CollectionPipelineManager::GetInstance());
    test::RunningPipelines running;
    std::vector<std::unique_ptr<CollectionPipelineContext>> contexts;
    std::vector<QueueKey> keys;
    for (size_t i = 0; i < queueCount; ++i) {
        contexts.push_back(std::make_unique<CollectionPipelineContext>());
        contexts.back()->SetConfigName("bench-one-" + std::to_string(queueCount) + "-" + std::to_string(i));
        const QueueKey key = QueueKeyManager::GetInstance()->GetKey(contexts.back()->GetConfigName());
        manager.CreateOrUpdateBoundedQueue(key, queueCount > kProducers ? static_cast<uint32_t>(i % 3) : 0,
                                           *contexts.back());
        manager.EnablePop(contexts.back()->GetConfigName());
        running.Run(contexts.back()->GetConfigName());
        keys.push_back(key);
    }
    auto item = MakeItem();
    std::string configName;
    size_t next = 0;
    const uint64_t start = bench::HeapAllocationCount();
    for (auto _ : state) {
        if (manager.PushQueue(keys[next++ % keys.size()], std::move(item)) != 0
            || !manager.PopItem(0, item, configName)) {
            state.SkipWithError("queue refused");
            break;
        }
        item->mInProcessPipeline->SubInProcessCount();
    }
    state.counters["allocs/op"] = benchmark::Counter(
        static_cast<double>(bench::HeapAllocationCount() - start) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessQueueManagerPushPopOneThread)->Arg(4)->Arg(200);

// One iteration: one fetch over 1000 queues, 100 of which hold 15 items, under a shared
// concurrency limiter; the items handed out go back to idle before the next fetch. The
// argument is the fetch's limit (-1: unlimited).
void BM_SenderQueueManagerGetAvailableItems(benchmark::State& state) {
    const int32_t limit = static_cast<int32_t>(state.range(0));
    SenderQueueManager manager;
    CollectionPipelineContext ctx;
    ctx.SetConfigName("bench-fetch");
    auto limiter = std::make_shared<ConcurrencyLimiter>("region", 100000);
    for (int i = 0; i < 1000; ++i) {
        const QueueKey key = QueueKeyManager::GetInstance()->GetKey("bench-fetch-" + std::to_string(i));
        manager.CreateQueue(key, "flusher", ctx, {{"region", limiter}}, 0);
        if (i % 10 == 0) {
            for (int n = 0; n < 15; ++n) {
                manager.PushQueue(key, std::make_unique<SenderQueueItem>(std::string(256, 'x'), 1024, nullptr, key));
            }
        }
    }
    std::vector<SenderQueueItem*> items;
    items.reserve(2000);
    size_t handedOut = 0;
    const uint64_t start = bench::HeapAllocationCount();
    for (auto _ : state) {
        items.clear();
        manager.GetAvailableItems(items, limit);
        handedOut += items.size();
        for (SenderQueueItem* item : items) {
            item->ReleaseLimiterUnits();
            item->mStatus.store(SendingStatus::IDLE, std::memory_order_release);
        }
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["items/call"] = benchmark::Counter(static_cast<double>(handedOut) / iterations);
    state.counters["allocs/op"]
        = benchmark::Counter(static_cast<double>(bench::HeapAllocationCount() - start) / iterations);
}
BENCHMARK(BM_SenderQueueManagerGetAvailableItems)->Arg(-1)->Arg(80)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace ferrow
