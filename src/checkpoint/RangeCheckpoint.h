// The in-memory exactly-once checkpoint of one range slot of a file, shared by the
// reader's exactly-once state, the event groups and batches built from the range
// and the sender-queue items that carry them.
#pragma once

#include <cstdint>
#include <string>

#include "collection_pipeline/queue/QueueKey.h"
#include "protobuf/zaq/checkpoint.pb.h"

namespace ferrow {

class CheckpointManagerV2;

struct RangeCheckpoint {
    // Stamps the record with the current time in seconds and writes it under `key` to
    // the process's checkpoint database; a record missing a required field would not
    // read back and is not stored. No result: a checkpoint that is not stored costs a
    // resend after a restart, and the database reports its own failures.
    void Save();
    // The same on a given database, stamped with its clock.
    void Save(CheckpointManagerV2& manager);

    uint64_t index = 0; // slot index
    std::string key; // range key in the checkpoint database
    QueueKey fbKey = -1; // the exactly-once queue of its reader
    RangeCheckpointPB data;
};

} // namespace ferrow
