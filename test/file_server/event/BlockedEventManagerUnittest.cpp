#include "file_server/event/BlockedEventManager.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "file_server/FileServerClock.h"
#include "file_server/event/Event.h"
#include "test/collection_pipeline/queue/QueueTestUtil.h"
#include "test/file_server/event/EventTestUtil.h"
#include "test/support/CountingServices.h"
#include "test/support/FakeClock.h"
#include "test/support/FlagTable.h"
#include "test/support/RunningPipelines.h"

DECLARE_int32(max_block_event_timeout);

namespace ferrow {
namespace {

using test::TakeNames;

constexpr int64_t T = 1700000000;
const DevInode kFile(2049, 131);

Event Modify(const std::string& name) {
    return Event("/var/log", name, EVENT_MODIFY, 3);
}
Event FlushTimeout(const std::string& name) {
    return Event("/var/log", name, EVENT_MODIFY | EVENT_READER_FLUSH_TIMEOUT, -1, 0, kFile.dev, kFile.inode);
}

// The held-back table on the file-server clock, with two real bounded process queues
// of the process queue manager: "open" accepts data, "full" is filled to its high
// watermark.
class BlockedEventManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetFileServerClockForTest([this] { return mClock.Now() * 1000000; });
        mOpen = MakeQueue("open");
        mFull = MakeQueue("full");
        Fill(mFull);
    }
    // The queues go with the case: made again by a repeated run, a queue of the same
    // name would be refused as existing, and keep what it held.
    void TearDown() override {
        for (QueueKey key : mKeys) {
            ProcessQueueManager::GetInstance()->DeleteQueue(key);
        }
        SetFileServerClockForTest(nullptr);
    }

    QueueKey MakeQueue(const std::string& suffix) {
        const std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/"
            + suffix;
        mContexts.push_back(test::MakeContext(name));
        const QueueKey key = QueueKeyManager::GetInstance()->GetKey(name);
        ProcessQueueManager* queues = ProcessQueueManager::GetInstance();
        EXPECT_TRUE(queues->CreateOrUpdateBoundedQueue(key, 0, *mContexts.back()));
        mKeys.push_back(key);
        queues->EnablePop(name);
        mRunning.Run(name);
        return key;
    }
    static void Fill(QueueKey key) {
        while (ProcessQueueManager::GetInstance()->PushQueue(key, test::MakeItem(1)) == 0) {
        }
        ASSERT_FALSE(ProcessQueueManager::GetInstance()->IsValidToPush(key));
    }
    // Pops until the queue reports room, which it tells its feedback receivers.
    static void Drain() {
        std::unique_ptr<ProcessQueueItem> item;
        std::string configName;
        while (ProcessQueueManager::GetInstance()->PopItem(0, item, configName)) {
        }
    }

    std::vector<std::string> TimedOut(int64_t now) {
        std::vector<Event*> events;
        mManager.GetTimeoutEvent(events, now);
        return TakeNames(events);
    }
    std::vector<std::string> FedBack() {
        std::vector<Event*> events;
        mManager.GetFeedbackEvent(events);
        return TakeNames(events);
    }

    test::FakeClock mClock{T};
    std::vector<std::unique_ptr<CollectionPipelineContext>> mContexts;
    std::vector<QueueKey> mKeys;
    test::RunningPipelines mRunning;
    QueueKey mOpen = -1;
    QueueKey mFull = -1;
    BlockedEventManager mManager;
};

using Names = std::vector<std::string>;

TEST_F(BlockedEventManagerTest, PlainEventIsDueOneSecondAfterItsFirstBlockGrowingToTheLimit) {
    struct Case {
        const char* name;
        std::vector<int64_t> blocks;
        int32_t limit;
        int64_t due;
    };
    const Case cases[] = {
        {"first block at T", {T}, 3, T + 1},
        {"blocked again at T+1: 2 x 1 + 1", {T, T + 1}, 3, T + 3},
        {"blocked again at T+5: held at the limit", {T, T + 5}, 3, T + 3},
        {"a higher limit: 2 x 5 + 1 held at 10", {T, T + 5}, 10, T + 10},
        {"a higher limit: 2 x 2 + 1 below it", {T, T + 1, T + 2}, 10, T + 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gflags::FlagSaver saver;
        FLAGS_max_block_event_timeout = c.limit;
        for (int64_t block : c.blocks) {
            mManager.UpdateBlockEvent(mOpen, "cfg", Modify(c.name), kFile, block);
        }
        EXPECT_EQ(Names{}, TimedOut(c.due - 1));
        EXPECT_EQ(Names{c.name}, TimedOut(c.due));
        EXPECT_EQ(Names{}, TimedOut(c.due + 100));
    }
}

// The first block is timed on the steady clock, as the callers' times are: a wall clock
// set back an hour releases the event neither early nor an hour late.
TEST_F(BlockedEventManagerTest, AWallClockStepMovesNoHeldEvent) {
    test::FakeClock steady{T};
    SetFileServerSteadyClockForTest([&steady] { return steady.Now() * 1000000; });
    mClock.Set(T - 3600);
    mManager.UpdateBlockEvent(mOpen, "cfg", Modify("a.log"), kFile, FileServerSteadySec());
    EXPECT_EQ(Names{}, TimedOut(FileServerSteadySec()));
    steady.Advance(1);
    EXPECT_EQ(Names{"a.log"}, TimedOut(FileServerSteadySec()));
    SetFileServerSteadyClockForTest(nullptr);
}

TEST_F(BlockedEventManagerTest, DueEntryOfARefusingQueueDoublesItsIntervalAndStays) {
    mManager.UpdateBlockEvent(mFull, "cfg", Modify("a.log"), kFile, T);
    EXPECT_EQ(Names{}, TimedOut(T + 1)); // interval 1 -> 2
    EXPECT_EQ(Names{}, TimedOut(T + 2)); // 2 -> 3, not 4
    EXPECT_EQ(Names{}, TimedOut(T + 3)); // stays 3
    Drain();
    EXPECT_EQ(Names{}, TimedOut(T + 2));
    EXPECT_EQ(Names{"a.log"}, TimedOut(T + 3));

    // Refused once at T+1, the entry is due at T+2 only.
    Fill(mFull);
    mManager.UpdateBlockEvent(mFull, "cfg", Modify("b.log"), kFile, T);
    EXPECT_EQ(Names{}, TimedOut(T + 1));
    Drain();
    EXPECT_EQ(Names{}, TimedOut(T + 1));
    EXPECT_EQ(Names{"b.log"}, TimedOut(T + 2));
}

// The queues asked are those of the services the manager is made with: the key's queue
// there takes data while the agent's refuses it.
TEST_F(BlockedEventManagerTest, AHeldEventWaitsForTheQueueOfTheManagersServices) {
    test::CountingServices services;
    ASSERT_TRUE(services.mProcess.CreateOrUpdateBoundedQueue(mFull, 0, *mContexts.back()));
    BlockedEventManager manager(&services);
    manager.UpdateBlockEvent(mFull, "cfg", Modify("a.log"), kFile, T);
    std::vector<Event*> events;
    manager.GetTimeoutEvent(events, T + 1);
    EXPECT_EQ(Names{"a.log"}, TakeNames(events));
    EXPECT_GT(services.mAsked["process queues"], 0);
}

TEST_F(BlockedEventManagerTest, FlushTimeoutIsDueAtTheTimeItWasGiven) {
    mManager.UpdateBlockEvent(mOpen, "cfg", FlushTimeout("a.log"), kFile, T + 5);
    EXPECT_EQ(Names{}, TimedOut(T + 4));
    EXPECT_EQ(Names{"a.log"}, TimedOut(T + 5));
}

TEST_F(BlockedEventManagerTest, FeedbackReleasesAFlushTimeoutOnlyOnceItIsDue) {
    mManager.UpdateBlockEvent(mOpen, "cfg", FlushTimeout("held.log"), kFile, T + 5);
    mManager.UpdateBlockEvent(mOpen, "cfg", Modify("plain.log"), kFile, T);
    mManager.Feedback(mOpen);
    EXPECT_EQ(Names{"plain.log"}, FedBack());
    mClock.Advance(4);
    mManager.Feedback(mOpen);
    EXPECT_EQ(Names{}, FedBack());
    mClock.Advance(1);
    mManager.Feedback(mOpen);
    EXPECT_EQ(Names{"held.log"}, FedBack());
}

TEST_F(BlockedEventManagerTest, PlainEventWinsOverAFlushTimeoutOfItsKey) {
    // A flush time-out for a key that holds a plain event changes nothing: the plain
    // event keeps its queue and its interval.
    mManager.UpdateBlockEvent(mOpen, "cfg", Modify("a.log"), kFile, T);
    mManager.UpdateBlockEvent(mFull, "cfg", FlushTimeout("a.log"), kFile, T + 5);
    mManager.Feedback(mFull);
    EXPECT_EQ(Names{}, FedBack());
    std::vector<Event*> events;
    mManager.GetTimeoutEvent(events, T + 1);
    ASSERT_EQ(1U, events.size());
    EXPECT_EQ(EVENT_MODIFY, events[0]->GetType());
    TakeNames(events);

    // A plain event replaces a held flush time-out and takes the plain rule.
    mManager.UpdateBlockEvent(mOpen, "cfg", FlushTimeout("b.log"), kFile, T + 5);
    mManager.UpdateBlockEvent(mOpen, "cfg", Modify("b.log"), kFile, T);
    mManager.GetTimeoutEvent(events, T + 1);
    ASSERT_EQ(1U, events.size());
    EXPECT_EQ(EVENT_MODIFY, events[0]->GetType());
    TakeNames(events);
    EXPECT_EQ(Names{}, TimedOut(T + 5));
}

// A handed-out event whose queue refuses again is held again itself, as the look at its
// file would hold a copy; one whose queue takes data, or that was not handed out, stays
// with the caller.
TEST_F(BlockedEventManagerTest, AHandedOutEventIsHeldAgainItselfOnlyWhileItsQueueRefuses) {
    struct Row {
        const char* name;
        bool handedOut;
        bool refillBefore; // the queue is full again when the event is offered back
        bool heldAgain;
    };
    const Row rows[] = {
        {"handed out, the queue full again", true, true, true},
        {"handed out, the queue still takes data", true, false, false},
        {"never handed out", false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fill(mFull);
        mManager.UpdateBlockEvent(mFull, "cfg", Modify("a.log"), kFile, T);
        std::unique_ptr<Event> event;
        if (row.handedOut) {
            Drain();
            mManager.Feedback(mFull);
            std::vector<Event*> events;
            mManager.GetFeedbackEvent(events);
            ASSERT_EQ(1U, events.size());
            event.reset(events[0]);
            EXPECT_EQ(mFull, event->GetHeldQueueKey());
        } else {
            event = std::make_unique<Event>(Modify("a.log"));
        }
        if (row.refillBefore) {
            Fill(mFull);
        }
        const Event* offered = event.get();
        EXPECT_EQ(row.heldAgain, mManager.HoldAgainIfRefused(event, T));
        if (!row.heldAgain) {
            ASSERT_EQ(offered, event.get());
            EXPECT_EQ(-1, event->GetHeldQueueKey());
            event.reset();
            Drain();
            TimedOut(T + 100);
            continue;
        }
        EXPECT_EQ(nullptr, event);
        // Timed as a new block, and back whole at its queue's next feedback.
        Drain();
        EXPECT_EQ(Names{}, TimedOut(T));
        mManager.Feedback(mFull);
        std::vector<Event*> events;
        mManager.GetFeedbackEvent(events);
        ASSERT_EQ(1U, events.size());
        EXPECT_EQ(offered, events[0]);
        EXPECT_EQ("cfg", events[0]->GetConfigName());
        EXPECT_EQ(events[0]->ComputeHashKey(), events[0]->GetHashKey());
        TakeNames(events);
    }
}

// A feedback hands out only as many of its queue's events as the queue takes; the rest
// stay held, and the queue is asked again at the next collection while it has room.
// Handed out all at once, all but those few found it full and were held again.
TEST_F(BlockedEventManagerTest, FeedbackHandsOutAsManyAsTheQueueTakes) {
    const BoundedProcessQueueParams params = GetBoundedProcessQueueParams();
    ASSERT_LT(params.lowWatermark, params.highWatermark);
    struct Row {
        const char* name;
        size_t held;
        bool drainedEmpty; // else popped down to the low watermark only
        bool readsPush;    // each event handed out pushes a group
    };
    const Row rows[] = {
        {"many held, room between the watermarks, reads push", 20, false, true},
        {"many held, an empty queue, reads push", 20, true, true},
        {"many held, reads push nothing", 20, false, false},
        {"fewer held than the room", 1, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fill(mFull);
        for (size_t i = 0; i < row.held; ++i) {
            mManager.UpdateBlockEvent(mFull, "cfg", Modify("f" + std::to_string(i) + ".log"), kFile, T);
        }
        if (row.drainedEmpty) {
            Drain();
        } else {
            std::unique_ptr<ProcessQueueItem> item;
            std::string configName;
            for (size_t i = params.lowWatermark; i < params.highWatermark; ++i) {
                ASSERT_TRUE(ProcessQueueManager::GetInstance()->PopItem(0, item, configName));
            }
            ASSERT_TRUE(ProcessQueueManager::GetInstance()->IsValidToPush(mFull));
        }
        mManager.Feedback(mFull);
        const size_t room = row.drainedEmpty ? params.highWatermark : params.highWatermark - params.lowWatermark;
        std::set<std::string> seen;
        size_t collections = 0;
        // Until every event is out: each collection hands out at most the room left.
        while (seen.size() < row.held && collections++ < 2 * row.held) {
            const Names out = FedBack();
            EXPECT_LE(out.size(), ProcessQueueManager::GetInstance()->Room(mFull));
            if (collections == 1) {
                EXPECT_EQ(std::min(room, row.held), out.size());
            }
            seen.insert(out.begin(), out.end());
            if (row.readsPush) {
                for (size_t i = 0; i < out.size(); ++i) {
                    ASSERT_EQ(0, ProcessQueueManager::GetInstance()->PushQueue(mFull, test::MakeItem(1)));
                }
            }
            if (!ProcessQueueManager::GetInstance()->IsValidToPush(mFull)) {
                // Full: nothing goes out until it drains and tells.
                EXPECT_EQ(Names{}, FedBack());
                Drain();
                mManager.Feedback(mFull);
            }
        }
        EXPECT_EQ(row.held, seen.size());
        EXPECT_EQ(Names{}, FedBack());
        EXPECT_FALSE(mManager.HasHeldEvents());
        Drain();
    }
}

// The rest of a feedback's events, taken back behind a refused one, are held each under
// its own key for the queue it was handed out for, timed as a new block, and back, the
// same objects, at that queue's next feedback.
TEST_F(BlockedEventManagerTest, TheRestOfAFeedbacksEventsIsHeldAgainAsItWas) {
    for (const char* name : {"a.log", "b.log", "c.log"}) {
        mManager.UpdateBlockEvent(mFull, "cfg", Modify(name), kFile, T);
    }
    mManager.UpdateBlockEvent(mOpen, "cfg", Modify("open.log"), kFile, T);
    Drain();
    mManager.Feedback(mFull);
    std::vector<Event*> events;
    mManager.GetFeedbackEvent(events);
    ASSERT_EQ(3U, events.size());
    std::vector<Event*> handedOut = events;
    std::sort(handedOut.begin(), handedOut.end());
    Fill(mFull);
    std::unique_ptr<Event> first(events[0]);
    ASSERT_TRUE(mManager.HoldAgainIfRefused(first, T));
    std::vector<std::unique_ptr<Event>> rest;
    rest.emplace_back(events[1]);
    rest.emplace_back(events[2]);
    mManager.HoldAgain(rest, T);
    EXPECT_TRUE(rest.empty());
    // The open queue's event is due by now; the full queue's are neither due nor free.
    EXPECT_EQ(Names{"open.log"}, TimedOut(T + 1));
    Drain();
    EXPECT_EQ(Names{}, TimedOut(T));
    mManager.Feedback(mFull);
    events.clear();
    mManager.GetFeedbackEvent(events);
    std::vector<Event*> back = events;
    std::sort(back.begin(), back.end());
    EXPECT_EQ(handedOut, back);
    for (Event* event : events) {
        EXPECT_EQ(mFull, event->GetHeldQueueKey());
        EXPECT_EQ(event->ComputeHashKey(), event->GetHashKey());
    }
    TakeNames(events);
}

// An event a handler made (the plain read of a flush time-out that found bytes behind
// the held tail) carries no key: held under that, one file's event displaced another's,
// and its file waited for the next change to be read.
TEST_F(BlockedEventManagerTest, EventsMadeWithoutAKeyAreHeldEachUnderItsOwn) {
    for (const char* name : {"a.log", "b.log"}) {
        Event plain("/var/log", name, EVENT_MODIFY, -1, 0, kFile.dev, kFile.inode);
        plain.SetConfigName("cfg");
        mManager.UpdateBlockEvent(mOpen, "cfg", plain, kFile, T);
    }
    std::vector<Event*> events;
    mManager.GetTimeoutEvent(events, T + 1);
    for (const Event* event : events) {
        EXPECT_EQ(event->ComputeHashKey(), event->GetHashKey());
    }
    Names names = TakeNames(events);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((Names{"a.log", "b.log"}), names);
}

TEST_F(BlockedEventManagerTest, CopyTakesTheGivenConfigurationAndIdentity) {
    Event event("/var/log", "a.log", EVENT_MODIFY, 3, 0, 1, 2);
    event.SetConfigName("old");
    event.SetHashKey(event.ComputeHashKey());
    const int64_t callerKey = event.GetHashKey();

    mManager.UpdateBlockEvent(mOpen, "new", event, kFile, T);
    mManager.UpdateBlockEvent(mOpen, "other", event, kFile, T);
    // The same name again is the same key: it replaces the first copy.
    mManager.UpdateBlockEvent(mOpen, "new", event, kFile, T);

    EXPECT_EQ("old", event.GetConfigName());
    EXPECT_EQ(1U, event.GetDev());
    EXPECT_EQ(2U, event.GetInode());
    EXPECT_EQ(callerKey, event.GetHashKey());

    std::vector<Event*> events;
    mManager.GetTimeoutEvent(events, T + 1);
    ASSERT_EQ(2U, events.size());
    std::set<std::string> configs;
    for (const Event* copy : events) {
        configs.insert(copy->GetConfigName());
        EXPECT_EQ(kFile.dev, copy->GetDev());
        EXPECT_EQ(kFile.inode, copy->GetInode());
        EXPECT_EQ(copy->ComputeHashKey(), copy->GetHashKey());
    }
    EXPECT_EQ((std::set<std::string>{"new", "other"}), configs);
    TakeNames(events);
}

TEST_F(BlockedEventManagerTest, FeedbackFromAnotherThreadReleasesTheQueueOnce) {
    std::atomic<int> wakeUps{0};
    mManager.SetWakeUp([&] { ++wakeUps; });
    ASSERT_TRUE(ProcessQueueManager::GetInstance()->SetFeedbackInterfaces(mFull, {&mManager}));
    for (const char* name : {"a.log", "b.log", "c.log"}) {
        mManager.UpdateBlockEvent(mFull, "cfg", Modify(name), kFile, T);
    }
    mManager.UpdateBlockEvent(mOpen, "cfg", Modify("other.log"), kFile, T);
    EXPECT_EQ(Names{}, FedBack());

    // The queue tells once it is popped down to its low watermark; its key then
    // comes a second time.
    std::thread drainer([&] {
        Drain();
        mManager.Feedback(mFull);
    });
    drainer.join();
    EXPECT_EQ(2, wakeUps.load());

    Names released = FedBack();
    std::sort(released.begin(), released.end());
    EXPECT_EQ((Names{"a.log", "b.log", "c.log"}), released);
    EXPECT_EQ(Names{}, FedBack());
    // Nothing else was fed back; the other queue's event waits for its time.
    EXPECT_EQ(Names{"other.log"}, TimedOut(T + 1));

    // Events still held when the manager goes are freed with it.
    mManager.UpdateBlockEvent(mFull, "cfg", Modify("kept.log"), kFile, T);
    mManager.UpdateBlockEvent(mFull, "cfg", FlushTimeout("kept.log"), kFile, T + 5);
    ProcessQueueManager::GetInstance()->SetFeedbackInterfaces(mFull, {});
}

TEST_F(BlockedEventManagerTest, ConcurrentAddsTakesAndFeedbackHandEachEventOutOnce) {
    constexpr int kRounds = 100000;
    std::atomic<bool> added{false};
    std::atomic<bool> taken{false};
    std::thread adder([&] {
        for (int i = 0; i < kRounds; ++i) {
            mManager.UpdateBlockEvent(mOpen, "cfg", FlushTimeout("f" + std::to_string(i)), kFile, T);
        }
        added = true;
    });
    std::thread feeder([&] {
        while (!taken) {
            mManager.Feedback(mOpen);
            std::this_thread::yield();
        }
    });
    std::vector<int> seen(kRounds, 0);
    size_t total = 0;
    std::vector<Event*> events;
    auto take = [&] {
        for (Event* event : events) {
            ++seen[std::stoi(event->GetObject().substr(1))];
            delete event;
        }
        total += events.size();
        events.clear();
    };
    while (!added.load()) {
        mManager.GetTimeoutEvent(events, T);
        take();
        mManager.GetFeedbackEvent(events);
        take();
    }
    // Every add is done: one more walk takes what is left.
    mManager.GetTimeoutEvent(events, T);
    take();
    mManager.GetFeedbackEvent(events);
    take();
    taken = true;
    adder.join();
    feeder.join();
    EXPECT_EQ(static_cast<size_t>(kRounds), total);
    EXPECT_EQ(std::vector<int>(kRounds, 1), seen);
}

TEST(BlockedEventManagerFlagTest, FlagIsRegistered) {
    test::ExpectFlags({{"max_block_event_timeout", "int32", "3", "max block event timeout, seconds"}});
}

} // namespace
} // namespace ferrow
