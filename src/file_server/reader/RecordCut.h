// Where a read block is cut after its last whole record, and what a multiline cut
// learns about the records it holds back, so that the next read tests a held record in
// its new bytes only. One in every reader, asked by its block reads on its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "file_server/MultilineOptions.h"
#include "file_server/reader/BaseLineParse.h"

namespace ferrow {

class RecordCut {
public:
    // The front of a block that a multiline cut already tested: its records end at
    // `end` (just after a line feed, `lines` line feeds in all), and none of them
    // decides a cut, except a start record at offset 0, which holds the block back.
    struct ScannedFront {
        int32_t end = 0;
        int32_t lines = 0;
        bool operator==(const ScannedFront&) const = default;
    };
    // What the last cut found out about the records it left in the cache, good for the
    // next read only while that cache is still the one kept at `filePos`.
    struct HeldScan {
        int64_t filePos = -1;
        size_t cacheSize = 0;
        ScannedFront front;
        // The front a block read at `pos` with a cache of `size` bytes begins with.
        ScannedFront FrontAt(int64_t pos, size_t size) const {
            return filePos == pos && cacheSize == size ? front : ScannedFront{};
        }
    };

    // The length n of the front part of the block `buffer` (size bytes and a NUL) that
    // holds complete records: after the last line, multiline record (by `multiline`'s
    // start or end expression) or container record (by `parsers`) that is known to be
    // complete. Sets `rolledBackLines` to the physical lines of bytes n to size (an
    // unterminated last line counts); leaves it untouched and returns size when size
    // is 0 or rollback is not allowed.
    int32_t LastCompleteRecordEnd(char* buffer,
                                  int32_t size,
                                  int32_t& rolledBackLines,
                                  bool allowRollback,
                                  const MultilineOptions* multiline,
                                  const LineParserChain& parsers);

    // Before a block's cut: the front it may skip, as the last cut left it (FrontAt);
    // what the cut learns and whether it lies inside a record start anew.
    void StartBlock(ScannedFront known) {
        if (mScan) {
            mScan->known = known;
            mScan->learnt = ScannedFront{};
            mScan->insideRecord = false;
        }
    }
    // After it: the front named is good for that cut only.
    void EndBlock() {
        if (mScan) {
            mScan->known = ScannedFront{};
        }
    }
    // What the last cut tested behind its result, relative to it.
    ScannedFront Learnt() const { return mScan ? mScan->learnt : ScannedFront{}; }
    // The last cut found no record start or end in its multiline block.
    bool InsideRecord() const { return mScan && mScan->insideRecord; }
    void ClearInsideRecord() {
        if (mScan) {
            mScan->insideRecord = false;
        }
    }

    // After a cut whose result left a cache of `cacheSize` bytes at `filePos`: keeps
    // what the cut learnt for the next read.
    void KeepHeld(int64_t filePos, size_t cacheSize) {
        if (mScan && mScan->learnt.end > 0 && cacheSize > 0) {
            mScan->held = HeldScan{filePos, cacheSize, mScan->learnt};
        }
    }
    // What the last cut kept, given up: any other read changes the cache it describes.
    HeldScan TakeHeld() {
        HeldScan held;
        if (mScan) {
            std::swap(held, mScan->held);
        }
        return held;
    }
    // The position was set anew or the cache replaced.
    void ForgetHeld() {
        if (mScan) {
            mScan->held = HeldScan{};
        }
    }

private:
    // Made at the first multiline cut: readers without a start or end pattern never
    // hold a record back.
    struct Scan {
        HeldScan held;
        // For the cut in progress: the front it may skip, and what it learnt about
        // the bytes it leaves.
        ScannedFront known;
        ScannedFront learnt;
        bool insideRecord = false;
    };
    Scan& MutableScan();
    // The multiline part of the cut, walking records back from `end`; `decided` is
    // false when no pattern decides it and the plain cut follows. Skips the known
    // front and leaves in `learnt` what it tested behind its result.
    int32_t MultilineRecordEnd(char* buffer,
                               int32_t size,
                               int32_t end,
                               int32_t& rolledBackLines,
                               bool& decided,
                               const MultilineOptions& multiline,
                               const LineParserChain& parsers);

    std::unique_ptr<Scan> mScan;
};

// Inline: asked at every block read, and a plain reader's cut is only its last lines.
inline int32_t RecordCut::LastCompleteRecordEnd(char* buffer,
                                                int32_t size,
                                                int32_t& rolledBackLines,
                                                bool allowRollback,
                                                const MultilineOptions* multiline,
                                                const LineParserChain& parsers) {
    if (size == 0 || !allowRollback) {
        return size;
    }
    rolledBackLines = 0;
    const int32_t end = buffer[size - 1] == '\n' ? size - 1 : size;
    if (mScan) {
        mScan->learnt = ScannedFront{};
    }
    if (multiline != nullptr && (multiline->mStartPatternReg != nullptr || multiline->mEndPatternReg != nullptr)) {
        bool decided = false;
        const int32_t recordEnd = MultilineRecordEnd(buffer, size, end, rolledBackLines, decided, *multiline, parsers);
        // A multiline block in which no record starts (or ends) lies inside one record.
        mScan->insideRecord = !decided;
        if (decided) {
            return recordEnd;
        }
    } else if (mScan) {
        mScan->insideRecord = false;
    }

    // The plain cut leaves no tested record behind it: only an unterminated or
    // incomplete tail waits.
    rolledBackLines = 0;
    ParsedLine record = parsers.ParseLineEndingAt(buffer, size, end, true);
    if (record.complete && buffer[record.lineEnd] == '\n') {
        rolledBackLines = record.skippedLineCount;
        return record.lineEnd + 1;
    }
    // Only a container parser answers differently when pieces may be joined.
    if (parsers.size() > 1) {
        record = parsers.ParseLineEndingAt(buffer, size, end, false);
    }
    rolledBackLines = record.lineCount + record.skippedLineCount;
    return record.lineBegin;
}

} // namespace ferrow
