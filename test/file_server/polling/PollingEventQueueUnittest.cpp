/*
 * Fills a PollingEventQueue to its limit, then runs one under real threads. The first test swaps
 * in a sleeper that only counts, so a push that waits for room ends at once and its retries and
 * log texts can be checked. The second lets two producer threads push while LogInput's loop drains
 * the queue into a handler, and compares the number handled with the number pushed.
 */
#include "file_server/polling/PollingEventQueue.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file_server/FileServerClock.h"
#include "file_server/event/Event.h"
#include "file_server/event/EventQueue.h"
#include "file_server/event_handler/EventHandler.h"
#include "file_server/event_handler/LogInput.h"
#include "test/file_server/event/EventTestUtil.h"
#include "test/file_server/event_handler/RecordingLogInputServices.h"
#include "test/support/ChildProcess.h"
#include "test/support/LogCapture.h"

DECLARE_int32(log_input_thread_wait_interval);

namespace ferrow {
namespace {

using namespace std::chrono_literals;

Event* NewCreateEvent(const std::string& name) {
    return new Event("/var/log", name, EVENT_CREATE, -1, 0, 2049, 131);
}

TEST(PollingEventQueueTest, AFullQueueDropsWithItsOwnTexts) {
    gflags::FlagSaver flags;
    std::atomic<int> sleeps{0};
    SetFileServerSleeperForTest([&](int64_t) { ++sleeps; });
    test::LogCapture log;
    FLAGS_max_polling_event_queue_size = 1;
    PollingEventQueue queue;
    EventQueue other;
    queue.PushEvent(NewCreateEvent("kept"));
    other.PushEvent(NewCreateEvent("elsewhere")); // the other queue has room of its own

    queue.PushEvent(NewCreateEvent("single"));
    // One push into a full queue sleeps 1000 times before it gives up and drops the event.
    EXPECT_EQ(1000, sleeps.load());
    EXPECT_TRUE(log.Contains({"polling/PollingEventQueue", "Push polling event blocked, drop event:/var/log/single"}));

    std::vector<Event*> batch{NewCreateEvent("b1"), NewCreateEvent("b2")};
    queue.PushEvent(batch);
    // The batch waits as a whole: two events add 1000 sleeps, not 2000, so the total goes from
    // 1000 to 2000.
    EXPECT_EQ(2000, sleeps.load());
    EXPECT_TRUE(log.Contains({"polling/PollingEventQueue", "Push polling event blocked, drop event:2"}));
    EXPECT_EQ(2u, log.Count({"polling/PollingEventQueue", "Drop polling Event"}));

    std::vector<Event*> events;
    queue.PopAllEvents(events);
    EXPECT_EQ(std::vector<std::string>{"kept"}, test::TakeNames(events));
    // The vector is reused, so this comparison holds only if nothing from the first take is left
    // in it.
    other.PopAllEvents(events);
    EXPECT_EQ(std::vector<std::string>{"elsewhere"}, test::TakeNames(events));
    // The sleeper refers to the local counter, so it has to be removed before the test returns.
    SetFileServerSleeperForTest(nullptr);
}

// Counts the events the loop hands it; the loop thread is its only caller.
class CountingHandler : public EventHandler {
public:
    void Handle(const Event&) override { ++mHandled; }
    bool DumpReaderMeta(bool, bool) override { return true; }
    std::atomic<int> mHandled{0};
};

TEST(PollingEventQueueTest, TwoProducersFeedTheRunningEventThread) {
    gflags::FlagSaver flags;
    FLAGS_log_input_thread_wait_interval = 1000;
    constexpr int kPerProducer = 2000;
    PollingEventQueue queue;
    CountingHandler handler;
    auto services = std::make_unique<test::RecordingLogInputServices>();
    services->mPolling = &queue;
    services->mHandler = &handler;
    std::atomic<bool> exiting{false};
    // Declared after the queue, the handler and the exit flag, which it reaches by pointer or
    // reference, so it is destroyed before them.
    LogInput input(std::move(services));
    input.SetExitCheck([&] { return exiting.load(); });
    input.Start();

    auto produce = [&](const std::string& prefix, bool batches) {
        // Each pass pushes two events in either mode, so 1000 passes make 2000 events per
        // producer.
        for (int i = 0; i < kPerProducer; i += 2) {
            if (batches) {
                std::vector<Event*> batch{NewCreateEvent(prefix + std::to_string(i)),
                                          NewCreateEvent(prefix + std::to_string(i + 1))};
                queue.PushEvent(batch);
            } else {
                queue.PushEvent(NewCreateEvent(prefix + std::to_string(i)));
                queue.PushEvent(NewCreateEvent(prefix + std::to_string(i + 1)));
            }
        }
    };
    std::thread dirFile(produce, "d", false);
    std::thread modify(produce, "m", true);
    dirFile.join();
    modify.join();
    // A lost event would keep the count below 4000 and let the wait run out.
    EXPECT_TRUE(test::WaitUntil([&] { return handler.mHandled.load() == 2 * kPerProducer; }, 30s));
    exiting = true;
    input.HoldOn();
}

} // namespace
} // namespace ferrow
