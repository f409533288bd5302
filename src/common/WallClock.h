// The wall clock and the sleep that time-driven components (the queues, the send
// limiters, the runners) take as callables, so that a test sets the time by hand and
// never waits. An empty callable stands for the default: the system clock and a real
// sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace ferrow {

using WallClock = std::function<std::chrono::system_clock::time_point()>;
// Blocks the calling thread for the duration.
using Sleeper = std::function<void(std::chrono::system_clock::duration)>;

inline std::chrono::system_clock::time_point SystemClockNow() {
    return std::chrono::system_clock::now();
}

// A sleep interrupted by a signal goes on for the rest of the duration.
inline void RealSleep(std::chrono::system_clock::duration duration) {
    std::this_thread::sleep_for(duration);
}

inline WallClock OrSystemClock(WallClock clock) {
    return clock ? std::move(clock) : WallClock(&SystemClockNow);
}

inline Sleeper OrRealSleep(Sleeper sleeper) {
    return sleeper ? std::move(sleeper) : Sleeper(&RealSleep);
}

} // namespace ferrow
