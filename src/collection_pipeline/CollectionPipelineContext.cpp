#include "collection_pipeline/CollectionPipelineContext.h"

#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/plugin/interface/Flusher.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

CollectionPipelineContext::CollectionPipelineContext()
    : ConfigReportContext(sLogger, AlarmManager::GetInstance()), mServices(&PipelineServices::Agent()) {
}

const QueueKey& CollectionPipelineContext::GetLogstoreKey() const {
    if (mZaqInfo != nullptr) {
        return mZaqInfo->GetQueueKeyRef();
    }
    // The name a "flusher_zaq" of this configuration gives its sender queue for an
    // empty target.
    std::call_once(mLogstoreKeyOnce,
                   [this] { mLogstoreKey = GetServices().QueueKeys().GetKey(GetConfigName() + "-flusher_zaq-"); });
    return mLogstoreKey;
}

} // namespace ferrow
