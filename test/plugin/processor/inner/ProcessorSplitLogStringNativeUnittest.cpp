/*
 * Checks how a block of text is cut at a split character into one event per piece. The fixture
 * holds the clock still and captures warnings, and its harness is initialised again for each new
 * configuration. Results are compared as short texts, where "b@1002+2" is the text b at offset
 * 1002, taking 2 bytes of the source. Separate tests cover ordinary blocks, wrongly typed
 * parameters and events that must come out untouched.
 */
#include "plugin/processor/inner/ProcessorSplitLogStringNative.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "logger/Logger.h"
#include "models/MetricEvent.h"
#include "test/support/AlarmCapture.h"
#include "test/support/BlockGroup.h"
#include "test/support/LogCapture.h"
#include "test/support/ProcessorHarness.h"

namespace ferrow {

namespace {

class ProcessorSplitLogStringNativeTest : public ::testing::Test {
protected:
    // Taking the alarms also empties their store, so leftovers of an earlier test cannot spoil the
    // counts made here.
    void SetUp() override { test::TakeAlarms(); }

    test::LogCapture mLog{kLogWarning};
    test::ScopedMonitorClock mClock{1700000000};
    test::ProcessorHarness<ProcessorSplitLogStringNative> mHarness;
};

} // namespace

TEST_F(ProcessorSplitLogStringNativeTest, BlocksBecomeOneEventPerLine) {
    struct Row {
        const char* name;
        const char* config;
        std::string block;
        // The size of the block in its source, which may differ from the text's length: with 9,
        // the last piece c, 4 bytes in, gets the remaining 9 - 4 = 5. Rows with -1 expect sizes
        // that follow the text itself.
        int64_t rawSize;
        const char* offsetKey;
        std::vector<std::string> pieces;
    };
    // A piece's size includes the split character after it, so a covers 1000 and 1001 and the next
    // line starts at 1002. With a raw size of 0 the last piece gets its text length, 2, since 0 -
    // 2 would wrap in unsigned arithmetic. 266 is 256 + 10, and 10 is the line feed.
    const std::vector<Row> rows = {
        {"three lines, the last without a line feed", "{}", "a\nb\nc", 9, nullptr,
         {"a@1000+2", "b@1002+2", "c@1004+5"}},
        {"a trailing line feed makes no empty event", "{}", "a\nb\n", -1, nullptr, {"a@1000+2", "b@1002+2"}},
        {"two line feeds make an empty event", "{}", "a\n\nb", -1, nullptr, {"a@1000+2", "@1002+1", "b@1003+1"}},
        {"a leading line feed makes an empty first event", "{}", "\nab", -1, nullptr, {"@1000+1", "ab@1001+2"}},
        {"no split character: the whole block", "{}", "whole", 7, nullptr, {"whole@1000+7"}},
        {"an empty content vanishes", "{}", "", -1, nullptr, {}},
        {"a raw size never set does not wrap", "{}", "a\nbc", 0, nullptr, {"a@1000+2", "bc@1002+2"}},
        {"the offset content the group asks for", "{}", "abcd\nef", -1, "__file_offset__",
         {"abcd@1000+5 __file_offset__=1000", "ef@1005+2 __file_offset__=1005"}},
        {"split at NUL bytes", R"({"SplitChar": 0})", std::string("a\0b\nc", 5), -1, nullptr,
         {"a@1000+2", "b\nc@1002+3"}},
        {"266 keeps the low byte: line feeds", R"({"SplitChar": 266})", "a\nb", -1, nullptr,
         {"a@1000+2", "b@1002+1"}},
        {"raw events carry only the line and the time", R"({"EnableRawContent": true})", "a\nb", -1,
         "__file_offset__", {"raw:a@1700000000", "raw:b@1700000000"}},
        {"another source key", R"({"SourceKey": "content"})", "x\ny", -1, nullptr, {"x@1000+2", "y@1002+1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(mHarness.Init(row.config));
        PipelineEventGroup group = test::MakeBlockGroup(row.block, 1000, row.rawSize);
        // Null leaves the metadata unset, and then no offset content may appear. When it is set, a
        // log event repeats its own offset there: the line after abcd starts at 1000 + 5 = 1005.
        if (row.offsetKey != nullptr) {
            group.SetMetadata(EventGroupMetaKey::LOG_FILE_OFFSET_KEY, row.offsetKey);
        }
        mHarness.Process(group);
        EXPECT_EQ(row.pieces, test::DescribePieces(group));
        // Raw events must carry the time too. A missing nanosecond part reads as 0 and so fails
        // against 5.
        for (const PipelineEventPtr& event : group.GetEvents()) {
            EXPECT_EQ(1700000000, event->GetTimestamp());
            EXPECT_EQ(5u, event->GetTimestampNanosecond().value_or(0));
        }
    }
    EXPECT_TRUE(test::TakeAlarms().empty());
    EXPECT_EQ("", mLog.All());
}

// A value of the wrong type does not make Init fail; it raises exactly one alarm, and the default
// takes its place.
TEST_F(ProcessorSplitLogStringNativeTest, WronglyTypedParametersKeepTheirDefaults) {
    struct Row {
        const char* config;
        // Holds only the part that differs, as the module and config ending is added at the
        // comparison. The default split character is printed as a backslash and an n, two
        // characters, not as a real line feed.
        const char* alarm;
    };
    const Row rows[] = {
        {R"({"SourceKey": 5})", "param SourceKey is not of type string: use default value instead, default value: content"},
        {R"({"SplitChar": "x"})", "param SplitChar is not of type int: use default value instead, default value: \\n"},
        {R"({"EnableRawContent": "yes"})",
         "param EnableRawContent is not of type bool: use default value instead, default value: false"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.config);
        ASSERT_TRUE(mHarness.Init(row.config));
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        ASSERT_EQ(1u, alarms.size());
        EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarms[0].type);
        EXPECT_EQ("test_project", alarms[0].project);
        EXPECT_EQ(std::string(row.alarm) + ", module: processor_split_string_native, config: test_config",
                  alarms[0].message);
        EXPECT_EQ('\n', mHarness.Plugin().mSplitChar);
        EXPECT_EQ("content", mHarness.Plugin().mSourceKey);
        EXPECT_FALSE(mHarness.Plugin().mEnableRawContent);
        // The line feed stays in force.
        PipelineEventGroup group = test::MakeBlockGroup("a\nb", 0);
        mHarness.Process(group);
        EXPECT_EQ((std::vector<std::string>{"a", "b"}), test::Values(group));
    }
    // The capture is not cleared between rows, so the warning of the second row can still be found
    // after the loop.
    EXPECT_TRUE(mLog.Contains({"warning\t", "\tproblem encountered in config parsing:param SplitChar is not of type int"
                                            "\taction:use default value instead\tdefault value:\\n"
                                            "\tmodule:processor_split_string_native\tconfig:test_config"}))
        << mLog.All();
}

// The odd event stands between a block that splits and a one-byte content, which shows that it
// keeps its place and does not stop the work on the events after it.
TEST_F(ProcessorSplitLogStringNativeTest, EventsThatCannotBeSplitPassUnchanged) {
    ASSERT_TRUE(mHarness.Init("{}"));
    const std::string tail = ".\tprocessor: processor_split_string_native\tconfig: test_config";
    struct Row {
        const char* name;
        std::function<void(PipelineEventGroup&)> add;
        std::string piece;
        std::string alarm;
    };
    const std::vector<Row> rows = {
        {"two contents",
         [](PipelineEventGroup& group) {
             LogEvent* event = group.AddLogEvent();
             event->SetContent(StringView("content"), StringView("a\nb"));
             event->SetContent(StringView("other"), StringView("o"));
         },
         "a\nb@0+0 other=o", "unexpected error: log event fields cnt does not equal to 1" + tail},
        {"a metric event", [](PipelineEventGroup& group) { group.AddMetricEvent(); }, "type 2",
         "unexpected error: unsupported log event" + tail},
        {"no source key",
         [](PipelineEventGroup& group) {
             group.AddLogEvent()->SetContent(StringView("message"), StringView("m\nn"));
         },
         "@0+0 message=m\nn", "unexpected error: log event does not have content key" + tail},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this the error lines of earlier rows would add up and break the count of one per
        // row.
        mLog.Clear();
        PipelineEventGroup group = test::MakeBlockGroup("x\ny", 0);
        row.add(group);
        group.AddLogEvent()->SetContent(StringView("content"), StringView("z"));
        mHarness.Process(group);
        // An untouched event shows 0+0, as the rejected log events do. z was added without a
        // position as well, but its size of 1 shows that it did go through the split.
        EXPECT_EQ((std::vector<std::string>{"x@0+2", "y@2+1", row.piece, "z@0+1"}), test::DescribePieces(group));
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        ASSERT_EQ(1u, alarms.size());
        EXPECT_EQ("SPLIT_LOG_FAIL_ALARM", alarms[0].type);
        EXPECT_EQ(row.alarm, alarms[0].message);
        EXPECT_EQ(1u, mLog.Count({"error\t", "\tunexpected error:", "\tprocessor:processor_split_string_native"
                                                                  "\tconfig:test_config"}))
            << mLog.All();
    }
    PipelineEventGroup empty(std::make_shared<SourceBuffer>());
    mHarness.Process(empty);
    EXPECT_TRUE(empty.GetEvents().empty());
}

} // namespace ferrow
