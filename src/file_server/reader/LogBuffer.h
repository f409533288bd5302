// One block read from a log file: the text of its complete records, where in the file
// it starts and how many file bytes it consumed, and the arena that holds the text
// until the block's event group adopts it.
#pragma once

#include <cstdint>
#include <memory>

#include "models/SourceBuffer.h"
#include "models/StringView.h"

namespace ferrow {

struct RangeCheckpoint;

struct LogBuffer {
    // Complete records only, UTF-8, without the final line feed; points into
    // sourceBuffer. Empty when nothing was taken from the file.
    StringView text;
    // Exactly-once readers only; null otherwise.
    std::shared_ptr<RangeCheckpoint> rangeCheckpoint;
    int64_t readOffset = 0;
    // File bytes consumed, the dropped final line feed included (for GBK files a
    // count of file bytes, not of text bytes).
    int64_t readLength = 0;
    // The text begins inside a record whose front the last block held: a full read
    // buffer cut that record.
    bool continuesRecord = false;
    // Owned here until LogFileReader::GenerateEventGroup takes it over.
    std::unique_ptr<SourceBuffer> sourceBuffer = std::make_unique<SourceBuffer>();
};

} // namespace ferrow
