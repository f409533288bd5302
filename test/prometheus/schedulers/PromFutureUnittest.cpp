/*
 * Tests that a future runs its done callbacks at most once, whether Process or Cancel reaches it
 * first. A table plays the orders on one thread, two tests make Process meet an empty callback and
 * a callback that cancels, and a race repeats the contest between two threads. They watch the
 * outcome through IsDone, IsCancelled and what the callbacks record.
 */
#include "prometheus/schedulers/PromFuture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace ferrow {

TEST(PromFutureTest, RunsItsCallbacksAtMostOnce) {
    struct Case {
        const char* name;
        std::vector<bool> results; // what each callback returns
        bool cancelFirst;
        bool processed; // result of the first Process
        size_t ran; // callbacks run by both Process calls together
    };
    const Case cases[] = {
        {"no callbacks: true, and done", {}, false, true, 0},
        {"all true: every callback, once", {true, true}, false, true, 2},
        {"second of three false: the third does not run", {true, false, true}, false, false, 2},
        {"cancelled first: nothing runs, true", {true, true}, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PromFuture<int> future;
        size_t ran = 0;
        for (bool result : c.results) {
            future.AddDoneCallback([&ran, result](int value) {
                EXPECT_EQ(7, value);
                ++ran;
                return result;
            });
        }
        if (c.cancelFirst) {
            future.Cancel();
        }
        // False only when a callback returned false. That also ends the run of callbacks, so
        // {true, false, true} runs two of them, yet the future is done all the same.
        EXPECT_EQ(c.processed, future.Process(7));
        EXPECT_TRUE(future.IsDone());
        EXPECT_TRUE(future.Process(7)) << "a done future runs nothing and says true";
        EXPECT_EQ(c.ran, ran);
        EXPECT_EQ(c.cancelFirst, future.IsCancelled());
    }
}

TEST(PromFutureTest, AnEmptyCallbackThrowsAndLeavesTheFutureDone) {
    PromFuture<> future;
    future.AddDoneCallback(nullptr);
    EXPECT_THROW(future.Process(), std::bad_function_call);
    EXPECT_TRUE(future.IsDone());
    future.Cancel(); // the lock was released on the way out
}

TEST(PromFutureTest, ACancelFromInsideItsOwnCallbackReturnsAtOnce) {
    auto future = std::make_shared<PromFuture<>>();
    std::promise<void> cancelled;
    // Captured by reference: a shared_ptr copied into the callback would make the future own
    // itself.
    future->AddDoneCallback([&] {
        future->Cancel();
        cancelled.set_value();
        return true;
    });
    std::thread runner([&] { future->Process(); });
    auto returned = cancelled.get_future();
    // The wait has a limit because a plain join would hang the whole test run if Cancel waited for
    // the Process it is called from.
    const bool inTime = returned.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
    if (!inTime) {
        runner.detach(); // blocked on its own lock: the fault under test
        FAIL() << "Cancel from inside Process blocked";
    }
    runner.join();
    EXPECT_TRUE(future->IsDone());
    EXPECT_TRUE(future->IsCancelled());
}

TEST(PromFutureTest, ProcessAgainstCancelFromTwoThreadsRunsCallbacksAtMostOnce) {
    constexpr int kRounds = 10000;
    std::vector<std::shared_ptr<PromFuture<>>> futures(kRounds);
    std::vector<std::atomic<int>> runs(kRounds);
    for (int i = 0; i < kRounds; ++i) {
        futures[i] = std::make_shared<PromFuture<>>();
        futures[i]->AddDoneCallback([&runs, i] {
            runs[i].fetch_add(1);
            return true;
        });
    }
    // Both threads meet here in every round, so that Process and Cancel start together. Each side
    // has to arrive kRounds times, or the other waits for ever.
    std::barrier start(2);
    std::thread processor([&] {
        for (int i = 0; i < kRounds; ++i) {
            start.arrive_and_wait();
            futures[i]->Process();
            // The second call must find the future done, whichever thread won; a rerun would raise
            // the count to 2.
            futures[i]->Process();
        }
    });
    int processedFirst = 0;
    for (int i = 0; i < kRounds; ++i) {
        start.arrive_and_wait();
        futures[i]->Cancel();
    }
    processor.join();
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_LE(runs[i].load(), 1) << "round " << i;
        ASSERT_TRUE(futures[i]->IsDone());
        // Either the callback ran or the cancel came first, never both.
        ASSERT_NE(runs[i].load() == 1, futures[i]->IsCancelled()) << "round " << i;
        processedFirst += runs[i].load();
    }
    // Recorded, not asserted: how many rounds Process wins depends on the scheduling.
    RecordProperty("processed_first", processedFirst);
}

} // namespace ferrow
