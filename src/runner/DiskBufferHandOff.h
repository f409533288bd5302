// What the disk buffer did with an item the flusher runner handed it at exit, and what
// the sending road needs of the buffer, which sits above it: the runner sends what no
// buffer can take, and counts in the discard alarm what the buffer neither kept nor
// reported, so that every item at exit is sent, written or counted once.
#pragma once

#include <cstdint>
#include <functional>

namespace ferrow {

class SenderQueueItem;

enum class DiskBufferHandOff : uint32_t {
    // Written, or queued for a writer that writes it or hands it back before it ends.
    KEPT = 0,
    // Dropped, with the loss reported by the buffer.
    REPORTED = 1,
    // Not taken and not reported: the buffer's writer has ended.
    REFUSED = 2,
    // Not taken: no buffer can hold it (no key, a directory that cannot be written, a
    // write that failed at this exit). The item is the caller's to send.
    NOT_TAKEN = 3,
};

// Set by the log-service flusher's shared start-up; an empty member is skipped.
struct DiskBufferHooks {
    // (item, attempts) -> what became of it; the item stays its queue's.
    std::function<DiskBufferHandOff(SenderQueueItem*, uint32_t)> handOff;
    // Reports what it dropped so far in one alarm, while the self-monitor can still
    // deliver it.
    std::function<void()> reportDiscards;
    // Writes what it holds, hands back what it could not write, and ends; later
    // hand-offs are refused.
    std::function<void()> stop;
    // Whether items it took are still being written (or handed back).
    std::function<bool()> busy;
};

} // namespace ferrow
