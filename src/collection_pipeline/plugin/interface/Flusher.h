// A flusher plug-in: takes over event groups, batches and serializes them and pushes
// the bytes into its sender queue, which it names and keys itself in Init. Send runs
// on the processing threads, Flush on the thread of the timeout flush, Init, Start and
// Stop on the main thread; a flusher reached from several of them guards its state.
#pragma once

#include <cstddef>
#include <string>

#include "collection_pipeline/plugin/interface/Plugin.h"
#include "collection_pipeline/queue/QueueKey.h"
#include "models/PipelineEventGroup.h"

namespace Json {
class Value;
}

namespace ferrow {

class Flusher : public Plugin {
public:
    // As Input::Init.
    virtual bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) = 0;
    virtual bool Start();
    virtual bool Stop(bool isPipelineRemoving);
    // Takes the group over; false when the flusher refused it.
    virtual bool Send(PipelineEventGroup&& group) = 0;
    // Flushes the batch registered under `key` with the timeout flush manager.
    virtual bool Flush(size_t key) = 0;
    virtual bool FlushAll() = 0;
    // True: the queue's items need no HTTP request and are removed once taken.
    virtual bool BypassesHttpSink() const { return true; }

    // Keys the sender queue named configuration name (empty without a context) + "-" +
    // type name + "-" + `target`; an existing name keeps its key.
    void GenerateQueueKey(const std::string& target);
    QueueKey GetQueueKey() const { return mQueueKey; }

    // A copy of the instance's plug-in id, set by FlusherInstance::Init.
    const std::string& GetPluginID() const { return mPluginID; }
    void SetPluginID(const std::string& pluginID) { mPluginID = pluginID; }

    // Position among the pipeline's flushers, set by FlusherInstance::Init; the index
    // the router hands out.
    size_t mIndex = 0;

protected:
    QueueKey mQueueKey = -1;
    std::string mPluginID;
};

} // namespace ferrow
