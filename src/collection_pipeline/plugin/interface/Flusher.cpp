/*
 * Carries the part of a flusher that deals with its sender queue. GenerateQueueKey fixes the key
 * that Start and Stop use to keep or delete the queue. PushToQueue takes the queue from the item
 * itself and retries while it is full, and HandleItemAfterSend later decides whether a sent item
 * stays. Data that cannot be queued is given up with a log line and an alarm.
 */
#include "collection_pipeline/plugin/interface/Flusher.h"

#include <chrono>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueItem.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

namespace {

constexpr std::chrono::milliseconds kPushRetryInterval(10);
// A full queue is reported once per this many failed attempts (about a second).
constexpr uint32_t kPushWarningEvery = 100;

// What a push attempt returns. PushToQueue tests for 0 and 2 and retries on anything else.
enum PushResult : int { kAccepted = 0, kQueueFull = 1, kQueueNotFound = 2 };

} // namespace

bool Flusher::Start() {
    GetServices().SenderQueues().ReuseQueue(mQueueKey);
    return true;
}

bool Flusher::Stop(bool /*isPipelineRemoving*/) {
    // The queued items hold the pipeline since they were made, and with it this flusher,
    // until they are gone.
    GetServices().SenderQueues().DeleteQueue(mQueueKey);
    return true;
}

// With configuration "app", type "flusher_zaq" and target "t" the name is "app-flusher_zaq-t";
// without a context it is "-flusher_zaq-t".
void Flusher::GenerateQueueKey(const std::string& target) {
    std::string name = HasContext() ? GetContext().GetConfigName() : std::string();
    name.append("-").append(Name()).append("-").append(target);
    mQueueKey = GetServices().QueueKeys().GetKey(name);
}

bool Flusher::PushToQueue(std::unique_ptr<SenderQueueItem>&& item, uint32_t retryTimes) {
    // Key and name are copied before the first attempt, since an accepted push takes the item
    // away.
    const QueueKey key = item->mQueueKey;
    const std::string queueName = GetServices().QueueKeys().GetName(key);
    // With the default 500 attempts, each failed one followed by a 10 ms pause, a queue that stays
    // full blocks the caller for about 5 seconds. With `retryTimes` 0 nothing is tried and the
    // call ends as for a full queue.
    for (uint32_t attempt = 0; attempt < retryTimes; ++attempt) {
        const int result = mQueuePush ? mQueuePush(key, std::move(item))
                                      : GetServices().SenderQueues().PushQueue(key, std::move(item));
        if (result == kAccepted) {
            return true;
        }
        // A missing queue ends the call at once; only a full one is worth waiting for.
        if (result == kQueueNotFound) {
            LOG_ERROR(sLogger,
                      ("failed to push data to sender queue", "queue not found")("action", "discard data")(
                          "config-flusher-dst", queueName));
            SendDiscardAlarm("failed to push data to sender queue: queue not found\taction: discard "
                             "data\tconfig-flusher-dst: "
                             + queueName);
            return false;
        }
        if (attempt % kPushWarningEvery == 0) {
            LOG_WARNING(sLogger,
                        ("push attempts to sender queue continuously failed for the past second",
                         "retry again")("config-flusher-dst", queueName));
        }
        if (mSleeper) {
            mSleeper(kPushRetryInterval);
        } else {
            RealSleep(kPushRetryInterval);
        }
    }
    LOG_WARNING(sLogger,
                ("failed to push data to sender queue", "queue full")("action", "discard data")(
                    "config-flusher-dst", queueName));
    SendDiscardAlarm("failed to push data to sender queue: queue full\taction: discard data\tconfig-flusher-dst: "
                     + queueName);
    return false;
}

void Flusher::HandleItemAfterSend(SenderQueueItem* item, bool keep, std::chrono::system_clock::time_point notBefore) {
    if (keep) {
        // Written before the status: the fetch that sees the item idle again sees its new
        // count and time.
        ++item->mTryCnt;
        item->mNotBefore = notBefore;
        // From this store on the item can be fetched again by another thread, so nothing may be
        // written to it afterwards.
        item->mStatus.store(SendingStatus::IDLE, std::memory_order_release);
        return;
    }
    GetServices().SenderQueues().RemoveItem(item->mQueueKey, item);
}

void Flusher::SendDiscardAlarm(const std::string& message) const {
    // This case has to come first, because GetContext dereferences the context pointer. The alarm
    // then goes to the global manager without labels, otherwise to the context's own alarm with
    // them.
    if (!HasContext()) {
        AlarmManager::GetInstance()->SendAlarm(DISCARD_DATA_ALARM, message);
        return;
    }
    const CollectionPipelineContext& context = GetContext();
    context.GetAlarm().SendAlarm(DISCARD_DATA_ALARM,
                                 message,
                                 context.GetRegion(),
                                 context.GetProjectName(),
                                 context.GetConfigName(),
                                 context.GetLogstoreName());
}

} // namespace ferrow
