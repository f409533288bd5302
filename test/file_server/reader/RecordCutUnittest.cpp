/*
 * Checks where RecordCut ends a block, how many held-back lines it reports, and what it remembers
 * about the held bytes for the next block. A Cutter bundles the expressions, the parser chain and
 * one RecordCut, whose state lasts from cut to cut. The remembered front travels in a fixed order:
 * StartBlock takes the known front, the cut tests the rest, EndBlock closes the block and Learnt
 * tells the new front. KeepHeld and TakeHeld carry that front over to a later read.
 */
#include "file_server/reader/RecordCut.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <memory>
#include <string>
#include <vector>

#include "file_server/reader/ContainerdTextParser.h"
#include "file_server/reader/DockerJsonFileParser.h"
#include "file_server/reader/RawTextParser.h"

namespace ferrow::test {
namespace {

// The cut of one reader's blocks: its start and end expressions (none when empty) and
// its parser chain, plain text and at most one container parser.
struct Cutter {
    // An empty expression becomes a null pointer, which is how the options say there is no
    // pattern; an empty regex would be a pattern of its own. The container parser goes behind the
    // plain text one.
    explicit Cutter(const std::string& start = "", const std::string& end = "", BaseLineParse* container = nullptr) {
        multiline.mStartPatternReg = start.empty() ? nullptr : std::make_shared<boost::regex>(start);
        multiline.mEndPatternReg = end.empty() ? nullptr : std::make_shared<boost::regex>(end);
        parsers.push_back(RawTextParser::Instance());
        if (container != nullptr) {
            parsers.push_back(container);
        }
    }
    // The block is taken by value because the cut wants a writable buffer. The returned offset
    // counts from the start of the block, and rolled goes in as well as out: some cuts leave it as
    // it was.
    int32_t Cut(std::string block, int32_t& rolled, bool allowRollback = true) {
        return cut.LastCompleteRecordEnd(
            block.data(), static_cast<int32_t>(block.size()), rolled, allowRollback, &multiline, parsers);
    }

    MultilineOptions multiline;
    LineParserChain parsers;
    RecordCut cut;
};

// The caller's line count starts at 7.
TEST(RecordCutTest, ABlockIsCutAfterItsLastCompleteRecord) {
    // Backtracking of this kind on a long line exceeds the engine's bounds: it throws.
    const std::string explosive = "(a*)*(b*)*(c*)*(d*)*(e*)*x";
    // Two such lines with their line feeds make 8002 bytes. With the throwing expression counted
    // as no match, the block is cut by lines and the final "b" is the one line held back.
    const std::string longLine(4000, 'a');
    // This is 42 bytes, as the \n inside the raw string is two characters. With its line feed a
    // valid line ends at 43, and two of them end at 86.
    const std::string valid = R"({"log":"x\n","stream":"stdout","time":"t"})";
    BaseLineParse* const containerd = ContainerdTextParser::Instance();
    BaseLineParse* const docker = DockerJsonFileParser::Instance();
    struct Case {
        const char* name;
        std::string start;
        std::string end;
        BaseLineParse* container;
        std::string block;
        int32_t n;
        int32_t rolledBackLines;
        bool allowRollback = true;
    } cases[] = {
        {"a partial last line waits", "", "", nullptr, "a\nb\nc", 4, 1},
        {"a terminated block is taken whole", "", "", nullptr, "a\nb\n", 4, 0},
        {"no line feed holds the whole block", "", "", nullptr, "abc", 0, 1},
        {"a carriage return is content", "", "", nullptr, "a\r\nb\r\n", 6, 0},
        {"without rollback the block is taken, the count untouched", "", "", nullptr, "a\nb\nc", 5, 7, false},
        {"an empty block", "", "", nullptr, "", 0, 7},

        {"end pattern: cut after the terminated match", "", "END", nullptr, "a\nEND\nb\n", 6, 1},
        {"end pattern matching only the unterminated last line holds all", "", "END", nullptr, "a\nEND", 0, 2},
        {"start pattern: the last record waits", "S", "", nullptr, "S1\nx\nS2\ny\n", 5, 2},
        {"start pattern at offset 0 holds the whole block", "S", "", nullptr, "S1\nx\n", 0, 2},
        {"a start match mid-line is no match", "S", "", nullptr, "xS\ny\n", 5, 0},
        {"an end match mid-line is no match", "", "END", nullptr, "a END\nb", 6, 1},
        {"with both, only the end pattern decides", "S", "E", nullptr, "S1\nx\nS2\ny\n", 10, 0},
        {"a failing expression is no match", explosive, "", nullptr, longLine + "\n" + longLine + "\nb", 8002, 1},

        {"containerd: a trailing partial line waits", "", "", containerd, "T stdout F one\nT stdout P par\n", 15, 1},
        {"containerd: partial lines only", "", "", containerd, "T stdout P a\nT stdout P b\nT stdout P c", 0, 3},
        {"containerd: an unterminated final piece holds its whole record", "", "", containerd,
         "T stdout F x\nT stdout P a\nT stdout F b", 13, 2},
        {"containerd: a malformed line waits like a partial one", "", "", containerd, "T stdout F x\nT bad F y\n", 13, 1},

        {"docker: invalid lines after the last valid one wait", "", "", docker, valid + "\nnope\n{\"log\":1}\n", 43, 2},
        {"docker: a partial last line waits", "", "", docker, valid + "\n" + valid + "\n{\"lo", 86, 1},
        {"docker: invalid lines only", "", "", docker, "a\nb\nc\n", 0, 3},
        {"docker: terminated valid block", "", "", docker, valid + "\n", 43, 0},
    };
    // When an expression matches nowhere in the block, the cut falls back to whole lines: "a
    // END\nb" gives 6 although "END" is set. When it does match, the record boundary decides: in
    // "S1\nx\nS2\ny\n" the second start is at offset 5, so the two lines from there wait.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cutter cutter(c.start, c.end, c.container);
        // A start value that no cut here would count shows which cases leave the number alone: the
        // empty block and the one cut without rollback.
        int32_t rolled = 7;
        EXPECT_EQ(c.n, cutter.Cut(c.block, rolled, c.allowRollback));
        EXPECT_EQ(c.rolledBackLines, rolled);
    }
}

// A start pattern "S": the cut is handed the front the last cut tested, as the block read
// hands it when the block begins with the cache that cut left.
TEST(RecordCutTest, AFrontTestedBeforeIsNotWalkedAgain) {
    using Front = RecordCut::ScannedFront;
    // A Front is a byte length followed by the line feeds within it, so "S1\nx\n" is {5, 2}. The
    // feeds let the held lines be counted without walking the front again: {5, 2} plus the new
    // "y\n" gives 3 lines and {7, 3}.
    struct Case {
        const char* name;
        std::string block;
        Front known;
        int32_t n;
        int32_t rolledBackLines;
        Front learnt;
    } cases[] = {
        {"a start record held whole is learnt with its line feeds", "S1\nx\n", {}, 0, 2, {5, 2}},
        {"grown by a line, it is tested in the new line only", "S1\nx\ny\n", {5, 2}, 0, 3, {7, 3}},
        // Nothing in a tested front decides: a walk into it would cut at the second start.
        {"a start inside the tested front is not seen again", "S1\nS2\ny\n", {6, 2}, 0, 3, {8, 3}},
        {"a front longer than the block is not taken", "x\nS2\ny\n", {9, 3}, 2, 2, {5, 2}},
        {"what the cut leaves behind a later start is learnt from it", "S1\nx\nS2\ny\n", {}, 5, 2, {5, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cutter cutter("S");
        int32_t rolled = 0;
        // A first cut makes the scan the known front is kept in.
        cutter.Cut("x\n", rolled);
        cutter.cut.StartBlock(c.known);
        EXPECT_EQ(c.n, cutter.Cut(c.block, rolled));
        // The block is closed before Learnt() is asked.
        cutter.cut.EndBlock();
        EXPECT_EQ(c.rolledBackLines, rolled);
        EXPECT_EQ(c.learnt, cutter.cut.Learnt());
    }
}

TEST(RecordCutTest, AMultilineBlockWithoutARecordBoundaryLiesInsideOne) {
    struct Case {
        const char* name;
        std::string start;
        std::string end;
        std::string block;
        // True when the block has an expression but no line matched it. This is not the same as
        // nothing being cut: "x\nE" is held back whole, yet its last line matched, so the answer
        // is false.
        bool inside;
    } cases[] = {
        {"no record starts in the block", "S", "", "x\ny\n", true},
        {"a record starts in it", "S", "", "x\nS\ny\n", false},
        {"no record ends in the block", "", "E", "x\ny\n", true},
        {"a record ends in it", "", "E", "E\ny\n", false},
        {"an end on the unterminated last line decides: all waits", "", "E", "x\nE", false},
        {"lines without expressions", "", "", "x\ny\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cutter cutter(c.start, c.end);
        int32_t rolled = 0;
        cutter.Cut(c.block, rolled);
        EXPECT_EQ(c.inside, cutter.cut.InsideRecord());
        // The next block's cut starts without it.
        cutter.cut.StartBlock({});
        EXPECT_FALSE(cutter.cut.InsideRecord());
    }
}

// A cut of "S1\nx\n" holds all of it and learns its front; kept for a cache at offset 100.
TEST(RecordCutTest, WhatACutLearntIsGoodOnlyForTheSameCacheAtTheSamePosition) {
    struct Case {
        const char* name;
        std::string start;
        // The cache size noted when the front is kept. A size of 0 stands for no cache, so the
        // front is dropped even if the later read also reports 0.
        size_t keptCache;
        bool forgotten;
        int64_t readPos;
        size_t readCache;
        RecordCut::ScannedFront front;
    } cases[] = {
        {"the same cache at the same offset", "S", 5, false, 100, 5, {5, 2}},
        {"another offset", "S", 5, false, 101, 5, {}},
        {"another cache size", "S", 5, false, 100, 6, {}},
        {"no cache was left", "S", 0, false, 100, 0, {}},
        {"forgotten: the position was set anew", "S", 5, true, 100, 5, {}},
        {"a plain cut learns nothing", "", 5, false, 100, 5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cutter cutter(c.start);
        int32_t rolled = 0;
        // An empty front needs no earlier cut to make the scan, as there is nothing to hand over.
        cutter.cut.StartBlock({});
        cutter.Cut("S1\nx\n", rolled);
        cutter.cut.EndBlock();
        // This follows the end of the block, when the front {5, 2} is settled, and ties it to
        // offset 100 and the cache size. Forgetting comes after keeping, or there would be nothing
        // to forget.
        cutter.cut.KeepHeld(100, c.keptCache);
        if (c.forgotten) {
            cutter.cut.ForgetHeld();
        }
        // TakeHeld hands the kept front out and leaves none behind. FrontAt gives it back if
        // offset and cache size both agree, so 101 instead of 100, or 6 bytes instead of 5, yields
        // an empty front and the next cut walks the whole block.
        EXPECT_EQ(c.front, cutter.cut.TakeHeld().FrontAt(c.readPos, c.readCache));
        // Good for one read: any other read changes the cache it describes.
        EXPECT_EQ(RecordCut::ScannedFront{}, cutter.cut.TakeHeld().FrontAt(c.readPos, c.readCache));
    }
}

} // namespace
} // namespace ferrow::test
