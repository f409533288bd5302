// The scraping code's clock seam as the scheduler tests set it: fake steady and system
// clocks, the timer events the schedulers push kept for the test to fire (as the timer
// thread would), and due requests passed on to the real HTTP runner or, while
// capturing, kept for the test. Installed on construction; the destructor drops what
// is kept and restores the real seam, so it must outlive every thread that uses it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/http/AsynCurlRunner.h"
#include "common/timer/TimerEvent.h"
#include "prometheus/PromClock.h"
#include "test/support/FakeClock.h"

namespace ferrow::test {

// In nanoseconds, as the clocks read: a second, and where the tests start the steady and
// the wall clock.
inline constexpr int64_t kSecond = 1000000000;
inline constexpr int64_t kSteadyStart = 1000 * kSecond;
inline constexpr int64_t kWallStart = 1700000000 * kSecond;

class ScrapeTestClock {
public:
    ScrapeTestClock(int64_t steadyNs, int64_t systemNs) : steady(steadyNs), system(systemNs) {
        PromClock clock;
        clock.steadyNowNs = steady.AsFunction();
        clock.systemNowNs = system.AsFunction();
        clock.pushTimerEvent = [this](std::unique_ptr<TimerEvent>&& event) {
            std::lock_guard<std::mutex> lock(mMutex);
            mEvents.push_back(std::move(event));
            mCv.notify_all();
        };
        clock.addRequest = [this](std::unique_ptr<AsynHttpRequest>&& request) {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                if (mCapture) {
                    mCaptured.push_back(std::move(request));
                    return true;
                }
            }
            return AsynCurlRunner::GetInstance()->AddRequest(std::move(request));
        };
        SetPromClockForTest(std::move(clock));
    }
    ~ScrapeTestClock() {
        DropEvents();
        TakeCaptured();
        SetPromClockForTest({});
    }
    ScrapeTestClock(const ScrapeTestClock&) = delete;
    ScrapeTestClock& operator=(const ScrapeTestClock&) = delete;

    static int64_t DueNs(const TimerEvent& event) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(event.GetExecTime().time_since_epoch()).count();
    }

    // The next timer event pushed; null when none comes in time.
    std::unique_ptr<TimerEvent> NextEvent(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mCv.wait_for(lock, timeout, [&] { return !mEvents.empty(); })) {
            return nullptr;
        }
        auto event = std::move(mEvents.front());
        mEvents.pop_front();
        return event;
    }
    // The next event due at `dueNs`; the others pushed before it are dropped.
    std::unique_ptr<TimerEvent> NextEventDue(int64_t dueNs) {
        for (auto event = NextEvent(); event; event = NextEvent()) {
            if (DueNs(*event) == dueNs) {
                return event;
            }
        }
        return nullptr;
    }
    // The events pushed so far that fall due at `dueNs`; the others are dropped.
    std::vector<std::unique_ptr<TimerEvent>> TakeEventsDue(int64_t dueNs) {
        std::deque<std::unique_ptr<TimerEvent>> events;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            events.swap(mEvents);
        }
        std::vector<std::unique_ptr<TimerEvent>> due;
        for (auto& event : events) {
            if (DueNs(*event) == dueNs) {
                due.push_back(std::move(event));
            }
        }
        return due;
    }
    size_t PendingEvents() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents.size();
    }
    // Dropped outside the lock: a dying event releases the scheduler its request holds.
    void DropEvents() { TakeEventsDue(-1); }

    void SetCapture(bool capture) {
        std::lock_guard<std::mutex> lock(mMutex);
        mCapture = capture;
    }
    std::vector<std::unique_ptr<AsynHttpRequest>> TakeCaptured() {
        std::vector<std::unique_ptr<AsynHttpRequest>> captured;
        std::lock_guard<std::mutex> lock(mMutex);
        captured.swap(mCaptured);
        return captured;
    }

    FakeClock steady;
    FakeClock system;

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::deque<std::unique_ptr<TimerEvent>> mEvents;
    bool mCapture = false;
    std::vector<std::unique_ptr<AsynHttpRequest>> mCaptured;
};

} // namespace ferrow::test
