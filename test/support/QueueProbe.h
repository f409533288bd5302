// Reads what the queue managers hold for a key, under their locks, for tests that must
// show a queue unchanged or changed: a process queue's kind, size, priority,
// downstream sender queues, feedback receivers and pop switch; a sender queue's size,
// limiters, rate and deletion mark. Header-only: only tests that link
// `collection_pipeline` include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "collection_pipeline/queue/BoundedProcessQueue.h"
#include "collection_pipeline/queue/BoundedSenderQueueInterface.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"

namespace ferrow::test {

class QueueProbe {
public:
    struct ProcessQueueState {
        bool exists = false;
        bool circular = false;
        size_t size = 0;
        size_t capacity = 0;
        uint32_t priority = 0;
        std::vector<BoundedSenderQueueInterface*> downstream;
        // Bounded queues only.
        std::vector<FeedbackInterface*> feedbacks;
        bool popEnabled = false;
        bool operator==(const ProcessQueueState&) const = default;
    };

    struct SenderQueueState {
        bool exists = false;
        size_t size = 0;
        std::vector<const ConcurrencyLimiter*> limiters;
        std::optional<uint32_t> maxRate;
        bool markedForDeletion = false;
        bool operator==(const SenderQueueState&) const = default;
    };

    // The manager reads bounded_process_queue_capacity once, when it is made: in a test
    // process an earlier test may have made it with another value. Bounded queues made
    // from now on take `params`.
    static void SetBoundedQueueParams(const BoundedProcessQueueParams& params) {
        ProcessQueueManager* manager = ProcessQueueManager::GetInstance();
        std::lock_guard<std::mutex> lock(manager->mQueueMux);
        manager->mBoundedQueueCapacity = params.capacity;
        manager->mBoundedQueueHighWatermark = params.highWatermark;
        manager->mBoundedQueueLowWatermark = params.lowWatermark;
    }

    static ProcessQueueState ProcessQueue(QueueKey key) {
        ProcessQueueManager* manager = ProcessQueueManager::GetInstance();
        std::lock_guard<std::mutex> lock(manager->mQueueMux);
        ProcessQueueState state;
        auto it = manager->mQueues.find(key);
        if (it == manager->mQueues.end()) {
            return state;
        }
        const ProcessQueueInterface& queue = **it->second.position;
        state.exists = true;
        state.circular = it->second.type == ProcessQueueManager::QueueType::CIRCULAR;
        state.size = queue.Size();
        state.capacity = queue.GetCapacity();
        state.priority = queue.GetPriority();
        state.downstream = queue.mDownStreamQueues;
        state.popEnabled = queue.mValidToPop;
        if (const auto* bounded = dynamic_cast<const BoundedProcessQueue*>(&queue)) {
            state.feedbacks = bounded->mUpStreamFeedbacks;
        }
        return state;
    }

    static SenderQueueState SenderQueue(QueueKey key) {
        SenderQueueManager* manager = SenderQueueManager::GetInstance();
        SenderQueueState state;
        {
            std::lock_guard<std::mutex> lock(manager->mQueueMux);
            auto it = manager->mQueues.find(key);
            if (it == manager->mQueues.end()) {
                return state;
            }
            const BoundedSenderQueueInterface& queue = it->second;
            state.exists = true;
            state.size = queue.Size();
            for (const auto& entry : queue.mConcurrencyLimiters) {
                state.limiters.push_back(entry.first.get());
            }
            if (queue.mRateLimiter) {
                state.maxRate = queue.mRateLimiter->GetMaxSendBytesPerSecond();
            }
        }
        std::lock_guard<std::mutex> lock(manager->mGCMux);
        state.markedForDeletion = manager->mQueueDeletionTimeMap.count(key) > 0;
        return state;
    }

    static size_t ProcessQueueCount() {
        ProcessQueueManager* manager = ProcessQueueManager::GetInstance();
        std::lock_guard<std::mutex> lock(manager->mQueueMux);
        return manager->mQueues.size();
    }

    static size_t SenderQueueCount() {
        SenderQueueManager* manager = SenderQueueManager::GetInstance();
        std::lock_guard<std::mutex> lock(manager->mQueueMux);
        return manager->mQueues.size();
    }
};

} // namespace ferrow::test
