#include "metadata/LRUCache.h"

#include <condition_variable>

namespace ferrow::lru11 {

void SleepUnlessStopped(std::chrono::steady_clock::duration period, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    std::unique_lock<std::mutex> lock(mutex);
    // Nothing but the stop request or the deadline ends the wait.
    wakeUp.wait_until(lock, stop, std::chrono::steady_clock::now() + period, [] { return false; });
}

} // namespace ferrow::lru11
