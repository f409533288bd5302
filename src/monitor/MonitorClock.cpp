/*
 * Holds the time source in one atomic function pointer, so reading needs no lock and a source can
 * be swapped at run time. The pointer is never null: a null source is stored as the system clock.
 */
#include "monitor/MonitorClock.h"

#include <atomic>
#include <chrono>

namespace ferrow {

namespace {
int64_t SystemNowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::atomic<MonitorClockSource> sClockSource{&SystemNowSeconds};
} // namespace

int64_t MonitorNowSeconds() {
    return sClockSource.load(std::memory_order_acquire)();
}

void SetMonitorClockSource(MonitorClockSource source) {
    sClockSource.store(source != nullptr ? source : &SystemNowSeconds, std::memory_order_release);
}

} // namespace ferrow
