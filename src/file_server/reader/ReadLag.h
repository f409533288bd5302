// How far a reader stays behind its file, block after block: a reader more than its
// alert threshold behind for a whole alarm duration is told of, once a duration, and
// one more than its skip threshold behind goes on at the file's end.
#pragma once

#include <cstdint>

namespace ferrow {

class ReadLag {
public:
    // After a block that stopped `behind` bytes before the file's end at `now` (in
    // seconds): true when the reader has been more than `alertThreshold` behind since
    // `duration` seconds or longer; the duration then starts again. A block that read
    // nothing, or one within the threshold, ends the lag.
    bool AlarmsAfter(int64_t now, int64_t behind, bool readSomething, int64_t alertThreshold, int64_t duration);
    // Whether the reader leaves the bytes behind and goes on at the file's end; never
    // with a threshold of 0.
    static bool Skips(int64_t behind, int64_t skipThreshold) { return skipThreshold != 0 && behind > skipThreshold; }
    // When the lag began, or the alarm last told of it; 0 while the reader keeps up.
    // 64 bits, so the stamp stays right after 2038.
    int64_t Since() const { return mSince; }

private:
    int64_t mSince = 0;
};

} // namespace ferrow
