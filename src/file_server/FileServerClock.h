// The one time source of the file server, its readers, handlers and pollers: every
// "now" and every sleep of the file-server target goes through here, so tests move time
// and release sleeps instead of waiting for them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace ferrow {

// Wall-clock time since the epoch from the current source (the system clock by default):
// for times that are stored, shown or compared with file times.
int64_t FileServerNowUs();
int64_t FileServerNowMs();
int64_t FileServerNowSec();
// The same in the 32 bits the file server's time fields keep.
inline int32_t FileServerNowSec32() {
    return static_cast<int32_t>(FileServerNowSec());
}
// Monotonic time for interval timers: a step of the wall clock neither stops nor hurries
// them. It reads like wall time (the wall time of the first call plus the time elapsed
// since), so a timer that starts at 0 is due at once as with wall time.
int64_t FileServerSteadyUs();
int64_t FileServerSteadyMs();
int64_t FileServerSteadySec();
inline int32_t FileServerSteadySec32() {
    return static_cast<int32_t>(FileServerSteadySec());
}
// Sleeps through the current sleeper (a real sleep by default).
void FileServerSleepMs(int64_t ms);
// Sleeps up to `ms`, ending early once `woken` holds: whoever makes it true does so
// under `mutex` and then notifies `cv`. A test sleeper is called once with the whole
// span instead.
void FileServerWaitMs(int64_t ms, std::mutex& mutex, std::condition_variable& cv, const std::function<bool()>& woken);

// Replace the source (microseconds since the epoch; fits test::FakeClock::AsFunction)
// or the sleeper; an empty function restores the default. Safe from any thread, but
// the callable must stay valid until it is replaced. A test source drives the steady
// time too, unless a steady source of its own is set.
void SetFileServerClockForTest(std::function<int64_t()> nowUs);
void SetFileServerSteadyClockForTest(std::function<int64_t()> nowUs);
void SetFileServerSleeperForTest(std::function<void(int64_t ms)> sleeper);

} // namespace ferrow
