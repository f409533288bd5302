// What the disk buffer did with an item the flusher runner handed it at exit. The
// runner counts in the discard alarm what the buffer neither kept nor reported, so
// that every item at exit is written or counted once.
#pragma once

#include <cstdint>

namespace ferrow {

enum class DiskBufferHandOff : uint32_t {
    // Written, or queued for a writer that writes it before it ends.
    KEPT = 0,
    // Dropped, with the loss reported by the buffer.
    REPORTED = 1,
    // Not taken and not reported: the buffer's writer has ended.
    REFUSED = 2,
};

} // namespace ferrow
