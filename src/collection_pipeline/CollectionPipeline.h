// One running pipeline: the native input, processor and flusher instances its
// configuration names, the router that picks flushers for each processed group, the
// context every part of it points to, its metrics, and the two documents of the part
// that runs in the plug-in host (the half with input, known there as name + "/1", and
// the half without, name + "/2"). Created empty inside a shared handle and filled
// once by the pipeline build; held by the running-pipeline table and by whatever still
// works for it (a popped process-queue item, a queued sender item, a host callback).
// Never copied or moved: plug-ins keep a plain pointer to the context.
//
// After the build only the plug-in id counter (inputs that create inner processors),
// the in-process count and the metric values change, all atomically.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/FlusherInstance.h"
#include "collection_pipeline/plugin/instance/InputInstance.h"
#include "collection_pipeline/plugin/instance/ProcessorInstance.h"
#include "collection_pipeline/route/Router.h"
#include "logger/Logger.h"
#include "monitor/metric_models/MetricRecord.h"
#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

class CollectionPipeline {
public:
    CollectionPipeline() = default;
    // The plug-ins go first, while the context and the document they may point into
    // still exist.
    ~CollectionPipeline();
    CollectionPipeline(const CollectionPipeline&) = delete;
    CollectionPipeline& operator=(const CollectionPipeline&) = delete;

    // The next plug-in id in decimal: "1" for the first. The counter is 16 bits wide,
    // so after "65535" comes "0".
    std::string GenerateNextPluginId();
    // The last id handed out ("0" before any), without taking a new one.
    std::string GetCurrentPluginId() const;

    // The configuration name.
    const std::string& GetName() const { return mName; }
    CollectionPipelineContext& GetContext() { return mContext; }
    const CollectionPipelineContext& GetContext() const { return mContext; }
    // The whole configuration document; null before the build.
    const std::unique_ptr<Json::Value>& GetConfig() const { return mConfig; }
    // In flusher order: the position is the index the router hands out.
    const std::vector<std::unique_ptr<FlusherInstance>>& GetFlushers() const { return mFlushers; }

    // A process-queue pop adds one for each item it hands out for this pipeline; the
    // processing thread takes it away when it has finished the item.
    void AddInProcessCount() { mInProcessCount.fetch_add(1, std::memory_order_acq_rel); }
    // At 0 the count stays 0 (no wrap) and the imbalance is logged.
    void SubInProcessCount() {
        uint16_t count = mInProcessCount.load(std::memory_order_acquire);
        do {
            if (count == 0) {
                LOG_ERROR(sLogger, ("in processing count error", "sub when 0")("config", mName));
                return;
            }
        } while (!mInProcessCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
    }
    uint16_t GetInProcessCount() const { return mInProcessCount.load(std::memory_order_acquire); }

private:
    std::string mName;
    // The position of an input is its input index.
    std::vector<std::unique_ptr<InputInstance>> mInputs;
    // What the pipeline adds by itself: at most the tag processor.
    std::vector<std::unique_ptr<ProcessorInstance>> mInnerProcessorLine;
    std::vector<std::unique_ptr<ProcessorInstance>> mProcessorLine;
    std::vector<std::unique_ptr<FlusherInstance>> mFlushers;
    Router mRouter;
    Json::Value mExtendedPipelineWithInput;
    Json::Value mExtendedPipelineWithoutInput;
    CollectionPipelineContext mContext;
    std::unique_ptr<Json::Value> mConfig;
    std::optional<std::string> mSingletonInput;
    std::atomic<uint16_t> mPluginId{0};
    std::atomic<uint16_t> mInProcessCount{0};

    // Empty until the build's last step; every update is skipped while empty.
    MetricsRecordRef mMetricsRecordRef;
    IntGaugePtr mStartTime;
    CounterPtr mProcessorsInEventsTotal;
    CounterPtr mProcessorsInGroupsTotal;
    CounterPtr mProcessorsInSizeBytes;
    TimeCounterPtr mProcessorsTotalProcessTimeMs;
    CounterPtr mFlushersInGroupsTotal;
    CounterPtr mFlushersInEventsTotal;
    CounterPtr mFlushersInSizeBytes;
    TimeCounterPtr mFlushersTotalPackageTimeMs;
};

} // namespace ferrow
