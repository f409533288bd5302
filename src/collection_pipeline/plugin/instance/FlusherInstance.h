// Owns one flusher and counts, in the flusher's own record, every group handed to it
// (before the flusher runs, so a refused group counts too) and the time Send takes.
// The pipeline starts, stops and flushes the flusher directly (GetPlugin).
#pragma once

#include <cstddef>
#include <memory>

#include "collection_pipeline/plugin/instance/PluginInstance.h"
#include "collection_pipeline/plugin/interface/Flusher.h"
#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

class FlusherInstance : public PluginInstance {
public:
    FlusherInstance(std::unique_ptr<Flusher> plugin, const PluginMeta& meta)
        : PluginInstance(meta), mPlugin(std::move(plugin)) {}

    const std::string& Name() const override { return mPlugin->Name(); }
    Flusher* GetPlugin() const { return mPlugin.get(); }

    // Binds the flusher, gives it the plug-in id and its index, creates its record and
    // returns its Init; the counters exist only after a successful Init.
    bool Init(const Json::Value& config,
              CollectionPipelineContext& context,
              size_t flusherIdx,
              Json::Value& optionalGoPipeline);
    // The flusher's Send result.
    bool Send(PipelineEventGroup&& group);

private:
    // Declared first so that the counters are released before the flusher goes.
    std::unique_ptr<Flusher> mPlugin;
    CounterPtr mInEventGroupsTotal;
    CounterPtr mInEventsTotal;
    CounterPtr mInSizeBytes;
    TimeCounterPtr mTotalPackageTimeMs;
};

} // namespace ferrow
