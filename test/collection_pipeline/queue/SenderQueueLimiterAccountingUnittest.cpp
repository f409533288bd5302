// Every unit a fetch takes from a concurrency limiter goes back exactly once, to the
// limiter it came from: through random interleavings of fetches, completions of every
// kind and limiter swaps, every limiter's in-flight count ends at 0 and none is ever
// given back more than it lent.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "collection_pipeline/limiter/ConcurrencyLimiter.h"
#include "collection_pipeline/queue/SenderQueue.h"
#include "test/collection_pipeline/queue/QueueTestUtil.h"
#include "test/support/LogCapture.h"

namespace ferrow {
namespace {

using LimiterPool = std::vector<std::shared_ptr<ConcurrencyLimiter>>;

// The ways a send ends, as the flusher runner, the HTTP sink and the flushers end them.
enum class Completion {
    // Sent or given up: the count released, then the item removed.
    REMOVED,
    // Removed at once, without releasing first (flushers that bypass the HTTP sink).
    REMOVED_ONLY,
    // Failed, kept for a later try: released, then set idle with one more try.
    KEPT,
    // Not sent (no request, no transfer): set idle first, released afterwards; the fetch
    // may hand it out again in between.
    PUT_BACK,
};

std::map<std::string, std::shared_ptr<ConcurrencyLimiter>> PickLimiters(const LimiterPool& pool, std::mt19937& random) {
    static const char* const kNames[] = {"region", "project", "logstore"};
    std::map<std::string, std::shared_ptr<ConcurrencyLimiter>> picked;
    for (const char* name : kNames) {
        if (random() % 3 != 0) {
            picked[name] = pool[random() % pool.size()];
        }
    }
    return picked;
}

uint32_t TotalInFlight(const LimiterPool& pool) {
    uint32_t total = 0;
    for (const auto& limiter : pool) {
        total += limiter->GetInSendingCount();
    }
    return total;
}

TEST(SenderQueueLimiterAccountingTest, RandomInterleavingsReturnEveryUnitToItsLimiter) {
    test::LogCapture log(4);
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        auto ctx = test::MakeContext("accounting-" + std::to_string(seed));
        LimiterPool pool;
        for (int i = 0; i < 4; ++i) {
            pool.push_back(std::make_shared<ConcurrencyLimiter>("limiter" + std::to_string(i), 1 + i));
        }
        {
            SenderQueue queue(4, 3, 4, 1, "flusher", *ctx);
            queue.SetConcurrencyLimiters(PickLimiters(pool, random));
            std::vector<SenderQueueItem*> sending;
            // Put back idle; released by a later step.
            std::vector<SenderQueueItem*> releaseLater;
            auto complete = [&](SenderQueueItem* item, Completion how) {
                switch (how) {
                    case Completion::REMOVED:
                        ASSERT_TRUE(queue.DecreaseSendingCount(item));
                        ASSERT_TRUE(queue.Remove(item));
                        break;
                    case Completion::REMOVED_ONLY:
                        ASSERT_TRUE(queue.Remove(item));
                        break;
                    case Completion::KEPT:
                        ASSERT_TRUE(queue.DecreaseSendingCount(item));
                        item->mStatus = SendingStatus::IDLE;
                        ++item->mTryCnt;
                        break;
                    case Completion::PUT_BACK:
                        item->mStatus = SendingStatus::IDLE;
                        releaseLater.push_back(item);
                        break;
                }
            };
            auto forget = [&](SenderQueueItem* item) {
                std::erase(releaseLater, item);
            };
            for (int step = 0; step < 300; ++step) {
                switch (random() % 7) {
                    case 0:
                        queue.Push(test::MakeSenderItem("data"));
                        break;
                    case 1:
                    case 2: {
                        const int32_t limit = random() % 8 == 0 ? -1 : static_cast<int32_t>(random() % 4);
                        queue.GetAvailableItems(sending, limit);
                        break;
                    }
                    case 3:
                    case 4:
                        if (!sending.empty()) {
                            const size_t at = random() % sending.size();
                            SenderQueueItem* item = sending[at];
                            sending.erase(sending.begin() + at);
                            const auto how = static_cast<Completion>(random() % 4);
                            if (how == Completion::REMOVED || how == Completion::REMOVED_ONLY) {
                                forget(item);
                            }
                            complete(item, how);
                        }
                        break;
                    case 5:
                        if (!releaseLater.empty()) {
                            // A release arriving after the item was handed out again is
                            // still that item's release; a second one finds nothing.
                            EXPECT_TRUE(queue.DecreaseSendingCount(releaseLater.front()));
                            releaseLater.erase(releaseLater.begin());
                        }
                        break;
                    case 6:
                        queue.SetConcurrencyLimiters(PickLimiters(pool, random));
                        break;
                }
                ASSERT_LE(TotalInFlight(pool), 3 * queue.Size()) << "units held only by queued items";
            }
            // Finish everything: the late releases, every send, then whatever is queued.
            for (SenderQueueItem* item : releaseLater) {
                EXPECT_TRUE(queue.DecreaseSendingCount(item));
            }
            releaseLater.clear();
            for (SenderQueueItem* item : sending) {
                complete(item, Completion::REMOVED);
            }
            while (queue.Size() > 0) {
                std::vector<SenderQueueItem*> rest;
                queue.GetAvailableItems(rest, -1);
                ASSERT_FALSE(rest.empty());
                for (SenderQueueItem* item : rest) {
                    complete(item, Completion::REMOVED);
                }
            }
            for (const auto& limiter : pool) {
                EXPECT_EQ(0U, limiter->GetInSendingCount());
            }
        }
    }
    EXPECT_TRUE(log.Lines().empty()) << log.All();
}

// The same under threads, as the managers drive the queue: every queue call under one
// lock, the status set back to idle without it.
TEST(SenderQueueLimiterAccountingTest, ConcurrentSendersAndSwapsReturnEveryUnit) {
    constexpr int kItems = 3000;
    test::LogCapture log(4);
    auto ctx = test::MakeContext("accounting-threads");
    LimiterPool pool;
    for (int i = 0; i < 3; ++i) {
        pool.push_back(std::make_shared<ConcurrencyLimiter>("limiter" + std::to_string(i), 2 + i));
    }
    std::mutex queueLock;
    SenderQueue queue(8, 7, 8, 1, "flusher", *ctx);
    std::mt19937 setupRandom(7);
    queue.SetConcurrencyLimiters(PickLimiters(pool, setupRandom));

    std::mutex handedLock;
    std::condition_variable handedChanged;
    std::deque<SenderQueueItem*> handed;
    int removed = 0;
    bool done = false;

    std::thread fetcher([&] {
        std::mt19937 random(11);
        int pushed = 0;
        while (true) {
            std::vector<SenderQueueItem*> items;
            {
                std::lock_guard<std::mutex> lock(queueLock);
                if (pushed < kItems && queue.IsValidToPush()) {
                    queue.Push(test::MakeSenderItem("data"));
                    ++pushed;
                }
                if (random() % 16 == 0) {
                    queue.SetConcurrencyLimiters(PickLimiters(pool, random));
                }
                queue.GetAvailableItems(items, static_cast<int32_t>(random() % 4));
            }
            {
                std::lock_guard<std::mutex> lock(handedLock);
                handed.insert(handed.end(), items.begin(), items.end());
                handedChanged.notify_all();
                if (removed == kItems) {
                    done = true;
                    return;
                }
            }
            if (items.empty()) {
                std::this_thread::yield();
            }
        }
    });
    std::vector<std::thread> completers;
    for (int t = 0; t < 3; ++t) {
        completers.emplace_back([&, t] {
            std::mt19937 random(100 + t);
            while (true) {
                SenderQueueItem* item = nullptr;
                {
                    std::unique_lock<std::mutex> lock(handedLock);
                    handedChanged.wait(lock, [&] { return done || !handed.empty(); });
                    if (handed.empty()) {
                        return;
                    }
                    item = handed.front();
                    handed.pop_front();
                }
                switch (random() % 3) {
                    case 0: {
                        std::lock_guard<std::mutex> lock(queueLock);
                        queue.DecreaseSendingCount(item);
                        queue.Remove(item);
                        std::lock_guard<std::mutex> count(handedLock);
                        ++removed;
                        break;
                    }
                    case 1: {
                        {
                            std::lock_guard<std::mutex> lock(queueLock);
                            queue.DecreaseSendingCount(item);
                        }
                        item->mStatus.store(SendingStatus::IDLE, std::memory_order_release);
                        break;
                    }
                    default: {
                        item->mStatus.store(SendingStatus::IDLE, std::memory_order_release);
                        std::lock_guard<std::mutex> lock(queueLock);
                        queue.DecreaseSendingCount(item);
                        break;
                    }
                }
            }
        });
    }
    fetcher.join();
    for (auto& completer : completers) {
        completer.join();
    }
    EXPECT_EQ(0U, queue.Size());
    for (const auto& limiter : pool) {
        EXPECT_EQ(0U, limiter->GetInSendingCount());
    }
    EXPECT_TRUE(log.Lines().empty()) << log.All();
}

} // namespace
} // namespace ferrow
