// The file flusher end to end: groups of small log events sent to it, each event
// serialized to a JSON line and written through the logging thread pool into a file on
// tmpfs, which rotates at 10 MiB. The time includes draining the pool.
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <spdlog/async.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/FlusherInstance.h"
#include "models/LogEvent.h"
#include "plugin/flusher/file/FlusherFile.h"

namespace ferrow {
namespace {

constexpr size_t kEventsPerGroup = 100;
constexpr int64_t kGroups = 20000;

// Arguments: none. Figures: events per second (written, the pool drained at the end)
// and heap allocations per event on the sending thread.
void BM_FlusherFileSend(benchmark::State& state) {
    if (!spdlog::thread_pool()) {
        spdlog::init_thread_pool(8192, 1);
    }
    char dirTemplate[] = "/dev/shm/quenlo-flusher-file-XXXXXX";
    const char* dir = ::mkdtemp(dirTemplate);
    if (dir == nullptr) {
        state.SkipWithError("no tmpfs at /dev/shm");
        return;
    }
    {
        CollectionPipelineContext context;
        context.SetConfigName("bench-file");
        FlusherInstance instance(std::make_unique<FlusherFile>(), "1");
        Json::Value config;
        config["FilePath"] = std::string(dir) + "/out.log";
        Json::Value goPipeline;
        if (!instance.Init(config, context, 0, goPipeline)) {
            state.SkipWithError("init failed");
            return;
        }
        uint64_t allocations = 0;
        int64_t sent = 0;
        for (auto _ : state) {
            state.PauseTiming();
            PipelineEventGroup group(std::make_shared<SourceBuffer>());
            group.SetTag(StringView("__path__"), StringView("/var/log/app.log"));
            for (size_t i = 0; i < kEventsPerGroup; ++i) {
                LogEvent* event = group.AddLogEvent();
                event->SetTimestamp(1700000000);
                event->SetContent(StringView("content"), StringView("GET /api/v1/items?id=1234567 200 0.003"));
            }
            const uint64_t before = bench::HeapAllocationCount();
            state.ResumeTiming();
            instance.Send(std::move(group));
            allocations += bench::HeapAllocationCount() - before;
            if (++sent == kGroups) {
                // Timed until written, not only queued.
                while (spdlog::thread_pool()->queue_size() > 0) {
                    std::this_thread::yield();
                }
            }
        }
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEventsPerGroup));
        state.counters["allocs_per_event"]
            = static_cast<double>(allocations) / static_cast<double>(state.iterations() * kEventsPerGroup);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_FlusherFileSend)->Iterations(kGroups)->UseRealTime();

} // namespace
} // namespace ferrow
