/*
 * Decides which stored range an exactly-once reader reads next and where it continues afterwards.
 * TakeNext removes a range from the queue only when the reader stands at its offset, and SkipHole
 * then moves the reader to the offset the next TakeNext expects. When TakeNext reports a misfit or
 * a mismatch the queue is left whole, for DropAll to give up.
 */
#include "file_server/reader/ExactlyOnceCursor.h"

#include <algorithm>

#include "checkpoint/RangeCheckpoint.h"
#include "file_server/reader/ExactlyOnceOption.h"
#include "logger/Logger.h"

namespace ferrow {

ExactlyOnceCursor::Pick ExactlyOnceCursor::TakeNext(int64_t filePos, int64_t fileSize) {
    auto& queue = toReplayCheckpoints;
    if (queue.empty()) {
        return {};
    }
    // Each range must lie inside the file and be no longer than a read can be: a corrupt
    // or foreign database must not size the read's allocation or overflow its counts.
    const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(fileSize, 0));
    // The whole queue is searched, not just its front, so one bad range further back stops the
    // replay before an earlier good one is read.
    const auto misfit
        = std::find_if(queue.begin(), queue.end(), [size](const auto& range) { return !RangeFitsFile(range->data, size); });
    if (misfit != queue.end()) {
        return {Next::kMisfit, *misfit};
    }
    if (filePos != static_cast<int64_t>(queue.front()->data.read_offset())) {
        return {Next::kOffsetMismatch, queue.front()};
    }
    Pick pick{Next::kRange, std::move(queue.front())};
    queue.pop_front();
    return pick;
}

void ExactlyOnceCursor::DropAll() {
    // Not read again, they take no slot.
    if (!toReplayCheckpoints.empty() && toReplayCheckpoints.front()->file != nullptr) {
        toReplayCheckpoints.front()->file->ReplaysDone(static_cast<uint32_t>(toReplayCheckpoints.size()));
    }
    // The checkpoints are shared, so other holders see the raised id after the queue is cleared.
    for (const auto& checkpoint : toReplayCheckpoints) {
        checkpoint->data.set_sequence_id(checkpoint->data.sequence_id() + 1);
    }
    toReplayCheckpoints.clear();
}

// With the next range at 150, a block that ended at 100 continues at 150, and 50 bytes are logged
// as skipped.
int64_t ExactlyOnceCursor::SkipHole(int64_t filePos) {
    if (!toReplayCheckpoints.empty()) {
        const auto next = static_cast<int64_t>(toReplayCheckpoints.front()->data.read_offset());
        if (filePos != next) {
            LOG_INFO(sLogger,
                     ("skip replay hole for next checkpoint, size", next - filePos)("offset", filePos)(
                         "checkpoint", toReplayCheckpoints.front()->data.ShortDebugString()));
        }
        return next;
    }
    if (lastCommittedOffset != -1 && filePos < lastCommittedOffset) {
        LOG_INFO(sLogger,
                 ("no more checkpoint to replay", "skip to last committed offset")("offset", lastCommittedOffset)(
                     "current", filePos));
        const int64_t committedEnd = lastCommittedOffset;
        // Cleared so that the jump happens once; later calls return their own position.
        lastCommittedOffset = -1;
        return committedEnd;
    }
    return filePos;
}

} // namespace ferrow
