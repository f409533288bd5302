/*
 * Checks how a cursor over ranges that must be read again decides the next read. Nearly every case
 * builds a fresh cursor through CursorOver, makes one call on it and compares both the answer and
 * the state left behind. TakeNext is asked what to read at a position in a file of a given size,
 * SkipHole where reading goes on, and DropAll what becomes of ranges that are given up. The queue
 * toReplayCheckpoints and lastCommittedOffset are the shared state, and the tests set and read
 * them directly.
 */
#include "file_server/reader/ExactlyOnceCursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "checkpoint/RangeCheckpoint.h"
#include "file_server/reader/ExactlyOnceOption.h"

namespace ferrow::test {
namespace {

struct Range {
    uint64_t offset;
    uint64_t length;
};

// The ranges are queued in the order given, and committedEnd -1 stands for no committed range.
ExactlyOnceCursor CursorOver(const std::vector<Range>& ranges, int64_t committedEnd = -1) {
    ExactlyOnceCursor cursor;
    for (const Range& range : ranges) {
        auto checkpoint = std::make_shared<RangeCheckpoint>();
        checkpoint->data.set_read_offset(range.offset);
        checkpoint->data.set_read_length(range.length);
        // DropAll must raise this id, so the last test expects 8.
        checkpoint->data.set_sequence_id(7);
        cursor.toReplayCheckpoints.push_back(std::move(checkpoint));
    }
    cursor.lastCommittedOffset = committedEnd;
    return cursor;
}

TEST(ExactlyOnceCursorTest, TheNextRangeIsReadOnlyWhereItStartsAndInsideTheFile) {
    using Next = ExactlyOnceCursor::Next;
    struct Row {
        const char* name;
        std::vector<Range> ranges;
        int64_t filePos;
        int64_t fileSize;
        Next next;
        // The offset of the range picked or blamed; the ranges left.
        uint64_t offset;
        size_t left;
    };
    // Each queued range is checked before the front one is handed out: {0, 10} fits a file of 100
    // bytes, but {95, 10} ends at 105, so the pick is kMisfit, names offset 95 and leaves both
    // ranges queued.
    const std::vector<Row> rows = {
        {"nothing to read again", {}, 0, 100, Next::kNone, 0, 0},
        {"the front range, at the reader's offset", {{0, 10}, {10, 5}}, 0, 100, Next::kRange, 0, 1},
        {"a range that ends at the file's end", {{90, 10}}, 90, 100, Next::kRange, 90, 0},
        {"the reader elsewhere", {{10, 5}}, 0, 100, Next::kOffsetMismatch, 10, 1},
        {"a later range past the end of a cut file", {{0, 10}, {95, 10}}, 0, 100, Next::kMisfit, 95, 2},
        {"a range starting past the end", {{0, 10}, {200, 0}}, 0, 100, Next::kMisfit, 200, 2},
        {"a range longer than any read", {{0, kMaxExactlyOnceRangeLength + 1}}, 0, INT64_MAX, Next::kMisfit, 0, 1},
        {"a file whose size is unknown", {{0, 10}}, 0, -1, Next::kMisfit, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ExactlyOnceCursor cursor = CursorOver(row.ranges);
        const ExactlyOnceCursor::Pick pick = cursor.TakeNext(row.filePos, row.fileSize);
        EXPECT_EQ(row.next, pick.next);
        // A mismatch or misfit still carries a range, the one to blame; only kNone comes with a
        // null pointer.
        EXPECT_EQ(row.next == Next::kNone, pick.range == nullptr);
        if (pick.range != nullptr) {
            EXPECT_EQ(row.offset, pick.range->data.read_offset());
        }
        // Only kRange takes a range off the queue.
        EXPECT_EQ(row.left, cursor.toReplayCheckpoints.size());
    }
}

TEST(ExactlyOnceCursorTest, ReadingGoesOnAtTheNextRangeThenOnceAtTheCommittedEnd) {
    struct Row {
        const char* name;
        std::vector<Range> ranges;
        int64_t committedEnd;
        int64_t filePos;
        int64_t goesOnAt;
        int64_t committedAfter;
    };
    // The committed end is used up by the jump to it: from 20 with the end at 50 and no range
    // left, reading goes on at 50 and the end becomes -1. While a range is queued the end stays,
    // and an end of 10 behind the reader never moves it back.
    const std::vector<Row> rows = {
        {"over a gap to the next range", {{30, 5}}, 50, 20, 30, 50},
        {"already at the next range", {{20, 5}}, 50, 20, 20, 50},
        {"after the last range, to the committed end", {}, 50, 20, 50, -1},
        {"a committed end behind the reader", {}, 10, 20, 20, 10},
        {"at the committed end", {}, 20, 20, 20, 20},
        {"no committed range", {}, -1, 20, 20, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ExactlyOnceCursor cursor = CursorOver(row.ranges, row.committedEnd);
        EXPECT_EQ(row.goesOnAt, cursor.SkipHole(row.filePos));
        EXPECT_EQ(row.committedAfter, cursor.lastCommittedOffset);
    }
}

TEST(ExactlyOnceCursorTest, DroppedRangesGoUnderNewIds) {
    ExactlyOnceCursor cursor = CursorOver({{0, 10}, {10, 10}}, 40);
    // This copy shares the checkpoints with the cursor, so their ids can still be read once
    // DropAll has emptied the queue.
    const auto ranges = cursor.toReplayCheckpoints;
    cursor.DropAll();
    EXPECT_TRUE(cursor.toReplayCheckpoints.empty());
    for (const auto& range : ranges) {
        EXPECT_EQ(8U, range->data.sequence_id());
    }
    // The committed end still says where reading goes on.
    EXPECT_EQ(40, cursor.SkipHole(0));
}

} // namespace
} // namespace ferrow::test
