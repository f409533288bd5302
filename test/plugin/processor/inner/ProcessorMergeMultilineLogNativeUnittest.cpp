/*
 * Drives the multiline merge processor over small event groups and pins both ways of joining: by
 * start, continue and end patterns, which put a line feed between lines, and by partial flags,
 * which join pieces directly. A test initialises the harness from JSON, builds a group, processes
 * it in place and then compares the remaining events with the counters, the captured log and the
 * raised alarms. Log and alarms are shared by all steps of a test, so they are cleared or drained
 * between steps. The later tests cover input that can't be merged, the memory layout of the pieces
 * and patterns that give up.
 */
#include "plugin/processor/inner/ProcessorMergeMultilineLogNative.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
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

constexpr char kModule[] = "processor_merge_multiline_log_native";

class ProcessorMergeMultilineLogNativeTest : public ::testing::Test {
protected:
    void SetUp() override { test::TakeAlarms(); }

    // Drains the pending alarms and adds up their count fields, since one alarm can stand for
    // several occurrences. An alarm of another type fails the test but is still added. A second
    // call without new alarms returns 0.
    size_t TakeAlarmCount(const std::string& type) {
        size_t count = 0;
        for (const test::RaisedAlarm& alarm : test::TakeAlarms()) {
            EXPECT_EQ(type, alarm.type) << alarm;
            count += static_cast<size_t>(alarm.count);
        }
        return count;
    }

    test::LogCapture mLog{kLogWarning};
    test::ScopedMonitorClock mClock{1700000000};
    test::ProcessorHarness<ProcessorMergeMultilineLogNative> mHarness;
};

// The lines as the line splitter leaves them; the lines at `partial` carry "P".
PipelineEventGroup Lines(const std::vector<std::string>& lines, const std::set<size_t>& partial = {}) {
    PipelineEventGroup group = test::MakeLineGroup(lines);
    // The path is needed because the warnings and alarms for unmatched lines quote it in their
    // filepath field.
    group.SetMetadata(EventGroupMetaKey::LOG_FILE_PATH, test::kLogFilePath);
    for (size_t i : partial) {
        // The flag is the presence of the key "P" with an empty value; the "content" field of the
        // event stays as it is.
        group.MutableEvents()[i].Cast<LogEvent>().SetContentNoCopy(StringView("P"), StringView());
    }
    return group;
}

} // namespace

TEST_F(ProcessorMergeMultilineLogNativeTest, InitRefusesWhatCannotMerge) {
    struct Row {
        const char* name;
        const char* config;
        const char* error;
    };
    // The last two rows give a valid MergeType and fail only for want of a usable pattern. In the
    // JSON mode row a StartPattern is present and is still not taken, so the error is the same as
    // with no pattern.
    const Row rows[] = {
        {"MergeType missing", "{}", "mandatory param MergeType is missing"},
        {"MergeType empty", R"({"MergeType": ""})", "mandatory string param MergeType is empty"},
        {"MergeType not a string", R"({"MergeType": 1})", "param MergeType is not of type string"},
        {"MergeType unknown", R"({"MergeType": "x"})", "string param MergeType is not valid"},
        {"regex without a pattern", R"({"MergeType": "regex"})", "no valid multiline pattern"},
        {"regex in JSON mode", R"({"MergeType": "regex", "Mode": "JSON", "StartPattern": "a"})",
         "no valid multiline pattern"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, the search below could be satisfied by the line an earlier row logged.
        mLog.Clear();
        EXPECT_FALSE(mHarness.Init(row.config));
        EXPECT_TRUE(mLog.Contains({"error\t", std::string("\tfailed to parse config:") + row.error + "\tmodule:"
                                                  + kModule + "\tconfig:test_config"}))
            << mLog.All();
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        ASSERT_EQ(1u, alarms.size());
        EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarms[0].type);
        // The alarm carries the same error text as the log line but in a layout of its own, so a
        // change to one wording doesn't cover the other.
        EXPECT_EQ(std::string(row.error) + ": abort, module: " + kModule + ", config: test_config", alarms[0].message);
    }
    // A harness whose Init has failed can be initialised again, and flag merging needs no further
    // parameter.
    EXPECT_TRUE(mHarness.Init(R"({"MergeType": "flag"})"));
    const std::vector<std::string> names = mHarness.CounterNames();
    // Only the first two names are compared, as the processor registers further counters behind
    // them, such as regex_give_up_total.
    EXPECT_EQ((std::vector<std::string>{"merged_events_total", "unmatched_events_total"}),
              std::vector<std::string>(names.begin(), names.begin() + 2));
}

TEST_F(ProcessorMergeMultilineLogNativeTest, PatternsJoinRecords) {
    struct Row {
        const char* name;
        const char* config;
        std::vector<std::string> lines;
        std::vector<std::string> records;
        // Counts input lines that went into records, not the records made: "start 1", "x", "start
        // 2", "y", "z" give two records and a count of 5. A record of a single line counts as 1.
        uint64_t merged;
        // Counts lines that belong to no record, whether they are then kept or discarded.
        uint64_t unmatched;
        // Expected number of warnings and also of alarms: one for each unmatched line, or 0 when
        // IgnoringUnmatchWarning is set.
        size_t warnings;
    };
    // With an end pattern, a record counts only once its end is seen. In "start and end" the lines
    // begin, a, end merge (3), while x and the unfinished begin, b come out one by one as
    // unmatched (3). With continue and end, a lone "fin" is a complete record, so "fin" plus
    // "cont1", "cont2", "fin" give 4 merged, and the trailing "cont1" and "other" are unmatched.
    // With a start pattern alone, the end of the group closes the record. Matching needs only a
    // prefix, so "started" is a start and " start" is not.
    const std::vector<Row> rows = {
        {"start", R"({"StartPattern": "start"})", {"start 1", "x", "start 2", "y", "z"},
         {"start 1\nx", "start 2\ny\nz"}, 5, 0, 0},
        {"matching is anchored at the start only", R"({"StartPattern": "start"})", {" start", "started", "x"},
         {" start", "started\nx"}, 2, 1, 1},
        {"lines before the first start kept", R"({"StartPattern": "start"})", {"a", "start", "b"},
         {"a", "start\nb"}, 2, 1, 1},
        {"lines before the first start dropped", R"({"StartPattern": "start", "UnmatchedContentTreatment": "discard"})",
         {"a", "start", "b"}, {"start\nb"}, 2, 1, 1},
        {"dropped without warnings",
         R"({"StartPattern": "start", "UnmatchedContentTreatment": "discard", "IgnoringUnmatchWarning": true})",
         {"a", "start", "b"}, {"start\nb"}, 2, 1, 0},
        {"start and end", R"({"StartPattern": "begin", "EndPattern": "end"})",
         {"begin", "a", "end", "x", "begin", "b"}, {"begin\na\nend", "x", "begin", "b"}, 3, 3, 3},
        {"a start line inside a start and end record is a member",
         R"({"StartPattern": "begin", "EndPattern": "end"})", {"begin", "begin", "end"}, {"begin\nbegin\nend"}, 3, 0,
         0},
        {"end alone", R"({"EndPattern": "end"})", {"a", "end", "c"}, {"a\nend", "c"}, 2, 1, 1},
        {"continue and end", R"({"ContinuePattern": "cont", "EndPattern": "fin"})",
         {"fin", "cont1", "cont2", "fin", "cont1", "other"}, {"fin", "cont1\ncont2\nfin", "cont1", "other"}, 4, 2, 2},
        {"start and continue", R"({"StartPattern": "start", "ContinuePattern": "more"})",
         {"start", "more", "other", "start"}, {"start\nmore", "other", "start"}, 3, 1, 1},
        {"continue wins over start", R"({"StartPattern": "s", "ContinuePattern": "s"})", {"s1", "s2"}, {"s1\ns2"}, 2,
         0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Json::Value config = test::ParseConfig(row.config);
        // Set here for all rows, so that a row lists only its patterns and options.
        config["MergeType"] = "regex";
        // The counters are compared below as absolute values, which relies on each Init starting
        // them from zero.
        ASSERT_TRUE(mHarness.Init(config));
        mLog.Clear();
        PipelineEventGroup group = Lines(row.lines);
        mHarness.Process(group);
        EXPECT_EQ(row.records, test::Values(group));
        EXPECT_EQ(row.merged, mHarness.Counter("merged_events_total"));
        EXPECT_EQ(row.unmatched, mHarness.Counter("unmatched_events_total"));
        EXPECT_EQ(row.warnings, mLog.Count({"\tunmatched log line:please check regex"})) << mLog.All();
        // Taking the count also empties the alarm list for the next row.
        EXPECT_EQ(row.warnings, TakeAlarmCount("SPLIT_LOG_FAIL_ALARM"));
    }
}

TEST_F(ProcessorMergeMultilineLogNativeTest, PatternModeEdges) {
    ASSERT_TRUE(mHarness.Init(R"({"MergeType": "regex", "StartPattern": "start"})"));

    // A 2000-byte unmatched line is quoted to 1024 bytes.
    PipelineEventGroup longLine = Lines({std::string(2000, 'x'), "start"});
    mHarness.Process(longLine);
    // The quote stops after 1024 bytes, while the log bytes field still reports the full size,
    // 2001 for the line of 2000. The action "single line" means the line is kept as an event of
    // its own.
    EXPECT_TRUE(mLog.Contains({"warning\t", "\tunmatched log line:please check regex\taction:single line\tfirst 1KB:"
                                                + std::string(1024, 'x') + "\tfilepath:/var/log/app.log\tprocessor:"
                                                + kModule + "\tconfig:test_config\tlog bytes:2001"}))
        << mLog.All();
    std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
    ASSERT_EQ(1u, alarms.size());
    // The alarm is worded apart from the log line: it has a space after most field names and no
    // log bytes field.
    EXPECT_EQ("unmatched log line, first 1KB:" + std::string(1024, 'x') + "\taction: single line\tfilepath: "
                  "/var/log/app.log\tprocessor: " + kModule + "\tconfig: test_config",
              alarms[0].message);

    // Events without contents never join, and are dropped.
    PipelineEventGroup contentless = Lines({"start", "x"});
    // Placed between "start" and "x", to show that an event without contents neither joins the
    // open record nor closes it.
    contentless.MutableEvents().insert(contentless.MutableEvents().begin() + 1,
                                       PipelineEventPtr(contentless.CreateLogEvent(), false, nullptr));
    contentless.AddLogEvent();
    mHarness.Process(contentless);
    EXPECT_EQ((std::vector<std::string>{"start\nx"}), test::Values(contentless));
    // Four events went in; the size shows that both contentless ones were removed from the group
    // and not merely emptied.
    EXPECT_EQ(1u, contentless.GetEvents().size());

    // A metric event keeps the pending record and the rest unchanged.
    PipelineEventGroup metric = Lines({"start", "x"});
    metric.AddMetricEvent();
    metric.AddLogEvent()->SetContent(StringView("content"), StringView("y"));
    mLog.Clear();
    mHarness.Process(metric);
    // "type 2" is the metric event, still in its place. Merging stops there: "start" and "x" are
    // given back as two events although they would have formed a record, and "y" after the metric
    // is not looked at.
    EXPECT_EQ((std::vector<std::string>{"start@0+0", "x@0+0", "type 2", "y@0+0"}),
              test::DescribePieces(metric));
    EXPECT_EQ(1u, mLog.Count({"error\t", std::string("\tunexpected error:some events are not supported\tprocessor:")
                                             + kModule + "\tconfig:test_config"}));
    alarms = test::TakeAlarms();
    // A single alarm with count 1 means that "y", which matches no start, was not reported as
    // unmatched either.
    ASSERT_EQ(1u, alarms.size());
    EXPECT_EQ(1, alarms[0].count);
    EXPECT_EQ(std::string("unexpected error: some events are not supported.\tprocessor: ") + kModule
                  + "\tconfig: test_config",
              alarms[0].message);

    // An event without the source key after a record began: that record and the rest unchanged.
    PipelineEventGroup noKey = Lines({"start", "x"});
    // This event has contents but no "content" key, which is handled differently from an event
    // with no contents at all: it stays in the group and ends the merging, where the empty one is
    // dropped and merging goes on.
    noKey.AddLogEvent()->SetContent(StringView("other"), StringView("o"));
    noKey.AddLogEvent()->SetContent(StringView("content"), StringView("start"));
    mLog.Clear();
    mHarness.Process(noKey);
    // The last "start" would open a record of its own, but it is behind the event that stopped the
    // merge and is passed through.
    EXPECT_EQ((std::vector<std::string>{"start@0+0", "x@0+0", "@0+0 other=o", "start@0+0"}),
              test::DescribePieces(noKey));
    EXPECT_TRUE(mLog.Contains({"error\t", std::string("\tunexpected error:Some events do not have the SourceKey."
                                                      "\tprocessor:")
                                              + kModule + "\tSourceKey:content\tconfig:test_config"}))
        << mLog.All();
    alarms = test::TakeAlarms();
    ASSERT_EQ(1u, alarms.size());
    EXPECT_EQ(std::string("unexpected error: some events do not have the sourceKey.\tSourceKey: content\tprocessor: ")
                  + kModule + "\tconfig: test_config",
              alarms[0].message);
}

TEST_F(ProcessorMergeMultilineLogNativeTest, PartialFlagsJoinPieces) {
    struct Row {
        const char* name;
        std::vector<std::string> lines;
        std::set<size_t> partial;
        // Whether the group gets the HAS_PARTIAL_LOG metadata. Without it the processor skips the
        // group, whatever flags its events carry.
        bool marked;
        // Text from DescribePieces, where a trailing "P=" shows that the event still has its flag.
        // Joined records have lost it.
        std::vector<std::string> pieces;
        // Counts all lines of a marked group, including full lines that joined nothing: "a", "b",
        // "c", "d" come out as "abc" and "d" and count as 4.
        uint64_t merged;
    };
    // A flagged line is continued by the next one, so the first unflagged line is still part of
    // the record: with flags on 0 and 1, "a", "b" and "c" join and "d" stands alone. If the group
    // ends while the flag is still set, what has been gathered becomes the record.
    const std::vector<Row> rows = {
        {"pieces up to the next unmarked line", {"a", "b", "c", "d"}, {0, 1}, true, {"abc@0+0", "d@0+0"}, 4},
        {"a group without the marker is left alone", {"a", "b"}, {0}, false, {"a@0+0 P=", "b@0+0"}, 0},
        {"a last piece still marked closes the record", {"a", "b"}, {0, 1}, true, {"ab@0+0"}, 2},
        {"runs of pieces and full lines", {"a", "b", "c", "d", "e"}, {1, 3}, true, {"a@0+0", "bc@0+0", "de@0+0"}, 5},
        {"empty pieces add nothing", {"", "b", ""}, {0, 1}, true, {"b@0+0"}, 3},
    };
    ASSERT_TRUE(mHarness.Init(R"({"MergeType": "flag"})"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PipelineEventGroup group = Lines(row.lines, row.partial);
        if (row.marked) {
            group.SetMetadata(EventGroupMetaKey::HAS_PARTIAL_LOG, "P");
        }
        // Init runs once, before the loop, so the counter keeps growing from row to row and only
        // the difference belongs to this row.
        const uint64_t before = mHarness.Counter("merged_events_total");
        mHarness.Process(group);
        EXPECT_EQ(row.pieces, test::DescribePieces(group));
        // The marker is gone after processing, so a later stage doesn't take the group for one
        // with unjoined pieces.
        EXPECT_FALSE(group.HasMetadata(EventGroupMetaKey::HAS_PARTIAL_LOG));
        EXPECT_EQ(row.merged, mHarness.Counter("merged_events_total") - before);
    }

    // A metric event: the pending record from its first piece on comes back unjoined.
    PipelineEventGroup metric = Lines({"x", "a", "b"}, {1, 2});
    metric.SetMetadata(EventGroupMetaKey::HAS_PARTIAL_LOG, "P");
    metric.AddMetricEvent();
    metric.AddLogEvent()->SetContent(StringView("content"), StringView("c"));
    mHarness.Process(metric);
    // "x" was complete before the metric and comes out as usual. "a" and "b" were pending and keep
    // both their texts and their flags, and "c" behind the metric is not joined to them.
    EXPECT_EQ((std::vector<std::string>{"x@0+0", "a@0+0 P=", "b@0+0 P=", "type 2", "c@0+0"}),
              test::DescribePieces(metric));
    EXPECT_EQ(1u, TakeAlarmCount("SPLIT_LOG_FAIL_ALARM"));
}

TEST_F(ProcessorMergeMultilineLogNativeTest, JoinsWriteOnlyWhereTheyChecked) {
    ASSERT_TRUE(mHarness.Init(R"({"MergeType": "flag"})"));
    // Flags an event as a partial piece in the way Lines does, for groups built by other means.
    auto mark = [](PipelineEventGroup& group, size_t i) {
        group.MutableEvents()[i].Cast<LogEvent>().SetContentNoCopy(StringView("P"), StringView());
    };

    // Values copied one by one by SetContent, keys and values interleaved in the buffer.
    PipelineEventGroup copies = test::MakeLogGroup({{{"content", "first"}}, {{"content", "second"}}, {{"content", "x"}}});
    mark(copies, 0);
    mark(copies, 1);
    copies.SetMetadata(EventGroupMetaKey::HAS_PARTIAL_LOG, "P");
    mHarness.Process(copies);
    EXPECT_EQ((std::vector<std::string>{"firstsecondx"}), test::Values(copies));

    // The first piece's second field lies between the pieces and keeps its value.
    PipelineEventGroup between = test::MakeBlockGroup("a|S|bcdef");
    LogEvent& first = between.MutableEvents()[0].Cast<LogEvent>();
    const StringView block = first.GetContent("content");
    first.SetContentNoCopy(StringView("content"), block.substr(0, 1));
    first.SetContentNoCopy(StringView("f"), block.substr(2, 1));
    first.SetContentNoCopy(StringView("P"), StringView());
    between.AddLogEvent()->SetContentNoCopy(StringView("content"), block.substr(4, 5));
    between.SetMetadata(EventGroupMetaKey::HAS_PARTIAL_LOG, "P");
    mHarness.Process(between);
    // The text is whole, "f" still reads "S" and the flag has been removed.
    EXPECT_EQ((std::vector<std::string>{"abcdef@0+9 f=S"}), test::DescribePieces(between));

    // Pieces outside the group's buffer, and pieces out of order, are copied.
    const std::string outside = "left right";
    PipelineEventGroup foreign(std::make_shared<SourceBuffer>());
    // The first piece is "right" and the second "left", so these views are both outside the
    // group's buffer and in descending order.
    foreign.AddLogEvent()->SetContentNoCopy(StringView("content"), StringView(outside).substr(5));
    foreign.AddLogEvent()->SetContentNoCopy(StringView("content"), StringView(outside).substr(0, 4));
    mark(foreign, 0);
    foreign.SetMetadata(EventGroupMetaKey::HAS_PARTIAL_LOG, "P");
    mHarness.Process(foreign);
    EXPECT_EQ((std::vector<std::string>{"rightleft"}), test::Values(foreign));
    // The join must not write through the views into memory that the group doesn't own.
    EXPECT_EQ("left right", outside);

    PipelineEventGroup reversed = test::MakeBlockGroup("one two");
    LogEvent& head = reversed.MutableEvents()[0].Cast<LogEvent>();
    const StringView text = head.GetContent("content");
    // The first piece is "two" at byte 4 and the second "one" at byte 0. The result follows the
    // order of the events, not that of the bytes, so appending in place behind the first piece is
    // not possible.
    head.SetContentNoCopy(StringView("content"), text.substr(4));
    head.SetContentNoCopy(StringView("P"), StringView());
    reversed.AddLogEvent()->SetContentNoCopy(StringView("content"), text.substr(0, 3));
    reversed.SetMetadata(EventGroupMetaKey::HAS_PARTIAL_LOG, "P");
    mHarness.Process(reversed);
    EXPECT_EQ((std::vector<std::string>{"twoone"}), test::Values(reversed));

    // A first piece without a value gets the joined value under the key.
    PipelineEventGroup keyless(std::make_shared<SourceBuffer>());
    // This piece has a flag but no "content" field. With the flag alone it still opens a record,
    // unlike in pattern mode, where an event without the source key stops the merge.
    keyless.AddLogEvent()->SetContent(StringView("P"), StringView());
    keyless.AddLogEvent()->SetContent(StringView("content"), StringView("b"));
    keyless.SetMetadata(EventGroupMetaKey::HAS_PARTIAL_LOG, "P");
    mHarness.Process(keyless);
    EXPECT_EQ((std::vector<std::string>{"b@0+0"}), test::DescribePieces(keyless));
}

// A start pattern whose backtracking explodes on a long line gives up there: the line
// counts as no start and joins the record before it; the group's give-ups are counted
// and raised once.
TEST_F(ProcessorMergeMultilineLogNativeTest, StartPatternsThatGiveUpAreCountedAsNoMatch) {
    // A run of letters a can be split into "a" and "aa" in a number of ways that grows
    // exponentially with its length, and without a "b" every one of them fails. "ab 1" matches at
    // once.
    ASSERT_TRUE(mHarness.Init(R"({"MergeType": "regex", "StartPattern": "(a|aa)+b"})"));
    const std::string stuck(10 * 1024, 'a');
    PipelineEventGroup group = Lines({"ab 1", stuck, "ab 2", stuck});
    mHarness.Process(group);
    EXPECT_EQ(std::vector<std::string>({"ab 1\n" + stuck, "ab 2\n" + stuck}), test::Values(group));
    EXPECT_EQ(2u, mHarness.Counter("regex_give_up_total"));
    // The whole list is compared: two give-ups in one group raise one alarm with count 2, and no
    // alarm for unmatched lines comes with it, as both long lines joined a record.
    EXPECT_EQ(std::vector<test::RaisedAlarm>{test::RegexGiveUpAlarm(2, kModule)}, test::TakeAlarms());
}

} // namespace ferrow
