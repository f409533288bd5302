#include "collection_pipeline/queue/ExactlyOnceSenderQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "checkpoint/CheckpointManagerV2.h"
#include "checkpoint/RangeCheckpoint.h"
#include "collection_pipeline/limiter/AnswerPacedLimiter.h"
#include "collection_pipeline/limiter/ConcurrencyLimiter.h"
#include "collection_pipeline/queue/ExactlyOnceSenderQueueItem.h"
#include "test/collection_pipeline/queue/QueueTestUtil.h"
#include "test/support/FakeWallClock.h"
#include "test/support/UnopenedCheckpointDatabase.h"

namespace ferrow {
namespace {

using test::CountingFeedback;
using test::MakeCheckpoints;
using test::MakeNewRangeItem;
using test::MakeResentRangeItem;
using namespace std::chrono_literals;

class ExactlyOnceSenderQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        sFeedback.mCalls = 0;
        BoundedSenderQueueInterface::SetFeedback(&sFeedback);
    }

    std::unique_ptr<ExactlyOnceSenderQueue> MakeQueue(size_t slots) {
        mCheckpoints = MakeCheckpoints(slots);
        return std::make_unique<ExactlyOnceSenderQueue>(mCheckpoints, 1, *mCtx, mClock.AsClock());
    }
    // The new range [offset, offset + 10), read after `cuts` cuts of its file, pushed;
    // the item as the queue holds it.
    static ZAQSenderQueueItem* PushRange(ExactlyOnceSenderQueue& queue, uint64_t offset, uint32_t cuts = 0) {
        auto item = MakeNewRangeItem(offset, 10);
        item->mExactlyOnceCheckpoint->data.set_cut_count(cuts);
        ZAQSenderQueueItem* raw = item.get();
        EXPECT_TRUE(queue.Push(std::move(item)));
        return raw;
    }
    // The slot of every item handed out by an unlimited fetch, in fetch order; the items
    // are made idle again.
    static std::vector<uint64_t> FetchOrder(ExactlyOnceSenderQueue& queue) {
        std::vector<SenderQueueItem*> items;
        queue.GetAvailableItems(items, -1);
        std::vector<uint64_t> slots;
        for (SenderQueueItem* item : items) {
            slots.push_back(static_cast<ZAQSenderQueueItem*>(item)->mExactlyOnceCheckpoint->index);
            item->mStatus = SendingStatus::IDLE;
        }
        return slots;
    }
    // Saved since the last call: stamped with an update time, which is then cleared.
    bool Saved(size_t slot) {
        RangeCheckpointPB& data = mCheckpoints[slot]->data;
        const bool saved = data.update_time() != 0;
        data.set_update_time(0);
        return saved;
    }

    std::unique_ptr<CollectionPipelineContext> mCtx
        = test::MakeContext(::testing::UnitTest::GetInstance()->current_test_info()->name(), true);
    test::FakeWallClock mClock;
    // The receiver is class-wide and stays set after the test, so it outlives the test.
    static inline CountingFeedback sFeedback;
    std::vector<std::shared_ptr<RangeCheckpoint>> mCheckpoints;
};

TEST_F(ExactlyOnceSenderQueueTest, NewRangesTakeFreeSlotsInOrderAndSaveTheirCheckpoints) {
    auto queue = MakeQueue(4);
    for (uint64_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(queue->IsValidToPush());
        ZAQSenderQueueItem* item = PushRange(*queue, 100 * i, static_cast<uint32_t>(i));
        EXPECT_EQ(mCheckpoints[i], item->mExactlyOnceCheckpoint);
        EXPECT_EQ("hash-" + std::to_string(i), item->mShardHashKey);
        EXPECT_EQ(mClock.Now(), item->mEnqueTime);
        const RangeCheckpointPB& data = mCheckpoints[i]->data;
        EXPECT_EQ(100 * i, data.read_offset());
        EXPECT_EQ(10U, data.read_length());
        // A restart forgets a range read before the file's last cut.
        EXPECT_EQ(i, data.cut_count());
        EXPECT_TRUE(data.has_committed());
        EXPECT_FALSE(data.committed());
        EXPECT_TRUE(Saved(i));
    }
    EXPECT_EQ(4U, queue->Size());
    EXPECT_FALSE(queue->IsValidToPush());

    // The fifth waits, its own checkpoint and every slot's untouched.
    auto fifth = MakeNewRangeItem(400, 7);
    const std::shared_ptr<RangeCheckpoint> ownCheckpoint = fifth->mExactlyOnceCheckpoint;
    EXPECT_TRUE(queue->Push(std::move(fifth)));
    EXPECT_EQ(4U, queue->Size());
    EXPECT_FALSE(ownCheckpoint->data.has_update_time());
    EXPECT_FALSE(ownCheckpoint->data.has_committed());
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(Saved(i));
    }
    EXPECT_EQ((std::vector<uint64_t>{0, 1, 2, 3}), FetchOrder(*queue));
}

TEST_F(ExactlyOnceSenderQueueTest, AFreedSlotGoesToTheFirstWaitingRange) {
    auto queue = MakeQueue(4);
    std::vector<ZAQSenderQueueItem*> items;
    for (uint64_t i = 0; i < 4; ++i) {
        items.push_back(PushRange(*queue, 100 * i));
        Saved(i);
    }
    PushRange(*queue, 400);
    mCheckpoints[2]->data.set_committed(true);

    EXPECT_TRUE(queue->Remove(items[2]));
    const RangeCheckpointPB& data = mCheckpoints[2]->data;
    EXPECT_EQ(400U, data.read_offset());
    EXPECT_FALSE(data.committed());
    EXPECT_TRUE(Saved(2));
    EXPECT_EQ(4U, queue->Size());
    EXPECT_FALSE(queue->IsValidToPush());
    EXPECT_EQ(0, sFeedback.mCalls);

    // With nothing waiting, the removal from the full queue opens it, with one feedback.
    EXPECT_TRUE(queue->Remove(items[0]));
    EXPECT_TRUE(queue->IsValidToPush());
    EXPECT_EQ(1, sFeedback.mCalls);
    EXPECT_TRUE(queue->Remove(items[1]));
    EXPECT_EQ(1, sFeedback.mCalls);
    EXPECT_EQ(2U, queue->Size());
}

// A file's new ranges grow once more than half its slots wait for their answers: 8 slots
// of 512 KiB ranges are full before a 4-MiB file is when no answer comes in time.
TEST_F(ExactlyOnceSenderQueueTest, TheFileLearnsHowManyOfItsSlotsAreTaken) {
    auto queue = MakeQueue(8);
    auto file = std::make_shared<ExactlyOnceFileState>();
    for (const auto& checkpoint : mCheckpoints) {
        checkpoint->file = file;
    }
    std::vector<uint32_t> scales;
    std::vector<ZAQSenderQueueItem*> items;
    for (uint64_t i = 0; i < 9; ++i) {
        items.push_back(PushRange(*queue, 10 * i)); // the ninth waits in the extra buffer
        scales.push_back(file->RangeScale());
    }
    EXPECT_EQ((std::vector<uint32_t>{1, 1, 1, 1, 2, 4, 8, 8, 8}), scales);
    EXPECT_FALSE(file->Answered());
    // A confirmed range frees its slot for the one waiting: still all taken, and the
    // file knows that answers come in this life.
    EXPECT_TRUE(queue->Remove(items[0]));
    EXPECT_EQ(8U, file->RangeScale());
    EXPECT_TRUE(file->Answered());
    EXPECT_TRUE(queue->Remove(items[1]));
    EXPECT_TRUE(queue->Remove(items[2]));
    EXPECT_EQ(4U, file->RangeScale());
    // Made again with other checkpoints of the file: empty.
    auto others = MakeCheckpoints(8, "again");
    for (const auto& checkpoint : others) {
        checkpoint->file = file;
    }
    queue->ReplaceCheckpoints(others);
    EXPECT_EQ(1U, file->RangeScale());

    // A start that found six ranges unconfirmed counts them taken before they are read
    // back into their slots: the first new range is read right behind them and may reach
    // the batcher first.
    file->SetReplaysPending(6, 8);
    EXPECT_EQ(4U, file->RangeScale());
    for (size_t slot = 0; slot < 6; ++slot) {
        ASSERT_TRUE(queue->Push(MakeResentRangeItem(others[slot])));
        EXPECT_EQ(4U, file->RangeScale());
    }
    PushRange(*queue, 1000);
    EXPECT_EQ(8U, file->RangeScale());
}

TEST_F(ExactlyOnceSenderQueueTest, AtExitNoRangeTakesASlotAndNoCheckpointMoves) {
    auto queue = MakeQueue(2);
    std::vector<ZAQSenderQueueItem*> items;
    for (uint64_t i = 0; i < 2; ++i) {
        items.push_back(PushRange(*queue, 100 * i));
        Saved(i);
    }
    PushRange(*queue, 200); // waits in the extra buffer
    bool exiting = true;
    ExactlyOnceSenderQueue::SetExitCheck([&exiting] { return exiting; });

    // The slot freed by an item removed unsent stays free; the waiting range is dropped.
    EXPECT_TRUE(queue->Remove(items[0]));
    EXPECT_EQ(0U, mCheckpoints[0]->data.read_offset());
    EXPECT_FALSE(Saved(0));
    EXPECT_EQ(1U, queue->Size());
    // New and re-sent ranges are accepted and dropped, unsaved.
    auto fresh = MakeNewRangeItem(300, 10);
    EXPECT_TRUE(queue->Push(std::move(fresh)));
    EXPECT_EQ(1U, queue->Size());
    EXPECT_FALSE(Saved(0));
    EXPECT_EQ((std::vector<uint64_t>{1}), FetchOrder(*queue));
    EXPECT_TRUE(queue->Remove(items[1]));
    EXPECT_EQ(0U, queue->Size());
    EXPECT_FALSE(Saved(1));

    exiting = false;
    PushRange(*queue, 400);
    EXPECT_EQ(1U, queue->Size());
    ExactlyOnceSenderQueue::SetExitCheck(nullptr);
}

TEST_F(ExactlyOnceSenderQueueTest, ARangeSentAgainGoesOnlyToItsOwnSlot) {
    auto queue = MakeQueue(4);
    ZAQSenderQueueItem* first = PushRange(*queue, 0); // slot 0
    ZAQSenderQueueItem* second = PushRange(*queue, 10); // slot 1
    Saved(1);

    // Slot 1 is taken: refused, and the caller keeps the item.
    std::unique_ptr<SenderQueueItem> resent = MakeResentRangeItem(mCheckpoints[1]);
    EXPECT_FALSE(queue->Push(std::move(resent)));
    ASSERT_NE(nullptr, resent);
    EXPECT_FALSE(Saved(1));
    EXPECT_EQ(2U, queue->Size());

    // Once free it lands there, though the write cursor is at slot 2.
    EXPECT_TRUE(queue->Remove(second));
    EXPECT_TRUE(queue->Push(std::move(resent)));
    EXPECT_TRUE(Saved(1));
    EXPECT_FALSE(mCheckpoints[1]->data.committed());

    // A range sent again with a record of its own (read back for slot 2): that record is
    // the one its flusher commits, so it is the one saved as not committed; the slot's
    // record of the queue, which no item in flight carries, stays as it was.
    auto own = std::make_shared<RangeCheckpoint>(*mCheckpoints[2]);
    own->key = "hash_2_r_read_back";
    own->data.set_read_offset(500);
    EXPECT_TRUE(queue->Push(MakeResentRangeItem(own)));
    EXPECT_FALSE(own->data.committed());
    EXPECT_NE(0, own->data.update_time());
    EXPECT_FALSE(Saved(2));
    EXPECT_TRUE(mCheckpoints[2]->data.committed());

    // A checkpoint outside the queue is refused too.
    auto outside = std::make_shared<RangeCheckpoint>(*mCheckpoints[3]);
    outside->index = 4;
    EXPECT_FALSE(queue->Push(MakeResentRangeItem(outside)));
    EXPECT_TRUE(queue->Remove(first));
    EXPECT_FALSE(queue->Remove(first));
    EXPECT_FALSE(queue->Remove(nullptr));
}

TEST_F(ExactlyOnceSenderQueueTest, TheWriteCursorPassesOverTakenSlotsForGood) {
    auto queue = MakeQueue(4);
    // Slots 0 and 1 taken by ranges sent again: the cursor is still at 0.
    EXPECT_TRUE(queue->Push(MakeResentRangeItem(mCheckpoints[0])));
    EXPECT_TRUE(queue->Push(MakeResentRangeItem(mCheckpoints[1])));
    ZAQSenderQueueItem* item = PushRange(*queue, 0);
    EXPECT_EQ(2U, item->mExactlyOnceCheckpoint->index);
    // The cursor went on to 3.
    EXPECT_EQ(3U, PushRange(*queue, 10)->mExactlyOnceCheckpoint->index);
    EXPECT_TRUE(queue->Remove(item));
    EXPECT_EQ(2U, PushRange(*queue, 20)->mExactlyOnceCheckpoint->index);
}

TEST_F(ExactlyOnceSenderQueueTest, FetchesWalkTheSlotsFromTheFirst) {
    auto queue = MakeQueue(4);
    EXPECT_TRUE(queue->Push(MakeResentRangeItem(mCheckpoints[3])));
    EXPECT_TRUE(queue->Push(MakeResentRangeItem(mCheckpoints[1])));
    EXPECT_EQ((std::vector<uint64_t>{1, 3}), FetchOrder(*queue));

    // The unlimited fetch hands out only idle items and asks no limiter.
    auto limiter = std::make_shared<ConcurrencyLimiter>("logstore", 1);
    limiter->PostPop();
    queue->SetConcurrencyLimiters({{"logstore", limiter}});
    std::vector<SenderQueueItem*> items;
    queue->GetAvailableItems(items, -1);
    EXPECT_EQ(2U, items.size());
    queue->GetAvailableItems(items, -1);
    EXPECT_EQ(2U, items.size());
    EXPECT_EQ(1U, limiter->GetInSendingCount());
}

TEST_F(ExactlyOnceSenderQueueTest, LimitedFetchPassesOverRangesBeforeTheirNotBeforeTime) {
    auto queue = MakeQueue(3);
    ZAQSenderQueueItem* first = PushRange(*queue, 0);
    PushRange(*queue, 10);
    first->mNotBefore = mClock.Now() + std::chrono::seconds(1);
    auto fetchSlots = [&](int32_t limit) {
        std::vector<SenderQueueItem*> items;
        queue->GetAvailableItems(items, limit);
        std::vector<uint64_t> slots;
        for (SenderQueueItem* item : items) {
            slots.push_back(static_cast<ZAQSenderQueueItem*>(item)->mExactlyOnceCheckpoint->index);
            item->mStatus = SendingStatus::IDLE;
        }
        return slots;
    };
    EXPECT_EQ((std::vector<uint64_t>{1}), fetchSlots(5));
    EXPECT_EQ((std::vector<uint64_t>{0, 1}), FetchOrder(*queue)) << "the fetch at exit ignores the time";
    mClock.Advance(std::chrono::seconds(1));
    EXPECT_EQ((std::vector<uint64_t>{0, 1}), fetchSlots(5));
}

// A range a life before sent waits out its hold at a start only for the room new ranges
// need, where answers come unqueued. Held whole, it went out a second into every life, when in
// lives of about two seconds against answers a second late its answer could no longer
// come before the kill.
TEST_F(ExactlyOnceSenderQueueTest, ARangeALifeBeforeSentWaitsOutItsHoldOnlyForTheRoomNewRangesNeed) {
    struct Case {
        const char* name;
        uint32_t cap; // 0: no limiter
        bool heard; // the pacer knows an answer time
        bool queued; // its cap fell below its maximum
        uint32_t inFlight; // sends of other queues under the same limiter
        std::chrono::milliseconds wait;
        bool backedOff; // handed out in this life, put back with a back-off instead
        size_t handedOut;
    };
    const Case cases[] = {
        {"answers heard, a cap of 8, nothing in flight: half of it at once", 8, true, false, 0, 0ms, false, 4},
        {"a cap of 8 with 3 in flight: one more", 8, true, false, 3, 0ms, false, 1},
        {"a cap of 8 half taken: none", 8, true, false, 4, 0ms, false, 0},
        {"a cap of 1: the hold", 1, true, false, 0, 0ms, false, 0},
        {"no answer heard, as in a crash loop shorter than an answer: the hold", 8, false, false, 0, 0ms, false, 0},
        {"answers queued, the cap below its maximum: the hold", 8, true, true, 0, 0ms, false, 0},
        {"no limiter: the hold", 0, false, false, 0, 0ms, false, 0},
        {"after the hold, up to the cap", 8, false, true, 0, 1000ms, false, 6},
        {"a retry's back-off is kept whatever the room", 8, true, false, 0, 0ms, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = MakeQueue(6);
        std::shared_ptr<ConcurrencyLimiter> limiter;
        if (c.cap > 0) {
            AnswerPacedLimiter::Memory learnt;
            if (c.heard) {
                learnt.windowStart = mClock.Now();
                learnt.fastest[0] = 1000ms;
            }
            limiter = std::make_shared<AnswerPacedLimiter>("pacer", c.queued ? 2 * c.cap : c.cap, c.cap, learnt);
            queue->SetConcurrencyLimiters({{"logstore", limiter}});
            for (uint32_t i = 0; i < c.inFlight; ++i) {
                limiter->PostPop();
            }
        }
        for (const auto& checkpoint : mCheckpoints) {
            checkpoint->sentBefore = !c.backedOff;
            auto item = MakeResentRangeItem(checkpoint);
            if (c.backedOff) {
                item->mNotBefore = mClock.Now() + 1s;
            }
            ASSERT_TRUE(queue->Push(std::move(item)));
        }
        mClock.Advance(c.wait);
        std::vector<SenderQueueItem*> items;
        queue->GetAvailableItems(items, 10);
        EXPECT_EQ(c.handedOut, items.size());
    }
}

TEST_F(ExactlyOnceSenderQueueTest, LimitersAreAskedAtItemsBeingSentToo) {
    struct Case {
        const char* name;
        bool limiterFull;
        std::vector<uint64_t> handedOut;
    };
    const Case cases[] = {
        {"a limiter at its cap stops the walk at the sending item", true, {}},
        {"otherwise the idle item after it", false, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = MakeQueue(2);
        PushRange(*queue, 0);
        PushRange(*queue, 10);
        auto limiter = std::make_shared<ConcurrencyLimiter>("logstore", 2);
        queue->SetConcurrencyLimiters({{"logstore", limiter}});
        std::vector<SenderQueueItem*> items;
        queue->GetAvailableItems(items, 1);
        ASSERT_EQ(1U, items.size());
        EXPECT_EQ(1U, limiter->GetInSendingCount());
        if (c.limiterFull) {
            limiter->PostPop();
        }
        items.clear();
        queue->GetAvailableItems(items, 1);
        std::vector<uint64_t> slots;
        for (SenderQueueItem* item : items) {
            slots.push_back(static_cast<ZAQSenderQueueItem*>(item)->mExactlyOnceCheckpoint->index);
        }
        EXPECT_EQ(c.handedOut, slots);
        // Refusals are not counted.
        EXPECT_EQ(0U, test::ReadMetrics(mCtx->GetConfigName()).counters["logstore_reject_times_total"]);
    }
}

TEST_F(ExactlyOnceSenderQueueTest, AQueueWithoutCheckpointsSendsNothing) {
    auto queue = MakeQueue(0);
    EXPECT_TRUE(queue->Push(MakeNewRangeItem(0, 10)));
    EXPECT_TRUE(queue->Push(MakeNewRangeItem(10, 10)));
    EXPECT_EQ(0U, queue->Size());
    EXPECT_TRUE(queue->IsValidToPush());
    std::vector<SenderQueueItem*> items;
    queue->GetAvailableItems(items, -1);
    queue->GetAvailableItems(items, 5);
    EXPECT_TRUE(items.empty());
}

TEST_F(ExactlyOnceSenderQueueTest, OnlyExactlyOnceItemsOfTheLogServiceFlusherAreTaken) {
    auto queue = MakeQueue(2);
    auto plain = test::MakeSenderItem("plain");
    EXPECT_FALSE(queue->Push(std::move(plain)));
    EXPECT_NE(nullptr, plain);
    std::unique_ptr<SenderQueueItem> noCheckpoint
        = std::make_unique<ZAQSenderQueueItem>(std::string("x"), 1, nullptr, 1, "logstore");
    EXPECT_FALSE(queue->Push(std::move(noCheckpoint)));
    EXPECT_NE(nullptr, noCheckpoint);
    EXPECT_FALSE(queue->Push(nullptr));
    EXPECT_EQ(0U, queue->Size());
}

// The queue knows exactly-once items by their base, not by the log-service flusher's
// class: another flusher's item with a range takes a slot and is bound to it, and a
// clone of such an item keeps its class and its range.
TEST_F(ExactlyOnceSenderQueueTest, AnExactlyOnceItemOfAnyFlusherIsTakenByItsBase) {
    auto queue = MakeQueue(2);
    auto fresh = std::make_shared<RangeCheckpoint>();
    fresh->data.set_read_offset(30);
    fresh->data.set_read_length(5);
    auto item = std::make_unique<ExactlyOnceSenderQueueItem>(std::string("other"), 5, nullptr, 1);
    item->mExactlyOnceCheckpoint = fresh;
    ExactlyOnceSenderQueueItem* raw = item.get();
    ASSERT_TRUE(queue->Push(std::move(item)));
    EXPECT_EQ(1U, queue->Size());
    EXPECT_EQ(mCheckpoints[0], raw->mExactlyOnceCheckpoint);
    EXPECT_EQ("hash-0", raw->mShardHashKey);
    EXPECT_EQ(30U, mCheckpoints[0]->data.read_offset());

    std::unique_ptr<SenderQueueItem> clone = raw->Clone();
    auto* cloned = dynamic_cast<ExactlyOnceSenderQueueItem*>(clone.get());
    ASSERT_NE(nullptr, cloned);
    EXPECT_EQ("other", cloned->mData);
    EXPECT_EQ(mCheckpoints[0], cloned->mExactlyOnceCheckpoint);
    EXPECT_EQ(raw->mShardHashKey, cloned->mShardHashKey);

    std::unique_ptr<SenderQueueItem> noCheckpoint
        = std::make_unique<ExactlyOnceSenderQueueItem>(std::string("y"), 1, nullptr, 1);
    EXPECT_FALSE(queue->Push(std::move(noCheckpoint)));
    EXPECT_NE(nullptr, noCheckpoint);
}

TEST_F(ExactlyOnceSenderQueueTest, ReplacedCheckpointsStartTheQueueOverAndSparePendingSends) {
    auto queue = MakeQueue(2);
    auto limiter = std::make_shared<ConcurrencyLimiter>("logstore", 10);
    queue->SetConcurrencyLimiters({{"logstore", limiter}});
    ZAQSenderQueueItem* sending = PushRange(*queue, 0);
    PushRange(*queue, 10);
    PushRange(*queue, 20); // waits in the extra buffer
    std::vector<SenderQueueItem*> items;
    queue->GetAvailableItems(items, 1);
    ASSERT_EQ((std::vector<SenderQueueItem*>{sending}), items);
    ASSERT_EQ(1U, limiter->GetInSendingCount());

    const auto old = mCheckpoints;
    mCheckpoints = MakeCheckpoints(3, "new");
    ASSERT_FALSE(queue->IsValidToPush());
    queue->ReplaceCheckpoints(mCheckpoints);
    EXPECT_EQ(0U, queue->Size());
    EXPECT_EQ(3U, queue->GetCapacity());
    EXPECT_TRUE(queue->IsValidToPush());
    // The full queue opened: its process queue's items are poppable, and the idle
    // processing threads learn it only from the feedback.
    EXPECT_EQ(1, sFeedback.mCalls);
    EXPECT_TRUE(queue->HasRetiredItems());

    // The new slots and checkpoints, under the same limiters: a reader set up again
    // sends as fast as its flusher allows, no faster.
    for (uint64_t i = 0; i < 3; ++i) {
        ZAQSenderQueueItem* item = PushRange(*queue, 100 * i);
        EXPECT_EQ(mCheckpoints[i], item->mExactlyOnceCheckpoint);
        EXPECT_EQ("new-" + std::to_string(i), item->mShardHashKey);
    }
    EXPECT_FALSE(queue->IsValidToPush());
    items.clear();
    queue->GetAvailableItems(items, 1);
    EXPECT_EQ(1U, items.size());
    EXPECT_EQ(2U, limiter->GetInSendingCount());

    // The item being sent lives on with its old checkpoint; its unit goes back to the
    // limiter it came from, and its completion removes it.
    EXPECT_EQ(old[0], sending->mExactlyOnceCheckpoint);
    EXPECT_TRUE(queue->DecreaseSendingCount(sending));
    EXPECT_EQ(1U, limiter->GetInSendingCount());
    EXPECT_TRUE(queue->Remove(sending));
    EXPECT_FALSE(queue->HasRetiredItems());
    EXPECT_EQ(3U, queue->Size());
    EXPECT_FALSE(queue->IsValidToPush());

    // Full again, it gives one more feedback; with room, it has nobody to tell.
    queue->ReplaceCheckpoints(MakeCheckpoints(4, "again"));
    queue->ReplaceCheckpoints(MakeCheckpoints(4, "more"));
    EXPECT_EQ(2, sFeedback.mCalls);
}

// A reader that took over its predecessor's state (a configuration change) hands the
// queue the same checkpoints: nothing queued is lost, nor started over.
TEST_F(ExactlyOnceSenderQueueTest, TheSameCheckpointsGivenAgainKeepWhatIsQueued) {
    auto queue = MakeQueue(2);
    ZAQSenderQueueItem* sending = PushRange(*queue, 0);
    ZAQSenderQueueItem* idle = PushRange(*queue, 10);
    PushRange(*queue, 20); // waits in the extra buffer
    std::vector<SenderQueueItem*> items;
    queue->GetAvailableItems(items, 1);
    ASSERT_EQ((std::vector<SenderQueueItem*>{sending}), items);

    queue->ReplaceCheckpoints(mCheckpoints);
    EXPECT_EQ(2U, queue->Size());
    EXPECT_EQ(3U, queue->HeldCount());
    EXPECT_FALSE(queue->IsValidToPush());
    EXPECT_FALSE(queue->HasRetiredItems());
    EXPECT_EQ(0, sFeedback.mCalls);
    items.clear();
    queue->GetAvailableItems(items, -1);
    EXPECT_EQ((std::vector<SenderQueueItem*>{idle}), items);
    // The waiting range takes the slot the first one frees.
    EXPECT_TRUE(queue->Remove(sending));
    EXPECT_EQ(20U, mCheckpoints[0]->data.read_offset());
}

// Another reader reads the queue's file again from the stored ranges: what the queue
// holds unsent, and what comes later, is dropped, as those ranges are read and sent
// again; a range being sent ends as it would.
TEST_F(ExactlyOnceSenderQueueTest, TheRangesOfAFileReadAgainElsewhereAreDroppedUnsent) {
    auto queue = MakeQueue(2);
    auto file = std::make_shared<ExactlyOnceFileState>();
    for (const auto& checkpoint : mCheckpoints) {
        checkpoint->file = file;
    }
    ZAQSenderQueueItem* sending = PushRange(*queue, 0);
    PushRange(*queue, 10);
    PushRange(*queue, 20);
    std::vector<SenderQueueItem*> items;
    queue->GetAvailableItems(items, 1);
    ASSERT_EQ(1U, items.size());
    EXPECT_FALSE(queue->IsValidToPush());

    file->Supersede(true);
    items.clear();
    queue->GetAvailableItems(items, -1);
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(1U, queue->Size());
    EXPECT_EQ(1U, queue->HeldCount());
    EXPECT_TRUE(queue->IsValidToPush());
    EXPECT_EQ(1, sFeedback.mCalls);
    auto late = MakeNewRangeItem(30, 10);
    late->mExactlyOnceCheckpoint->file = file;
    EXPECT_TRUE(queue->Push(std::move(late)));
    EXPECT_EQ(1U, queue->HeldCount());
    EXPECT_TRUE(queue->Remove(sending));
    EXPECT_EQ(0U, queue->HeldCount());
}

// A range whose record the database could not take (a full disk) is not sent until a
// later save stores it: sent first, a kill would leave the slot's stored sequence id
// behind, and the next start would send other bytes under ids the service holds.
TEST_F(ExactlyOnceSenderQueueTest, ARangeIsSentOnlyOnceItsRecordIsStored) {
    test::TempDir dir;
    test::FakeWallClock databaseClock;
    CheckpointManagerV2::Options options = test::UnopenedDatabaseOptions(dir, databaseClock);
    const std::string path = options.dir;
    CheckpointManagerV2 database(std::move(options));
    ASSERT_FALSE(database.IsOpen());
    auto queue = MakeQueue(2);
    for (const auto& checkpoint : mCheckpoints) {
        checkpoint->database = &database;
    }
    PushRange(*queue, 0);
    PushRange(*queue, 10);
    EXPECT_EQ((std::vector<uint64_t>{}), FetchOrder(*queue));
    std::vector<SenderQueueItem*> items;
    queue->GetAvailableItems(items, 2);
    EXPECT_TRUE(items.empty());

    std::filesystem::remove(path);
    databaseClock.Advance(std::chrono::seconds(2));
    EXPECT_EQ((std::vector<uint64_t>{0, 1}), FetchOrder(*queue));
    std::string value;
    ASSERT_TRUE(database.Read(mCheckpoints[1]->key, value));
    RangeCheckpointPB stored;
    ASSERT_TRUE(stored.ParseFromString(value));
    EXPECT_EQ(10U, stored.read_offset());
    EXPECT_FALSE(stored.committed());
}

TEST_F(ExactlyOnceSenderQueueTest, ARetiredItemPutBackForALaterTryIsDroppedAtTheNextFetch) {
    auto queue = MakeQueue(1);
    auto limiter = std::make_shared<ConcurrencyLimiter>("logstore", 10);
    queue->SetConcurrencyLimiters({{"logstore", limiter}});
    PushRange(*queue, 0);
    std::vector<SenderQueueItem*> items;
    queue->GetAvailableItems(items, 1);
    ASSERT_EQ(1U, items.size());
    queue->ReplaceCheckpoints(MakeCheckpoints(1, "new"));

    items[0]->mStatus = SendingStatus::IDLE;
    EXPECT_TRUE(queue->HasRetiredItems());
    items.clear();
    queue->GetAvailableItems(items, -1);
    EXPECT_TRUE(items.empty());
    EXPECT_FALSE(queue->HasRetiredItems());
    EXPECT_EQ(0U, limiter->GetInSendingCount());
}

TEST_F(ExactlyOnceSenderQueueTest, TheRecordCarriesTheExactlyOnceLabel) {
    auto queue = MakeQueue(1);
    test::MetricSnapshot snapshot;
    const MetricsRecordSnapshot* record = test::FindRecord(snapshot, mCtx->GetConfigName());
    ASSERT_NE(nullptr, record);
    std::map<std::string, std::string> labels(record->GetLabels()->begin(), record->GetLabels()->end());
    EXPECT_EQ("true", labels["exactly_once_enabled"]);
    EXPECT_EQ("", labels["flusher_plugin_id"]);
}

} // namespace
} // namespace ferrow
