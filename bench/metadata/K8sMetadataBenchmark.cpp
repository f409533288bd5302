// Costs of the Kubernetes metadata labeller on its hot path: LabelEvent on metric
// events that carry both a container id and a peer address, every lookup a hit in
// warm caches of 500 entries, on one thread and on eight threads sharing the caches
// (whose mutexes they contend for). Also how long destroying a cache takes while its
// sweep sleeps. Linked with the agent's allocator where the build uses it.
#include <benchmark/benchmark.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "metadata/K8sEventLabeler.h"
#include "metadata/K8sMetadata.h"
#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"

namespace ferrow {
namespace {

constexpr int kRecords = 500;
constexpr int kGroupEvents = 4096;

// A 64-digit container id, as runtimes write them.
std::string ContainerId(int i) {
    char id[65];
    std::snprintf(id, sizeof(id), "%064x", 0x5eed0000 + i);
    return id;
}

std::string PeerIp(int i) {
    return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

Json::Value Record(int i) {
    Json::Value entry(Json::objectValue);
    entry["images"]["app"] = "registry.local/team/app-" + std::to_string(i) + ":1.4.2";
    entry["labels"]["app"] = "app-" + std::to_string(i);
    entry["labels"]["torvinAppId"] = "app-id-" + std::to_string(i);
    entry["namespace"] = "production";
    entry["serviceName"] = "service-" + std::to_string(i);
    entry["workloadKind"] = "deployment";
    entry["workloadName"] = "workload-" + std::to_string(i);
    return entry;
}

// Both caches full, shared by every benchmark thread; no request is ever sent.
K8sMetadata& WarmMetadata() {
    static K8sMetadata* sMetadata = [] {
        auto* metadata = new K8sMetadata("127.0.0.1", 1);
        Json::Value byId(Json::objectValue);
        Json::Value byIp(Json::objectValue);
        for (int i = 0; i < kRecords; ++i) {
            byId[ContainerId(i)] = Record(i);
            byIp[PeerIp(i)] = Record(i);
        }
        metadata->SetContainerCache(byId);
        metadata->SetIpCache(byIp);
        return metadata;
    }();
    return *sMetadata;
}

void FillGroup(PipelineEventGroup& group, int offset, bool pooled) {
    group.MutableEvents().reserve(kGroupEvents);
    for (int i = 0; i < kGroupEvents; ++i) {
        MetricEvent* event = group.AddMetricEvent(pooled);
        event->SetName(std::string_view("http_requests_total"));
        event->SetTag(std::string_view("container.id"), ContainerId((i + offset) % kRecords));
        event->SetTag(std::string_view("remote_ip"), PeerIp((i * 7 + offset) % kRecords));
    }
}

// Each iteration labels a fresh group of metric events (built with the timer paused),
// as a processor labels each event once. Argument 1 takes the events from the
// thread's pool, whose events keep the room their tags grew to; with 0 every event
// is new and its tag list grows while it is labelled.
void BM_LabelEventWarmCache(benchmark::State& state) {
    K8sMetadata& metadata = WarmMetadata();
    K8sEventLabeler labeler(metadata);
    std::vector<std::string> missedIds;
    std::vector<std::string> missedIps;
    uint64_t allocations = 0;
    int64_t missed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto group = std::make_unique<PipelineEventGroup>(std::make_shared<SourceBuffer>());
        FillGroup(*group, state.thread_index() * 31, state.range(0) != 0);
        state.ResumeTiming();
        const uint64_t before = bench::HeapAllocationCount();
        for (auto& event : group->MutableEvents()) {
            missed += labeler.LabelEvent(*event, missedIds, missedIps) ? 0 : 1;
        }
        allocations += bench::HeapAllocationCount() - before;
        state.PauseTiming();
        group.reset();
        state.ResumeTiming();
    }
    const int64_t events = static_cast<int64_t>(state.iterations()) * kGroupEvents;
    state.SetItemsProcessed(events);
    state.counters["missed"] = benchmark::Counter(static_cast<double>(missed));
    // The counter is process-wide: only one thread's figure is its own.
    if (state.threads() == 1) {
        state.counters["allocs/event"] = benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(events));
    }
}
BENCHMARK(BM_LabelEventWarmCache)->ArgName("pooled")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// The lookups alone (both kinds per event), without writing tags.
void BM_LookupPairWarmCache(benchmark::State& state) {
    K8sMetadata& metadata = WarmMetadata();
    std::vector<std::string> ids;
    std::vector<std::string> ips;
    for (int i = 0; i < kRecords; ++i) {
        ids.push_back(ContainerId(i));
        ips.push_back(PeerIp((i * 7) % kRecords));
    }
    size_t i = static_cast<size_t>(state.thread_index()) * 31;
    for (auto _ : state) {
        benchmark::DoNotOptimize(metadata.LookupByContainerId(ids[i % kRecords]));
        benchmark::DoNotOptimize(metadata.LookupByIp(ips[i % kRecords]));
        ++i;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LookupPairWarmCache)->Threads(1)->Threads(8)->UseRealTime();

// From asking a sleeping cache to go until its destructor returns.
void BM_DestroyCacheWhileSweepSleeps(benchmark::State& state) {
    using Cache = K8sMetadata::InfoCache;
    for (auto _ : state) {
        std::atomic<bool> asleep{false};
        auto cache = std::make_unique<Cache>(
            500, 0, nullptr, [&](std::chrono::steady_clock::duration period, std::stop_token stop) {
                asleep = true;
                lru11::SleepUnlessStopped(period, stop);
            });
        while (!asleep.load()) {
            std::this_thread::yield();
        }
        const auto start = std::chrono::steady_clock::now();
        cache.reset();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_DestroyCacheWhileSweepSleeps)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace ferrow
