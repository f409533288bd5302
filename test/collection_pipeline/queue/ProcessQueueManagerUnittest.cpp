/*
 * Drives a ProcessQueueManager through creating, filling, popping, changing and deleting queues,
 * and through the wake-ups its waiting threads rely on. The usual path is to create a queue for a
 * key and context, open it with EnablePop, push groups and check which queue PopItem serves next.
 * gtest builds a new fixture, and so a new manager, for each test, but the key manager and the
 * exactly-once queue manager are process-wide singletons that keep their state between tests.
 * Expected results rest on the return codes of PushQueue, on input indexes that identify groups,
 * and on the config name that PopItem fills in.
 */
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/queue/BoundedSenderQueueInterface.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueue.h"
#include "test/collection_pipeline/queue/QueueTestUtil.h"
#include "test/support/ChildProcess.h"
#include "test/support/RunningPipelines.h"

DECLARE_int32(bounded_process_queue_capacity);

namespace ferrow {
namespace {

using test::MakeContext;
using test::MakeItem;

// Holds the manager under test and the contexts its queues are created with. The helpers take
// short names and add the test's prefix themselves, while direct calls that take a config name,
// such as EnablePop, must be given Name(...).
class ProcessQueueManagerTest : public ::testing::Test {
protected:
    // Names of this test's own, so keys of other tests in the process never collide.
    static std::string Name(const std::string& name) {
        // The slash is a separator that Pop relies on: it returns what follows the first slash, so
        // "SomeTest/a" comes back as "a".
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + name;
    }
    const CollectionPipelineContext& Context(const std::string& name, bool exactlyOnce = false) {
        // A context is built on the first call for a name and reused afterwards, so exactlyOnce
        // has an effect on that first call alone. Creating a queue again with the same name
        // therefore passes the same context object.
        auto& ctx = mContexts[name];
        if (ctx == nullptr) {
            ctx = MakeContext(Name(name), exactlyOnce);
        }
        return *ctx;
    }
    static QueueKey Key(const std::string& name) { return QueueKeyManager::GetInstance()->GetKey(Name(name)); }

    // The pipeline's bounded queue, open for popping.
    QueueKey Bounded(const std::string& name, uint32_t priority) {
        const QueueKey key = Key(name);
        // True here means that the queue is new, or changed its priority or kind. Calling this
        // helper again for an existing bounded queue at the same priority would fail this check.
        EXPECT_TRUE(mManager.CreateOrUpdateBoundedQueue(key, priority, Context(name)));
        mManager.EnablePop(Name(name));
        return key;
    }
    QueueKey Circular(const std::string& name, uint32_t priority, size_t capacity) {
        const QueueKey key = Key(name);
        EXPECT_TRUE(mManager.CreateOrUpdateCircularQueue(key, priority, capacity, Context(name)));
        mManager.EnablePop(Name(name));
        return key;
    }
    // Groups of one event, told apart by their input index.
    void Push(const std::string& name, size_t count, size_t firstIndex = 0) {
        for (size_t i = 0; i < count; ++i) {
            // ASSERT leaves just this helper, not the calling test, which runs on with fewer
            // groups than it asked for. Groups get the indexes firstIndex, firstIndex + 1 and so
            // on, so a test can tell which of them a pop returned.
            ASSERT_EQ(0, mManager.PushQueue(Key(name), MakeItem(1, firstIndex + i)));
        }
    }
    // The short name of the queue the pop served, empty when none did.
    std::string Pop(uint64_t threadNo = 0) {
        std::unique_ptr<ProcessQueueItem> item;
        // Starts with a value that no queue has, so the check below proves that a failed pop
        // clears the name instead of leaving the old one in place.
        std::string configName = "stale";
        if (!mManager.PopItem(threadNo, item, configName)) {
            EXPECT_EQ("", configName);
            return "";
        }
        // The popped group is dropped when this returns. Tests that need to look at the group call
        // PopItem themselves.
        return configName.substr(configName.find('/') + 1);
    }
    // Pops `count` times; each queue served gets a new group, so every queue keeps data.
    std::vector<std::string> PopRefilling(size_t count) {
        std::vector<std::string> served;
        for (size_t i = 0; i < count; ++i) {
            // A failed pop is recorded as an empty string and nothing is refilled for it, so the
            // result has exactly `count` entries.
            served.push_back(Pop());
            if (!served.back().empty()) {
                Push(served.back(), 1);
            }
        }
        return served;
    }

    // Declared before the manager because members are destroyed in reverse order: the contexts
    // still exist while the manager and its queues are torn down.
    std::map<std::string, std::unique_ptr<CollectionPipelineContext>> mContexts;
    ProcessQueueManager mManager{ExactlyOnceQueueManager::GetInstance(), CollectionPipelineManager::GetInstance()};
};

TEST_F(ProcessQueueManagerTest, BoundedQueuesTakeTheirWatermarksFromTheCapacityFlag) {
    struct Case {
        const char* name;
        int32_t flag;
        size_t capacity;
        size_t high;
        size_t low;
    };
    // For a flag of 5 the low watermark is 5 x 2 / 3 = 10 / 3, which integer division makes 3. For
    // 0 the capacity is raised to 1, and the low watermark 1 x 2 / 3 becomes 0, so that queue has
    // to be empty before it takes another group.
    const Case cases[] = {
        {"default 5: low watermark 5 x 2/3 truncated", 5, 5, 5, 3},
        {"3: low watermark exactly 2", 3, 3, 3, 2},
        {"0: one group at a time", 0, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the flags back at the end of each round, so the capacity set here does not reach
        // tests that count on the default of 5.
        gflags::FlagSaver saver;
        FLAGS_bounded_process_queue_capacity = c.flag;
        const BoundedProcessQueueParams params = GetBoundedProcessQueueParams();
        EXPECT_EQ(c.capacity, params.capacity);
        EXPECT_EQ(c.high, params.highWatermark);
        EXPECT_EQ(c.low, params.lowWatermark);

        // Every bounded queue of a manager built now has them.
        ProcessQueueManager manager(ExactlyOnceQueueManager::GetInstance(), CollectionPipelineManager::GetInstance());
        const std::string name = std::string("flag-") + std::to_string(c.flag);
        const QueueKey key = Key(name);
        ASSERT_TRUE(manager.CreateOrUpdateBoundedQueue(key, 0, Context(name)));
        manager.EnablePop(Name(name));
        size_t accepted = 0;
        // Ends at the first refused push. With a flag of 5, five groups are accepted and the sixth
        // closes the loop, so the count equals the high watermark.
        while (manager.PushQueue(key, MakeItem(1)) == 0) {
            ++accepted;
        }
        EXPECT_EQ(c.high, accepted);
        size_t popped = 0;
        std::unique_ptr<ProcessQueueItem> item;
        std::string configName;
        // Validity is tested before each pop, so the loop stops as soon as the low watermark is
        // reached and takes no group beyond it. For a flag of 5 that is 5 - 3 = 2 pops, and for 0
        // it is 1 - 0 = 1.
        while (!manager.IsValidToPush(key) && manager.PopItem(0, item, configName)) {
            ++popped;
        }
        EXPECT_EQ(c.high - c.low, popped);
        EXPECT_TRUE(manager.IsValidToPush(key));
    }
}

TEST_F(ProcessQueueManagerTest, ABoundedQueueCreatedAgainKeepsItsItemsAndMovesOnlyToAnotherPriority) {
    const QueueKey a = Bounded("a", 0);
    Bounded("b", 1);
    Push("a", 2, 100);
    Push("b", 1);

    // Same priority: nothing changes.
    EXPECT_FALSE(mManager.CreateOrUpdateBoundedQueue(a, 0, Context("a")));
    // Takes the group with index 100, which leaves 101 as the one that has to survive the move to
    // another priority.
    EXPECT_EQ("a", Pop());

    // Another priority: served after b now, with the item it still holds.
    EXPECT_TRUE(mManager.CreateOrUpdateBoundedQueue(a, 2, Context("a")));
    std::unique_ptr<ProcessQueueItem> item;
    std::string configName;
    ASSERT_TRUE(mManager.PopItem(0, item, configName));
    EXPECT_EQ(Name("b"), configName);
    ASSERT_TRUE(mManager.PopItem(0, item, configName));
    // EnablePop was not called after the move: a queue that changes its level stays open for
    // popping.
    EXPECT_EQ(Name("a"), configName);
    EXPECT_EQ(101U, item->mInputIndex);
    EXPECT_EQ("", Pop());
}

TEST_F(ProcessQueueManagerTest, ACircularQueueCreatedAgainTakesTheNewCapacity) {
    const QueueKey key = Circular("c", 1, 10);
    for (size_t i = 0; i < 3; ++i) {
        // Three groups of three events make 9. Shrinking to 5 drops whole groups from the front: 9
        // becomes 6, still too many, then 3, which fits, so the group with index 2 remains.
        ASSERT_EQ(0, mManager.PushQueue(key, MakeItem(3, i)));
    }
    // 9 events in a queue of 5: the two oldest groups go; the priority stays, so false.
    EXPECT_FALSE(mManager.CreateOrUpdateCircularQueue(key, 1, 5, Context("c")));
    std::unique_ptr<ProcessQueueItem> item;
    std::string configName;
    ASSERT_TRUE(mManager.PopItem(0, item, configName));
    EXPECT_EQ(2U, item->mInputIndex);
    EXPECT_FALSE(mManager.PopItem(0, item, configName));

    // The new capacity holds: a group of 6 events no longer fits.
    EXPECT_EQ(1, mManager.PushQueue(key, MakeItem(6)));
    // The capacity is unchanged, so the true comes from the priority going from 1 to 0.
    EXPECT_TRUE(mManager.CreateOrUpdateCircularQueue(key, 0, 5, Context("c")));
}

TEST_F(ProcessQueueManagerTest, ChangingTheKindMovesTheGroupsInOrderIntoTheNewQueue) {
    const QueueKey key = Bounded("q", 0);
    // Five groups reach the default high watermark of 5, which closes the queue to pushes.
    Push("q", 5);
    EXPECT_FALSE(mManager.IsValidToPush(key));

    // Circular: it keeps all five, past its capacity of 2 events; valid to push (it
    // drops its oldest groups when a new one comes), and no feedback.
    ASSERT_TRUE(mManager.CreateOrUpdateCircularQueue(key, 0, 2, Context("q")));
    EXPECT_TRUE(mManager.IsValidToPush(key));
    EXPECT_FALSE(mManager.SetFeedbackInterfaces(key, {}));

    // Bounded again: still the five, so closed until popped down to its low watermark.
    ASSERT_TRUE(mManager.CreateOrUpdateBoundedQueue(key, 0, Context("q")));
    EXPECT_FALSE(mManager.IsValidToPush(key));
    EXPECT_TRUE(mManager.SetFeedbackInterfaces(key, {}));
    EXPECT_TRUE(mManager.SetDownStreamQueues(key, {}));
    mManager.EnablePop(Name("q"));
    std::vector<size_t> order;
    std::unique_ptr<ProcessQueueItem> item;
    std::string configName;
    while (mManager.PopItem(0, item, configName)) {
        order.push_back(item->mInputIndex);
    }
    // All five indexes in their first order prove that neither change of kind dropped or reordered
    // a group, although the circular queue in between had room for just 2 events.
    EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3, 4}), order);
    EXPECT_TRUE(mManager.IsValidToPush(key));
}

TEST_F(ProcessQueueManagerTest, PushAnswersAcceptedRefusedOrNotFound) {
    const QueueKey key = Bounded("full", 0);
    Push("full", 5);
    auto item = MakeItem(1, 42);
    // std::move is only a cast, and a refused push leaves the group with the caller. That lets a
    // producer keep it and try again, as the checks below and the next push of the same item show.
    EXPECT_EQ(1, mManager.PushQueue(key, std::move(item)));
    ASSERT_NE(nullptr, item);
    EXPECT_EQ(42U, item->mInputIndex);

    // Asking for the key registers the name but creates no queue, so the calls below meet a valid
    // key with nothing behind it. The push answers 2 for that, against 1 for a queue that exists
    // but refuses.
    const QueueKey unknown = Key("unknown");
    EXPECT_EQ(2, mManager.PushQueue(unknown, std::move(item)));
    ASSERT_NE(nullptr, item);
    EXPECT_FALSE(mManager.IsValidToPush(unknown));
    EXPECT_FALSE(mManager.SetDownStreamQueues(unknown, {}));
    EXPECT_FALSE(mManager.SetFeedbackInterfaces(unknown, {}));
    EXPECT_FALSE(mManager.DeleteQueue(unknown));
}

TEST_F(ProcessQueueManagerTest, QueuesOfOneLevelTakeTurns) {
    Bounded("a", 0);
    Bounded("b", 0);
    Push("a", 1);
    Push("b", 1);
    // Refilling keeps both queues stocked, so the order shows the cursor taking turns. Without it,
    // each queue would run empty after one pop and the alternation would prove nothing.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "a", "b", "a", "b"}), PopRefilling(6));
}

TEST_F(ProcessQueueManagerTest, ALowerLevelIsServedOnlyWhenTheHigherOnesGiveNothing) {
    Bounded("low", 1);
    Bounded("high", 0);
    Push("low", 2);
    Push("high", 3);
    // The braces evaluate the pops from left to right, so the list really is in the order served.
    // Plain function arguments would not guarantee that.
    EXPECT_EQ((std::vector<std::string>{"high", "high", "high", "low"}), std::vector<std::string>({Pop(), Pop(), Pop(), Pop()}));
    // A level-0 group pushed now comes before the rest of level 1.
    Push("high", 1);
    EXPECT_EQ("high", Pop());
    EXPECT_EQ("low", Pop());
    EXPECT_EQ("", Pop());

    // A queue whose downstream sender queue is full waits; the next level is served.
    Push("high", 1);
    Push("low", 1);
    auto ctx = MakeContext(Name("sender"));
    SenderQueue full(1, 0, 1, Key("sender"), "flusher", *ctx);
    full.Push(test::MakeSenderItem("x"));
    ASSERT_TRUE(mManager.SetDownStreamQueues(Key("high"), {&full}));
    EXPECT_EQ("low", Pop());
    // The high queue still holds its group here: the empty answer means that it is held back by
    // the full sender queue, not that there is no data.
    EXPECT_EQ("", Pop());
}

TEST_F(ProcessQueueManagerTest, TheCursorMovesOnWhenItsQueueLeaves) {
    enum class Change { DELETE, MOVE_TO_LEVEL_1, REPLACE_BY_CIRCULAR };
    struct Case {
        const char* name;
        // One pop serves a and leaves the cursor on b; two pops serve a and b and leave it on c.
        // The count must therefore match the queue named in `changed`.
        size_t popsBefore; // of a, b, c at level 0, each always holding data
        const char* changed; // the queue the cursor is on
        Change change;
        std::vector<std::string> next;
    };
    // With b gone from [a, b, c] while the cursor is on it, the next pops give c, a, c. With c
    // gone the cursor has nothing after it and wraps, giving a, b, a. A queue moved to level 1
    // keeps its data but does not show up, because level 0 never runs dry.
    const Case cases[] = {
        {"deleted: the next queue", 1, "b", Change::DELETE, {"c", "a", "c"}},
        {"moved to another level", 1, "b", Change::MOVE_TO_LEVEL_1, {"c", "a", "c"}},
        {"replaced by the other kind (empty, at the end)", 1, "b", Change::REPLACE_BY_CIRCULAR, {"c", "a", "c"}},
        {"the last of its list deleted: round to the first", 2, "c", Change::DELETE, {"a", "b", "a"}},
        {"the last of its list moved: round to the first", 2, "c", Change::MOVE_TO_LEVEL_1, {"a", "b", "a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessQueueManager manager(ExactlyOnceQueueManager::GetInstance(), CollectionPipelineManager::GetInstance());
        std::map<std::string, QueueKey> keys;
        // The index of the case, added to the names so that each case has keys and contexts of its
        // own. The manager is new as well, so the cursor starts at a.
        const std::string round = std::to_string(&c - cases);
        for (const char* name : {"a", "b", "c"}) {
            const std::string full = name + round;
            keys[name] = Key(full);
            ASSERT_TRUE(manager.CreateOrUpdateBoundedQueue(keys[name], 0, Context(full)));
            manager.EnablePop(Name(full));
            ASSERT_EQ(0, manager.PushQueue(keys[name], MakeItem(1)));
        }
        auto pop = [&] {
            std::unique_ptr<ProcessQueueItem> item;
            std::string configName;
            if (!manager.PopItem(0, item, configName)) {
                return std::string();
            }
            // Keeps the one letter after the slash, which cuts off the case index: "c2" becomes
            // "c". The queue names in this test must stay one letter long.
            std::string name = configName.substr(configName.find('/') + 1, 1);
            manager.PushQueue(keys[name], MakeItem(1));
            return name;
        };
        for (size_t i = 0; i < c.popsBefore; ++i) {
            pop();
        }
        const QueueKey changed = keys[c.changed];
        const std::string changedName = c.changed + round;
        switch (c.change) {
            case Change::DELETE:
                ASSERT_TRUE(manager.DeleteQueue(changed));
                break;
            case Change::MOVE_TO_LEVEL_1:
                ASSERT_TRUE(manager.CreateOrUpdateBoundedQueue(changed, 1, Context(changedName)));
                break;
            case Change::REPLACE_BY_CIRCULAR:
                ASSERT_TRUE(manager.CreateOrUpdateCircularQueue(changed, 0, 10, Context(changedName)));
                break;
        }
        std::vector<std::string> next;
        for (size_t i = 0; i < c.next.size(); ++i) {
            next.push_back(pop());
        }
        EXPECT_EQ(c.next, next);
    }
}

TEST_F(ProcessQueueManagerTest, DeletingTheOnlyQueueOfALevelLeavesItEmpty) {
    const QueueKey only = Bounded("only", 1);
    Bounded("last", 2);
    Push("only", 1);
    Push("last", 1);
    EXPECT_EQ("only", Pop());
    ASSERT_TRUE(mManager.DeleteQueue(only));
    // Deleting a queue also removes its name from the key manager, so a later lookup of that name
    // would register it afresh.
    EXPECT_FALSE(QueueKeyManager::GetInstance()->HasKey(Name("only")));
    // The cursor of level 1 was on the deleted queue. The search has to pass the now empty level
    // and reach level 2.
    EXPECT_EQ("last", Pop());
    EXPECT_EQ("", Pop());

    // The level takes queues again.
    Bounded("again", 1);
    Push("again", 1);
    EXPECT_EQ("again", Pop());
}

TEST_F(ProcessQueueManagerTest, APopWithoutAnyQueueFailsAndClearsTheReadyFlag) {
    mManager.Trigger();
    EXPECT_EQ("", Pop());
    // The trigger alone would let this wait succeed, as nothing has waited since. It fails because
    // the pop that found nothing took the flag back, which keeps an idle thread from waking again
    // at once.
    EXPECT_FALSE(mManager.Wait(0));
    EXPECT_TRUE(mManager.IsAllQueueEmpty());
}

TEST_F(ProcessQueueManagerTest, AWakeUpBetweenTwoWaitsIsKeptForTheNextOne) {
    const QueueKey key = Bounded("w", 0);
    struct Case {
        const char* name;
        std::function<void()> wake;
    };
    const Case cases[] = {
        {"accepted push", [&] { mManager.PushQueue(key, MakeItem(1)); }},
        {"trigger", [&] { mManager.Trigger(); }},
        {"feedback of a sender queue", [&] { static_cast<FeedbackInterface&>(mManager).Feedback(7); }},
        // Idle threads sleep until told: what a closed queue held becomes poppable.
        {"the queue opens", [&] { mManager.EnablePop(Name("w")); }},
        {"new downstream queues", [&] { mManager.SetDownStreamQueues(key, {}); }},
        {"three pushes: one wake-up", [&] {
             for (int i = 0; i < 3; ++i) {
                 mManager.PushQueue(key, MakeItem(1));
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.wake();
        // The wake-up came before this wait and there is no second thread, so a lost one would
        // show as the full timeout followed by a failure. The short wait after it proves that one
        // wait uses the wake-up up. In the first case the wake-up from opening the queue is still
        // pending too, and it merges with the push's.
        EXPECT_TRUE(mManager.Wait(60000));
        EXPECT_FALSE(mManager.Wait(1));
        // Empties the queue so that the next case starts without data or a pending wake-up, and so
        // that the five pushes after the loop fit.
        while (!Pop().empty()) {
        }
    }
    // Refused pushes wake nobody.
    Push("w", 5);
    // Uses up the wake-up of the five accepted pushes. Otherwise the wait after the refused push
    // would succeed because of them.
    EXPECT_TRUE(mManager.Wait(0));
    EXPECT_EQ(1, mManager.PushQueue(key, MakeItem(1)));
    EXPECT_FALSE(mManager.Wait(1));

    // A thread blocked in a wait is woken by the push.
    while (!Pop().empty()) {
    }
    bool woken = false;
    // The push may run before or after this thread starts waiting; the result is the same, since a
    // wake-up is kept. The plain bool is read after join, which orders the write before the read.
    std::thread waiter([&] { woken = mManager.Wait(60000); });
    Push("w", 1);
    waiter.join();
    EXPECT_TRUE(woken);
}

// A producer of many small groups leaves their wake-up owed and settles it once per
// burst; an owed wake-up must not be lost, nor settled twice.
TEST_F(ProcessQueueManagerTest, AnOwedWakeUpWakesOnlyOnceSettled) {
    const QueueKey key = Bounded("owed", 0);
    mManager.Wait(0); // the opening's wake-up
    for (int i = 0; i < 3; ++i) {
        // False as the last argument leaves the wake-up owed: the group is queued at once, but
        // waiting threads hear nothing until SettleOwedWakes.
        ASSERT_EQ(0, mManager.PushQueue(key, MakeItem(1), false));
    }
    EXPECT_EQ(3u, mManager.OwedWakes());
    EXPECT_FALSE(mManager.Wait(1));
    bool woken = false;
    std::thread waiter([&] { woken = mManager.Wait(60000); });
    mManager.SettleOwedWakes();
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_EQ(0u, mManager.OwedWakes());
    // With nothing owed, settling must not raise the ready flag, so the wait below runs out.
    mManager.SettleOwedWakes();
    EXPECT_FALSE(mManager.Wait(1));
    // A refused push owes nothing.
    ASSERT_EQ(0, mManager.PushQueue(key, MakeItem(1), false));
    // The queue still holds the three groups from the start, so these two bring it to the default
    // capacity of 5 and the next push is refused. Settling in between brings the count to 0, so
    // the last check sees just the refused push.
    ASSERT_EQ(0, mManager.PushQueue(key, MakeItem(1), false));
    mManager.SettleOwedWakes();
    EXPECT_EQ(1, mManager.PushQueue(key, MakeItem(1), false));
    EXPECT_EQ(0u, mManager.OwedWakes());
}

TEST_F(ProcessQueueManagerTest, TheFlushWaiterIsWokenWhicheverThreadsWaitBeside) {
    // Several plain waiters would take a notify-one meant for the thread that flushes.
    std::vector<std::thread> plain;
    std::atomic<int> plainWoken{0};
    for (int i = 0; i < 3; ++i) {
        plain.emplace_back([&] { plainWoken += mManager.Wait(60000) ? 1 : 0; });
    }
    std::promise<bool> flushWoken;
    std::thread flusher([&] { flushWoken.set_value(mManager.Wait(60000, true)); });
    std::future<bool> woken = flushWoken.get_future();
    // May run before the flusher has begun to wait. The test passes either way, as long as the
    // trigger is kept for the flush waiter and not handed to a plain one.
    mManager.TriggerFlushWaiter();
    EXPECT_EQ(std::future_status::ready, woken.wait_for(test::kWaitTimeout));
    flusher.join();
    EXPECT_TRUE(woken.get());
    EXPECT_EQ(0, plainWoken.load()) << "nothing became poppable";
    // One wake-up each: a trigger before a thread waits is kept for one waiter only.
    for (int woken = 1; woken <= 3; ++woken) {
        mManager.Trigger();
        // Waits for one thread to report before triggering again. Two triggers in a row could
        // merge into one wake-up, which would leave a plain waiter sleeping until its timeout.
        EXPECT_TRUE(test::WaitUntil([&] { return plainWoken.load() >= woken; }, test::kWaitTimeout));
    }
    for (auto& thread : plain) {
        thread.join();
    }
    EXPECT_EQ(3, plainWoken.load());
}

TEST_F(ProcessQueueManagerTest, ExactlyOnceKeysAreEachServedByOneThread) {
    mManager.SetProcessThreadCount(2);
    ExactlyOnceQueueManager* eo = ExactlyOnceQueueManager::GetInstance();
    const CollectionPipelineContext& ctx = Context("eo", true);
    std::vector<QueueKey> keys;
    for (int i = 0; i < 4; ++i) {
        const QueueKey key = Key("reader-" + std::to_string(i));
        keys.push_back(key);
        ASSERT_TRUE(eo->CreateOrUpdateQueue(key, 0, ctx, test::MakeCheckpoints(2)));
        for (int n = 0; n < 3; ++n) {
            // The key doubles as the input index, so a popped group shows which queue it came
            // from.
            ASSERT_EQ(0, mManager.PushQueue(key, MakeItem(1, static_cast<size_t>(key))));
        }
    }
    // The four queues share the context of one pipeline, so opening that name opens them all.
    mManager.EnablePop(Name("eo"));
    for (uint64_t thread : {0, 1}) {
        SCOPED_TRACE(thread);
        size_t popped = 0;
        std::unique_ptr<ProcessQueueItem> item;
        std::string configName;
        while (mManager.PopItem(thread, item, configName)) {
            // With two threads, a key belongs to the thread that equals key modulo 2: thread 0
            // gets the even keys and thread 1 the odd ones.
            EXPECT_EQ(thread, item->mInputIndex % 2);
            EXPECT_EQ(Name("eo"), configName);
            ++popped;
        }
        // Two keys with three groups each make 6. This needs two even and two odd keys among the
        // four.
        EXPECT_EQ(6U, popped);
    }

    // Fewer than one thread counts as one: thread 0 serves every key.
    mManager.SetProcessThreadCount(0);
    for (QueueKey key : keys) {
        ASSERT_EQ(0, mManager.PushQueue(key, MakeItem(1)));
    }
    std::unique_ptr<ProcessQueueItem> item;
    std::string configName;
    size_t popped = 0;
    while (mManager.PopItem(0, item, configName)) {
        ++popped;
    }
    EXPECT_EQ(4U, popped);
    EXPECT_TRUE(mManager.IsAllQueueEmpty());
}

TEST_F(ProcessQueueManagerTest, ExactlyOnceQueuesFollowTheirPipelinesPopState) {
    // A pipeline with a process queue of its own (its name has a key), not yet started,
    // and its readers.
    const QueueKey own = Key("p");
    ASSERT_TRUE(mManager.CreateOrUpdateBoundedQueue(own, 0, Context("p")));
    ExactlyOnceQueueManager* eo = ExactlyOnceQueueManager::GetInstance();
    const QueueKey before = Key("reader-before");
    ASSERT_TRUE(eo->CreateOrUpdateQueue(before, 2, Context("p"), test::MakeCheckpoints(1)));
    ASSERT_EQ(0, mManager.PushQueue(before, MakeItem(1)));
    EXPECT_FALSE(mManager.IsAllQueueEmpty());
    // The reader's queue accepts the group while its pipeline is closed, so the manager is not
    // empty, yet a pop finds nothing to serve.
    EXPECT_EQ("", Pop());

    mManager.EnablePop(Name("p"));
    // The pipeline's own queue is empty, so this group is the reader's. A pop reports the
    // pipeline's name, not the name the reader's key was made from.
    EXPECT_EQ("p", Pop());
    // Created while the pipeline runs: poppable at once.
    const QueueKey during = Key("reader-during");
    ASSERT_TRUE(eo->CreateOrUpdateQueue(during, 2, Context("p"), test::MakeCheckpoints(1)));
    ASSERT_EQ(0, mManager.PushQueue(during, MakeItem(1)));
    EXPECT_EQ("p", Pop());

    mManager.DisablePop(Name("p"), true);
    ASSERT_EQ(0, mManager.PushQueue(own, MakeItem(1)));
    ASSERT_EQ(0, mManager.PushQueue(during, MakeItem(1)));
    EXPECT_EQ("", Pop());
    // Stopped, a new reader's queue waits for the next start.
    const QueueKey after = Key("reader-after");
    ASSERT_TRUE(eo->CreateOrUpdateQueue(after, 2, Context("p"), test::MakeCheckpoints(1)));
    ASSERT_EQ(0, mManager.PushQueue(after, MakeItem(1)));
    EXPECT_EQ("", Pop());
    mManager.EnablePop(Name("p"));
    // One group each from the pipeline's own queue, reader-during and reader-after. A single
    // EnablePop opens the stopped queues as well as the one created while the pipeline was
    // stopped.
    EXPECT_EQ((std::vector<std::string>{"p", "p", "p", ""}), std::vector<std::string>({Pop(), Pop(), Pop(), Pop()}));
}

TEST_F(ProcessQueueManagerTest, ItemsQueuedWhenThePipelineStopsKeepTheRunningPipeline) {
    struct Case {
        const char* name;
        bool removing;
        bool keepsPipeline;
    };
    const Case cases[] = {
        {"stopped for an update", false, true},
        {"stopped for removal", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.removing ? "removed" : "updated";
        const QueueKey key = Bounded(name, 0);
        const QueueKey reader = Key(name + "-reader");
        ASSERT_TRUE(ExactlyOnceQueueManager::GetInstance()->CreateOrUpdateQueue(
            reader, 0, Context(name), test::MakeCheckpoints(1)));
        // Both groups are queued before a pipeline runs under this name, so they cannot have got
        // it when they were pushed.
        ASSERT_EQ(0, mManager.PushQueue(key, MakeItem(1)));
        ASSERT_EQ(0, mManager.PushQueue(reader, MakeItem(1)));
        test::RunningPipelines running;
        const auto pipeline = running.Run(Name(name));

        // Stopping for an update ties the waiting groups to the pipeline running now, so they are
        // still processed by it after its successor starts. Stopping for removal leaves mPipeline
        // null.
        mManager.DisablePop(Name(name), c.removing);
        mManager.EnablePop(Name(name));
        for (int i = 0; i < 2; ++i) {
            std::unique_ptr<ProcessQueueItem> item;
            std::string configName;
            ASSERT_TRUE(mManager.PopItem(0, item, configName));
            EXPECT_EQ(c.keepsPipeline ? pipeline : nullptr, item->mPipeline);
            // Goes through mInProcessPipeline, which is set on a popped group even where mPipeline
            // is null, and lowers that pipeline's count of groups in process, as nothing here
            // processes the group further.
            item->mInProcessPipeline->SubInProcessCount();
        }
    }
}

} // namespace
} // namespace ferrow
