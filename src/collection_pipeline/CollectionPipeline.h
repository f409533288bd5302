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

#include <gflags/gflags_declare.h>

#include <atomic>
#include <cstddef>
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
#include "common/WallClock.h"
#include "logger/Logger.h"
#include "monitor/metric_models/MetricRecord.h"
#include "monitor/metric_models/MetricTypes.h"

DECLARE_int32(default_plugin_log_queue_size);

namespace ferrow {

struct CollectionConfig;

// An extended entry's type: the plug-in type, "/" and the plug-in id.
std::string MakePluginTypeWithId(const std::string& pluginType, const std::string& pluginId);

// Shares itself with the sender items its flushers make (SenderQueueItem).
class CollectionPipeline : public std::enable_shared_from_this<CollectionPipeline> {
public:
    CollectionPipeline() = default;
    // The plug-ins go first, while the context and the document they may point into
    // still exist.
    ~CollectionPipeline();
    CollectionPipeline(const CollectionPipeline&) = delete;
    CollectionPipeline& operator=(const CollectionPipeline&) = delete;

    // Builds the pipeline from an accepted configuration, whose document it takes over;
    // may append the default aggregator to the configuration's aggregators. Once per
    // object, on the main thread. False when the pipeline cannot run: the object is
    // then only destroyed, and nothing that a running pipeline of the same name uses
    // (its process queue, its sender queues' limiters and rate, its halves in the
    // plug-in host) was changed.
    bool Init(CollectionConfig&& config);
    // Flushers, the half without input, the process queue, the half with input and the
    // inputs come up in that order.
    void Start();
    // The reverse, waiting for every group a processing thread still holds.
    // `isRemoving`: the configuration is gone for good (false: a new build of it takes over).
    void Stop(bool isRemoving);
    // Runs the input's inner processors, the pipeline's own and the configured ones over
    // the groups, in place. An input index outside the inputs drops the groups.
    void Process(std::vector<PipelineEventGroup>& logGroupList, size_t inputIndex);
    // Routes every group to its flushers; false when any hand-over failed.
    bool Send(std::vector<PipelineEventGroup>&& groupList);
    // FlushAll of every flusher, then the timeout records are cleared; false when any failed.
    bool FlushBatch();
    bool RemoveProcessQueue() const;

    // What Stop's wait reads and sleeps on; empty restores the system clock and a real sleep.
    void SetClock(WallClock clock, Sleeper sleeper) {
        mClock = OrSystemClock(std::move(clock));
        mSleeper = OrRealSleep(std::move(sleeper));
    }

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
    // The type of the singleton input it runs, if it has one.
    const std::optional<std::string>& GetSingletonInput() const { return mSingletonInput; }
    // For tests that enter pipelines in the running table without building them.
    void SetConfigForTest(const Json::Value& config) { mConfig = std::make_unique<Json::Value>(config); }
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
    // Init's steps; Init itself undoes what a failure left staged.
    bool Build(CollectionConfig& config);
    bool LoadExtendedPipelines();
    void ReportExtendedLoadFailure(const char* half, const std::string& text) const;
    void ReportBuildFailure(const std::string& message) const;
    void WaitAllItemsInProcessFinished();
    // Documents of the plug-in host's halves.
    void AddPluginToExtendedPipeline(const std::string& type,
                                     const Json::Value& plugin,
                                     const char* module,
                                     Json::Value& dst) const;
    static void MergeExtendedPipeline(Json::Value& src, Json::Value& dst);
    static void CopyExtendedGlobalParams(const Json::Value& extendedParams, Json::Value& half);
    void CopyNativeGlobalParams(Json::Value& half) const;
    static void CopyTagParams(const Json::Value* global, Json::Value& half);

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
    // Names the plug-in host holds a half under for this build; a failed build unloads them.
    std::vector<std::string> mLoadedHalves;
    // A bad input index is reported once per pipeline.
    std::atomic<bool> mBadInputIndexReported{false};
    WallClock mClock = SystemClockNow;
    Sleeper mSleeper = RealSleep;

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
