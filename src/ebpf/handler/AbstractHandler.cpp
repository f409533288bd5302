/*
 * Publishes and withdraws the binding that tells driver calls where their events go, and hands
 * finished groups to the process queue. A derived handler takes the snapshot once per call through
 * AcquireContext and passes that same object to Push. A rebinding halfway through a call therefore
 * does not split its groups between two pipelines.
 */
#include "ebpf/handler/AbstractHandler.h"

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "logger/Logger.h"

namespace ferrow::ebpf {

void AbstractHandler::Bind(const CollectionPipelineContext& context, QueueKey queueKey, uint32_t index) {
    auto snapshot = std::make_shared<const HandlerContext>(HandlerContext{queueKey, index, context.GetConfigName()});
    // The release store pairs with the acquire loads, so a thread that sees the new pointer also
    // sees its fields filled in.
    mContext.store(std::move(snapshot), std::memory_order_release);
}

void AbstractHandler::Unbind() {
    // A call that already acquired the old snapshot keeps it alive and still pushes to the old
    // queue key.
    mContext.store(nullptr, std::memory_order_release);
    mUnboundWarned.store(false, std::memory_order_relaxed);
}

std::shared_ptr<const HandlerContext> AbstractHandler::AcquireContext() {
    std::shared_ptr<const HandlerContext> context = mContext.load(std::memory_order_acquire);
    if (context == nullptr) {
        // The exchange returns the old flag, so of several threads arriving together only one
        // logs.
        if (!mUnboundWarned.exchange(true, std::memory_order_relaxed)) {
            LOG_WARNING(sLogger, ("handler not bound, batch dropped", ""));
        }
    }
    return context;
}

template <typename Value>
bool AbstractHandler::PushImpl(const HandlerContext& context,
                               PipelineEventGroup&& group,
                               const char* failure,
                               const Value& value) {
    auto item = std::make_unique<ProcessQueueItem>(std::move(group), context.mPluginIndex);
    // Zero means the queue took the item. The group has been moved into it by now, so the warning
    // below uses only the context and the value.
    if (ProcessQueueManager::GetInstance()->PushQueue(context.mQueueKey, std::move(item)) == 0) {
        return true;
    }
    LOG_WARNING(sLogger, ("configName", context.mConfigName)("pluginIdx", context.mPluginIndex)(failure, value));
    return false;
}

bool AbstractHandler::Push(const HandlerContext& context,
                           PipelineEventGroup&& group,
                           const char* failure,
                           const std::string& value) {
    return PushImpl(context, std::move(group), failure, value);
}

bool AbstractHandler::Push(const HandlerContext& context,
                           PipelineEventGroup&& group,
                           const char* failure,
                           uint64_t value) {
    return PushImpl(context, std::move(group), failure, value);
}

} // namespace ferrow::ebpf
