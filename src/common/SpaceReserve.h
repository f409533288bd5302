// A file that holds room on a file system for writes that must not fail for lack of
// it: the checkpoints that tell, after a kill, which files were met and where their
// reading stands. When such a write fails for lack of room the reserve is given up and
// the write tried again in the room it held; the file is made again once the file
// system has room for it twice over. Its size is a thirty-second of the file system,
// at most 1 MiB. Not thread-safe: each user holds its own.
#pragma once

#include <cstdint>
#include <string>

namespace ferrow {

class SpaceReserve {
public:
    static constexpr uint64_t kMaxBytes = 1024 * 1024;
    static constexpr int64_t kRenewIntervalSec = 10;

    // `path`: the reserve file, in the directory whose file system it holds room on.
    explicit SpaceReserve(std::string path) : mPath(std::move(path)) {}

    // Makes the file when it is missing and its file system has room for it twice over;
    // tried at most once every kRenewIntervalSec of `nowSec`.
    void Renew(int64_t nowSec);
    // Gives the room up for a write that failed for lack of it; false when the reserve
    // held none. The next Renew may make it again.
    bool Release();
    bool Held() const { return mHeld; }
    const std::string& Path() const { return mPath; }

    // The size a reserve has on a file system of `totalBytes`.
    static uint64_t SizeFor(uint64_t totalBytes);

private:
    std::string mPath;
    bool mHeld = false;
    bool mTried = false;
    int64_t mLastTrySec = 0;
};

} // namespace ferrow
