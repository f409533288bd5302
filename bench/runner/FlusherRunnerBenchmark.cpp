// The sending road's figures: requests per second and CPU per request through the
// flusher runner and the HTTP sink to a loopback server at the global send concurrency
// of 22; the byte rate the flow control lets through against a 2 MiB/s limit over 10 s;
// and how often the 10 ms concurrency poll wakes while the cap is reached.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_config/AppConfig.h"
#include "app_config/InstanceConfig.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "test/support/FlusherRoad.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/TestPlugins.h"

namespace ferrow {
namespace {

int64_t ProcessCpuMicros() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec
        + usage.ru_stime.tv_usec;
}

void SetInstanceLimit(int32_t limit) {
    Json::Value detail(Json::objectValue);
    detail["max_bytes_per_sec"] = limit;
    AppConfig::GetInstance()->LoadInstanceConfig(
        {{"limit", std::make_shared<InstanceConfig>("limit", detail, "/bench/local")}});
}

// Each iteration sends a batch of items of range(0) bytes and waits until all were
// answered. The CPU figure is the whole process's, the loopback server's thread included.
void BM_SinkRequests(benchmark::State& state) {
    constexpr int kBatch = 220;
    AppConfig::GetInstance()->SetSendRequestGlobalConcurrency(22);
    SetInstanceLimit(31457280); // no flow control: only the road's own cost
    test::LoopbackHttpServer server;
    server.KeepRequests(false);
    test::FlusherRoad road(server.Port(), 1);
    road.Sink().Init();
    road.Runner().Init([] { return false; });
    const std::string body(static_cast<size_t>(state.range(0)), 'x');
    int64_t requests = 0;
    int64_t cpu = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            road.Push(body);
        }
        const int64_t cpuStart = ProcessCpuMicros();
        while (road.mFlusher.OutcomeCount() < static_cast<size_t>(requests + kBatch)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        cpu += ProcessCpuMicros() - cpuStart;
        requests += kBatch;
    }
    road.Runner().Stop();
    road.Sink().Stop();
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_request"] = static_cast<double>(cpu) / static_cast<double>(requests);
    state.SetBytesProcessed(requests * state.range(0));
}
BENCHMARK(BM_SinkRequests)->Arg(1024)->Arg(1048576)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A flusher whose items need no request, so only the flow control paces the runner.
struct BypassQueue {
    BypassQueue() {
        context.SetConfigName("bench-bypass");
        flusher.SetContext(context);
        flusher.GenerateQueueKey("bench-bypass");
        SenderQueueManager::GetInstance()->CreateQueue(flusher.GetQueueKey(), "", context, {}, 0);
    }
    // What is left goes with the queue's flusher.
    ~BypassQueue() {
        std::vector<SenderQueueItem*> items;
        SenderQueueManager::GetInstance()->GetAvailableItems(items, -1);
        for (SenderQueueItem* item : items) {
            SenderQueueManager::GetInstance()->RemoveItem(item->mQueueKey, item);
        }
        SenderQueueManager::GetInstance()->DeleteQueue(flusher.GetQueueKey());
    }
    CollectionPipelineContext context;
    test::TestFlusher flusher;
};

// An item that counts its removal: the queue's size shows its ring only.
class CountedItem : public SenderQueueItem {
public:
    CountedItem(size_t rawSize, Flusher* flusher, QueueKey key, std::atomic<size_t>* removed)
        : SenderQueueItem("x", rawSize, flusher, key), mRemoved(removed) {}
    ~CountedItem() override { mRemoved->fetch_add(1); }

private:
    std::atomic<size_t>* mRemoved;
};

// Items of 64 KiB raw size against 2 MiB/s, for 10 s of real time.
void BM_FlowControlRate(benchmark::State& state) {
    constexpr size_t kRaw = 65536;
    constexpr int kItems = 1200;
    const std::chrono::seconds kSpan(10);
    SetInstanceLimit(2097152);
    for (auto _ : state) {
        std::atomic<size_t> removed{0};
        BypassQueue queue;
        for (int i = 0; i < kItems; ++i) {
            SenderQueueManager::GetInstance()->PushQueue(
                queue.flusher.GetQueueKey(),
                std::make_unique<CountedItem>(kRaw, &queue.flusher, queue.flusher.GetQueueKey(), &removed));
        }
        // Bypassing items never reach the sink.
        struct {
            HttpSink sink{&runner};
            FlusherRunner runner{&sink, SenderQueueManager::GetInstance()};
        } pair;
        FlusherRunner& runner = pair.runner;
        const auto start = std::chrono::steady_clock::now();
        runner.Init([] { return false; });
        std::this_thread::sleep_for(kSpan);
        const size_t sent = removed.load();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["limit_bytes_per_s"] = 2097152;
        state.counters["achieved_bytes_per_s"] = static_cast<double>(sent * kRaw) / seconds;
        runner.StopNow();
    }
}
BENCHMARK(BM_FlowControlRate)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The cap is 1 and the one request never leaves the sink (its thread is not started),
// so the runner polls for a free slot every 10 ms.
void BM_ConcurrencyPollWakeUps(benchmark::State& state) {
    AppConfig::GetInstance()->SetSendRequestGlobalConcurrency(1);
    SetInstanceLimit(31457280);
    for (auto _ : state) {
        auto wakeUps = std::make_shared<std::atomic<int64_t>>(0);
        test::FlusherRoad road(test::LoopbackHttpServer::UnusedPort(), 1, {}, nullptr,
                               [wakeUps](std::chrono::system_clock::duration d) {
                                   wakeUps->fetch_add(1);
                                   std::this_thread::sleep_for(d);
                               });
        road.Push("first");
        road.Push("held back");
        road.Runner().Init([] { return false; });
        while (road.Runner().GetSendingCount() < 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const int64_t before = wakeUps->load();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["wake_ups_per_s"] = static_cast<double>(wakeUps->load() - before) / seconds;
    }
    AppConfig::GetInstance()->SetSendRequestGlobalConcurrency(22);
}
BENCHMARK(BM_ConcurrencyPollWakeUps)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace ferrow
