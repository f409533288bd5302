/*
 * Runs blocks of text through the multiline splitter and checks where start, continue and end
 * patterns cut them into records. Split builds a group with a file path and, on request, the mark
 * that the block goes on with a cut record, then hands back the processed group. Besides the
 * pieces, the tests compare the counters, the warnings and the alarms, which have to agree with
 * each other. Further tests cover the text of the warnings, the choice of expressions by thread,
 * events that cannot be split, and patterns that give up.
 */
#include "plugin/processor/inner/ProcessorSplitMultilineLogStringNative.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "logger/Logger.h"
#include "models/MetricEvent.h"
#include "runner/ProcessorRunner.h"
#include "test/support/AlarmCapture.h"
#include "test/support/BlockGroup.h"
#include "test/support/LogCapture.h"
#include "test/support/ProcessorHarness.h"

namespace ferrow {

namespace {

class ProcessorSplitMultilineLogStringNativeTest : public ::testing::Test {
protected:
    void SetUp() override { test::TakeAlarms(); }

    // `continues`: the block goes on with a record a full read buffer cut.
    PipelineEventGroup Split(const std::string& block, bool continues = false) {
        // The base offset of 0 makes the offsets in the expected pieces plain positions within the
        // block.
        PipelineEventGroup group = test::MakeBlockGroup(block, 0);
        // The path is needed for the filepath field of the warnings and alarms checked further
        // down.
        group.SetMetadata(EventGroupMetaKey::LOG_FILE_PATH, test::kLogFilePath);
        if (continues) {
            group.SetMetadata(EventGroupMetaKey::LOG_CONTINUES_RECORD, StringView("true"));
        }
        mHarness.Process(group);
        return group;
    }

    test::LogCapture mLog{kLogWarning};
    test::ScopedMonitorClock mClock{1700000000};
    test::ProcessorHarness<ProcessorSplitMultilineLogStringNative> mHarness;
};

} // namespace

TEST_F(ProcessorSplitMultilineLogStringNativeTest, PatternSetsCutRecords) {
    struct Row {
        const char* name;
        const char* config;
        std::string block;
        std::vector<std::string> pieces;
        // Counts records, while the next two fields count lines. For the start row, two records
        // made of 2 + 1 lines give 2 and 3.
        uint64_t matchedEvents;
        uint64_t matchedLines;
        uint64_t unmatchedLines;
        // Stands for the logged warnings and the alarms alike. It counts unmatched blocks rather
        // than lines: BEGIN and x left over from one open record are two unmatched lines but one
        // warning.
        size_t warnings;
        bool continues = false;
    };
    // Pieces are text@offset+size. In the row with start and continue, "start" and "more" with
    // their line feeds take 6 + 5 = 11 bytes, so "other", which matches neither pattern, sits at
    // 11 and ends the record; x at 23 is a second unmatched block. In the rows that go on with a
    // cut record, the leading lines before the first start count as matched, whereas "boot"
    // without that mark is unmatched.
    const std::vector<Row> rows = {
        {"start", R"({"StartPattern": "\\d{4}"})", "2024 a\n  at x\n2024 b",
         {"2024 a\n  at x@0+14", "2024 b@14+6"}, 2, 3, 0, 0},
        {"start, a line before the first record kept", R"({"StartPattern": "\\d{4}"})",
         "boot\n2024 a\n  at x\n2024 b", {"boot@0+5", "2024 a\n  at x@5+14", "2024 b@19+6"}, 2, 3, 1, 1},
        {"start, a line before the first record dropped",
         R"({"StartPattern": "\\d{4}", "UnmatchedContentTreatment": "discard"})", "boot\n2024 a\n  at x\n2024 b",
         {"2024 a\n  at x@5+14", "2024 b@19+6"}, 2, 3, 1, 1},
        {"start and continue", R"({"StartPattern": "start", "ContinuePattern": "more"})",
         "start\nmore\nother\nstart\nx", {"start\nmore@0+11", "other@11+6", "start@17+6", "x@23+1"}, 2, 3, 2, 2},
        {"start and end", R"({"StartPattern": "BEGIN", "EndPattern": "END"})", "BEGIN\nx\nEND\ny",
         {"BEGIN\nx\nEND@0+12", "y@12+1"}, 1, 3, 1, 1},
        {"all three behave as start and end",
         R"({"StartPattern": "BEGIN", "ContinuePattern": "x", "EndPattern": "END"})", "BEGIN\nx\nEND\ny",
         {"BEGIN\nx\nEND@0+12", "y@12+1"}, 1, 3, 1, 1},
        {"start and end, the record still open at the end is unmatched",
         R"({"StartPattern": "BEGIN", "EndPattern": "END"})", "BEGIN\nx", {"BEGIN@0+6", "x@6+1"}, 0, 0, 2, 1},
        {"start and end, the open record dropped",
         R"({"StartPattern": "BEGIN", "EndPattern": "END", "UnmatchedContentTreatment": "discard"})", "BEGIN\nx",
         {}, 0, 0, 2, 1},
        {"continue and end", R"({"ContinuePattern": "cont", "EndPattern": "fin"})",
         "fin\ncont1\ncont2\nfin\ncont1\nother", {"fin@0+4", "cont1\ncont2\nfin@4+16", "cont1@20+6", "other@26+5"},
         2, 4, 2, 1},
        {"end", R"({"EndPattern": ".*;"})", "a\nb;\nc", {"a\nb;@0+5", "c@5+1"}, 1, 2, 1, 1},
        {"end matches a semicolon inside a line", R"({"EndPattern": ".*;"})", "x;y\nz", {"x;y@0+4", "z@4+1"}, 1, 1,
         1, 1},
        {"a final line feed inside an open record", R"({"StartPattern": "\\d{4}"})", "2024 a\n  at\n",
         {"2024 a\n  at\n@0+12"}, 1, 2, 0, 0},
        {"an empty unmatched line: no event, counted as matched", R"({"StartPattern": "\\d"})", "\n1 a", {"1 a@1+3"},
         1, 2, 0, 1},
        {"no pattern: every line its own record", R"({"Mode": "JSON"})", "a\nb", {"a@0+2", "b@2+1"}, 2, 2, 0, 0},
        {"warnings ignored", R"({"StartPattern": "\\d", "IgnoringUnmatchWarning": true})", "x\n1", {"x@0+2", "1@2+1"},
         1, 1, 1, 0},
        {"raw events", R"({"StartPattern": "\\d", "EnableRawContent": true})", "1\nx\n2",
         {"raw:1\nx@1700000000", "raw:2@1700000000"}, 2, 3, 0, 0},
        {"the rest of a record a full buffer cut is one record", R"({"StartPattern": "\\d{4}"})",
         "  at a\n  at b\n  at c\n2024 b\n  at d", {"  at a\n  at b\n  at c@0+21", "2024 b\n  at d@21+13"}, 2, 5, 0,
         0, true},
        {"a block that goes on with a record and cuts it again", R"({"StartPattern": "\\d{4}"})", "  at a\n  at b",
         {"  at a\n  at b@0+13"}, 1, 2, 0, 0, true},
        {"a block that goes on with a record ended at its front", R"({"StartPattern": "\\d{4}"})", "2024 b\n  at d",
         {"2024 b\n  at d@0+13"}, 1, 2, 0, 0, true},
        {"the rest with start and continue patterns", R"({"StartPattern": "\\d{4}", "ContinuePattern": "  at"})",
         "  at a\n  at b\nx", {"  at a\n  at b@0+14", "x@14+1"}, 1, 2, 1, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The expected counts are those of one row alone, so they rely on Init starting the
        // counters afresh.
        ASSERT_TRUE(mHarness.Init(row.config));
        // Emptied after Init, so that only alarms raised while splitting are counted below.
        test::TakeAlarms();
        mLog.Clear();
        PipelineEventGroup group = Split(row.block, row.continues);
        EXPECT_EQ(row.pieces, test::DescribePieces(group));
        EXPECT_EQ(row.matchedEvents, mHarness.Counter("matched_events_total"));
        EXPECT_EQ(row.matchedLines, mHarness.Counter("matched_lines_total"));
        EXPECT_EQ(row.unmatchedLines, mHarness.Counter("unmatched_lines_total"));
        EXPECT_EQ(row.warnings, mLog.Count({"\tunmatched log string:please check regex"})) << mLog.All();
        size_t alarms = 0;
        // One entry can stand for several equal alarms, so the counts are added up instead of the
        // entries.
        for (const test::RaisedAlarm& alarm : test::TakeAlarms()) {
            EXPECT_EQ("SPLIT_LOG_FAIL_ALARM", alarm.type);
            alarms += static_cast<size_t>(alarm.count);
        }
        EXPECT_EQ(row.warnings, alarms);
    }
}

// No line before "1 a" matches the start pattern, and each of the three is reported by itself with
// its own line and byte totals.
TEST_F(ProcessorSplitMultilineLogStringNativeTest, UnmatchedBlocksAreReportedOncePerBlock) {
    ASSERT_TRUE(mHarness.Init(R"({"StartPattern": "\\d", "UnmatchedContentTreatment": "discard"})"));
    // Longer than the 1024 characters of a first line that the warning shows. The byte total still
    // covers the whole line: 2000 + 1 for its line feed = 2001.
    const std::string longLine(2000, 'x');
    Split("boot\n" + longLine + "\n\n1 a");
    // The first line feed ends the first line; a block of one line each here.
    EXPECT_TRUE(mLog.Contains({"warning\t", "\tunmatched log string:please check regex\taction:discard\tfirst line::boot"
                                            "\tfilepath:/var/log/app.log"
                                            "\tprocessor:processor_split_multiline_log_string_native"
                                            "\tconfig:test_config\ttotal lines:1\tlog bytes:5"}))
        << mLog.All();
    EXPECT_TRUE(mLog.Contains({"\tfirst line::" + std::string(1024, 'x') + "\tfilepath:", "\tlog bytes:2001"}));
    // The empty line has no text to show and counts as 0 lines, but its line feed still makes 1
    // byte.
    EXPECT_TRUE(mLog.Contains({"\tfirst line::\tfilepath:", "\ttotal lines:0\tlog bytes:1"}));
    std::vector<std::string> messages;
    for (const test::RaisedAlarm& alarm : test::TakeAlarms()) {
        messages.push_back(alarm.message);
    }
    // The alarm words its fields differently from the log line and leaves out the totals. Only the
    // alarm for "boot" is looked for, whatever its position.
    EXPECT_THAT(messages,
                ::testing::Contains("unmatched log string, first line:boot\taction: discard\tfilepath: "
                                    "/var/log/app.log\tprocessor: processor_split_multiline_log_string_native"
                                    "\tconfig: test_config"));
}

// The block holds two complete records with a stray y between them, which is kept as an event of
// its own because no treatment is configured.
TEST_F(ProcessorSplitMultilineLogStringNativeTest, EveryThreadMatchesTheSameWay) {
    ASSERT_TRUE(mHarness.Init(R"({"StartPattern": "\\d{4}-", "EndPattern": "end"})"));
    const std::string block = "2024-a\nx\nend\ny\n2024-b\nend";
    const std::vector<std::string> expected = {"2024-a\nx\nend", "y", "2024-b\nend"};
    struct Row {
        const char* name;
        uint32_t threadNo;
    };
    // A processing thread uses its own copies; any other number falls back to the
    // shared expressions.
    const Row rows[] = {{"processing thread 0", 0}, {"a number beyond the count", 7},
                        {"no processing thread", ProcessorRunner::kNoThreadNo}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> values;
        // The number is set inside the new thread, before it splits anything. The results are
        // copied out as strings and read only after the join, so the two threads never use them at
        // once.
        std::thread thread([&] {
            ProcessorRunner::sThreadNo = row.threadNo;
            values = test::Values(Split(block));
        });
        thread.join();
        EXPECT_EQ(expected, values);
    }
    // The same block once more on the test's own thread, to which this test gives no number.
    EXPECT_EQ(expected, test::Values(Split(block)));
}

TEST_F(ProcessorSplitMultilineLogStringNativeTest, EventsThatCannotBeSplitPassUnchanged) {
    ASSERT_TRUE(mHarness.Init(R"({"StartPattern": "\\d"})"));
    const std::string tail = ".\tprocessor: processor_split_multiline_log_string_native\tconfig: test_config";
    struct Row {
        const char* name;
        bool metric;
        std::vector<std::string> pieces;
        std::string alarm;
    };
    // The expected pieces list only the rejected event, in its original form: the two lines of "1"
    // and "2" stay together although both match the start pattern.
    const Row rows[] = {
        {"a metric event", true, {"type 2"}, "unexpected error: unsupported log event" + tail},
        {"two contents", false, {"1\n2@0+0 other=o"},
         "unexpected error: log event fields cnt does not equal to 1" + tail},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        if (row.metric) {
            group.AddMetricEvent();
        } else {
            LogEvent* two = group.AddLogEvent();
            two->SetContent(StringView("content"), StringView("1\n2"));
            two->SetContent(StringView("other"), StringView("o"));
        }
        // An event with an empty content follows the rejected one. It must vanish from the group
        // without raising an alarm of its own.
        group.AddLogEvent()->SetContent(StringView("content"), StringView(""));
        mHarness.Process(group);
        EXPECT_EQ(row.pieces, test::DescribePieces(group));
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        ASSERT_EQ(1u, alarms.size());
        EXPECT_EQ("SPLIT_LOG_FAIL_ALARM", alarms[0].type);
        EXPECT_EQ(row.alarm, alarms[0].message);
    }
}

// A start pattern whose backtracking explodes on a long line gives up there: the line
// counts as no start, and the group's give-ups are counted and raised once.
TEST_F(ProcessorSplitMultilineLogStringNativeTest, StartPatternsThatGiveUpAreCountedAsNoMatch) {
    // A run of a's can be divided into single and double a's in many ways: four of them already in
    // 5. With no b to follow, each division fails in turn, and the number of divisions grows
    // exponentially with the length.
    ASSERT_TRUE(mHarness.Init(R"({"StartPattern": "(a|aa)+b"})"));
    const std::string stuck(10 * 1024, 'a');
    // The lines "ab 1" and "ab 2" match at once and open the records. Each stuck line counts as no
    // start and so joins the record before it, which gives two records and two give-ups.
    PipelineEventGroup group = Split("ab 1\n" + stuck + "\nab 2\n" + stuck);
    EXPECT_EQ(std::vector<std::string>({"ab 1\n" + stuck, "ab 2\n" + stuck}), test::Values(group));
    EXPECT_EQ(2u, mHarness.Counter("regex_give_up_total"));
    EXPECT_EQ(std::vector<test::RaisedAlarm>{test::RegexGiveUpAlarm(2, ProcessorSplitMultilineLogStringNative::sName)},
              test::TakeAlarms());
}

} // namespace ferrow
