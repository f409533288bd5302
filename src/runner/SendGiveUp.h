// When a send that keeps failing is given up: at `discard_send_fail_interval` seconds of
// age. Every sender asks here (the flusher runner for a request it cannot build, the
// log-service and HTTP flushers after a failed answer, the disk buffer for a record it
// resends), so that the setting has one reader and its boundaries one place.
#pragma once

#include <chrono>

namespace ferrow {

class SendGiveUp {
public:
    // The setting as it is now: it is read at each call.
    static std::chrono::seconds Age();

    // The caller measures the age, in whole seconds or exactly, as it always has. The
    // two boundaries are both kept: which one a sender uses decides what it does with
    // data failing at exactly the age.
    // At the age or past it: the flusher runner's request build and the disk buffer.
    template <class Rep, class Period>
    static bool Reached(std::chrono::duration<Rep, Period> age) {
        return age >= Age();
    }
    // Past it: the log-service and HTTP flushers' answers.
    template <class Rep, class Period>
    static bool Passed(std::chrono::duration<Rep, Period> age) {
        return age > Age();
    }
};

} // namespace ferrow
