#pragma once

#include <chrono>
#include <future>

namespace ferrow {

// Waits up to `timeout` for the thread that std::async started behind `result` and
// tells whether it ended. An ended thread is joined: wait_for returns at once for a
// state that is already ready and leaves its thread unjoined.
template <class Rep, class Period>
bool WaitForThreadEnd(std::future<void>& result, std::chrono::duration<Rep, Period> timeout) {
    if (!result.valid() || result.wait_for(timeout) != std::future_status::ready) {
        return false;
    }
    result.wait();
    return true;
}

} // namespace ferrow
