// The sending road of a test (a flusher runner and an HTTP sink of its own, wired to
// each other over the agent's sender queues), in front of a TestHttpFlusher with a
// context and a sender queue (optionally with one concurrency limiter). Header-only:
// only tests that link `collection_pipeline` include it.
#pragma once

#include <json/json.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/limiter/ConcurrencyLimiter.h"
#include "collection_pipeline/queue/SenderQueueItem.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "runner/SendingRoad.h"
#include "test/support/TestHttpFlusher.h"

namespace ferrow::test {

class FlusherRoad {
public:
    FlusherRoad(int port,
                uint32_t maxTryCnt,
                HttpSink::CurlCalls calls = {},
                WallClock clock = nullptr,
                Sleeper sleeper = nullptr,
                uint32_t timeout = 5)
        : mRoad(std::make_unique<SendingRoad>(std::move(calls), std::move(clock), std::move(sleeper))) {
        static int sSerial = 0;
        mContext.SetConfigName("sending_road_" + std::to_string(++sSerial));
        mFlusher.SetContext(mContext);
        Json::Value config;
        config["Port"] = port;
        config["MaxTryCnt"] = maxTryCnt;
        config["Timeout"] = timeout;
        Json::Value unused;
        mFlusher.Init(config, unused);
        mLimiter = std::make_shared<ConcurrencyLimiter>("road", 1000);
        std::map<std::string, std::shared_ptr<ConcurrencyLimiter>> limiters{{"road", mLimiter}};
        mRoad->Queues().CreateQueue(mFlusher.GetQueueKey(), "", mContext, std::move(limiters), 0);
    }
    ~FlusherRoad() {
        SenderQueueManager* queues = &mRoad->Queues();
        // The threads go first: nothing of theirs may meet a removed item.
        mRoad.reset();
        // What a test left queued goes with the test; an item removed already is not
        // found again.
        for (SenderQueueItem* item : mPushed) {
            queues->RemoveItem(mFlusher.GetQueueKey(), item);
        }
        queues->DeleteQueue(mFlusher.GetQueueKey());
    }

    // Pushes an item of `data` (raw size `raw`, 0: its size); the queue's pointer to it.
    SenderQueueItem* Push(std::string data, size_t raw = 0) {
        const size_t rawSize = raw == 0 ? data.size() : raw;
        auto item = std::make_unique<SenderQueueItem>(std::move(data), rawSize, &mFlusher, mFlusher.GetQueueKey());
        SenderQueueItem* pointer = item.get();
        mRoad->Queues().PushQueue(mFlusher.GetQueueKey(), std::move(item));
        mPushed.push_back(pointer);
        return pointer;
    }
    // Hands out every idle item, as a pass of the runner does.
    std::vector<SenderQueueItem*> Fetch() {
        std::vector<SenderQueueItem*> items;
        mRoad->Queues().GetAvailableItems(items, 1000);
        return items;
    }
    SendingRoad& Road() { return *mRoad; }
    FlusherRunner& Runner() { return mRoad->Runner(); }
    HttpSink& Sink() { return mRoad->Sink(); }

    CollectionPipelineContext mContext;
    TestHttpFlusher mFlusher;
    std::shared_ptr<ConcurrencyLimiter> mLimiter;

private:
    std::unique_ptr<SendingRoad> mRoad;
    std::vector<SenderQueueItem*> mPushed;
};

} // namespace ferrow::test
