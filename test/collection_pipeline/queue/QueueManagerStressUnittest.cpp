// Eight threads drive the three queue managers at once, as inputs, processing threads,
// flushers, the sending thread and pipeline changes do, with the sender queues' feedback
// wired to the process queue manager. Every group pushed into a queue that lives on is
// popped exactly once, and every unit of a limiter goes back.
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/limiter/ConcurrencyLimiter.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "test/collection_pipeline/queue/QueueTestUtil.h"
#include "test/support/RunningPipelines.h"

DECLARE_int32(sender_queue_gc_threshold_sec);
DECLARE_int32(ferrow_queue_gc_threshold_sec);

namespace ferrow {
namespace {

constexpr uint64_t kThreads = 8;
// Enough to interleave the threads thoroughly, in every build: a pop that skips the
// manager's lock brings the run down within them.
constexpr int kOperationsPerThread = 20000;
constexpr size_t kPipelines = 6;
constexpr size_t kReaders = 4;

// A group of a lasting queue is numbered: the queue's position among them, the pushing
// thread and a count. Groups of the queues that come and go are 0.
constexpr uint64_t kLasting = uint64_t{1} << 63;
uint64_t GroupId(size_t lastingIndex, uint64_t thread, uint64_t seq) {
    return kLasting | (static_cast<uint64_t>(lastingIndex) << 48) | (thread << 40) | seq;
}
size_t LastingIndexOf(uint64_t id) {
    return static_cast<size_t>((id & ~kLasting) >> 48);
}

std::unique_ptr<ProcessQueueItem> MakeGroup(uint64_t id) {
    return std::make_unique<ProcessQueueItem>(PipelineEventGroup(std::make_shared<SourceBuffer>()), id);
}

class QueueManagerStressTest : public ::testing::Test {
protected:
    void SetUp() override {
        FLAGS_sender_queue_gc_threshold_sec = 0;
        FLAGS_ferrow_queue_gc_threshold_sec = 0;
        BoundedSenderQueueInterface::SetFeedback(mProcess);
        mProcess->SetProcessThreadCount(kThreads);
        for (size_t i = 0; i < kPipelines; ++i) {
            const std::string name = "stress/pipeline-" + std::to_string(i);
            mContexts.push_back(test::MakeContext(name));
            const QueueKey key = mKeys->GetKey(name);
            const QueueKey senderKey = mKeys->GetKey(name + "/flusher");
            ASSERT_TRUE(mProcess->CreateOrUpdateBoundedQueue(key, static_cast<uint32_t>(i % 3), *mContexts.back()));
            mSender->CreateQueue(senderKey, "flusher", *mContexts.back(), {{"region", mRegionA}}, 0);
            mProcess->SetDownStreamQueues(key, {mSender->GetQueue(senderKey)});
            mProcess->EnablePop(name);
            mRunning.Run(name);
            mSenderKeyOf[key] = senderKey;
            mStableKeys.push_back(key);
        }
        mContexts.push_back(test::MakeContext("stress/reader", true));
        mReaderCtx = mContexts.back().get();
        mProcess->EnablePop(mReaderCtx->GetConfigName());
        mRunning.Run(mReaderCtx->GetConfigName());
        for (size_t i = 0; i < kReaders; ++i) {
            const QueueKey key = mKeys->GetKey("stress/reader-" + std::to_string(i));
            ASSERT_TRUE(mOnce->CreateOrUpdateQueue(key, 2, *mReaderCtx, test::MakeCheckpoints(3)));
            mReaderKeys.push_back(key);
            mStableKeys.push_back(key);
        }
        // Readers that come and go run under a pipeline of their own.
        mContexts.push_back(test::MakeContext("stress/passing-reader", true));
        mPassingReaderCtx = mContexts.back().get();
        mProcess->EnablePop(mPassingReaderCtx->GetConfigName());
    }

    bool IsReader(QueueKey key) const {
        return std::find(mReaderKeys.begin(), mReaderKeys.end(), key) != mReaderKeys.end();
    }

    // What a processing thread does with a popped group: hands its pipeline back and
    // sends one item for it to the group's sender queue.
    void Process(std::unique_ptr<ProcessQueueItem>& item, std::vector<uint64_t>& popped) {
        if (item->mInProcessPipeline) {
            item->mInProcessPipeline->SubInProcessCount();
        }
        const uint64_t id = item->mInputIndex;
        if ((id & kLasting) == 0) {
            return;
        }
        popped.push_back(id);
        const QueueKey key = mStableKeys[LastingIndexOf(id)];
        if (IsReader(key)) {
            auto range = test::MakeNewRangeItem(id, 1, key);
            EXPECT_EQ(0, mSender->PushQueue(key, std::move(range)));
        } else {
            const QueueKey senderKey = mSenderKeyOf.at(key);
            EXPECT_EQ(0, mSender->PushQueue(senderKey, std::make_unique<SenderQueueItem>("x", 1, nullptr, senderKey)));
        }
    }

    // What the sending side does: most sends finish, some are put back for a later try.
    // The number of items fetched.
    size_t Send(int32_t limit, std::mt19937_64& random) {
        std::vector<SenderQueueItem*> items;
        mSender->GetAvailableItems(items, limit);
        for (SenderQueueItem* item : items) {
            mSender->DecreaseSendingCount(item->mQueueKey, item);
            if (random() % 5 == 0) {
                item->mStatus.store(SendingStatus::IDLE, std::memory_order_release);
            } else {
                EXPECT_TRUE(mSender->RemoveItem(item->mQueueKey, item));
            }
        }
        return items.size();
    }

    void Run(uint64_t thread, std::vector<uint64_t>& pushed, std::vector<uint64_t>& popped) {
        std::mt19937_64 random(thread);
        uint64_t seq = 0;
        for (int op = 0; op < kOperationsPerThread; ++op) {
            if (thread == 0 && op % 10000 == 0) {
                // As self-monitoring does: the records of deleted queues are reclaimed.
                test::MetricSnapshot snapshot;
            }
            const uint64_t dice = random() % 100;
            std::unique_ptr<ProcessQueueItem> item;
            std::string configName;
            if (dice < 30) {
                const size_t index = random() % mStableKeys.size();
                const QueueKey key = mStableKeys[index];
                const uint64_t id = GroupId(index, thread, ++seq);
                if (mProcess->PushQueue(key, MakeGroup(id)) == 0) {
                    pushed.push_back(id);
                }
            } else if (dice < 55) {
                if (mProcess->PopItem(thread, item, configName)) {
                    Process(item, popped);
                }
            } else if (dice < 80) {
                Send(random() % 2 == 0 ? -1 : 20, random);
            } else if (dice < 86) {
                // A pipeline that comes and goes, with groups still queued.
                const std::string name = "stress/passing-" + std::to_string(thread) + "-" + std::to_string(op);
                auto ctx = test::MakeContext(name);
                const QueueKey key = mKeys->GetKey(name);
                if (random() % 2 == 0) {
                    mProcess->CreateOrUpdateBoundedQueue(key, static_cast<uint32_t>(random() % 3), *ctx);
                } else {
                    mProcess->CreateOrUpdateCircularQueue(key, static_cast<uint32_t>(random() % 3), 10, *ctx);
                }
                mProcess->EnablePop(name);
                mProcess->PushQueue(key, MakeGroup(0));
                mProcess->DisablePop(name, true);
                EXPECT_TRUE(mProcess->DeleteQueue(key));
            } else if (dice < 92) {
                // A flusher that comes and goes, its queue collected once empty.
                const std::string name = "stress/passing-flusher-" + std::to_string(thread) + "-" + std::to_string(op);
                const QueueKey key = mKeys->GetKey(name);
                auto ctx = test::MakeContext(name);
                mSender->CreateQueue(key, "flusher", *ctx, {{"region", mRegionB}}, 0);
                mSender->PushQueue(key, std::make_unique<SenderQueueItem>("x", 1, nullptr, key));
                EXPECT_TRUE(mSender->DeleteQueue(key));
                if (random() % 4 == 0) {
                    mSender->ReuseQueue(key);
                    mSender->DeleteQueue(key);
                }
                mSender->ClearUnusedQueues();
            } else if (dice < 97) {
                // A reader that comes and goes, its last range still being sent. (Groups
                // queued at a low priority would wait behind the busy pipelines and keep
                // their pairs alive for the rest of the run.)
                const QueueKey key = mKeys->GetKey("stress/passing-reader-" + std::to_string(thread) + "-"
                                                   + std::to_string(op));
                mOnce->CreateOrUpdateQueue(key, static_cast<uint32_t>(random() % 3), *mPassingReaderCtx,
                                           test::MakeCheckpoints(2));
                mSender->PushQueue(key, test::MakeNewRangeItem(0, 1, key));
                EXPECT_TRUE(mOnce->DeleteQueue(key));
                mOnce->ClearTimeoutQueues();
            } else if (dice < 98) {
                // A reader sets up its ranges again; sends in flight outlive the old slots.
                const QueueKey key = mReaderKeys[random() % mReaderKeys.size()];
                mOnce->CreateOrUpdateQueue(key, 2, *mReaderCtx, test::MakeCheckpoints(3));
            } else if (dice < 99) {
                // A new version of a pipeline: its flusher's limiters change, its queue
                // is stopped and started again.
                const size_t i = random() % kPipelines;
                const QueueKey key = mStableKeys[i];
                mSender->CreateQueue(mSenderKeyOf.at(key), "flusher", *mContexts[i],
                                     {{"region", random() % 2 == 0 ? mRegionA : mRegionB}}, 0);
                mProcess->DisablePop(mContexts[i]->GetConfigName(), false);
                mProcess->EnablePop(mContexts[i]->GetConfigName());
            } else {
                mProcess->Wait(0);
                mSender->Wait(0);
                mProcess->IsAllQueueEmpty();
                mSender->IsAllQueueEmpty();
            }
        }
    }

    ProcessQueueManager* mProcess = ProcessQueueManager::GetInstance();
    SenderQueueManager* mSender = SenderQueueManager::GetInstance();
    ExactlyOnceQueueManager* mOnce = ExactlyOnceQueueManager::GetInstance();
    QueueKeyManager* mKeys = QueueKeyManager::GetInstance();
    gflags::FlagSaver mFlags;
    test::RunningPipelines mRunning;
    std::vector<std::unique_ptr<CollectionPipelineContext>> mContexts;
    CollectionPipelineContext* mReaderCtx = nullptr;
    CollectionPipelineContext* mPassingReaderCtx = nullptr;
    std::shared_ptr<ConcurrencyLimiter> mRegionA = std::make_shared<ConcurrencyLimiter>("region-a", 40);
    std::shared_ptr<ConcurrencyLimiter> mRegionB = std::make_shared<ConcurrencyLimiter>("region-b", 40);
    std::vector<QueueKey> mStableKeys;
    std::vector<QueueKey> mReaderKeys;
    std::map<QueueKey, QueueKey> mSenderKeyOf;
};

TEST_F(QueueManagerStressTest, EveryGroupOfALastingQueueIsPoppedExactlyOnce) {
    std::vector<std::vector<uint64_t>> pushed(kThreads);
    std::vector<std::vector<uint64_t>> popped(kThreads + 1);
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { Run(t, pushed[t], popped[t]); });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    // Drain what is left, as the processing and sending threads would.
    std::mt19937_64 random(99);
    for (int idle = 0; idle < 3;) {
        bool progress = false;
        for (uint64_t t = 0; t < kThreads; ++t) {
            std::unique_ptr<ProcessQueueItem> item;
            std::string configName;
            while (mProcess->PopItem(t, item, configName)) {
                Process(item, popped[kThreads]);
                progress = true;
            }
        }
        while (Send(-1, random) > 0) {
            progress = true;
        }
        idle = progress ? 0 : idle + 1;
    }

    std::vector<uint64_t> allPushed;
    std::vector<uint64_t> allPopped;
    for (const auto& ids : pushed) {
        allPushed.insert(allPushed.end(), ids.begin(), ids.end());
    }
    for (const auto& ids : popped) {
        allPopped.insert(allPopped.end(), ids.begin(), ids.end());
    }
    std::sort(allPushed.begin(), allPushed.end());
    std::sort(allPopped.begin(), allPopped.end());
    // Enough pushes that the threads really met: half an operation count of one thread.
    EXPECT_GT(allPushed.size(), static_cast<size_t>(kOperationsPerThread / 2));
    EXPECT_EQ(allPushed.size(), allPopped.size());
    EXPECT_TRUE(allPushed == allPopped);
    EXPECT_EQ(allPopped.end(), std::adjacent_find(allPopped.begin(), allPopped.end()));

    for (QueueKey key : mStableKeys) {
        EXPECT_TRUE(mProcess->IsValidToPush(key));
    }
    EXPECT_EQ(0U, mRegionA->GetInSendingCount());
    EXPECT_EQ(0U, mRegionB->GetInSendingCount());
    for (const auto& ctx : mContexts) {
        if (auto pipeline = CollectionPipelineManager::GetInstance()->FindConfigByName(ctx->GetConfigName())) {
            EXPECT_EQ(0U, pipeline->GetInProcessCount());
        }
    }
}

} // namespace
} // namespace ferrow
