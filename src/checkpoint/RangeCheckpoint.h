// The in-memory exactly-once checkpoint of one range slot of a file, shared by the
// reader's exactly-once state, the event groups and batches built from the range
// and the sender-queue items that carry them.
#pragma once

#include <cstdint>
#include <string>

#include "protobuf/zaq/checkpoint.pb.h"

namespace ferrow {

struct RangeCheckpoint {
    uint64_t index = 0; // slot index
    std::string key; // range key in the checkpoint database
    RangeCheckpointPB data;
};

} // namespace ferrow
