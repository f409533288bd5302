// Pipeline services with process, exactly-once and sender queues and batch time-outs of
// their own, which take their peers from these services; the keys and the running
// pipelines are the agent's (their managers are made only as the agent's), asked through
// these all the same. Each accessor counts its calls. Header-only: only tests that link
// `collection_pipeline` include it.
#pragma once

#include <map>
#include <string>

#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/batch/TimeoutFlushManager.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"

namespace ferrow::test {

class CountingServices final : public PipelineServices {
public:
    CountingServices()
        : mExactlyOnce(CollectionPipelineManager::GetInstance(), nullptr, this),
          mProcess(&mExactlyOnce, CollectionPipelineManager::GetInstance(), this),
          mSender(nullptr, this) {}

    ProcessQueueManager& ProcessQueues() override { return Asked("process queues", mProcess); }
    ExactlyOnceQueueManager& ExactlyOnceQueues() override { return Asked("exactly-once queues", mExactlyOnce); }
    SenderQueueManager& SenderQueues() override { return Asked("sender queues", mSender); }
    QueueKeyManager& QueueKeys() override { return Asked("queue keys", *QueueKeyManager::GetInstance()); }
    TimeoutFlushManager& TimeoutFlushes() override { return Asked("batch time-outs", mTimeouts); }
    const CollectionPipelineManager& Pipelines() override {
        return Asked("running pipelines", *CollectionPipelineManager::GetInstance());
    }

    std::map<std::string, int> mAsked;
    ExactlyOnceQueueManager mExactlyOnce;
    ProcessQueueManager mProcess;
    SenderQueueManager mSender;
    TimeoutFlushManager mTimeouts;

private:
    template <typename T>
    T& Asked(const std::string& what, T& object) {
        ++mAsked[what];
        return object;
    }
};

} // namespace ferrow::test
