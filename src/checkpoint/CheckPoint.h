// The saved state of one watched directory: the sub-directories that were being
// watched below it, so that a restart can register them without listing the directory.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace ferrow {

struct DirCheckPoint {
    DirCheckPoint() = default;
    DirCheckPoint(std::string dir, int32_t updateTime) : mDirName(std::move(dir)), mUpdateTime(updateTime) {}

    std::string mDirName;
    // Full paths, in byte order.
    std::set<std::string> mSubDir;
    // Wall-clock seconds when the record was created.
    int32_t mUpdateTime = 0;
};

} // namespace ferrow
