// A sender queue's budget of bytes per calendar second, and the agent-wide throttle
// that holds a sending thread until its bytes-per-second setting allows the next item.
// A RateLimiter lives inside one queue and is used under its manager's lock.
#pragma once

#include <cstdint>

#include "common/WallClock.h"

namespace ferrow {

class RateLimiter {
public:
    // `clock` gives the calendar second; empty: the system clock.
    explicit RateLimiter(uint32_t maxSendBytesPerSecond, WallClock clock = nullptr);

    // True while the bytes handed out in the current second are at most the budget; the
    // count restarts when the second changes. The last item of a second may overrun it.
    bool IsValidToPop();
    // Counts a handed-out item's raw size against the current second (wrapping at 32 bits).
    void PostPop(uint32_t size);

    uint32_t GetMaxSendBytesPerSecond() const { return mMaxSendBytesPerSecond; }

    // Holds the calling thread until the agent's send ("max_bytes_per_sec", `isSend`) or
    // receive ("bytes_per_sec") byte rate admits `dataSize` more bytes. The caller owns
    // the one-second window: its start in microseconds since the epoch and its bytes,
    // counted in 64 bits so that a limit near the 32-bit maximum cannot overflow them.
    // A clock set back starts a new window without sleeping.
    static void FlowControl(int32_t dataSize,
                            int64_t& lastSendTime,
                            int64_t& lastSendByte,
                            bool isSend,
                            const WallClock& clock = nullptr,
                            const Sleeper& sleeper = nullptr);
    // The same against an explicit bytes-per-second limit.
    static void FlowControlWithLimit(int32_t dataSize,
                            int64_t& lastSendTime,
                            int64_t& lastSendByte,
                            int32_t limit,
                            const WallClock& clock,
                            const Sleeper& sleeper);

private:
    uint32_t mMaxSendBytesPerSecond;
    int64_t mLastSecond = 0;
    uint32_t mCurSecondSendBytes = 0;
    WallClock mClock;
};

} // namespace ferrow
