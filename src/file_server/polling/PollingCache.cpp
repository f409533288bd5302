/*
 * Counts failed stats since the last recorded one; with the default 10, the tenth answers true.
 */
#include "file_server/polling/PollingCache.h"

#include <gflags/gflags.h>

DEFINE_int32(max_file_not_exist_times, 10, "treat as deleted when file stat failed XX times, default");

namespace ferrow {

bool ModifyCheckCache::IncreaseNotExistTimes() {
    ++mFileNotExistTimes;
    return mFileNotExistTimes >= FLAGS_max_file_not_exist_times;
}

} // namespace ferrow
