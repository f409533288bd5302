/*
 * Gives the Prometheus code one place to get the time, queue timer events and send requests. Each
 * function uses the installed replacement if that member is set and otherwise the real clock,
 * timer or runner, so a test may replace just some of them.
 */
#include "prometheus/PromClock.h"

#include <chrono>

#include "common/http/AsynCurlRunner.h"
#include "common/timer/Timer.h"

namespace ferrow {

namespace {

// Built on first use. No lock guards it, so a replacement must be installed while no other thread
// is reading it.
PromClock& Installed() {
    static PromClock sClock;
    return sClock;
}

} // namespace

void SetPromClockForTest(PromClock clock) {
    Installed() = std::move(clock);
}

int64_t PromSteadyNowNs() {
    const auto& f = Installed().steadyNowNs;
    if (f) {
        return f();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::chrono::steady_clock::time_point PromRunnerTime(int64_t steadyNs) {
    if (steadyNs == INT64_MAX) {
        return std::chrono::steady_clock::time_point::max();
    }
    const auto now = std::chrono::steady_clock::now();
    // Only the distance carries over from the replaceable clock to the real one: a time 5 seconds
    // ahead there becomes the real now plus 5 seconds. A time already past gives a negative
    // distance.
    const int64_t ahead = steadyNs - PromSteadyNowNs();
    // Far ends stay far: a time past the clock's range is one that never comes.
    if (ahead > 0 && now.time_since_epoch().count() > INT64_MAX - ahead) {
        return std::chrono::steady_clock::time_point::max();
    }
    return now + std::chrono::nanoseconds(ahead);
}

int64_t PromSystemNowNs() {
    const auto& f = Installed().systemNowNs;
    if (f) {
        return f();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void PromPushTimerEvent(std::unique_ptr<TimerEvent>&& event) {
    const auto& f = Installed().pushTimerEvent;
    if (f) {
        f(std::move(event));
        return;
    }
    Timer::GetInstance()->PushEvent(std::move(event));
}

bool PromAddRequest(std::unique_ptr<AsynHttpRequest>&& request) {
    const auto& f = Installed().addRequest;
    if (f) {
        return f(std::move(request));
    }
    return AsynCurlRunner::GetInstance()->AddRequest(std::move(request));
}

} // namespace ferrow
