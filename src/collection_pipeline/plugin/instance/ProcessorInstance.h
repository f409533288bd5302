// Owns one processor and counts, in the processor's own record, the events and bytes
// that go in and out and the time it takes. Process may run on several processing
// threads at once: the counters are atomic and nothing is locked or allocated per call.
#pragma once

#include <memory>
#include <vector>

#include "collection_pipeline/plugin/instance/PluginInstance.h"
#include "collection_pipeline/plugin/interface/Processor.h"
#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

class ProcessorInstance : public PluginInstance {
public:
    ProcessorInstance(std::unique_ptr<Processor> plugin, const PluginMeta& meta)
        : PluginInstance(meta), mPlugin(std::move(plugin)) {}

    const std::string& Name() const override { return mPlugin->Name(); }
    Processor* GetPlugin() const { return mPlugin.get(); }

    // Binds the processor, creates its record and returns its Init; the counters exist
    // only after a successful Init.
    bool Init(const Json::Value& config, CollectionPipelineContext& context);
    // Runs the processor over the groups; an empty vector is neither processed nor counted.
    // With `sizes` holding each group's DataSize as the groups come in, they are counted
    // from it, and it is given the sizes the processor leaves: processors in a row then
    // walk each group once between two of them, not twice.
    void Process(std::vector<PipelineEventGroup>& logGroupList, std::vector<size_t>* sizes = nullptr);

private:
    // Declared first so that the counters are released before the processor goes.
    std::unique_ptr<Processor> mPlugin;
    CounterPtr mInEventsTotal;
    CounterPtr mOutEventsTotal;
    CounterPtr mInSizeBytes;
    CounterPtr mOutSizeBytes;
    TimeCounterPtr mTotalProcessTimeMs;
};

} // namespace ferrow
