// Where a reader stands in its file, as one value: the offset it reads next at, the
// bytes read and kept back for their line or record end, the record held back when the
// file was cut or replaced under it, and how the last block ended. Everything a block
// read moves is here, so that what is saved before a block is what a restore puts back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "file_server/reader/ExactlyOnceCursor.h"

namespace ferrow {

// The record a multiline reader held back when its file was cut or replaced under
// it: nothing can continue it, so it is complete and waits only to be sent, as a
// flush of the cache at its old position would send it. Empty when there is none.
struct OrphanRecord {
    int64_t filePos = 0;
    std::string bytes;
    bool forceRead = false;
    bool operator==(const OrphanRecord&) const = default;
};

// Made only while there is one (its bytes never empty): thousands of readers hold
// none. Copied and compared by its record, so a position is a value.
struct OrphanSlot {
    std::unique_ptr<OrphanRecord> record;
    OrphanSlot() = default;
    OrphanSlot(const OrphanSlot& other)
        : record(other.record ? std::make_unique<OrphanRecord>(*other.record) : nullptr) {}
    OrphanSlot(OrphanSlot&&) noexcept = default;
    OrphanSlot& operator=(OrphanSlot other) noexcept {
        record = std::move(other.record);
        return *this;
    }
    bool operator==(const OrphanSlot& other) const {
        return record && other.record ? *record == *other.record : record == other.record;
    }
};

struct ReadPosition {
    int64_t filePos = 0;
    // The bytes read and kept back: a line, or a record, without its end yet.
    std::string cache;
    OrphanSlot orphan;
    // Whether the last block was cut without a line end.
    bool forceRead = false;
    // Whether the last block ended inside a record (the read buffer was full, or the
    // block went on with a record and none started in it): the next one goes on with
    // that record.
    bool splitInRecord = false;
    bool operator==(const ReadPosition&) const = default;

    // Moves to `pos`: the kept bytes and the forced-read mark describe the old position;
    // carried over they would be spliced in front of the bytes at the new one.
    void Reset(int64_t pos);
    // The kept bytes, when there are any, become the orphaned record, at their position.
    void KeepCacheAsOrphan();
    bool HasOrphan() const { return orphan.record != nullptr; }
    // An empty record when there is none.
    const OrphanRecord& Orphan() const;
    // A record without bytes leaves none.
    void SetOrphan(OrphanRecord record);
    // Puts the orphaned record, which must be there, back as the kept bytes at its old
    // position, to be read alone; returns the position it stood in for, which keeps no
    // bytes (nothing was read since the reset).
    int64_t TakeOrphanAsCache();
};

// The reader's position and, for a reader that read exactly once when it was
// saved, its cursor.
struct SavedPosition {
    ReadPosition position;
    std::optional<ExactlyOnceCursor> exactlyOnce;
    bool operator==(const SavedPosition&) const = default;
};

} // namespace ferrow
