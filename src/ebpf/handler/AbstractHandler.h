// What every eBPF event handler shares: the binding to the pipeline that holds its
// plug-in type, read by the driver's threads, written by the configuration thread, and
// the push of a finished group into that pipeline's process queue.
//
// The binding is one immutable snapshot (queue key, input index, a copy of the
// configuration name) swapped atomically, so a call sees one consistent set and never
// touches a pipeline context, which may be gone while the driver still calls back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "collection_pipeline/queue/QueueKey.h"

namespace ferrow {

class CollectionPipelineContext;
class PipelineEventGroup;

namespace ebpf {

struct HandlerContext {
    QueueKey mQueueKey = -1;
    uint32_t mPluginIndex = 0;
    std::string mConfigName;
};

class AbstractHandler {
public:
    AbstractHandler() = default;
    AbstractHandler(const AbstractHandler&) = delete;
    AbstractHandler& operator=(const AbstractHandler&) = delete;

    // Binds the handler to the pipeline of `context`: its name, `queueKey` and `index`.
    void Bind(const CollectionPipelineContext& context, QueueKey queueKey, uint32_t index);
    // Later calls build nothing until the next Bind.
    void Unbind();
    // The current binding; null while unbound.
    std::shared_ptr<const HandlerContext> Context() const { return mContext.load(std::memory_order_acquire); }

    // Events put into groups, whether their push succeeded or not.
    uint64_t GetProcessedCount() const { return mProcessedCount.load(std::memory_order_relaxed); }
    // Events of the calls that arrived while unbound.
    uint64_t GetUnboundDroppedCount() const { return mUnboundDropped.load(std::memory_order_relaxed); }

protected:
    // The binding for one call; null while unbound, with one warning after each
    // unbinding. The caller then counts what it drops with DropUnbound.
    std::shared_ptr<const HandlerContext> AcquireContext();
    void DropUnbound(uint64_t events) { mUnboundDropped.fetch_add(events, std::memory_order_relaxed); }
    void AddProcessed(uint64_t events) { mProcessedCount.fetch_add(events, std::memory_order_relaxed); }
    // Pushes the group, which is dropped with one warning when the queue refuses it
    // (full, or no queue for the key): no retry, no back-pressure towards the driver.
    bool Push(const HandlerContext& context, PipelineEventGroup&& group, const char* failure, const std::string& value);
    bool Push(const HandlerContext& context, PipelineEventGroup&& group, const char* failure, uint64_t value);

private:
    template <typename Value>
    bool PushImpl(const HandlerContext& context, PipelineEventGroup&& group, const char* failure, const Value& value);

    std::atomic<std::shared_ptr<const HandlerContext>> mContext;
    std::atomic<uint64_t> mProcessedCount{0};
    std::atomic<uint64_t> mUnboundDropped{0};
    // Set once the warning of the current unbound spell has been logged.
    std::atomic<bool> mUnboundWarned{false};
};

} // namespace ebpf
} // namespace ferrow
