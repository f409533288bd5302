// A cap on the bbox record code's own warnings while one walk over device data runs
// on a thread: the bbox processor tries a record at every byte of damaged data, and
// each refused position would otherwise log a line. Outside such a walk nothing is
// capped.
#pragma once

#include <cstdint>

namespace ferrow::bbox::EventRaw {

class ScopedDecodeWarningLimit {
public:
    // At most `limit` warnings on this thread while the object lives.
    explicit ScopedDecodeWarningLimit(uint32_t limit) : mOuterLeft(sLeft), mOuterLimited(sLimited) {
        sLeft = limit;
        sLimited = true;
    }
    ~ScopedDecodeWarningLimit() {
        sLeft = mOuterLeft;
        sLimited = mOuterLimited;
    }
    ScopedDecodeWarningLimit(const ScopedDecodeWarningLimit&) = delete;
    ScopedDecodeWarningLimit& operator=(const ScopedDecodeWarningLimit&) = delete;

    // Takes one warning from the budget: false when the budget is spent, and the
    // caller logs nothing.
    static bool Allow() {
        if (!sLimited) {
            return true;
        }
        if (sLeft == 0) {
            return false;
        }
        --sLeft;
        return true;
    }

private:
    uint32_t mOuterLeft;
    bool mOuterLimited;
    inline static thread_local uint32_t sLeft = 0;
    inline static thread_local bool sLimited = false;
};

} // namespace ferrow::bbox::EventRaw
