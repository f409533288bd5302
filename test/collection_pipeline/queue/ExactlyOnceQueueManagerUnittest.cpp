#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "test/collection_pipeline/queue/QueueTestUtil.h"
#include "test/support/FakeWallClock.h"
#include "test/support/InputFeedbacks.h"
#include "test/support/RunningPipelines.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using test::MakeCheckpoints;
using test::MakeContext;
using test::MakeItem;
using test::RecordingFeedback;

class ExactlyOnceQueueManagerTest : public ::testing::Test {
protected:
    static std::string Name(const std::string& name) {
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + name;
    }
    static QueueKey Key(const std::string& name) { return QueueKeyManager::GetInstance()->GetKey(Name(name)); }
    QueueKey Create(const std::string& reader, uint32_t priority = 2, size_t slots = 2) {
        const QueueKey key = Key(reader);
        EXPECT_TRUE(mManager->CreateOrUpdateQueue(key, priority, *mCtx, MakeCheckpoints(slots)));
        return key;
    }
    // Whether the key still has its pair.
    bool Exists(QueueKey key) { return mManager->IsValidToPushProcessQueue(key); }
    void Collect(std::chrono::seconds at) {
        mClock.Set(kStart + at);
        mManager->ClearTimeoutQueues();
    }
    // Pops every item of the priority for one thread; the input indexes in pop order.
    std::vector<size_t> PopAll(uint32_t priority) {
        std::vector<size_t> indexes;
        std::unique_ptr<ProcessQueueItem> item;
        std::string configName;
        while (mManager->PopProcessQueueItem(priority, 0, 1, item, configName)) {
            indexes.push_back(item->mInputIndex);
        }
        return indexes;
    }

    static constexpr std::chrono::system_clock::time_point kStart{std::chrono::seconds(1700000000)};
    test::FakeWallClock mClock{kStart};
    // How far each reading moves the clock on: time that the manager's work takes.
    std::chrono::nanoseconds mTickPerReading{0};
    std::unique_ptr<ExactlyOnceQueueManager> mManager
        = std::make_unique<ExactlyOnceQueueManager>(CollectionPipelineManager::GetInstance(), [this] {
              mClock.Advance(mTickPerReading);
              return mClock.Now();
          });
    std::unique_ptr<CollectionPipelineContext> mCtx = MakeContext(Name("pipeline"), true);
};

TEST_F(ExactlyOnceQueueManagerTest, UnknownKeysHaveNoQueues) {
    const QueueKey key = Key("nobody");
    EXPECT_FALSE(mManager->DeleteQueue(key));
    EXPECT_FALSE(mManager->IsValidToPushProcessQueue(key));
    auto item = MakeItem(1);
    EXPECT_EQ(2, mManager->PushProcessQueue(key, std::move(item)));
    EXPECT_NE(nullptr, item);
    std::unique_ptr<SenderQueueItem> senderItem = test::MakeNewRangeItem(0, 1, key);
    EXPECT_EQ(2, mManager->PushSenderQueue(key, std::move(senderItem)));
    EXPECT_NE(nullptr, senderItem);
    EXPECT_FALSE(mManager->RemoveSenderQueueItem(key, senderItem.get()));
    EXPECT_FALSE(mManager->DecreaseSendingCount(key, senderItem.get()));
    EXPECT_TRUE(mManager->IsAllProcessQueueEmpty());
    EXPECT_TRUE(mManager->IsAllSenderQueueEmpty());
}

TEST_F(ExactlyOnceQueueManagerTest, AMarkedPairGoesAfterTheThresholdOnceBothQueuesAreEmpty) {
    const QueueKey idle = Create("idle");
    const QueueKey processing = Create("processing");
    const QueueKey sending = Create("sending");
    ASSERT_EQ(0, mManager->PushProcessQueue(processing, MakeItem(1)));
    auto range = test::MakeNewRangeItem(0, 10, sending);
    SenderQueueItem* queued = range.get();
    ASSERT_EQ(0, mManager->PushSenderQueue(sending, std::move(range)));
    for (QueueKey key : {idle, processing, sending}) {
        ASSERT_TRUE(mManager->DeleteQueue(key));
    }
    // A second request keeps the first time.
    mClock.Advance(60s);
    EXPECT_FALSE(mManager->DeleteQueue(idle));

    Collect(119s);
    EXPECT_TRUE(Exists(idle));
    Collect(120s);
    EXPECT_FALSE(Exists(idle));
    EXPECT_FALSE(QueueKeyManager::GetInstance()->HasKey(Name("idle")));
    EXPECT_EQ(2, mManager->PushProcessQueue(idle, MakeItem(1)));
    EXPECT_TRUE(Exists(processing));
    EXPECT_TRUE(Exists(sending));

    // Emptied, each goes at the next collection.
    mManager->EnablePopProcessQueue(mCtx->GetConfigName());
    EXPECT_EQ(1U, PopAll(2).size());
    Collect(121s);
    EXPECT_FALSE(Exists(processing));
    EXPECT_TRUE(Exists(sending));
    EXPECT_TRUE(mManager->RemoveSenderQueueItem(sending, queued));
    Collect(122s);
    EXPECT_FALSE(Exists(sending));
    EXPECT_EQ(2, mManager->PushSenderQueue(sending, test::MakeNewRangeItem(0, 1, sending)));
}

TEST_F(ExactlyOnceQueueManagerTest, CreatingAMarkedPairAgainCancelsTheMarkAndKeepsTheGroups) {
    const QueueKey key = Create("reader", 2);
    const QueueKey other = Create("other", 1);
    ASSERT_EQ(0, mManager->PushProcessQueue(key, MakeItem(1, 7)));
    ASSERT_EQ(0, mManager->PushProcessQueue(other, MakeItem(1, 8)));
    ASSERT_TRUE(mManager->DeleteQueue(key));

    // Moved to the end of level 1, after `other`.
    auto renamed = MakeContext(Name("renamed"), true);
    ASSERT_TRUE(mManager->CreateOrUpdateQueue(key, 1, *renamed, MakeCheckpoints(3)));
    mManager->EnablePopProcessQueue(mCtx->GetConfigName());
    mManager->EnablePopProcessQueue(renamed->GetConfigName());
    std::unique_ptr<ProcessQueueItem> item;
    std::string configName;
    ASSERT_TRUE(mManager->PopProcessQueueItem(1, 0, 1, item, configName));
    EXPECT_EQ(8U, item->mInputIndex);
    ASSERT_TRUE(mManager->PopProcessQueueItem(1, 0, 1, item, configName));
    EXPECT_EQ(7U, item->mInputIndex);
    EXPECT_EQ(renamed->GetConfigName(), configName);

    Collect(3600s);
    EXPECT_TRUE(Exists(key));
    // The sender queue has the new checkpoints.
    for (uint64_t i = 0; i < 3; ++i) {
        auto range = test::MakeNewRangeItem(10 * i, 10, key);
        ZAQSenderQueueItem* raw = range.get();
        ASSERT_EQ(0, mManager->PushSenderQueue(key, std::move(range)));
        EXPECT_EQ(i, raw->mExactlyOnceCheckpoint->index);
    }
}

TEST_F(ExactlyOnceQueueManagerTest, AClockSetBackPostponesTheDeletion) {
    mClock.Set(kStart + 1000s);
    const QueueKey key = Create("reader");
    ASSERT_TRUE(mManager->DeleteQueue(key));
    Collect(0s);
    Collect(1119s);
    EXPECT_TRUE(Exists(key));
    Collect(1120s);
    EXPECT_FALSE(Exists(key));
}

TEST_F(ExactlyOnceQueueManagerTest, OneCollectionStopsAtItsTimeBudgetAndTheNextGoesOn) {
    // Four times what one pass of the 500 ms budget collects at a millisecond a reading.
    constexpr size_t kPairs = 2000;
    std::vector<QueueKey> keys;
    for (size_t i = 0; i < kPairs; ++i) {
        keys.push_back(Create("reader-" + std::to_string(i), 2, 1));
        ASSERT_TRUE(mManager->DeleteQueue(keys.back()));
    }
    auto remaining = [&] {
        size_t count = 0;
        for (QueueKey key : keys) {
            count += Exists(key) ? 1 : 0;
        }
        return count;
    };
    // From now on every reading of the clock takes a millisecond.
    mTickPerReading = 1ms;
    Collect(200s);
    const size_t afterFirst = remaining();
    EXPECT_LT(afterFirst, kPairs);
    EXPECT_GE(afterFirst, kPairs - 500);
    mManager->ClearTimeoutQueues();
    const size_t afterSecond = remaining();
    EXPECT_LT(afterSecond, afterFirst);
    EXPECT_GE(afterSecond, afterFirst - 500);
}

TEST_F(ExactlyOnceQueueManagerTest, EachSenderQueueAppliesTheWholeLimit) {
    std::vector<QueueKey> keys;
    for (const char* reader : {"a", "b", "c"}) {
        keys.push_back(Create(reader, 2, 3));
        for (uint64_t i = 0; i < 3; ++i) {
            ASSERT_EQ(0, mManager->PushSenderQueue(keys.back(), test::MakeNewRangeItem(10 * i, 10, keys.back())));
        }
    }
    std::vector<SenderQueueItem*> items;
    mManager->GetAvailableSenderQueueItems(items, 2);
    EXPECT_EQ(6U, items.size());
    mManager->GetAvailableSenderQueueItems(items, -1);
    EXPECT_EQ(9U, items.size());
    EXPECT_FALSE(mManager->IsAllSenderQueueEmpty());
    for (SenderQueueItem* item : items) {
        EXPECT_TRUE(mManager->DecreaseSendingCount(item->mQueueKey, item));
        EXPECT_TRUE(mManager->RemoveSenderQueueItem(item->mQueueKey, item));
    }
    EXPECT_TRUE(mManager->IsAllSenderQueueEmpty());
}

// Under the small cap of a slow service, what was read first goes first: the ranges of
// the files read first, which their writer deletes first, before those of later ones.
TEST_F(ExactlyOnceQueueManagerTest, TheRangeThatWaitedLongestGoesFirst) {
    std::vector<QueueKey> keys;
    for (const char* reader : {"a", "b", "c", "d", "e", "f"}) {
        keys.push_back(Create(reader, 2, 2));
    }
    // Pushed in an order of their own, a second apart.
    const std::vector<size_t> pushOrder = {3, 0, 5, 1, 4, 2};
    for (size_t reader : pushOrder) {
        mClock.Advance(1s);
        ASSERT_EQ(0, mManager->PushSenderQueue(keys[reader], test::MakeNewRangeItem(0, 10, keys[reader])));
    }
    // The oldest range of a queue sets its place, also when a newer one waits with it.
    mClock.Advance(1s);
    ASSERT_EQ(0, mManager->PushSenderQueue(keys[3], test::MakeNewRangeItem(10, 10, keys[3])));
    std::vector<SenderQueueItem*> items;
    mManager->GetAvailableSenderQueueItems(items, -1);
    std::vector<QueueKey> order;
    for (SenderQueueItem* item : items) {
        order.push_back(item->mQueueKey);
    }
    const std::vector<QueueKey> want
        = {keys[3], keys[3], keys[0], keys[5], keys[1], keys[4], keys[2]};
    EXPECT_EQ(want, order);
    for (SenderQueueItem* item : items) {
        EXPECT_TRUE(mManager->DecreaseSendingCount(item->mQueueKey, item));
        EXPECT_TRUE(mManager->RemoveSenderQueueItem(item->mQueueKey, item));
    }
}

// A start that inherits more ranges than it may have in flight sends first those no life
// sent, new or read again, and those a life before sent, which the service most likely
// holds, only a second later and after them: sent first as they come, they would take
// every life's room, life after life. Handing out stores nothing: a range is stored as
// sent once its flusher saw the body go out whole (a kill may cut it before), and a new
// range in the slot is not sent.
TEST_F(ExactlyOnceQueueManagerTest, RangesNoLifeSentGoBeforeThoseALifeBeforeSent) {
    struct Case {
        const char* name;
        int32_t limit;
        // From the pushes of the ranges read again to the fetch (the new one comes 1 ms later).
        std::chrono::milliseconds wait;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"at once, only those no life sent", 2, 1ms, {"old-2", "new"}},
        {"just before the second is out, the same", 2, 999ms, {"old-2", "new"}},
        {"a second later, those first, then the others up to the limit", 2, 1000ms, {"old-2", "new", "old-0"}},
        {"at exit, every range at once", -1, 1ms, {"old-2", "new", "old-0", "old-1"}},
    };
    for (size_t row = 0; row < cases.size(); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.name);
        const std::string prefix = "sent-" + std::to_string(row);
        auto checkpoints = MakeCheckpoints(3, prefix);
        const QueueKey old = Key(prefix + "/old");
        ASSERT_TRUE(mManager->CreateOrUpdateQueue(old, 2, *mCtx, checkpoints));
        const QueueKey fresh = Create(prefix + "/new", 2, 1);
        // Read back at a start: slots 0 and 1 were sent by the life before, slot 2 was not.
        for (size_t slot = 0; slot < checkpoints.size(); ++slot) {
            checkpoints[slot]->data.set_committed(false);
            checkpoints[slot]->data.set_sent(slot < 2);
            checkpoints[slot]->sentBefore = slot < 2;
            ASSERT_EQ(0, mManager->PushSenderQueue(old, test::MakeResentRangeItem(checkpoints[slot], old)));
        }
        mClock.Advance(1ms);
        ASSERT_EQ(0, mManager->PushSenderQueue(fresh, test::MakeNewRangeItem(0, 10, fresh)));

        mClock.Advance(c.wait - 1ms);
        std::vector<SenderQueueItem*> items;
        mManager->GetAvailableSenderQueueItems(items, c.limit);
        std::vector<std::string> order;
        for (SenderQueueItem* item : items) {
            const auto& range = *static_cast<ExactlyOnceSenderQueueItem*>(item)->mExactlyOnceCheckpoint;
            order.push_back(item->mQueueKey == fresh ? "new" : "old-" + std::to_string(range.index));
            const bool sentBefore = item->mQueueKey == old && range.index < 2;
            auto* checkpoint = static_cast<ExactlyOnceSenderQueueItem*>(item)->mExactlyOnceCheckpoint.get();
            for (const bool bodyOut : {false, true}) {
                if (bodyOut) {
                    checkpoint->NoteSent();
                }
                std::string value;
                RangeCheckpointPB stored;
                ASSERT_TRUE(test::RangeDatabase().GetCheckpoint(range.key, value));
                ASSERT_TRUE(stored.ParseFromString(value));
                EXPECT_EQ(sentBefore || bodyOut, stored.sent()) << order.back() << (bodyOut ? " body out" : "");
            }
        }
        EXPECT_EQ(c.want, order);

        // Delivered: the slot's next range is one no life sent.
        for (SenderQueueItem* item : items) {
            EXPECT_TRUE(mManager->DecreaseSendingCount(item->mQueueKey, item));
            EXPECT_TRUE(mManager->RemoveSenderQueueItem(item->mQueueKey, item));
        }
        ASSERT_EQ(0, mManager->PushSenderQueue(old, test::MakeNewRangeItem(100, 10, old)));
        const auto slot = std::find_if(checkpoints.begin(), checkpoints.end(), [](const auto& checkpoint) {
            return checkpoint->data.read_offset() == 100;
        });
        ASSERT_NE(checkpoints.end(), slot);
        std::string value;
        RangeCheckpointPB stored;
        ASSERT_TRUE(test::RangeDatabase().GetCheckpoint((*slot)->key, value));
        ASSERT_TRUE(stored.ParseFromString(value));
        EXPECT_EQ(100U, stored.read_offset());
        EXPECT_FALSE(stored.sent());
        EXPECT_FALSE((*slot)->sentBefore);
        // Emptied, so that the next case's fetch meets only its own queues.
        items.clear();
        mManager->GetAvailableSenderQueueItems(items, -1);
        for (SenderQueueItem* item : items) {
            EXPECT_TRUE(mManager->DecreaseSendingCount(item->mQueueKey, item));
            EXPECT_TRUE(mManager->RemoveSenderQueueItem(item->mQueueKey, item));
        }
    }
}

TEST_F(ExactlyOnceQueueManagerTest, AProcessQueueWaitsForItsSenderQueueAndWakesTheFileInput) {
    // Created before the file input's receiver is registered: nobody is told.
    const QueueKey unwired = Create("unwired", 1, 1);
    RecordingFeedback fileInput;
    test::InputFeedbacks feedbacks;
    feedbacks.Set("input_file", &fileInput);
    const QueueKey key = Create("reader", 0, 1);
    mManager->EnablePopProcessQueue(mCtx->GetConfigName());
    for (size_t i = 0; i < 5; ++i) {
        ASSERT_EQ(0, mManager->PushProcessQueue(key, MakeItem(1, i)));
        ASSERT_EQ(0, mManager->PushProcessQueue(unwired, MakeItem(1, i)));
    }
    EXPECT_FALSE(mManager->IsValidToPushProcessQueue(key));
    EXPECT_EQ(1, mManager->PushProcessQueue(key, MakeItem(1)));

    // The one slot is taken: nothing is popped.
    auto range = test::MakeNewRangeItem(0, 10, key);
    SenderQueueItem* raw = range.get();
    ASSERT_EQ(0, mManager->PushSenderQueue(key, std::move(range)));
    EXPECT_TRUE(PopAll(0).empty());
    ASSERT_TRUE(mManager->RemoveSenderQueueItem(key, raw));
    EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3, 4}), PopAll(0));
    // Popped down to the low watermark: the file input is told, with the key.
    EXPECT_EQ((std::vector<QueueKey>{key}), fileInput.mKeys);

    EXPECT_EQ(5U, PopAll(1).size());
    EXPECT_EQ(1U, fileInput.mKeys.size());
    EXPECT_TRUE(mManager->IsAllProcessQueueEmpty());
}

TEST_F(ExactlyOnceQueueManagerTest, PoppingFollowsTheConfigurationName) {
    const QueueKey early = Create("early", 0);
    auto otherCtx = MakeContext(Name("other"), true);
    const QueueKey other = Key("other-reader");
    ASSERT_TRUE(mManager->CreateOrUpdateQueue(other, 0, *otherCtx, MakeCheckpoints(1)));
    ASSERT_EQ(0, mManager->PushProcessQueue(early, MakeItem(1, 1)));
    ASSERT_EQ(0, mManager->PushProcessQueue(other, MakeItem(1, 2)));
    EXPECT_TRUE(PopAll(0).empty());

    mManager->EnablePopProcessQueue(mCtx->GetConfigName());
    EXPECT_EQ((std::vector<size_t>{1}), PopAll(0));
    const QueueKey late = Create("late", 0);
    ASSERT_EQ(0, mManager->PushProcessQueue(late, MakeItem(1, 3)));
    EXPECT_EQ((std::vector<size_t>{3}), PopAll(0));

    // Stopped for an update: the queued groups keep the pipeline running now.
    test::RunningPipelines running;
    const auto pipeline = running.Run(mCtx->GetConfigName());
    ASSERT_EQ(0, mManager->PushProcessQueue(early, MakeItem(1, 4)));
    mManager->DisablePopProcessQueue(mCtx->GetConfigName(), false);
    EXPECT_TRUE(PopAll(0).empty());
    const QueueKey stopped = Create("stopped", 0);
    ASSERT_EQ(0, mManager->PushProcessQueue(stopped, MakeItem(1, 5)));
    mManager->EnablePopProcessQueue(mCtx->GetConfigName());
    std::unique_ptr<ProcessQueueItem> item;
    std::string configName;
    ASSERT_TRUE(mManager->PopProcessQueueItem(0, 0, 1, item, configName));
    EXPECT_EQ(4U, item->mInputIndex);
    EXPECT_EQ(pipeline, item->mPipeline);
    item->mInProcessPipeline->SubInProcessCount();
    ASSERT_TRUE(mManager->PopProcessQueueItem(0, 0, 1, item, configName));
    EXPECT_EQ(5U, item->mInputIndex);
    item->mInProcessPipeline->SubInProcessCount();
    // The other configuration's queue was never opened.
    EXPECT_FALSE(mManager->IsAllProcessQueueEmpty());
}

} // namespace
} // namespace ferrow
