// Pipeline services with process, exactly-once and sender queues and batch time-outs of
// their own, which take their peers from these services, an intake that pushes into
// their process queues and one that records the items resent at once; the keys and the
// running pipelines are the agent's (their managers are made only as the agent's), asked
// through these all the same. Each accessor counts its calls. Header-only: only tests
// that link `collection_pipeline` include it.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/ProcessingIntake.h"
#include "collection_pipeline/SendingIntake.h"
#include "collection_pipeline/batch/TimeoutFlushManager.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/WallClock.h"

namespace ferrow::test {

class CountingServices final : public PipelineServices {
public:
    CountingServices()
        : mExactlyOnce(CollectionPipelineManager::GetInstance(), nullptr, this),
          mProcess(&mExactlyOnce, CollectionPipelineManager::GetInstance(), this),
          mSender(nullptr, this),
          mIntake(mProcess) {}

    ProcessQueueManager& ProcessQueues() override { return Asked("process queues", mProcess); }
    ExactlyOnceQueueManager& ExactlyOnceQueues() override { return Asked("exactly-once queues", mExactlyOnce); }
    SenderQueueManager& SenderQueues() override { return Asked("sender queues", mSender); }
    QueueKeyManager& QueueKeys() override { return Asked("queue keys", *QueueKeyManager::GetInstance()); }
    TimeoutFlushManager& TimeoutFlushes() override { return Asked("batch time-outs", mTimeouts); }
    const CollectionPipelineManager& Pipelines() override {
        return Asked("running pipelines", *CollectionPipelineManager::GetInstance());
    }
    ProcessingIntake& Processing() override { return Asked("processing", mIntake); }
    SendingIntake& Sending() override { return Asked("sending", mResent); }

    // Waits for room in the services' process queues as the agent's runner does.
    class Intake final : public ProcessingIntake {
    public:
        explicit Intake(ProcessQueueManager& queues) : mQueues(queues) {}
        bool PushQueue(
            QueueKey key, size_t inputIndex, PipelineEventGroup&& group, uint32_t retryTimes, bool wake) override {
            return mQueues.PushWaitingForRoom(key, inputIndex, std::move(group), retryTimes, wake, &RealSleep);
        }

    private:
        ProcessQueueManager& mQueues;
    };
    struct Resent final : SendingIntake {
        void ResendNow(SenderQueueItem* item) override { items.push_back(item); }
        std::vector<SenderQueueItem*> items;
    };

    std::map<std::string, int> mAsked;
    ExactlyOnceQueueManager mExactlyOnce;
    ProcessQueueManager mProcess;
    SenderQueueManager mSender;
    TimeoutFlushManager mTimeouts;
    Intake mIntake;
    Resent mResent;

private:
    template <typename T>
    T& Asked(const std::string& what, T& object) {
        ++mAsked[what];
        return object;
    }
};

} // namespace ferrow::test
