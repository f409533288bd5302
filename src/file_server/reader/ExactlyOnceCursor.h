// Where an exactly-once reader stands among the ranges it read before a restart: the
// uncommitted ones it reads again, by ascending offset, each exactly as it was read,
// and the end of the committed range with the largest offset, where reading goes on
// once they are done.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

namespace ferrow {

struct RangeCheckpoint;

struct ExactlyOnceCursor {
    // Uncommitted ranges to read again, by ascending read offset.
    std::deque<std::shared_ptr<RangeCheckpoint>> toReplayCheckpoints;
    // End of the committed range with the largest offset; -1 when none.
    int64_t lastCommittedOffset = -1;

    enum class Next {
        kNone,
        // `range` is read next; it left the queue.
        kRange,
        // `range` is the first that no longer lies inside the file (it was cut) or is
        // longer than any read (a corrupt or foreign database): none may size a read.
        kMisfit,
        // The reader is not at the offset of `range`, the front one.
        kOffsetMismatch,
    };
    struct Pick {
        Next next = Next::kNone;
        std::shared_ptr<RangeCheckpoint> range;
    };
    // The range to read again at `filePos` of a file of `fileSize` bytes. After a misfit
    // or a mismatch nothing of the queue can be read again: the caller drops it all.
    Pick TakeNext(int64_t filePos, int64_t fileSize);
    // Gives up every range to read again, each under a new id: read at another
    // position it would send other bytes under an id the service may hold.
    void DropAll();
    // Where reading goes on after a block that ended at `filePos` was read again: at the
    // next range to read again, over a gap between them; after the last one, once, at
    // the committed end when that lies beyond.
    int64_t SkipHole(int64_t filePos);

    bool operator==(const ExactlyOnceCursor&) const = default;
};

} // namespace ferrow
