// What every part of one pipeline knows about the pipeline as a whole: its
// configuration name and creation time, its global settings, the key of its process
// queue, the pipeline object, the labels of its alarms and metrics, how the
// configuration's plug-ins are arranged, the logger and alarm manager through which its
// parts report, and the services (queues, keys, batch time-outs, running pipelines)
// they take from the roads they run on. A pipeline holds one and hands a pointer to it
// to its plug-ins, router and queues. Filled on the thread that builds the pipeline,
// read afterwards from every thread that works for it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "collection_pipeline/GlobalConfig.h"
#include "collection_pipeline/queue/QueueKey.h"
#include "common/ConfigReportContext.h"

namespace ferrow {

class CollectionPipeline;
class Flusher;
class PipelineServices;

// The names and reporters are those of ConfigReportContext (common/), through which the
// parameter readers and the compressor factory below the framework take it.
class CollectionPipelineContext : public ConfigReportContext {
public:
    // Logs through sLogger, raises alarms through AlarmManager::GetInstance() and takes
    // the agent's services (PipelineServices::Agent).
    CollectionPipelineContext();
    CollectionPipelineContext(const CollectionPipelineContext&) = delete;
    CollectionPipelineContext& operator=(const CollectionPipelineContext&) = delete;

    uint32_t GetCreateTime() const { return mCreateTime; }
    void SetCreateTime(uint32_t time) { mCreateTime = time; }
    GlobalConfig& GetGlobalConfig() { return mGlobalConfig; }
    const GlobalConfig& GetGlobalConfig() const { return mGlobalConfig; }
    // -1 until the pipeline asks for its key; stays -1 for an exactly-once pipeline.
    QueueKey GetProcessQueueKey() const { return mProcessQueueKey; }
    void SetProcessQueueKey(QueueKey key) { mProcessQueueKey = key; }
    // Only once the pipeline has set itself.
    CollectionPipeline& GetPipeline() const { return *mPipeline; }
    bool HasPipeline() const { return mPipeline != nullptr; }
    void SetPipeline(CollectionPipeline* pipeline) { mPipeline = pipeline; }

    // What the pipeline and its parts take from the roads. A pipeline over other
    // services is set to them before it is built; they outlive it.
    PipelineServices& GetServices() const { return *mServices; }
    void SetServices(PipelineServices& services) { mServices = &services; }

    // The pipeline's "flusher_zaq" (not owned; the pipeline owns it), the last one when
    // there are several; its sender-queue key is the logstore key.
    void SetZaqInfo(const Flusher* flusher) { mZaqInfo = flusher; }

    // The sender-queue key of the logstore: that of the pipeline's "flusher_zaq" once
    // it is set; before, QueueKeyManager's key of the configuration name +
    // "-flusher_zaq-", computed by the first call (safe against concurrent first calls)
    // and the same reference ever after. Out of line, for the framework and above.
    const QueueKey& GetLogstoreKey() const;

    // The file reader must deliver whole JSON records.
    bool RequiringJsonReader() const { return mRequiringJsonReader; }
    void SetRequiringJsonReaderFlag(bool flag) { mRequiringJsonReader = flag; }
    // Processor 0 is the native "processor_parse_ondral_native".
    bool IsFirstProcessorOndral() const { return mIsFirstProcessorOndral; }
    void SetIsFirstProcessorOndralFlag(bool flag) { mIsFirstProcessorOndral = flag; }
    // Processor 0 parses JSON.
    bool IsFirstProcessorJson() const { return mIsFirstProcessorJson; }
    void SetIsFirstProcessorJsonFlag(bool flag) { mIsFirstProcessorJson = flag; }
    bool IsExactlyOnceEnabled() const { return mIsExactlyOnceEnabled; }
    void SetExactlyOnceFlag(bool flag) { mIsExactlyOnceEnabled = flag; }
    bool HasNativeProcessors() const { return mHasNativeProcessors; }
    void SetHasNativeProcessorsFlag(bool flag) { mHasNativeProcessors = flag; }
    // A processor of the pipeline masks what records hold: a report of a record that a
    // processor could not handle quotes none of it, as the masking has not run yet.
    bool MasksRecords() const { return mMasksRecords; }
    void SetMasksRecordsFlag(bool flag) { mMasksRecords = flag; }
    // The configuration flushes through its extended half in the plug-in host.
    bool IsFlushingThroughExtendedPipeline() const { return mIsFlushingThroughExtendedPipeline; }
    void SetIsFlushingThroughExtendedPipelineFlag(bool flag) { mIsFlushingThroughExtendedPipeline = flag; }

private:
    uint32_t mCreateTime = 0;
    GlobalConfig mGlobalConfig;
    QueueKey mProcessQueueKey = -1;
    CollectionPipeline* mPipeline = nullptr;
    PipelineServices* mServices;
    const Flusher* mZaqInfo = nullptr;
    mutable std::once_flag mLogstoreKeyOnce;
    mutable QueueKey mLogstoreKey = -1;

    bool mRequiringJsonReader = false;
    bool mIsFirstProcessorOndral = false;
    bool mIsFirstProcessorJson = false;
    bool mIsExactlyOnceEnabled = false;
    bool mHasNativeProcessors = false;
    bool mIsFlushingThroughExtendedPipeline = false;
    bool mMasksRecords = false;
};

} // namespace ferrow
