#include "common/SpaceReserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "logger/Logger.h"

namespace ferrow {

uint64_t SpaceReserve::SizeFor(uint64_t totalBytes) {
    return std::min(kMaxBytes, totalBytes / 32);
}

void SpaceReserve::Renew(int64_t nowSec) {
    if (mHeld) {
        return;
    }
    if (mTried && nowSec - mLastTrySec < kRenewIntervalSec && nowSec >= mLastTrySec) {
        return;
    }
    mTried = true;
    mLastTrySec = nowSec;
    const std::string dir = mPath.substr(0, mPath.rfind('/') == std::string::npos ? 0 : mPath.rfind('/'));
    struct statvfs fs {};
    if (statvfs(dir.empty() ? "." : dir.c_str(), &fs) != 0) {
        return;
    }
    const uint64_t bytes = SizeFor(static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize);
    const uint64_t available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    struct stat existing {};
    if (stat(mPath.c_str(), &existing) == 0 && static_cast<uint64_t>(existing.st_size) >= bytes) {
        // Left by the life before.
        mHeld = true;
        return;
    }
    if (bytes == 0 || available < 2 * bytes) {
        return;
    }
    const int fd = open(mPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    // Blocks taken, not a sparse length: the room must be there when it is given up.
    const int err = posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    close(fd);
    if (err != 0) {
        unlink(mPath.c_str());
        return;
    }
    mHeld = true;
}

bool SpaceReserve::Release() {
    struct stat existing {};
    const bool there = stat(mPath.c_str(), &existing) == 0;
    if (!there || unlink(mPath.c_str()) != 0) {
        mHeld = false;
        return false;
    }
    mHeld = false;
    LOG_WARNING(sLogger,
                ("no room left for the checkpoints", "the room held for them is given up")("reserve", mPath)(
                    "bytes", existing.st_size));
    return existing.st_size > 0;
}

} // namespace ferrow
