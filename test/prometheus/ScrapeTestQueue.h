// What the scraping tests share: a real bounded process queue of the agent's queue
// manager under the test's own name (capacity 1, so one waiting group fills it), with
// a drainer thread that keeps every group it pops, and readers of those groups.
#pragma once

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "models/RawEvent.h"
#include "test/support/RunningPipelines.h"

DECLARE_int32(bounded_process_queue_capacity);

namespace ferrow::test {

class ScrapeTestQueue {
public:
    explicit ScrapeTestQueue(const std::string& suffix = "queue") {
        // Read when the manager is first made, which a test process does here.
        FLAGS_bounded_process_queue_capacity = 1;
        mName = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + suffix;
        mContext.SetConfigName(mName);
        mKey = QueueKeyManager::GetInstance()->GetKey(mName);
        ProcessQueueManager* queues = ProcessQueueManager::GetInstance();
        EXPECT_TRUE(queues->CreateOrUpdateBoundedQueue(mKey, 0, mContext));
        queues->EnablePop(mName);
        mRunning.Run(mName);
    }
    ~ScrapeTestQueue() {
        StopDrainer();
        ProcessQueueManager::GetInstance()->DeleteQueue(mKey);
    }
    ScrapeTestQueue(const ScrapeTestQueue&) = delete;
    ScrapeTestQueue& operator=(const ScrapeTestQueue&) = delete;

    QueueKey Key() const { return mKey; }

    // Pops from every queue of the manager, keeping the groups of this one.
    void StartDrainer() {
        if (mDrainer.joinable()) {
            return;
        }
        mStop = false;
        mDrainer = std::thread([this] {
            ProcessQueueManager* queues = ProcessQueueManager::GetInstance();
            while (!mStop) {
                std::unique_ptr<ProcessQueueItem> item;
                std::string configName;
                if (queues->PopItem(0, item, configName)) {
                    if (configName == mName) {
                        std::lock_guard<std::mutex> lock(mMutex);
                        mItems.push_back(std::move(item));
                    }
                    mCv.notify_all();
                } else {
                    queues->Wait(20);
                }
            }
        });
    }
    void StopDrainer() {
        if (mDrainer.joinable()) {
            mStop = true;
            ProcessQueueManager::GetInstance()->Trigger();
            mDrainer.join();
        }
    }
    // Pops what is queued now, on the calling thread.
    void DrainOnce() {
        std::unique_ptr<ProcessQueueItem> item;
        std::string configName;
        while (ProcessQueueManager::GetInstance()->PopItem(0, item, configName)) {
            if (configName == mName) {
                std::lock_guard<std::mutex> lock(mMutex);
                mItems.push_back(std::move(item));
            }
        }
    }
    void Fill() {
        while (ProcessQueueManager::GetInstance()->PushQueue(
                   mKey, std::make_unique<ProcessQueueItem>(PipelineEventGroup(std::make_shared<SourceBuffer>()), 99))
               == 0) {
        }
    }
    void Delete() { ProcessQueueManager::GetInstance()->DeleteQueue(mKey); }

    bool WaitForGroups(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, timeout, [&] { return mItems.size() >= count; });
    }
    size_t GroupCount() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mItems.size();
    }
    // The groups taken so far; the filler items of Fill left out.
    std::vector<std::unique_ptr<ProcessQueueItem>> TakeItems() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::unique_ptr<ProcessQueueItem>> items;
        for (auto& item : mItems) {
            if (item->mInputIndex != 99) {
                items.push_back(std::move(item));
            }
        }
        mItems.clear();
        return items;
    }

    // Everything queued and taken so far, once the producer is done: the drainer (if
    // any) stops, the rest is popped here, and the drainer starts again.
    std::vector<std::unique_ptr<ProcessQueueItem>> TakeAll() {
        const bool draining = mDrainer.joinable();
        StopDrainer();
        DrainOnce();
        auto items = TakeItems();
        if (draining) {
            StartDrainer();
        }
        return items;
    }

    static std::vector<std::string> Lines(const std::vector<std::unique_ptr<ProcessQueueItem>>& items) {
        std::vector<std::string> lines;
        for (const auto& item : items) {
            for (const auto& event : item->mEventGroup.GetEvents()) {
                lines.emplace_back(event.Cast<RawEvent>().GetContent());
            }
        }
        return lines;
    }
    static std::string Meta(const ProcessQueueItem& item, EventGroupMetaKey key) {
        return std::string(item.mEventGroup.GetMetadata(key));
    }

private:
    std::string mName;
    CollectionPipelineContext mContext;
    QueueKey mKey = -1;
    RunningPipelines mRunning;
    std::thread mDrainer;
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<std::unique_ptr<ProcessQueueItem>> mItems;
};

} // namespace ferrow::test
