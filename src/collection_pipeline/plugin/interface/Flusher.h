// A flusher plug-in: takes over event groups, batches and serializes them and pushes
// the bytes into its sender queue, which it names and keys itself in Init. Send runs
// on the processing threads, Flush on the thread of the timeout flush, Init, Start and
// Stop on the main thread; a flusher reached from several of them guards its state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "collection_pipeline/plugin/interface/Plugin.h"
#include "collection_pipeline/queue/QueueKey.h"
#include "common/WallClock.h"
#include "models/PipelineEventGroup.h"

namespace Json {
class Value;
}

namespace ferrow {

class ConcurrencyLimiter;
class SenderQueueItem;

class Flusher : public Plugin {
public:
    // As Input::Init.
    virtual bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) = 0;
    // Takes the queue off the sender queue manager's deletion list, so that a pipeline
    // rebuilt under the same name keeps its queue and the data in it. Always true.
    virtual bool Start();
    // Hands the running pipeline of the configuration to the queued items that hold
    // none, then marks the queue for deletion. Always true.
    virtual bool Stop(bool isPipelineRemoving);
    // Takes the group over; false when the flusher refused it.
    virtual bool Send(PipelineEventGroup&& group) = 0;
    // Flushes the batch registered under `key` with the timeout flush manager.
    virtual bool Flush(size_t key) = 0;
    virtual bool FlushAll() = 0;
    // True: the queue's items need no HTTP request and are removed once taken.
    virtual bool BypassesHttpSink() const { return true; }
    // One log group the plug-in host serialized itself, for `logstore` (empty: the
    // flusher's own). False when the data was discarded, or when the flusher takes no
    // such data (the default).
    virtual bool SendFromPluginHost(std::string&& /*data*/,
                                    const std::string& /*shardHashKey*/,
                                    const std::string& /*logstore*/) {
        return false;
    }
    // The concurrency limiters, by name, and the rate in bytes per second (0: none)
    // that a sender queue of this flusher applies; none by default.
    virtual void GetSendLimits(std::map<std::string, std::shared_ptr<ConcurrencyLimiter>>& /*limiters*/,
                               uint32_t& maxRate) const {
        maxRate = 0;
    }

    // Keys the sender queue named configuration name (empty without a context) + "-" +
    // type name + "-" + `target`; an existing name keeps its key.
    void GenerateQueueKey(const std::string& target);
    QueueKey GetQueueKey() const { return mQueueKey; }
    // The key itself, for holders of a reference that must follow a later key.
    const QueueKey& GetQueueKeyRef() const { return mQueueKey; }

    // Pushes the item into its queue, up to `retryTimes` attempts 10 ms apart while the
    // queue is full, and blocks the calling thread meanwhile. False, logged and alarmed,
    // when the queue is missing or stayed full; the item then stays in `item`.
    bool PushToQueue(std::unique_ptr<SenderQueueItem>&& item, uint32_t retryTimes = 500);
    // The end of a send's completion, for an item its queue still owns: `keep` offers it
    // again from `notBefore` on (the epoch: at once) with its try count + 1, then turns
    // it idle; otherwise it is removed from the queue and destroyed. The caller touches
    // the item no more.
    void HandleItemAfterSend(SenderQueueItem* item,
                             bool keep,
                             std::chrono::system_clock::time_point notBefore = {});

    // What PushToQueue does per attempt and between attempts: SenderQueueManager's
    // PushQueue and a real sleep unless replaced (tests script them). Empty restores.
    using QueuePush = std::function<int(QueueKey, std::unique_ptr<SenderQueueItem>&&)>;
    void SetQueuePush(QueuePush push, Sleeper sleeper) {
        mQueuePush = std::move(push);
        mSleeper = std::move(sleeper);
    }

    // A copy of the instance's plug-in id, set by FlusherInstance::Init.
    const std::string& GetPluginID() const { return mPluginID; }
    void SetPluginID(const std::string& pluginID) { mPluginID = pluginID; }

    // Position among the pipeline's flushers, set by FlusherInstance::Init; the index
    // the router hands out.
    size_t mIndex = 0;

protected:
    QueueKey mQueueKey = -1;
    std::string mPluginID;

private:
    // Raises DISCARD_DATA_ALARM with the labels of the flusher's context (empty without).
    void SendDiscardAlarm(const std::string& message) const;

    QueuePush mQueuePush;
    Sleeper mSleeper;
};

} // namespace ferrow
