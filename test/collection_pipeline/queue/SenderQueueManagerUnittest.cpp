/*
 * Drives a sender queue manager through its public calls, with a fake wall clock in place of real
 * time. Cases create queues under keys from the process-wide key manager, push items, fetch them,
 * and then release or remove them. A fetch leaves its items in their queues, marked as sending, so
 * they must be set idle before they can be fetched again. A queue marked for deletion goes once a
 * collection finds the mark 30 s old and the queue empty. A push answers 0 when the item is taken,
 * 1 when the queue refuses it and 2 when the key has no queue.
 */
#include "collection_pipeline/queue/SenderQueueManager.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collection_pipeline/limiter/ConcurrencyLimiter.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "test/collection_pipeline/queue/QueueTestUtil.h"
#include "test/support/FakeWallClock.h"
#include "test/support/FlagTable.h"

// Lets a case override the capacity. The shares and overflow counts expected below are worked out
// from the default of 15.
DECLARE_int32(sender_queue_capacity);

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using test::MakeContext;
using test::MakeSenderItem;

using Limiters = std::map<std::string, std::shared_ptr<ConcurrencyLimiter>>;

// Gives each case its own manager, clock and pipeline context. The key manager is shared by the
// whole process, so keys are kept apart by name instead.
class SenderQueueManagerTest : public ::testing::Test {
protected:
    // Prefixes the running case's name, so that "q" in two cases gives two different keys.
    static std::string Name(const std::string& name) {
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + name;
    }
    static QueueKey Key(const std::string& name) { return QueueKeyManager::GetInstance()->GetKey(Name(name)); }
    // May be called again for a name that already has a queue: creation is still expected to
    // succeed, and the key stays the same.
    QueueKey Create(const std::string& name, Limiters limiters = {}, uint32_t maxRate = 0) {
        const QueueKey key = Key(name);
        EXPECT_TRUE(mManager->CreateQueue(key, "flusher-" + name, *mCtx, std::move(limiters), maxRate));
        return key;
    }
    // Items "<name>-0", "<name>-1", ... keyed to their queue.
    std::vector<SenderQueueItem*> Push(const std::string& name, size_t count) {
        // Ownership moves to the manager with each push, so the raw pointers returned are good
        // only until their item is removed. Numbering restarts at 0 on each call.
        std::vector<SenderQueueItem*> items;
        for (size_t i = 0; i < count; ++i) {
            auto item = std::make_unique<SenderQueueItem>(name + "-" + std::to_string(i), 10, nullptr, Key(name));
            items.push_back(item.get());
            EXPECT_EQ(0, mManager->PushQueue(Key(name), std::move(item)));
        }
        return items;
    }
    // The queue of each item of one fetch, in fetch order; the items go back to idle.
    std::vector<std::string> Fetch(int32_t limit) {
        std::vector<SenderQueueItem*> items;
        mManager->GetAvailableItems(items, limit);
        std::vector<std::string> queues;
        for (SenderQueueItem* item : items) {
            // The queue name is what stands before the first '-' in the data, so names passed to
            // Push must not contain one.
            queues.push_back(item->mData.substr(0, item->mData.find('-')));
            // Units go back before the item turns idle. Otherwise they would stay taken and a
            // later fetch in the same case could be refused by a limiter.
            mManager->DecreaseSendingCount(item->mQueueKey, item);
            item->mStatus = SendingStatus::IDLE;
        }
        return queues;
    }
    // The time is an offset from kStart, not from the current time, so a smaller value than before
    // sets the clock back.
    void Collect(std::chrono::seconds at) {
        mClock.Set(kStart + at);
        mManager->ClearUnusedQueues();
    }

    static constexpr std::chrono::system_clock::time_point kStart{std::chrono::seconds(1700000000)};
    test::FakeWallClock mClock{kStart};
    // Has to stay below mClock: members are built in declaration order, and the manager is given
    // its clock here.
    std::unique_ptr<SenderQueueManager> mManager = std::make_unique<SenderQueueManager>(mClock.AsClock());
    std::unique_ptr<CollectionPipelineContext> mCtx = MakeContext(Name("pipeline"));
};

// Pins the name, type, default and description of the flags, since a changed default would alter
// running agents without any other case naming the cause.
TEST_F(SenderQueueManagerTest, FlagsAreRegistered) {
    test::ExpectFlags({
        {"sender_queue_capacity", "int32", "15", ""},
        {"sender_queue_gc_threshold_sec", "int32", "30", "30s"},
        {"bounded_process_queue_capacity", "int32", "5", ""},
        {"ferrow_queue_gc_threshold_sec", "int32", "120", "2min"},
        {"ferrow_queue_max_used_time_per_round_in_msec", "int64", "500", "500ms"},
    });
}

// Three queues of 10 items each. Fetch sets everything idle again, so every round starts with the
// same items and only the starting queue moves on.
TEST_F(SenderQueueManagerTest, EachFetchStartsAtTheNextQueueAndEachQueueGivesItsShare) {
    for (const char* name : {"a", "b", "c"}) {
        Create(name);
        Push(name, 10);
    }
    // 30 % of 15 is 4, more than 6 / 3.
    const std::vector<std::string> a(4, "a"), b(4, "b"), c(4, "c");
    auto joined = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    // The guaranteed share wins over the limit: each queue gives 4, so 12 items come back although
    // 6 were asked for.
    EXPECT_EQ(joined({a, b, c}), Fetch(6));
    EXPECT_EQ(joined({b, c, a}), Fetch(6));
    EXPECT_EQ(joined({c, a, b}), Fetch(6));
    EXPECT_EQ(joined({a, b, c}), Fetch(6));
    // A larger limit gives each queue its share of it.
    EXPECT_EQ(joined({std::vector<std::string>(10, "b"), std::vector<std::string>(10, "c"), std::vector<std::string>(10, "a")}),
              Fetch(30));
}

// The limiter admits one item at a time, so any use of it would show at once, either in its count
// or in the number of items.
TEST_F(SenderQueueManagerTest, TheUnlimitedFetchHandsOutEveryIdleItemAndLeavesTheLimitersAlone) {
    auto limiter = std::make_shared<ConcurrencyLimiter>("region", 1);
    Create("a", {{"region", limiter}});
    Create("b", {{"region", limiter}});
    Push("a", 20);
    Push("b", 3);
    std::vector<SenderQueueItem*> items;
    mManager->GetAvailableItems(items, -1);
    // Of the 20 items pushed to "a", 15 fit the ring and 5 wait in its extra buffer, out of reach
    // of a fetch. 15 and the 3 of "b" make 18.
    EXPECT_EQ(18U, items.size());
    EXPECT_EQ(0U, limiter->GetInSendingCount());
    mManager->GetAvailableItems(items, -1);
    // A fetch appends to the vector and passes over items that are already sending, so the second
    // one adds nothing.
    EXPECT_EQ(18U, items.size());
}

TEST_F(SenderQueueManagerTest, ACapacityFlagOf0GivesQueuesOfOneItem) {
    // Puts the flag back when the case ends, so the 0 does not reach later cases.
    gflags::FlagSaver saver;
    FLAGS_sender_queue_capacity = 0;
    // A manager of its own, built after the flag is changed, instead of the fixture's, which was
    // built before.
    SenderQueueManager manager(mClock.AsClock());
    const QueueKey key = Key("one");
    manager.CreateQueue(key, "flusher", *mCtx, {}, 0);
    EXPECT_EQ(1U, manager.GetQueue(key)->GetCapacity());
    auto item = MakeSenderItem("x");
    SenderQueueItem* raw = item.get();
    EXPECT_EQ(0, manager.PushQueue(key, std::move(item)));
    EXPECT_FALSE(manager.IsValidToPush(key));
    EXPECT_TRUE(manager.RemoveItem(key, raw));
    EXPECT_TRUE(manager.IsValidToPush(key));
}

// Swapping limiters while an item is in flight must not mix up the counts: an item remembers which
// limiter lent its unit.
TEST_F(SenderQueueManagerTest, CreatingAnExistingQueueKeepsItsItemsAndReplacesItsLimiters) {
    auto first = std::make_shared<ConcurrencyLimiter>("logstore", 1);
    auto second = std::make_shared<ConcurrencyLimiter>("logstore", 10);
    const QueueKey key = Create("q", {{"logstore", first}});
    BoundedSenderQueueInterface* queue = mManager->GetQueue(key);
    Push("q", 3);
    std::vector<SenderQueueItem*> inFlight;
    mManager->GetAvailableItems(inFlight, 15);
    // The first limiter has a limit of 1, so one of the three items goes out and two stay idle for
    // the fetch after the swap.
    ASSERT_EQ(1U, inFlight.size());
    EXPECT_EQ(1U, first->GetInSendingCount());

    Create("q", {{"logstore", second}});
    EXPECT_EQ(queue, mManager->GetQueue(key));
    EXPECT_EQ(3U, queue->Size());
    std::vector<SenderQueueItem*> items;
    mManager->GetAvailableItems(items, 15);
    ASSERT_EQ(2U, items.size());
    EXPECT_EQ(1U, first->GetInSendingCount());
    EXPECT_EQ(2U, second->GetInSendingCount());

    // The item handed out before gives its unit back to the limiter it took it from.
    EXPECT_TRUE(mManager->DecreaseSendingCount(key, inFlight[0]));
    EXPECT_EQ(0U, first->GetInSendingCount());
    EXPECT_EQ(2U, second->GetInSendingCount());
    // Removed without a release first: the removal itself returns the unit, taking the second
    // limiter from 2 to 1.
    EXPECT_TRUE(mManager->RemoveItem(key, items[0]));
    EXPECT_EQ(1U, second->GetInSendingCount());
    EXPECT_FALSE(mManager->RemoveItem(key, items[0]));
    EXPECT_FALSE(mManager->DecreaseSendingCount(Key("unknown"), inFlight[0]));
}

// Checks that marking and unmarking report whether they changed anything, and that a second mark
// does not restart the waiting time.
TEST_F(SenderQueueManagerTest, MarksAreSetOnceAndTakenOffOnce) {
    const QueueKey key = Create("q");
    EXPECT_FALSE(mManager->DeleteQueue(Key("unknown")));
    EXPECT_TRUE(mManager->DeleteQueue(key));
    mClock.Advance(10s);
    EXPECT_FALSE(mManager->DeleteQueue(key));
    // The first mark counts: deleted 30 s after it.
    Collect(30s);
    EXPECT_EQ(nullptr, mManager->GetQueue(key));

    const QueueKey reused = Create("reused");
    EXPECT_FALSE(mManager->ReuseQueue(reused));
    EXPECT_TRUE(mManager->DeleteQueue(reused));
    EXPECT_TRUE(mManager->ReuseQueue(reused));
    EXPECT_FALSE(mManager->ReuseQueue(reused));
    // Far past the threshold, so a mark left behind by ReuseQueue would cost the queue its life
    // here.
    Collect(3600s);
    EXPECT_NE(nullptr, mManager->GetQueue(reused));
}

// Follows an empty queue and one with two items, both marked at 0 s, to show that age and
// emptiness are both required.
TEST_F(SenderQueueManagerTest, TheCollectionDeletesMarkedQueuesOnceOldEnoughAndEmpty) {
    const QueueKey empty = Create("empty");
    const QueueKey holding = Create("holding");
    const auto items = Push("holding", 2);
    ASSERT_TRUE(mManager->DeleteQueue(empty));
    ASSERT_TRUE(mManager->DeleteQueue(holding));

    // The threshold is inclusive: 29 s is too young, 30 s is enough.
    Collect(29s);
    EXPECT_NE(nullptr, mManager->GetQueue(empty));
    Collect(30s);
    EXPECT_EQ(nullptr, mManager->GetQueue(empty));
    EXPECT_EQ(2, mManager->PushQueue(empty, MakeSenderItem("late")));
    // The key's name is given up together with the queue, so the key manager does not collect
    // names of queues long gone.
    EXPECT_FALSE(QueueKeyManager::GetInstance()->HasKey(Name("empty")));

    // Holding items, a queue stays until it is empty.
    Collect(300s);
    ASSERT_NE(nullptr, mManager->GetQueue(holding));
    EXPECT_TRUE(mManager->RemoveItem(holding, items[0]));
    Collect(301s);
    EXPECT_NE(nullptr, mManager->GetQueue(holding));
    EXPECT_TRUE(mManager->RemoveItem(holding, items[1]));
    Collect(302s);
    EXPECT_EQ(nullptr, mManager->GetQueue(holding));
    EXPECT_FALSE(mManager->ReuseQueue(holding));
}

// The mark is made at 1000 s and the clock then drops to 0 s, giving the mark an age of -1000 s.
// Treated as an unsigned number, that would look huge and delete the queue at once.
TEST_F(SenderQueueManagerTest, AMarkInTheFutureWaitsForTheClockToPassIt) {
    mClock.Set(kStart + 1000s);
    const QueueKey key = Create("q");
    ASSERT_TRUE(mManager->DeleteQueue(key));
    // The clock was set back.
    Collect(0s);
    Collect(1029s);
    // Covers both collections above, as a queue deleted by the first would still be missing now.
    EXPECT_NE(nullptr, mManager->GetQueue(key));
    Collect(1030s);
    EXPECT_EQ(nullptr, mManager->GetQueue(key));
}

// Uses the shared manager rather than the fixture's, so the case first has to empty it.
TEST_F(SenderQueueManagerTest, ExactlyOnceKeysAreAnsweredByTheirManager) {
    // The singletons, as the agent wires them.
    SenderQueueManager* manager = SenderQueueManager::GetInstance();
    // Items that earlier cases left in the shared manager would answer for it.
    std::vector<SenderQueueItem*> leftovers;
    // The unlimited fetch is used because limiters or rates set by earlier cases could hold items
    // back from a limited one.
    manager->GetAvailableItems(leftovers, -1);
    for (SenderQueueItem* item : leftovers) {
        manager->RemoveItem(item->mQueueKey, item);
    }
    ASSERT_TRUE(manager->IsAllQueueEmpty());
    const QueueKey key = Key("reader");
    ASSERT_TRUE(ExactlyOnceQueueManager::GetInstance()->CreateOrUpdateQueue(
        key, 0, *MakeContext(Name("eo"), true), test::MakeCheckpoints(2)));
    // For a key that belongs to the exactly-once manager, the calls that concern ordinary queues
    // answer as if there were none.
    EXPECT_FALSE(manager->IsValidToPush(key));
    EXPECT_EQ(nullptr, manager->GetQueue(key));
    EXPECT_FALSE(manager->DeleteQueue(key));

    // A plain item is refused and stays with the caller.
    auto plain = MakeSenderItem("plain");
    EXPECT_EQ(1, manager->PushQueue(key, std::move(plain)));
    // std::move is only a cast; the pointer is still set because a refused push does not take the
    // item out of it.
    EXPECT_NE(nullptr, plain);
    auto range = test::MakeNewRangeItem(0, 10, key);
    SenderQueueItem* raw = range.get();
    EXPECT_EQ(0, manager->PushQueue(key, std::move(range)));
    EXPECT_FALSE(manager->IsAllQueueEmpty());

    // Fetched with no ordinary queue at all.
    std::vector<SenderQueueItem*> items;
    manager->GetAvailableItems(items, 3);
    ASSERT_EQ((std::vector<SenderQueueItem*>{raw}), items);
    EXPECT_TRUE(manager->DecreaseSendingCount(key, raw));
    EXPECT_TRUE(manager->RemoveItem(key, raw));
    EXPECT_FALSE(manager->RemoveItem(key, raw));
    EXPECT_TRUE(manager->IsAllQueueEmpty());
    EXPECT_EQ(2, manager->PushQueue(Key("nobody"), MakeSenderItem("x")));
}

// The wake-up is a remembered signal, not just a notification, which is what keeps this case free
// of timing assumptions.
TEST_F(SenderQueueManagerTest, APushWakesTheSendingThread) {
    const QueueKey key = Create("q");
    EXPECT_FALSE(mManager->Wait(1));

    bool woken = false;
    std::thread waiter([&] { woken = mManager->Wait(1000); });
    // May run before the other thread has begun to wait. The signal is kept until a wait uses it
    // up, so the waiter returns true either way.
    EXPECT_EQ(0, mManager->PushQueue(key, MakeSenderItem("x")));
    waiter.join();
    // Read only after the join, which makes the other thread's write visible here.
    EXPECT_TRUE(woken);
    EXPECT_FALSE(mManager->Wait(1));

    // Several wake-ups before a wait make one; a refused push makes none.
    mManager->Trigger();
    mManager->Feedback(key);
    EXPECT_TRUE(mManager->Wait(1000));
    EXPECT_FALSE(mManager->Wait(1));
    EXPECT_EQ(2, mManager->PushQueue(Key("unknown"), MakeSenderItem("x")));
    EXPECT_FALSE(mManager->Wait(1));
}

} // namespace
} // namespace ferrow
