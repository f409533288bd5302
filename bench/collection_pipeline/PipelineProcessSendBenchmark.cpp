// The framework's own cost on a processing thread: CollectionPipeline::Process and Send
// of one 100-event group through a native pipeline of 0, 3 or 6 processors that do
// nothing (and one in the tag processor's place, which every native pipeline has) and
// one flusher that does nothing, built as the agent builds it. Reports events per
// second of one thread, heap allocations per group, and the DataSize walks per group
// that the counting costs: pipeline in 1, each processor instance 2 (in and out),
// pipeline out 1, router 1, flusher instance 1.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/AccessLogGroup.h"
#include "bench/support/CountingAllocator.h"
#include "bench/support/NoopPlugins.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/plugin/creator/PluginCreator.h"
#include "common/JsonUtil.h"
#include "config/CollectionConfig.h"

namespace ferrow {
namespace {

constexpr size_t kGroupEvents = 100;

// Keeps the group it is handed, so that the benchmark hands the same group round again.
class KeepingFlusher : public bench::NoopFlusher {
public:
    bool Send(PipelineEventGroup&& group) override {
        mKept.emplace_back(std::move(group));
        return true;
    }

    std::vector<PipelineEventGroup> mKept;
};

void RegisterOnce() {
    static const bool sRegistered = [] {
        bench::RegisterNoopInputAndProcessors();
        PluginRegistry* registry = PluginRegistry::GetInstance();
        registry->RegisterFlusherCreator(
            std::make_unique<bench::Creator<FlusherInstance, KeepingFlusher>>("flusher_noop"));
        return true;
    }();
    (void)sRegistered;
}

void BM_PipelineProcessAndSend(benchmark::State& state) {
    RegisterOnce();
    std::string processors;
    for (int64_t i = 0; i < state.range(0); ++i) {
        processors += std::string(i == 0 ? "" : ",") + R"({"Type": "processor_noop"})";
    }
    Json::Value doc;
    std::string error;
    ParseJsonString(R"({"inputs": [{"Type": "input_noop"}], "processors": [)" + processors
                        + R"(], "flushers": [{"Type": "flusher_noop"}]})",
                    doc,
                    error);
    CollectionConfig config("bench-" + std::to_string(state.range(0)), std::make_unique<Json::Value>(doc));
    auto pipeline = std::make_shared<CollectionPipeline>();
    if (!config.Parse() || !pipeline->Init(std::move(config))) {
        state.SkipWithError("the pipeline does not build");
        return;
    }
    auto& flusher = static_cast<KeepingFlusher&>(*pipeline->GetFlushers()[0]->GetPlugin());
    flusher.mKept.reserve(1);
    std::vector<PipelineEventGroup> groups;
    groups.reserve(1);
    groups.push_back(bench::MakeAccessLogGroup(kGroupEvents));

    const uint64_t start = bench::HeapAllocationCount();
    for (auto _ : state) {
        pipeline->Process(groups, 0);
        pipeline->Send(std::move(groups));
        groups.clear();
        groups.push_back(std::move(flusher.mKept.back()));
        flusher.mKept.clear();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["events/s"] = benchmark::Counter(iterations * kGroupEvents, benchmark::Counter::kIsRate);
    state.counters["allocs/group"]
        = benchmark::Counter(static_cast<double>(bench::HeapAllocationCount() - start) / iterations);
    state.counters["DataSize walks/group"] = benchmark::Counter(static_cast<double>(6 + 2 * state.range(0)));
}
BENCHMARK(BM_PipelineProcessAndSend)->Arg(0)->Arg(3)->Arg(6);

} // namespace
} // namespace ferrow
