/*
 * Limits bytes per second in two independent ways. The member pair never blocks: IsValidToPop
 * answers whether the current second has budget left and PostPop charges it. The static functions
 * sleep in the calling thread instead, and keep their window in variables the caller passes back
 * each time.
 */
#include "collection_pipeline/limiter/RateLimiter.h"

#include <chrono>

#include "app_config/AppConfig.h"

namespace ferrow {

namespace {

constexpr int64_t kWindowMicroseconds = 1000000;

int64_t Seconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

int64_t Microseconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

} // namespace

RateLimiter::RateLimiter(uint32_t maxSendBytesPerSecond, WallClock clock)
    : mMaxSendBytesPerSecond(maxSendBytesPerSecond), mClock(OrSystemClock(std::move(clock))) {
}

bool RateLimiter::IsValidToPop() {
    const int64_t second = Seconds(mClock());
    // Any change of second restarts the count, a clock set back included.
    if (second != mLastSecond) {
        mCurSecondSendBytes = 0;
        mLastSecond = second;
    }
    return mCurSecondSendBytes <= mMaxSendBytesPerSecond;
}

// Reads no clock: the size goes to the second that the last IsValidToPop saw.
void RateLimiter::PostPop(uint32_t size) {
    mCurSecondSendBytes += size;
}

void RateLimiter::FlowControl(int32_t dataSize,
                              int64_t& lastSendTime,
                              int64_t& lastSendByte,
                              bool isSend,
                              const WallClock& clock,
                              const Sleeper& sleeper) {
    AppConfig* config = AppConfig::GetInstance();
    const int32_t limit = isSend ? config->GetMaxBytePerSec() : config->GetBytePerSec();
    FlowControlWithLimit(dataSize, lastSendTime, lastSendByte, limit, clock, sleeper);
}

void RateLimiter::FlowControlWithLimit(int32_t dataSize,
                                       int64_t& lastSendTime,
                                       int64_t& lastSendByte,
                                       int32_t limit,
                                       const WallClock& clock,
                                       const Sleeper& sleeper) {
    const int64_t now = Microseconds(clock ? clock() : SystemClockNow());
    if (lastSendTime > now || now - lastSendTime >= kWindowMicroseconds) {
        lastSendTime = now;
        lastSendByte = dataSize;
        return;
    }
    // Tests the bytes already counted, not `dataSize`, so one item may pass the limit and the next
    // one waits.
    if (lastSendByte <= limit) {
        lastSendByte += dataSize;
        return;
    }
    // Between 1 and 1000000 microseconds here: 300000 into the window leaves 700000 to sleep.
    const auto rest = std::chrono::microseconds(lastSendTime + kWindowMicroseconds - now);
    if (sleeper) {
        sleeper(rest);
    } else {
        RealSleep(rest);
    }
    // The clock is read again because the sleep may overrun; the new window starts when it really
    // ended.
    lastSendTime = Microseconds(clock ? clock() : SystemClockNow());
    lastSendByte = dataSize;
}

} // namespace ferrow
