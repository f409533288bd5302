// The progress of one file of a one-off (ad-hoc) job over a fixed list of files, and
// the key by which the job's reader names the file it has open. The job and its reader
// share one record; the reader moves its offset in place.
#pragma once

#include <cstdint>
#include <string>

#include "common/DevInode.h"

namespace ferrow {

enum AdhocFileCheckpointStatus : int32_t {
    STATUS_WAITING = 0,
    STATUS_LOADING = 1,
    STATUS_FINISHED = 2,
    STATUS_LOST = 3,
};

// "waiting", "loading", "finished", "lost"; "" for any other value.
std::string AdhocFileStatusToString(AdhocFileCheckpointStatus status);
// Exact, case-sensitive; any other text logs "Adhoc file status wrong" and gives lost.
AdhocFileCheckpointStatus AdhocFileStatusFromString(const std::string& text);

struct AdhocFileCheckpoint {
    std::string mFileName;
    // Bytes when the record was made; reading is complete when the offset reaches it.
    int64_t mSize = 0;
    // Bytes read so far; -1 tells the job the file is lost.
    int64_t mOffset = 0;
    uint32_t mSignatureSize = 0;
    uint64_t mSignatureHash = 0;
    DevInode mDevInode;
    AdhocFileCheckpointStatus mStatus = STATUS_WAITING;
    // Not stored per file; restored from the job.
    std::string mJobName;
    std::string mRealFileName;
    // Wall-clock seconds; 0 until reading starts and until the first report.
    int32_t mStartTime = 0;
    int32_t mLastUpdateTime = 0;
};

// The file the reader has open. It designates a record when all four fields match.
struct AdhocFileKey {
    AdhocFileKey() = default;
    AdhocFileKey(DevInode devInode, uint32_t signatureSize, uint64_t signatureHash)
        : mDevInode(devInode), mSignatureSize(signatureSize), mSignatureHash(signatureHash) {}

    DevInode mDevInode;
    uint32_t mSignatureSize = 0;
    uint64_t mSignatureHash = 0;
};

} // namespace ferrow
