// What restoring the file readers asks of the exactly-once checkpoint database: the
// primary checkpoints of the exactly-once configurations, and the batch writes that
// repair or remove them. Without a store no exactly-once checkpoint is restored.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "protobuf/zaq/checkpoint.pb.h"

namespace ferrow {

// (primary key, checkpoint) pairs.
using PrimaryCheckpointList = std::vector<std::pair<std::string, PrimaryCheckpointPB>>;

class PrimaryCheckpointStore {
public:
    virtual ~PrimaryCheckpointStore() = default;

    // The checkpoints of the named configurations; invalid or expired ones are deleted
    // on the way and not returned.
    virtual PrimaryCheckpointList ScanCheckpoints(const std::vector<std::string>& configNames) = 0;
    // One batch write; the milliseconds it took, 0 when it failed. `ok` (when given)
    // tells a failed batch from one that took less than a millisecond.
    virtual uint64_t UpdatePrimaryCheckpoints(const PrimaryCheckpointList& checkpoints, bool* ok = nullptr) = 0;
    // One batch removing each primary key with its range keys; the milliseconds taken.
    virtual uint64_t DeletePrimaryCheckpoints(const PrimaryCheckpointList& checkpoints) = 0;
};

} // namespace ferrow
