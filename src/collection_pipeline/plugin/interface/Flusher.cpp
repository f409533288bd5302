#include "collection_pipeline/plugin/interface/Flusher.h"

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/QueueKeyManager.h"

namespace ferrow {

bool Flusher::Start() {
    // Taking the queue off the pending-deletion list joins with the sender queues.
    return true;
}

bool Flusher::Stop(bool /*isPipelineRemoving*/) {
    // Handing the queued items the running pipeline and marking the queue for deletion
    // join with the sender queues.
    return true;
}

void Flusher::GenerateQueueKey(const std::string& target) {
    std::string name = HasContext() ? GetContext().GetConfigName() : std::string();
    name.append("-").append(Name()).append("-").append(target);
    mQueueKey = QueueKeyManager::GetInstance()->GetKey(name);
}

} // namespace ferrow
