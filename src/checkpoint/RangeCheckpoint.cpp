#include "checkpoint/RangeCheckpoint.h"

#include "checkpoint/CheckpointManagerV2.h"

namespace ferrow {

void RangeCheckpoint::Save() {
    Save(*CheckpointManagerV2::GetInstance());
}

void RangeCheckpoint::Save(CheckpointManagerV2& manager) {
    data.set_update_time(static_cast<int32_t>(manager.NowSeconds()));
    if (!data.IsInitialized()) {
        return;
    }
    // Saves run for every range taken and delivered: the buffer is reused.
    thread_local std::string value;
    if (data.SerializeToString(&value)) {
        manager.Write(key, value);
    }
}

} // namespace ferrow
