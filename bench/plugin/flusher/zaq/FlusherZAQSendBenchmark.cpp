// The zaq flusher's send path: Send of a 1000-event group (10 contents of 32 bytes
// each) through batching, serialization and compression into a queued item, with LZ4
// and with Zstandard. Reports the raw event bytes per second and the heap allocations
// per batch; the default group batching packs two such batches into one package list.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/common/LogLikeText.h"
#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/SenderQueueItem.h"
#include "models/LogEvent.h"
#include "plugin/flusher/zaq/FlusherZAQ.h"

namespace ferrow {
namespace {

constexpr size_t kEvents = 1000;
constexpr size_t kContents = 10;
constexpr size_t kValueBytes = 32;

PipelineEventGroup MakeBatchGroup(int64_t time) {
    static const char* const kKeys[kContents]
        = {"key_00", "key_01", "key_02", "key_03", "key_04", "key_05", "key_06", "key_07", "key_08", "key_09"};
    // Values cut from log-like text, so that the compressors see realistic data.
    static const std::string kText = bench::MakeLogLikeText(2 * kEvents * kContents * kValueBytes);
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    group.SetTag(StringView("__topic__"), StringView("bench"));
    group.SetTag(StringView("host"), StringView("bench-host"));
    size_t offset = 0;
    for (size_t i = 0; i < kEvents; ++i) {
        LogEvent* log = group.AddLogEvent();
        log->SetTimestamp(time);
        for (const char* key : kKeys) {
            log->SetContent(StringView(key), StringView(kText.data() + offset, kValueBytes));
            offset += kValueBytes;
        }
    }
    return group;
}

void BM_FlusherZAQSend(benchmark::State& state, const char* compressType) {
    CollectionPipelineContext context;
    context.SetConfigName(std::string("bench-") + compressType);
    FlusherZAQ flusher;
    flusher.SetContext(context);
    flusher.SetPluginID("1");
    flusher.SetMetricsRecordRef(FlusherZAQ::sName, "1");
    Json::Value config;
    config["Project"] = "bench";
    config["Logstore"] = "store";
    config["Endpoint"] = "zaq.test";
    config["CompressType"] = compressType;
    config["Batch"]["MinCnt"] = static_cast<Json::UInt>(kEvents);
    // The whole loop stays within one batch time-out.
    config["Batch"]["TimeoutSecs"] = 3600;
    Json::Value goPipeline;
    if (!flusher.Init(config, goPipeline)) {
        state.SkipWithError("init failed");
        return;
    }
    std::vector<std::unique_ptr<SenderQueueItem>> pushed;
    pushed.reserve(16);
    flusher.SetQueuePush(
        [&](QueueKey, std::unique_ptr<SenderQueueItem>&& item) {
            pushed.push_back(std::move(item));
            return 0;
        },
        [](std::chrono::system_clock::duration) {});

    const int64_t now = time(nullptr);
    uint64_t allocations = 0;
    uint64_t queuedBytes = 0;
    uint64_t batches = 0;
    for (auto _ : state) {
        state.PauseTiming();
        PipelineEventGroup group = MakeBatchGroup(now);
        state.ResumeTiming();
        const uint64_t before = bench::HeapAllocationCount();
        benchmark::DoNotOptimize(flusher.Send(std::move(group)));
        allocations += bench::HeapAllocationCount() - before;
        ++batches;
        state.PauseTiming();
        for (const auto& item : pushed) {
            queuedBytes += item->mData.size();
        }
        pushed.clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(batches * kEvents * kContents * kValueBytes));
    state.counters["allocs_per_batch"] = static_cast<double>(allocations) / static_cast<double>(batches);
    state.counters["queued_bytes_per_batch"] = static_cast<double>(queuedBytes) / static_cast<double>(batches);
}

BENCHMARK_CAPTURE(BM_FlusherZAQSend, lz4, "lz4")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FlusherZAQSend, zstd, "zstd")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FlusherZAQSend, none, "none")->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace ferrow
