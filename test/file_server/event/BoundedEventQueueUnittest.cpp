/*
 * Checks how a bounded queue of raw event pointers takes, refuses and hands over events, with the
 * same cases run on two instantiations. A push into a full queue sleeps and tries again, then logs
 * and frees what it could not place; a pop moves ownership to the caller. The fixture swaps the
 * sleeper for one that records each wait, so the full retry run costs no real time. The bound
 * comes from a global flag, which cases set before they push and a flag saver puts back.
 */
#include "file_server/event/BoundedEventQueue.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_server/FileServerClock.h"
#include "file_server/event/EventQueue.h"
#include "test/file_server/event/EventTestUtil.h"
#include "test/support/FlagTable.h"
#include "test/support/LogCapture.h"

namespace ferrow {

// A second instantiation, as the polling event queue is one.
struct OtherQueueTag {
    static const char* const kSourceFile;
};
const char* const OtherQueueTag::kSourceFile = "other/queue/Unit.cpp";
using OtherQueue = BoundedEventQueue<OtherQueueTag>;

namespace {

// The caller owns the result until it is pushed. The last two arguments show up in the log lines
// as "2049:131".
Event* NewEvent(const std::string& name) {
    return new Event("/var/log", name, EVENT_MODIFY, -1, 0, 2049, 131);
}

using test::TakeNames;

template <typename Queue>
std::vector<std::string> PopNames(Queue& queue) {
    std::vector<Event*> events;
    queue.PopAllEvents(events);
    return TakeNames(events);
}

// Both instantiations run every case: they share the contract.
template <typename Queue>
class BoundedEventQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Locked because a push may sleep on a thread other than the one reading the record.
        SetFileServerSleeperForTest([this](int64_t ms) {
            std::lock_guard<std::mutex> lock(mSleepMutex);
            mSleeps.push_back(ms);
        });
    }
    // The sleeper captures `this`, so it must not outlive the fixture.
    void TearDown() override { SetFileServerSleeperForTest(nullptr); }
    std::vector<int64_t> Sleeps() {
        std::lock_guard<std::mutex> lock(mSleepMutex);
        return mSleeps;
    }
    // `count` must not exceed the bound: each push beyond it would run through all its retries and
    // be dropped.
    void Fill(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            mQueue.PushEvent(NewEvent("fill-" + std::to_string(i)));
        }
    }
    static std::string Unit() { return Queue::Tag::kSourceFile; }

    std::mutex mSleepMutex;
    std::vector<int64_t> mSleeps;
    Queue mQueue;
    gflags::FlagSaver mFlags;
};

// Exposes the tag for the unit check.
template <typename T>
struct WithTag;
// Recovers the tag from the queue type by partial specialization; any type that is not a
// BoundedEventQueue fails to compile.
template <typename TagType>
struct WithTag<BoundedEventQueue<TagType>> : BoundedEventQueue<TagType> {
    using Tag = TagType;
};

using Queues = ::testing::Types<WithTag<EventQueue>, WithTag<OtherQueue>>;
TYPED_TEST_SUITE(BoundedEventQueueTest, Queues);

// The bound is compared with the size before the push, not after it: 9999 is below 10000, so all
// 50 go in and the queue ends at 10049.
TYPED_TEST(BoundedEventQueueTest, OneBelowTheBoundTakesABatchWhole) {
    FLAGS_max_polling_event_queue_size = 10000;
    this->Fill(9999);
    std::vector<Event*> batch;
    for (int i = 0; i < 50; ++i) {
        batch.push_back(NewEvent("batch-" + std::to_string(i)));
    }
    this->mQueue.PushEvent(batch);
    EXPECT_TRUE(this->Sleeps().empty());
    const std::vector<std::string> names = PopNames(this->mQueue);
    ASSERT_EQ(10049U, names.size());
    EXPECT_EQ("fill-0", names.front());
    EXPECT_EQ("fill-9998", names[9998]);
    EXPECT_EQ("batch-0", names[9999]);
    EXPECT_EQ("batch-49", names.back());
}

TYPED_TEST(BoundedEventQueueTest, FullQueueDropsAPushAfterItsRetries) {
    struct Case {
        const char* name;
        int32_t bound;
    };
    // With bound 0 nothing is filled in, yet the empty queue refuses too, as size 0 is not below
    // 0.
    const Case cases[] = {{"queue held full", 2}, {"bound 0 refuses every push", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FLAGS_max_polling_event_queue_size = c.bound;
        this->Fill(static_cast<size_t>(c.bound));
        // Both cases share one fixture; without this the second would count the first one's 1000
        // sleeps as well.
        this->mSleeps.clear();
        test::LogCapture capture;
        // Freed by the push (the leak checker sees it otherwise).
        this->mQueue.PushEvent(NewEvent("a.log"));
        EXPECT_EQ(std::vector<int64_t>(1000, 10), this->Sleeps());
        EXPECT_EQ(1U,
                  capture.Count({"error", this->Unit(), "\tPush polling event blocked, drop event:/var/log/a.log"}));
        // Also empties the queue for the next case.
        EXPECT_EQ(static_cast<size_t>(c.bound), PopNames(this->mQueue).size());
    }
}

// A batch is refused as a whole after a single run of 1000 retries, not one run per event. The
// error line carries the batch size, 3, where a single push names its event.
TYPED_TEST(BoundedEventQueueTest, FailedBatchLogsItsSizeAndEachEvent) {
    FLAGS_max_polling_event_queue_size = 1;
    this->Fill(1);
    std::vector<Event*> batch = {NewEvent("a.log"), NewEvent("b.log"), NewEvent("c.log")};
    test::LogCapture capture;
    this->mQueue.PushEvent(batch);
    EXPECT_EQ(std::vector<int64_t>(1000, 10), this->Sleeps());
    EXPECT_EQ(1U, capture.Count({"error", this->Unit(), "\tPush polling event blocked, drop event:3"}));
    for (const char* name : {"a.log", "b.log", "c.log"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(1U,
                  capture.Count({"info", this->Unit(),
                                 std::string("\tDrop polling Event:4\t/var/log:") + name + "\t2049:131"}));
    }
    EXPECT_EQ(std::vector<std::string>{"fill-0"}, PopNames(this->mQueue));
}

TYPED_TEST(BoundedEventQueueTest, PopAppendsBehindWhatTheVectorHolds) {
    test::LogCapture capture;
    this->mQueue.PushEvent(NewEvent("one"));
    std::vector<Event*> pair = {NewEvent("two"), NewEvent("three")};
    this->mQueue.PushEvent(pair);
    // One debug line per event pushed, whether alone or in a batch: 1 + 2 = 3.
    EXPECT_EQ(3U, capture.Count({"debug", this->Unit(), "\tPolling Event:4\t/var/log:"}));
    EXPECT_TRUE(capture.Contains({"\tPolling Event:4\t/var/log:two\t2049:131"}));

    std::vector<Event*> events = {NewEvent("held-1"), NewEvent("held-2")};
    this->mQueue.PopAllEvents(events);
    EXPECT_EQ((std::vector<std::string>{"held-1", "held-2", "one", "two", "three"}), TakeNames(events));
    // TakeNames left the vector empty, so anything in it now would have come from the queue.
    this->mQueue.PopAllEvents(events);
    EXPECT_TRUE(events.empty());
}

TYPED_TEST(BoundedEventQueueTest, WaitingProducerDoesNotHoldTheQueue) {
    FLAGS_max_polling_event_queue_size = 1;
    this->Fill(1);
    // The producer's first sleep waits until the consumer has popped; a producer
    // sleeping under the lock would never let it.
    std::mutex mutex;
    std::condition_variable changed;
    bool sleeping = false;
    bool popped = false;
    // Replaces the fixture's recording sleeper. `popped` stays true once set, so any later sleep
    // returns at once.
    SetFileServerSleeperForTest([&](int64_t) {
        std::unique_lock<std::mutex> lock(mutex);
        sleeping = true;
        changed.notify_all();
        changed.wait(lock, [&] { return popped; });
    });
    std::thread producer([&] { this->mQueue.PushEvent(NewEvent("late")); });
    std::vector<std::string> first;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Makes sure the producer has found the queue full and is inside its sleep before the pop.
        changed.wait(lock, [&] { return sleeping; });
    }
    first = PopNames(this->mQueue);
    {
        std::lock_guard<std::mutex> lock(mutex);
        popped = true;
    }
    changed.notify_all();
    // Joined before the second pop so that "late" is already queued, and before the locals its
    // sleeper uses go away.
    producer.join();
    EXPECT_EQ(std::vector<std::string>{"fill-0"}, first);
    EXPECT_EQ(std::vector<std::string>{"late"}, PopNames(this->mQueue));
}

// Each queue counts its own events: with bound 2, four events fit across the two without a sleep,
// while a shared count would stall "o1".
TEST(BoundedEventQueueApartTest, FullEventQueueDoesNotBlockAnotherQueue) {
    gflags::FlagSaver saver;
    FLAGS_max_polling_event_queue_size = 2;
    int sleeps = 0;
    SetFileServerSleeperForTest([&](int64_t) { ++sleeps; });
    EventQueue events;
    OtherQueue other;
    events.PushEvent(NewEvent("e1"));
    events.PushEvent(NewEvent("e2"));
    other.PushEvent(NewEvent("o1"));
    other.PushEvent(NewEvent("o2"));
    EXPECT_EQ(0, sleeps);
    EXPECT_EQ((std::vector<std::string>{"o1", "o2"}), PopNames(other));
    EXPECT_EQ((std::vector<std::string>{"e1", "e2"}), PopNames(events));
    SetFileServerSleeperForTest(nullptr);
}

TEST(BoundedEventQueueApartTest, LogLinesNameTheQueueUnit) {
    test::LogCapture capture;
    EventQueue queue;
    queue.PushEvent(NewEvent("a.log"));
    EXPECT_TRUE(capture.Contains({"file_server/event/EventQueue.cpp:", "Polling Event:4"}));
    std::vector<Event*> events;
    queue.PopAllEvents(events);
    TakeNames(events);
}

TEST(BoundedEventQueueApartTest, FlagIsRegistered) {
    test::ExpectFlags({{"max_polling_event_queue_size", "int32", "10000", "max polling event queue size"}});
}

} // namespace
} // namespace ferrow
