// The agent's one timer thread: events wait in a min-heap ordered by execution time
// and are run, earliest first, when they fall due. Used by the Prometheus scrape
// schedulers (through HttpRequestTimerEvent) and the host monitor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "common/timer/TimerEvent.h"

namespace ferrow {

class Timer {
public:
    static Timer* GetInstance();

    // Starts the thread unless it runs; events pushed earlier then run when due.
    void Init();
    // Ends the thread after the pass under way and waits for it at most 1 s; queued
    // events stay queued for a later Init.
    void Stop();
    // Queues the event from any thread (the timer thread included). True when it woke
    // the thread: the queue was empty or the event is now the earliest one.
    bool PushEvent(std::unique_ptr<TimerEvent>&& event);

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    // Ends the thread; queued events are deleted unrun.
    ~Timer();

private:
    Timer() = default;

    void Run();
    void RunEvent(TimerEvent& event);
    void SignalLocked();

    std::mutex mLifecycleMux; // serialises Init and Stop; guards mThreadRes
    std::future<void> mThreadRes;

    // Held by the thread except while it waits, so Stop lets a pass finish first.
    std::mutex mRunningMux;
    bool mIsRunning = false;

    std::mutex mQueueMux; // guards the heap, the wake-up count and the waits
    std::condition_variable mCv;
    std::vector<std::unique_ptr<TimerEvent>> mQueue; // heap: earliest on top
    uint64_t mWakeUps = 0; // raised with every signal, so no signal is lost

    // Events found no longer valid since their last line, and when it was written; the
    // timer thread's alone.
    uint64_t mInvalidEvents = 0;
    std::chrono::steady_clock::time_point mInvalidLineTime{};
};

} // namespace ferrow
