/*
 * Serves wall time, steady time and sleeps, each from a replaceable callable or, by default, from
 * the standard library. A setter publishes a callable and a flag; a reader tests the flag, loads
 * the callable, and uses the default when either is missing. Steady time tries its own override
 * first, then the wall clock's, then the real steady clock.
 */
#include "file_server/FileServerClock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace ferrow {

namespace {
using ClockFn = std::function<int64_t()>;
using SleepFn = std::function<void(int64_t)>;

// The overrides are published as shared pointers, so a reader on another thread keeps
// the callable it loaded alive while a test swaps it. Null means the default, which
// keeps the common path to one atomic load.
std::atomic<std::shared_ptr<const ClockFn>> sClock;
std::atomic<std::shared_ptr<const ClockFn>> sSteadyClock;
std::atomic<std::shared_ptr<const SleepFn>> sSleeper;
std::atomic<bool> sClockOverridden{false};
std::atomic<bool> sSteadyClockOverridden{false};
std::atomic<bool> sSleeperOverridden{false};

int64_t FileServerSystemUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t FileServerSteadyClockUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An empty callable restores the default.
template <typename Fn>
void PublishFileServerOverride(std::atomic<std::shared_ptr<const Fn>>& slot, std::atomic<bool>& overridden, Fn fn) {
    if (fn) {
        // The callable is stored before the flag goes up, so a reader that sees a first override's
        // flag also finds its callable.
        slot.store(std::make_shared<const Fn>(std::move(fn)), std::memory_order_release);
        overridden.store(true, std::memory_order_release);
    } else {
        // The flag goes down first here. A reader that saw it up may still find the slot null,
        // which is why readers test both.
        overridden.store(false, std::memory_order_release);
        slot.store(nullptr, std::memory_order_release);
    }
}
} // namespace

int64_t FileServerNowUs() {
    if (sClockOverridden.load(std::memory_order_acquire)) {
        if (auto clock = sClock.load(std::memory_order_acquire)) {
            return (*clock)();
        }
    }
    return FileServerSystemUs();
}

int64_t FileServerNowMs() {
    return FileServerNowUs() / 1000;
}

int64_t FileServerNowSec() {
    return FileServerNowUs() / 1000000;
}

int64_t FileServerSteadyUs() {
    if (sSteadyClockOverridden.load(std::memory_order_acquire)) {
        if (auto clock = sSteadyClock.load(std::memory_order_acquire)) {
            return (*clock)();
        }
    }
    if (sClockOverridden.load(std::memory_order_acquire)) {
        if (auto clock = sClock.load(std::memory_order_acquire)) {
            return (*clock)();
        }
    }
    // Fixed once, by the first call that gets here. With wall time 5000 and steady time 200 the
    // base is 4800, so at steady time 260 the result is 5060, whatever the wall clock did
    // meanwhile.
    static const int64_t sBaseUs = FileServerSystemUs() - FileServerSteadyClockUs();
    return sBaseUs + FileServerSteadyClockUs();
}

int64_t FileServerSteadyMs() {
    return FileServerSteadyUs() / 1000;
}

int64_t FileServerSteadySec() {
    return FileServerSteadyUs() / 1000000;
}

void FileServerSleepMs(int64_t ms) {
    // An override gets ms unfiltered, zero and negative values included.
    if (sSleeperOverridden.load(std::memory_order_acquire)) {
        if (auto sleeper = sSleeper.load(std::memory_order_acquire)) {
            (*sleeper)(ms);
            return;
        }
    }
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

void FileServerWaitMs(int64_t ms, std::mutex& mutex, std::condition_variable& cv, const std::function<bool()>& woken) {
    // This path neither locks the mutex nor asks woken, so the caller has to check its condition
    // afterwards.
    if (sSleeperOverridden.load(std::memory_order_acquire)) {
        if (auto sleeper = sSleeper.load(std::memory_order_acquire)) {
            (*sleeper)(ms);
            return;
        }
    }
    // The mutex is not recursive, so the caller must not hold it already.
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before the first wait, so an earlier wake-up is not missed. A
    // negative span becomes 0.
    cv.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(ms, 0)), woken);
}

void SetFileServerClockForTest(std::function<int64_t()> nowUs) {
    PublishFileServerOverride<ClockFn>(sClock, sClockOverridden, std::move(nowUs));
}

void SetFileServerSteadyClockForTest(std::function<int64_t()> nowUs) {
    PublishFileServerOverride<ClockFn>(sSteadyClock, sSteadyClockOverridden, std::move(nowUs));
}

void SetFileServerSleeperForTest(std::function<void(int64_t ms)> sleeper) {
    PublishFileServerOverride<SleepFn>(sSleeper, sSleeperOverridden, std::move(sleeper));
}

} // namespace ferrow
