// The one seam through which the scraping code reads time and hands work to the
// agent's timer and asynchronous HTTP threads. The real clocks, Timer::PushEvent and
// AsynCurlRunner::AddRequest unless a test installs its own; a test installs them
// before it creates a scheduler and restores them after every thread it started has
// gone quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace ferrow {

class AsynHttpRequest;
class TimerEvent;

struct PromClock {
    std::function<int64_t()> steadyNowNs; // steady clock, nanoseconds
    std::function<int64_t()> systemNowNs; // system clock, nanoseconds since the epoch
    std::function<void(std::unique_ptr<TimerEvent>&&)> pushTimerEvent;
    std::function<bool(std::unique_ptr<AsynHttpRequest>&&)> addRequest;
};

// Each empty member takes the real one; an empty clock restores them all.
void SetPromClockForTest(PromClock clock);

// Readings are nanoseconds.
inline constexpr int64_t kNanosPerMilli = 1000000;
inline constexpr int64_t kNanosPerSecond = 1000000000;

// Sums and products of nanosecond times that stop at the ends of the 64-bit range
// instead of wrapping: a time beyond it is one that never comes.
inline int64_t AddNs(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? INT64_MAX : INT64_MIN;
    }
    return sum;
}
inline int64_t ScaleNs(int64_t count, int64_t unitNs) {
    int64_t product = 0;
    if (__builtin_mul_overflow(count, unitNs, &product)) {
        return (count < 0) != (unitNs < 0) ? INT64_MIN : INT64_MAX;
    }
    return product;
}

// The time of the runner's steady clock at which the scraping clock reads `steadyNs`
// (the same clock but in tests, where the scraping one is made up).
std::chrono::steady_clock::time_point PromRunnerTime(int64_t steadyNs);

int64_t PromSteadyNowNs();
int64_t PromSystemNowNs();
void PromPushTimerEvent(std::unique_ptr<TimerEvent>&& event);
bool PromAddRequest(std::unique_ptr<AsynHttpRequest>&& request);

} // namespace ferrow
