#include "checkpoint/RangeCheckpoint.h"

#include "checkpoint/CheckpointManagerV2.h"

namespace ferrow {

bool RangeCheckpoint::Save() {
    return Save(database != nullptr ? *database : *CheckpointManagerV2::GetInstance());
}

bool RangeCheckpoint::Save(CheckpointManagerV2& manager) {
    data.set_update_time(static_cast<int32_t>(manager.NowSeconds()));
    if (!data.IsInitialized()) {
        return true;
    }
    // Saves run for every range taken and delivered: the buffer is reused.
    thread_local std::string value;
    if (!data.SerializeToString(&value)) {
        return true;
    }
    if (file == nullptr) {
        return manager.Write(key, value);
    }
    bool written = true;
    file->IfCurrent([&] { written = manager.Write(key, value); });
    return written;
}

void RangeCheckpoint::NoteSent() {
    if (data.sent()) {
        return;
    }
    data.set_sent(true);
    // Not stored, the next start sends it again in the first turn: a copy.
    Save();
}

void RangeCheckpoint::Commit() {
    Commit(database != nullptr ? *database : *CheckpointManagerV2::GetInstance());
}

void RangeCheckpoint::Commit(CheckpointManagerV2& manager) {
    data.set_committed(true);
    Save(manager);
    data.set_sequence_id(data.sequence_id() + 1);
    ReleaseBlock();
}

} // namespace ferrow
