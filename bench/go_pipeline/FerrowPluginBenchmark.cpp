// The bridge's hot paths into and out of the plug-in host: handing 64 KiB log groups to
// the stand-in host from a processing thread (MB/s, heap allocations per group), and
// the back-pressure callback from four host threads (ns per call).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app_config/AppConfig.h"
#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "go_pipeline/FerrowPlugin.h"
#include "test/support/plugin_host/StandInJournal.h"

namespace ferrow {
namespace {

FerrowPlugin& BoundBridge() {
    static FerrowPlugin* sBridge = [] {
        AppConfig::GetInstance()->SetWorkingDir(std::string(QUENLO_PLUGIN_HOST_STANDIN_DIR) + "/full/");
        test::standin::SetQuiet(true);
        auto* bridge = new FerrowPlugin();
        if (!bridge->LoadPluginBase()) {
            fprintf(stderr, "cannot bind the stand-ins in %s\n", AppConfig::GetInstance()->GetWorkingDir().c_str());
            abort();
        }
        return bridge;
    }();
    return *sBridge;
}

void BM_ProcessLogGroup(benchmark::State& state) {
    FerrowPlugin& bridge = BoundBridge();
    const std::string group(64 * 1024, 'g');
    const std::string config = "access-log";
    const std::string packId = "0123456789ABCDEF-42";
    // Read after the strings are built, so their allocations are left out; the difference is
    // divided by the iterations below.
    const uint64_t allocations = bench::HeapAllocationCount();
    for (auto _ : state) {
        bridge.ProcessLogGroup(config, group, packId);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * group.size()));
    state.counters["allocs_per_group"] = benchmark::Counter(
        static_cast<double>(bench::HeapAllocationCount() - allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ProcessLogGroup);

// The context is static too, so the reference given to CreateQueue stays valid after the lambda
// returns.
QueueKey RoomyQueue() {
    static QueueKey sKey = [] {
        static CollectionPipelineContext ctx;
        ctx.SetConfigName("bench");
        const QueueKey key = QueueKeyManager::GetInstance()->GetKey("bench-roomy");
        SenderQueueManager::GetInstance()->CreateQueue(key, "flusher", ctx, {}, 0);
        return key;
    }();
    return sKey;
}

void BM_IsValidToSend(benchmark::State& state) {
    // All four threads run this function; the static's initialisation lets one create the queue
    // while the others wait, and they then share its key.
    const QueueKey key = RoomyQueue();
    for (auto _ : state) {
        benchmark::DoNotOptimize(FerrowPlugin::IsValidToSend(key));
    }
}
// Wall-clock time, not CPU time, decides the iteration count and the rates.
BENCHMARK(BM_IsValidToSend)->Threads(4)->UseRealTime();

} // namespace
} // namespace ferrow

BENCHMARK_MAIN();
