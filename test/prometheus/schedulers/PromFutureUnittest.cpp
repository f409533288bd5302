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

#include "prometheus/schedulers/BaseScheduler.h"
#include "prometheus/schedulers/PromHttpRequest.h"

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
    future->AddDoneCallback([&] {
        future->Cancel();
        cancelled.set_value();
        return true;
    });
    std::thread runner([&] { future->Process(); });
    auto returned = cancelled.get_future();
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
    std::barrier start(2);
    std::thread processor([&] {
        for (int i = 0; i < kRounds; ++i) {
            start.arrive_and_wait();
            futures[i]->Process();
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
    RecordProperty("processed_first", processedFirst);
}

TEST(PromHttpRequestTest, WithoutFuturesItIsValidAndItsCompletionDoesNothing) {
    PromHttpRequest request("GET", false, "127.0.0.1", 80, "/metrics", "", {}, "", HttpResponse(), 10, 1, nullptr);
    EXPECT_TRUE(request.IsContextValid());
    HttpResponse response;
    request.OnSendDone(response);
    EXPECT_TRUE(request.IsRetryAllowed());
}

TEST(PromHttpRequestTest, ACancelledContextFutureVetoesTheSendAndADroppedRequestCancelsItsFutures) {
    auto future = std::make_shared<PromResponseFuture>();
    auto context = std::make_shared<PromContextFuture>();
    bool asked = false;
    context->AddDoneCallback([&] {
        asked = true;
        return true;
    });
    context->Cancel();
    {
        PromHttpRequest request("GET", false, "h", 80, "/", "", {}, "", HttpResponse(), 10, 1, future, context);
        EXPECT_FALSE(request.IsContextValid());
        EXPECT_FALSE(asked);
    }
    EXPECT_TRUE(future->IsCancelled()) << "a request that dies unsent can never complete its future";
}

namespace {

class GridScheduler : public BaseScheduler {
public:
    explicit GridScheduler(int64_t interval) { mInterval = interval; }
    void ScheduleNext() override {}
    void SetCount(int64_t count) { mExecCount = count; }
};

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kFirst = 1000 * kSecond;
constexpr int64_t kFirstWall = 1700000000 * kSecond;

} // namespace

TEST(BaseSchedulerTest, ExecDoneReturnsToTheGrid) {
    struct Case {
        const char* name;
        int64_t count;
        int64_t delaySeconds; // DelayExecTime before ExecDone
        int64_t scheduleAt; // SetScheduleTime to first + this many seconds; -1: not used
        int64_t wantCount;
        int64_t wantOffsetSeconds;
    };
    const Case cases[] = {
        {"plain step", 0, 0, -1, 1, 10},
        {"count 3 delayed by 1 s: the next grid point", 3, 1, -1, 4, 40},
        {"set to first + 35 s at count 1: first + 40 s", 1, 0, 35, 4, 40},
        {"set onto a grid point: that point", 1, 0, 30, 3, 30},
        {"delayed by a whole interval: skipped points dropped", 2, 10, -1, 3, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GridScheduler scheduler(10);
        scheduler.SetFirstExecTime(kFirst, kFirstWall);
        scheduler.SetCount(c.count);
        scheduler.SetScheduleTime(kFirst + c.count * 10 * kSecond, kFirstWall + c.count * 10 * kSecond);
        if (c.scheduleAt >= 0) {
            scheduler.SetScheduleTime(kFirst + c.scheduleAt * kSecond, kFirstWall + c.scheduleAt * kSecond);
        }
        scheduler.DelayExecTime(c.delaySeconds);
        scheduler.ExecDone();
        EXPECT_EQ(c.wantCount, scheduler.GetExecCount());
        EXPECT_EQ(kFirst + c.wantOffsetSeconds * kSecond, scheduler.GetNextExecTime());
        EXPECT_EQ(kFirstWall + c.wantOffsetSeconds * kSecond, scheduler.GetLatestScrapeTime());
    }
}

TEST(BaseSchedulerTest, CancelledStaysCancelled) {
    auto scheduler = std::make_shared<GridScheduler>(10);
    EXPECT_FALSE(scheduler->IsCancelled());
    bool ran = false;
    EXPECT_TRUE(scheduler->RunIfValid([&] { ran = true; }));
    EXPECT_TRUE(ran);
    scheduler->Cancel();
    EXPECT_TRUE(scheduler->IsCancelled());
    scheduler->ExecDone();
    scheduler->SetFirstExecTime(kFirst, kFirstWall);
    EXPECT_TRUE(scheduler->IsCancelled());
    ran = false;
    EXPECT_FALSE(scheduler->RunIfValid([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

} // namespace ferrow
