// The in-memory exactly-once checkpoint of one range slot of a file, shared by the
// reader's exactly-once state, the event groups and batches built from the range
// and the sender-queue items that carry them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "collection_pipeline/queue/QueueKey.h"
#include "protobuf/zaq/checkpoint.pb.h"

namespace ferrow {

struct RangeCheckpoint {
    // Stamps the record with the current time in seconds and serializes it for the
    // checkpoint database, which stores it under `key` once that store is opened; a
    // record missing a required field would not read back and is not stored. No
    // result: a checkpoint that is not stored costs a resend after a restart.
    void Save() {
        data.set_update_time(static_cast<int32_t>(time(nullptr)));
        std::string value;
        if (data.IsInitialized()) {
            data.SerializeToString(&value);
        }
    }

    uint64_t index = 0; // slot index
    std::string key; // range key in the checkpoint database
    QueueKey fbKey = -1; // the exactly-once queue of its reader
    RangeCheckpointPB data;
};

} // namespace ferrow
