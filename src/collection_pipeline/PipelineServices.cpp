#include "collection_pipeline/PipelineServices.h"

#include <atomic>
#include <utility>

#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/ProcessingIntake.h"
#include "collection_pipeline/SendingIntake.h"
#include "collection_pipeline/batch/TimeoutFlushManager.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/WallClock.h"

namespace ferrow {

namespace {

// The processing road's intake once the road is made. Before that (a test process that
// made no road) a push goes where a runner made at that push would put it: into the
// agent's process queues, with the real pause of a runner no one gave a sleeper.
class AgentIntake final : public ProcessingIntake {
public:
    bool PushQueue(
        QueueKey key, size_t inputIndex, PipelineEventGroup&& group, uint32_t retryTimes, bool wake) override {
        if (ProcessingIntake* road = mRoad.load(std::memory_order_acquire)) {
            return road->PushQueue(key, inputIndex, std::move(group), retryTimes, wake);
        }
        return PipelineServices::Agent().ProcessQueues().PushWaitingForRoom(
            key, inputIndex, std::move(group), retryTimes, wake, mPause);
    }
    void SetRoad(ProcessingIntake* road) { mRoad.store(road, std::memory_order_release); }

private:
    // Set by whichever thread first makes the processing road.
    std::atomic<ProcessingIntake*> mRoad{nullptr};
    const Sleeper mPause = &RealSleep;
};

class AgentServices final : public PipelineServices {
public:
    // The agent's queue managers, the entry points' (their GetInstance forwards here):
    // each made on its first use, after the peers it keeps, so that it is destroyed
    // before them.
    ProcessQueueManager& ProcessQueues() override {
        static ProcessQueueManager sInstance(&ExactlyOnceQueues(), &Pipelines(), this);
        return sInstance;
    }
    ExactlyOnceQueueManager& ExactlyOnceQueues() override {
        static ExactlyOnceQueueManager sInstance(&Pipelines(), nullptr, this);
        return sInstance;
    }
    SenderQueueManager& SenderQueues() override { return *SenderQueueManager::GetInstance(); }
    QueueKeyManager& QueueKeys() override { return *QueueKeyManager::GetInstance(); }
    TimeoutFlushManager& TimeoutFlushes() override { return *TimeoutFlushManager::GetInstance(); }
    const CollectionPipelineManager& Pipelines() override { return *CollectionPipelineManager::GetInstance(); }
    ProcessingIntake& Processing() override { return mIntake; }
    SendingIntake& Sending() override {
        // The agent's sender queues are its sending road's: asking them makes the road,
        // as asking its runner did, and the road hands over its intake as it is made.
        SenderQueues();
        return *mSending.load(std::memory_order_acquire);
    }

    AgentIntake mIntake;
    std::atomic<SendingIntake*> mSending{nullptr};
};

AgentServices& TheAgentServices() {
    // Never destroyed: contexts of the process's statics may ask it as they end.
    static auto* sAgent = new AgentServices();
    return *sAgent;
}

} // namespace

PipelineServices& PipelineServices::Agent() {
    return TheAgentServices();
}

void PipelineServices::SetAgentProcessing(ProcessingIntake* road) {
    TheAgentServices().mIntake.SetRoad(road);
}

void PipelineServices::SetAgentSending(SendingIntake* road) {
    TheAgentServices().mSending.store(road, std::memory_order_release);
}

} // namespace ferrow
