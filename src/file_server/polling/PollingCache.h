// What the modification poller remembers of one watched file: its identity, size and
// modification time at the last recorded stat, and how many stats since then found it
// missing. Used only on that poller's thread; a new record is all zeros (device and
// inode 0 mean the file was never recorded).
#pragma once

#include <gflags/gflags_declare.h>

#include <cstdint>

DECLARE_int32(max_file_not_exist_times);

namespace ferrow {

struct ModifyCheckCache {
    uint64_t mDev = 0;
    uint64_t mInode = 0;
    int64_t mSize = 0;
    int64_t mModifySec = 0;
    int64_t mModifyNsec = 0;
    int32_t mFileNotExistTimes = 0;

    // Both forms reset the missing count.
    void UpdateFileProperty(uint64_t dev, uint64_t inode, int64_t size, int64_t sec, int64_t nsec) {
        mDev = dev;
        mInode = inode;
        UpdateFileProperty(size, sec, nsec);
    }
    void UpdateFileProperty(int64_t size, int64_t sec, int64_t nsec) {
        mSize = size;
        mModifySec = sec;
        mModifyNsec = nsec;
        mFileNotExistTimes = 0;
    }
    // One more failed stat; true once max_file_not_exist_times are reached.
    bool IncreaseNotExistTimes();
};

} // namespace ferrow
