// Timed work for the Timer thread: an event is run when its execution time on the
// steady clock has come, unless it has become invalid by then. Events are short: they
// hand work to other threads and may push their successor.
#pragma once

#include <chrono>

namespace ferrow {

class TimerEvent {
public:
    explicit TimerEvent(std::chrono::steady_clock::time_point execTime) : mExecTime(execTime) {}
    virtual ~TimerEvent() = default;

    // False when the work is no longer wanted: the event is then dropped unrun.
    virtual bool IsValid() const = 0;
    // Runs on the timer thread; the timer ignores the result.
    virtual bool Execute() = 0;

    std::chrono::steady_clock::time_point GetExecTime() const { return mExecTime; }

private:
    std::chrono::steady_clock::time_point mExecTime;
};

} // namespace ferrow
