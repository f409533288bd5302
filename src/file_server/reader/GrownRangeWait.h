// How long a larger exactly-once range waits for its bytes at the writer's heels: while
// its file may still grow, up to kWaitSec from the first read that found it short, with
// a flush-timeout event filed for the end of the wait (the writer may stop). Each range
// takes a slot until its answer comes: reads at the heels spent a file's slots on
// fractions of it. One in every reader, asked by its block reads.
#pragma once

#include <cstdint>

namespace ferrow {

class GrownRangeWait {
public:
    static constexpr int64_t kWaitSec = 3;

    // For the read about to start: what the file holds now is all there is (renamed
    // away with newer ones waiting, deleted, left by its container, or a flush).
    void SetGrowsNoMore(bool growsNoMore) { mGrowsNoMore = growsNoMore; }
    bool GrowsNoMore() const { return mGrowsNoMore; }
    // A read at `now` (steady seconds) found a larger range short of its bytes: true
    // while it waits, counted from the first such read.
    bool Waits(int64_t now) {
        if (mSince < 0) {
            mSince = now;
        }
        return now - mSince < kWaitSec;
    }
    // The range was read, or had no need to wait.
    void End() { mSince = -1; }
    bool IsWaiting() const { return mSince >= 0; }
    // When the wait in progress is over.
    int64_t EndsAt() const { return mSince + kWaitSec; }

private:
    int64_t mSince = -1;
    // The reader's members may lie in the padding behind it.
    bool mGrowsNoMore = false;
};

} // namespace ferrow
