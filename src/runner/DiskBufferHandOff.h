// What the disk buffer did with an item the flusher runner handed it at exit, and what
// the sending road needs of the buffer, which sits above it: the runner counts in the
// discard alarm what the buffer neither kept nor reported, so that every item at exit
// is written or counted once.
#pragma once

#include <cstdint>
#include <functional>

namespace ferrow {

class SenderQueueItem;

enum class DiskBufferHandOff : uint32_t {
    // Written, or queued for a writer that writes it before it ends.
    KEPT = 0,
    // Dropped, with the loss reported by the buffer.
    REPORTED = 1,
    // Not taken and not reported: the buffer's writer has ended.
    REFUSED = 2,
};

// Set by the log-service flusher's shared start-up; an empty member is skipped.
struct DiskBufferHooks {
    // (item, attempts) -> what became of it; the item stays its queue's.
    std::function<DiskBufferHandOff(SenderQueueItem*, uint32_t)> handOff;
    // Reports what it dropped so far in one alarm, while the self-monitor can still
    // deliver it.
    std::function<void()> reportDiscards;
    // Writes what it holds and ends; later hand-offs are refused.
    std::function<void()> stop;
};

} // namespace ferrow
