// The processing threads' cost per group, over 4 pipelines of no-op plug-ins served by 1
// or 4 processing threads, the process queues raised to hold a whole batch of one-event
// groups (built with the clock paused):
// - Drain: the batch is queued before the threads start; the figure is groups per
//   second popped, looked up, processed, routed and handed to the flushers.
// - WithProducer: one producer pushes the batch through ProcessorRunner::PushQueue while
//   the threads run; the figure includes the push and the wake-ups.
// The CPU column is the whole process's: divided by "groups" it is the CPU per group,
// which a loaded machine inflates less than the wall-clock rate.
#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <json/json.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/NoopPlugins.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/plugin/creator/PluginCreator.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/JsonUtil.h"
#include "config/ConfigDiff.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "runner/ProcessorRunner.h"

DECLARE_int32(bounded_process_queue_capacity);

namespace ferrow {
namespace {

constexpr size_t kPipelines = 4;
constexpr size_t kBatch = 4096;
constexpr uint32_t kForever = 100000000;

std::atomic<uint64_t> gReceived{0};
// The count at which the waiting benchmark thread is woken.
std::atomic<uint64_t> gTarget{0};

class CountingFlusher : public bench::NoopFlusher {
public:
    bool Init(const Json::Value&, Json::Value&) override {
        GenerateQueueKey("");
        SenderQueueManager::GetInstance()->CreateQueue(mQueueKey, mPluginID, GetContext(), {}, 0);
        return true;
    }
    bool Send(PipelineEventGroup&&) override {
        if (gReceived.fetch_add(1, std::memory_order_acq_rel) + 1 == gTarget.load(std::memory_order_acquire)) {
            gReceived.notify_all();
        }
        return true;
    }
};

// The pipelines, built once through the manager as an update builds them.
const std::vector<QueueKey>& Keys() {
    static const std::vector<QueueKey> sKeys = [] {
        FLAGS_bounded_process_queue_capacity = static_cast<int32_t>(kBatch);
        bench::RegisterNoopInputAndProcessors();
        PluginRegistry* registry = PluginRegistry::GetInstance();
        registry->RegisterFlusherCreator(std::make_unique<bench::Creator<FlusherInstance, CountingFlusher>>("flusher_count"));
        PipelineConfigDiff diff;
        std::vector<QueueKey> keys;
        for (size_t i = 0; i < kPipelines; ++i) {
            Json::Value doc;
            std::string error;
            ParseJsonString(R"({"inputs": [{"Type": "input_noop"}], "processors": [{"Type": "processor_noop"}],
                                "flushers": [{"Type": "flusher_count"}]})",
                            doc,
                            error);
            const std::string name = "runner-bench-" + std::to_string(i);
            CollectionConfig config(name, std::make_unique<Json::Value>(doc));
            if (config.Parse()) {
                diff.mAdded.push_back(std::move(config));
            }
            keys.push_back(QueueKeyManager::GetInstance()->GetKey(name));
        }
        CollectionPipelineManager::GetInstance()->UpdatePipelines(diff);
        return keys;
    }();
    return sKeys;
}

void ReportGroups(benchmark::State& state) {
    const double groups = static_cast<double>(state.iterations() * kBatch);
    state.counters["groups/s"] = benchmark::Counter(groups, benchmark::Counter::kIsRate);
    state.counters["groups"] = benchmark::Counter(groups);
}

bool Ready(benchmark::State& state) {
    Keys();
    if (CollectionPipelineManager::GetInstance()->GetAllConfigNames().size() < kPipelines) {
        state.SkipWithError("the pipelines do not build");
        return false;
    }
    return true;
}

void MakeBatch(std::vector<PipelineEventGroup>& groups) {
    groups.clear();
    for (size_t i = 0; i < kBatch; ++i) {
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        group.AddLogEvent()->SetContent(StringView("content"), StringView("a line of a log file"));
        groups.push_back(std::move(group));
    }
}

// Sleeps until the flushers have received `expected` groups in all, so that the
// process's CPU time is the runner's.
void WaitReceived(uint64_t expected) {
    for (uint64_t seen = gReceived.load(); seen < expected; seen = gReceived.load()) {
        gReceived.wait(seen);
    }
}

void BM_ProcessorRunnerDrain(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    const std::vector<QueueKey>& keys = Keys();
    ProcessorRunner runner(static_cast<uint32_t>(state.range(0)),
                           ProcessQueueManager::GetInstance(),
                           CollectionPipelineManager::GetInstance());
    std::vector<PipelineEventGroup> groups;
    groups.reserve(kBatch);
    uint64_t expected = gReceived.load();
    for (auto _ : state) {
        state.PauseTiming();
        MakeBatch(groups);
        for (size_t i = 0; i < kBatch; ++i) {
            runner.PushQueue(keys[i % kPipelines], 0, std::move(groups[i]));
        }
        expected += kBatch;
        gTarget.store(expected);
        state.ResumeTiming();
        runner.Init();
        WaitReceived(expected);
        state.PauseTiming();
        // The idle threads notice the stop within their wait.
        runner.Stop();
        state.ResumeTiming();
    }
    ReportGroups(state);
}
BENCHMARK(BM_ProcessorRunnerDrain)->Arg(1)->Arg(4)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_ProcessorRunnerWithProducer(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    const std::vector<QueueKey>& keys = Keys();
    ProcessorRunner runner(static_cast<uint32_t>(state.range(0)),
                           ProcessQueueManager::GetInstance(),
                           CollectionPipelineManager::GetInstance());
    runner.SetSleeper([](std::chrono::system_clock::duration) { std::this_thread::yield(); });
    runner.Init();
    std::vector<PipelineEventGroup> groups;
    groups.reserve(kBatch);
    uint64_t expected = gReceived.load();
    for (auto _ : state) {
        state.PauseTiming();
        MakeBatch(groups);
        expected += kBatch;
        gTarget.store(expected);
        state.ResumeTiming();
        for (size_t i = 0; i < kBatch; ++i) {
            runner.PushQueue(keys[i % kPipelines], 0, std::move(groups[i]), kForever);
        }
        WaitReceived(expected);
    }
    runner.Stop();
    ReportGroups(state);
}
BENCHMARK(BM_ProcessorRunnerWithProducer)->Arg(1)->Arg(4)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ferrow
