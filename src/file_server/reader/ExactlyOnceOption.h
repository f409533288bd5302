// The exactly-once state of one reader: the file's primary checkpoint, one range
// checkpoint per concurrency slot, the range of the block being read and the ranges
// still to be read again after a restart. Kept out of LogFileReader.h so that the
// reader's many includers do not pull in the protobuf headers.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "checkpoint/RangeCheckpoint.h"
#include "collection_pipeline/queue/QueueKey.h"
#include "file_server/reader/LogFileReader.h"
#include "protobuf/zaq/checkpoint.pb.h"

namespace ferrow {

struct LogFileReader::ExactlyOnceOption {
    std::string primaryCheckpointKey;
    QueueKey fbKey = -1;
    PrimaryCheckpointPB primaryCheckpoint;
    std::vector<std::shared_ptr<RangeCheckpoint>> rangeCheckpointPtrs;
    // The range of the block being read.
    std::shared_ptr<RangeCheckpoint> selectedCheckpoint;
    // Uncommitted ranges to read again, by ascending read offset.
    std::deque<std::shared_ptr<RangeCheckpoint>> toReplayCheckpoints;
    // End of the committed range with the largest offset; -1 when none.
    int64_t lastCommittedOffset = -1;
    uint32_t concurrency = 8;
};

} // namespace ferrow
