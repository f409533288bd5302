/*
 * Passes a reader's kept bytes between its cache and the orphan slot. KeepCacheAsOrphan has to run
 * before Reset, because it records the filePos the bytes were read at and Reset overwrites it.
 */
#include "file_server/reader/ReadPosition.h"

#include <utility>

namespace ferrow {

void ReadPosition::Reset(int64_t pos) {
    filePos = pos;
    cache.clear();
    forceRead = false;
}

void ReadPosition::KeepCacheAsOrphan() {
    if (cache.empty()) {
        return;
    }
    orphan.record = std::make_unique<OrphanRecord>(OrphanRecord{filePos, std::move(cache), forceRead});
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    cache.clear();
}

const OrphanRecord& ReadPosition::Orphan() const {
    static const OrphanRecord kNone;
    return orphan.record ? *orphan.record : kNone;
}

void ReadPosition::SetOrphan(OrphanRecord record) {
    if (record.bytes.empty()) {
        orphan.record.reset();
    } else {
        orphan.record = std::make_unique<OrphanRecord>(std::move(record));
    }
}

int64_t ReadPosition::TakeOrphanAsCache() {
    const int64_t replaced = filePos;
    filePos = orphan.record->filePos;
    cache = std::move(orphan.record->bytes);
    forceRead = orphan.record->forceRead;
    orphan.record.reset();
    return replaced;
}

} // namespace ferrow
