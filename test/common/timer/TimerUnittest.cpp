/*
 * Runs the real timer thread against the steady clock and checks the order, wake-up, error
 * handling and restart of its events. Events append their ids to a shared, locked log, and a test
 * waits on that log instead of sleeping for a fixed time. The timer and the curl runner are single
 * instances shared by the tests, so a test stops what it started before it ends. The last two
 * tests queue HTTP requests, one kind cancelled before it is due and the other sent to a local
 * server.
 */
#include "common/timer/Timer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/http/AsynCurlRunner.h"
#include "common/timer/HttpRequestTimerEvent.h"
#include "test/support/LogCapture.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/RecordingAsynRequest.h"

namespace ferrow {

using test::LogCapture;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// An upper bound that a passing test does not come near; it turns a hang into a failure.
constexpr auto kWait = std::chrono::seconds(30);

// Ids of the events that ran, in the order they ran.
class RunLog {
public:
    void Add(int id) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mIds.push_back(id);
        }
        // Notifies after the lock is released, so the woken thread does not have to wait for it.
        mCv.notify_all();
    }
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate is checked before the wait starts, so ids added earlier count as well. The
        // result is false if the time runs out first.
        return mCv.wait_for(lock, kWait, [&] { return mIds.size() >= count; });
    }
    std::vector<int> Ids() {
        std::lock_guard<std::mutex> lock(mMutex);
        // Returns a copy made under the lock, which the caller can compare while events are still
        // being added.
        return mIds;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<int> mIds;
};

class RecordingEvent : public TimerEvent {
public:
    // The log is held by shared pointer because the timer owns the event, and an event still
    // queued may outlive the test that pushed it.
    RecordingEvent(Clock::time_point at, std::shared_ptr<RunLog> log, int id, std::function<void()> action = nullptr)
        : TimerEvent(at), mLog(std::move(log)), mId(id), mAction(std::move(action)) {}
    bool IsValid() const override { return true; }
    bool Execute() override {
        // Logged before the action, so an event whose action throws still counts as having run.
        mLog->Add(mId);
        if (mAction) {
            mAction();
        }
        return true;
    }

private:
    std::shared_ptr<RunLog> mLog;
    int mId;
    std::function<void()> mAction;
};

std::unique_ptr<TimerEvent> At(Clock::time_point at, const std::shared_ptr<RunLog>& log, int id,
                               std::function<void()> action = nullptr) {
    return std::make_unique<RecordingEvent>(at, log, id, std::move(action));
}

} // namespace

TEST(TimerTest, EventsRunInDueOrder) {
    LogCapture capture;
    auto log = std::make_shared<RunLog>();
    Timer* timer = Timer::GetInstance();
    const auto now = Clock::now();
    // Pushed before Init, out of order, one already overdue and two at the same time.
    timer->PushEvent(At(now + milliseconds(300), log, 4));
    timer->PushEvent(At(now + milliseconds(100), log, 2));
    timer->PushEvent(At(now - std::chrono::seconds(1), log, 1));
    timer->PushEvent(At(now + milliseconds(200), log, 3));
    timer->PushEvent(At(now + milliseconds(200), log, 3));
    timer->Init();
    ASSERT_TRUE(log->WaitFor(5));
    timer->Stop();
    // The two events due at the same time share the id 3, which leaves their order relative to
    // each other untested.
    EXPECT_EQ((std::vector<int>{1, 2, 3, 3, 4}), log->Ids());
}

TEST(TimerTest, OnlyAnEarlierEventWakesTheThread) {
    LogCapture capture;
    auto log = std::make_shared<RunLog>();
    Timer* timer = Timer::GetInstance();
    const auto now = Clock::now();
    // PushEvent returns true when the new event becomes the earliest one in the queue, as any
    // event does in an empty queue.
    EXPECT_TRUE(timer->PushEvent(At(now + std::chrono::hours(1), log, 100))); // into an empty queue
    timer->Init();
    EXPECT_FALSE(timer->PushEvent(At(now + std::chrono::hours(2), log, 200)));
    EXPECT_FALSE(timer->PushEvent(At(now + std::chrono::hours(1), log, 101))); // not strictly earlier
    // The thread waits for an hour; only the wake-up lets this event run now.
    EXPECT_TRUE(timer->PushEvent(At(Clock::now(), log, 1)));
    ASSERT_TRUE(log->WaitFor(1));
    timer->Stop();
    // The events one and two hours ahead were not run, neither by the wake-up nor by Stop.
    EXPECT_EQ(std::vector<int>{1}, log->Ids());
}

TEST(TimerTest, EventsPushFromTheTimerThreadAndFailuresAreContained) {
    LogCapture capture;
    auto log = std::make_shared<RunLog>();
    Timer* timer = Timer::GetInstance();
    timer->Init();
    // A chain: each event schedules its successor from inside Execute.
    std::function<void(int)> schedule = [&](int id) {
        // The id is copied because the parameter is gone by the time the event runs. The rest is
        // captured by reference, so the test has to wait for the chain to finish before these
        // locals go out of scope.
        timer->PushEvent(At(Clock::now() + milliseconds(10), log, id, [&, id] {
            if (id < 3) {
                schedule(id + 1);
            } else {
                throw std::runtime_error("event failed");
            }
        }));
    };
    schedule(1);
    // The third id is logged before its action throws, so this wait can end before the exception
    // has been handled. Waiting for the fourth event below closes that gap, and the error line is
    // checked after it.
    ASSERT_TRUE(log->WaitFor(3));
    // The thread survived the exception and runs the next event.
    timer->PushEvent(At(Clock::now(), log, 4));
    ASSERT_TRUE(log->WaitFor(4));
    timer->Stop();
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), log->Ids());
    EXPECT_TRUE(capture.Contains({"error", "\texception in timer event:event dropped\terrMsg:event failed"}));
}

TEST(TimerTest, InitAndStopAreIdempotent) {
    LogCapture capture;
    Timer* timer = Timer::GetInstance();
    // Stopping a timer that is not running does nothing and logs nothing.
    timer->Stop();
    EXPECT_TRUE(capture.Lines().empty());
    timer->Init();
    timer->Init();
    timer->Stop();
    timer->Stop();
    // The second Init and the second Stop add no line of their own.
    EXPECT_EQ(1U, capture.Count({"\ttimer:started"}));
    EXPECT_EQ(1U, capture.Count({"\ttimer:stopped successfully"}));

    // Events queued while stopped run after the next Init.
    auto log = std::make_shared<RunLog>();
    timer->PushEvent(At(Clock::now(), log, 1));
    timer->Init();
    ASSERT_TRUE(log->WaitFor(1));
    timer->Stop();
    // The total is 2 because the capture still holds the line from the first start.
    EXPECT_EQ(2U, capture.Count({"\ttimer:started"}));
    EXPECT_EQ(0U, capture.Count({"forced to stopped"}));
}

TEST(HttpRequestTimerEventTest, CancelledRequestIsDroppedAndFreed) {
    LogCapture capture;
    auto completions = std::make_shared<test::CompletionLog>();
    test::RecordingAsynRequest::Options options;
    // Makes the request report itself as no longer valid, which the timer event treats as
    // cancelled.
    options.valid = false;
    Timer* timer = Timer::GetInstance();
    timer->Init();
    // Many of them, as the scrapes of thousands of targets give: one line says them.
    constexpr int kCancelled = 1000;
    for (int i = 0; i < kCancelled; ++i) {
        timer->PushEvent(std::make_unique<HttpRequestTimerEvent>(
            Clock::now(), std::make_unique<test::RecordingAsynRequest>(completions, i, 1, options)));
    }
    // Followed by a marker event: once it has run, the cancelled ones have been handled.
    auto log = std::make_shared<RunLog>();
    // Due a millisecond after the last push, and so later than every cancelled event, which puts
    // it behind them in the queue.
    timer->PushEvent(At(Clock::now() + milliseconds(1), log, 1));
    ASSERT_TRUE(log->WaitFor(1));
    timer->Stop();
    // The event owns its request, so dropping the event must free it; the empty completion log
    // shows that none of the requests was reported as done.
    EXPECT_EQ(kCancelled, completions->destroyed.load()); // not parked in the runner's queue
    EXPECT_TRUE(completions->Snapshot().empty());
    EXPECT_TRUE(capture.Contains({"info", "\tinvalid timer event:task is cancelled", "\tevents:1"}));
    // Within a minute of the first line the rest are only counted.
    EXPECT_LT(capture.Count({"invalid timer event"}), static_cast<size_t>(kCancelled / 10));
}

TEST(HttpRequestTimerEventTest, DueRequestIsSentByTheRunner) {
    LogCapture capture;
    test::LoopbackHttpServer server;
    server.SetDefaultReply(test::HttpReply(200, {}, "scraped"));
    auto completions = std::make_shared<test::CompletionLog>();
    // The runner does the sending, so it is started before the timer can hand it a due request.
    ASSERT_TRUE(AsynCurlRunner::GetInstance()->Init());
    Timer* timer = Timer::GetInstance();
    timer->Init();
    timer->PushEvent(std::make_unique<HttpRequestTimerEvent>(
        Clock::now() + milliseconds(20),
        std::make_unique<test::RecordingAsynRequest>(completions, 7, server.Port(), test::RecordingAsynRequest::Options())));
    ASSERT_TRUE(completions->WaitFor(1, kWait));
    // The timer stops first, so it cannot pass a request to a runner that has already stopped.
    timer->Stop();
    AsynCurlRunner::GetInstance()->Stop();
    auto done = completions->Snapshot();
    ASSERT_EQ(1U, done.size());
    EXPECT_EQ(7, done[0].id);
    EXPECT_EQ(200, done[0].statusCode);
    EXPECT_EQ("scraped", done[0].body);
    // Checked after both threads have been stopped: the request was handed from the event to the
    // runner and freed exactly once.
    EXPECT_EQ(1, completions->destroyed.load());
}

} // namespace ferrow
