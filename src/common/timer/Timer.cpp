#include "common/timer/Timer.h"

#include <algorithm>
#include <exception>

#include "common/ThreadName.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

// Heap order: the event that is due first on top.
bool Later(const std::unique_ptr<TimerEvent>& a, const std::unique_ptr<TimerEvent>& b) {
    return a->GetExecTime() > b->GetExecTime();
}

} // namespace

Timer* Timer::GetInstance() {
    static Timer sInstance;
    return &sInstance;
}

Timer::~Timer() {
    {
        std::lock_guard<std::mutex> lock(mRunningMux);
        mIsRunning = false;
    }
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        SignalLocked();
    }
    if (mThreadRes.valid()) {
        mThreadRes.wait();
    }
}

void Timer::Init() {
    std::lock_guard<std::mutex> lifecycle(mLifecycleMux);
    {
        std::lock_guard<std::mutex> lock(mRunningMux);
        if (mIsRunning) {
            return;
        }
    }
    if (mThreadRes.valid()) {
        // A thread stopped a moment ago is on its way out; never two on one queue.
        mThreadRes.wait();
    }
    {
        std::lock_guard<std::mutex> lock(mRunningMux);
        mIsRunning = true;
    }
    mThreadRes = std::async(std::launch::async, &Timer::Run, this);
}

void Timer::Stop() {
    std::lock_guard<std::mutex> lifecycle(mLifecycleMux);
    {
        std::lock_guard<std::mutex> lock(mRunningMux);
        if (!mIsRunning) {
            return;
        }
        mIsRunning = false;
    }
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        SignalLocked();
    }
    if (mThreadRes.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
        mThreadRes.get();
        LOG_INFO(sLogger, ("timer", "stopped successfully"));
    } else {
        LOG_WARNING(sLogger, ("timer", "forced to stopped"));
    }
}

bool Timer::PushEvent(std::unique_ptr<TimerEvent>&& event) {
    std::lock_guard<std::mutex> lock(mQueueMux);
    const bool wake = mQueue.empty() || event->GetExecTime() < mQueue.front()->GetExecTime();
    mQueue.push_back(std::move(event));
    std::push_heap(mQueue.begin(), mQueue.end(), Later);
    if (wake) {
        SignalLocked();
    }
    return wake;
}

void Timer::SignalLocked() {
    ++mWakeUps;
    mCv.notify_one();
}

void Timer::RunEvent(TimerEvent& event) {
    // A failing event is dropped; the thread goes on with the others.
    try {
        if (event.IsValid()) {
            event.Execute();
        } else {
            // Cancelled and vetoed events come by the thousand where thousands of targets
            // are scraped (each scrape that a full queue postpones is one): the first is
            // said at once, the rest at most once a minute, with their count.
            ++mInvalidEvents;
            const auto now = std::chrono::steady_clock::now();
            if (mInvalidLineTime == std::chrono::steady_clock::time_point{}
                || now - mInvalidLineTime >= std::chrono::minutes(1)) {
                LOG_INFO(sLogger, ("invalid timer event", "task is cancelled")("events", mInvalidEvents));
                mInvalidEvents = 0;
                mInvalidLineTime = now;
            }
        }
    } catch (const std::exception& e) {
        LOG_ERROR(sLogger, ("exception in timer event", "event dropped")("errMsg", e.what()));
    } catch (...) {
        LOG_ERROR(sLogger, ("exception in timer event", "event dropped")("errMsg", "unknown exception"));
    }
}

void Timer::Run() {
    SetThreadName("timer");
    LOG_INFO(sLogger, ("timer", "started"));
    std::unique_lock<std::mutex> running(mRunningMux);
    while (mIsRunning) {
        std::unique_lock<std::mutex> queue(mQueueMux);
        const auto passTime = std::chrono::steady_clock::now();
        while (true) {
            if (mQueue.empty()) {
                const uint64_t seen = mWakeUps;
                running.unlock();
                mCv.wait(queue, [&] { return mWakeUps != seen; });
                break;
            }
            const auto execTime = mQueue.front()->GetExecTime();
            if (execTime > passTime) {
                // The extra millisecond wakes the thread after the due time, never
                // just before it.
                const uint64_t seen = mWakeUps;
                running.unlock();
                mCv.wait_for(queue, execTime - passTime + std::chrono::milliseconds(1),
                             [&] { return mWakeUps != seen; });
                break;
            }
            std::pop_heap(mQueue.begin(), mQueue.end(), Later);
            std::unique_ptr<TimerEvent> event = std::move(mQueue.back());
            mQueue.pop_back();
            queue.unlock();
            RunEvent(*event);
            event.reset();
            queue.lock();
        }
        // The queue lock is released before the running lock is taken again, so the
        // two are always taken in one order.
        queue.unlock();
        running.lock();
    }
}

} // namespace ferrow
