#include "runner/ProcessorRunner.h"

#include <chrono>
#include <memory>
#include <utility>

#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "logger/Logger.h"
#include "models/PipelineEventGroup.h"

namespace ferrow {

namespace {
// At 10 ms a pause, one warning a second while a queue keeps refusing.
constexpr uint32_t kAttemptsPerWarning = 100;
constexpr std::chrono::milliseconds kPushRetryPause(10);
} // namespace

ProcessorRunner* ProcessorRunner::GetInstance() {
    static ProcessorRunner sInstance;
    return &sInstance;
}

void ProcessorRunner::SetSleeper(Sleeper sleeper) {
    mSleeper = OrRealSleep(std::move(sleeper));
}

bool ProcessorRunner::PushQueue(QueueKey key, size_t inputIndex, PipelineEventGroup&& group, uint32_t retryTimes) {
    if (retryTimes == 0) {
        return false;
    }
    auto item = std::make_unique<ProcessQueueItem>(std::move(group), inputIndex);
    for (uint32_t i = 0;; ++i) {
        if (ProcessQueueManager::GetInstance()->PushQueue(key, std::move(item)) == 0) {
            return true;
        }
        if (i % kAttemptsPerWarning == 0) {
            LOG_WARNING(sLogger,
                        ("push attempts to process queue continuously failed for the past second", "retry again")(
                            "config", QueueKeyManager::GetInstance()->GetName(key))("input index", inputIndex));
        }
        mSleeper(kPushRetryPause);
        if (i + 1 == retryTimes) {
            group = std::move(item->mEventGroup);
            return false;
        }
    }
}

} // namespace ferrow
