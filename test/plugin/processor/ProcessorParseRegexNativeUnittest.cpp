/*
 * Drives ProcessorParseRegexNative through a test harness and checks the event contents, counters,
 * log lines and alarms that come out. Config and Keys build a configuration, mHarness.Init applies
 * it, and ProcessLine puts one text through the processor. Captured log lines and pending alarms
 * outlive a single Init, so a table test that checks them row by row has to clear the log and take
 * the alarms in each round. Counters, in contrast, are expected to start from zero after a new
 * Init.
 */
#include "plugin/processor/ProcessorParseRegexNative.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/Logger.h"
#include "models/MetricEvent.h"
#include "test/support/AlarmCapture.h"
#include "test/support/LogCapture.h"
#include "test/support/ProcessorHarness.h"

namespace ferrow {

namespace {

using test::Contents;

class ProcessorParseRegexNativeTest : public ::testing::Test {
protected:
    // Taking the alarms empties what an earlier test left pending; the tests here count alarms
    // exactly, so a leftover would fail them.
    void SetUp() override { test::TakeAlarms(); }

    // The event "pre" = "p", "content" = value, in a group read from test::kLogFilePath, processed.
    PipelineEventGroup ProcessLine(const std::string& value) {
        // The field "pre" stands in front of the source field, so the tests can see that an
        // unrelated field survives both a successful and a failed parse.
        PipelineEventGroup group = test::MakeLogGroup({{{"pre", "p"}, {"content", value}}});
        group.SetMetadata(EventGroupMetaKey::LOG_FILE_PATH, test::kLogFilePath);
        mHarness.Process(group);
        return group;
    }

    // Members are built in this order and destroyed in reverse, so the log capture and the clock
    // are in place before the harness and outlast it.
    test::LogCapture mLog{kLogWarning};
    test::ScopedMonitorClock mClock{1700000000};
    test::ProcessorHarness<ProcessorParseRegexNative> mHarness;
};

// Keys is taken as a plain Json::Value rather than a list of strings, so that a test can also pass
// a value of the wrong type.
Json::Value Config(const std::string& regex, const Json::Value& keys) {
    Json::Value config;
    config["SourceKey"] = "content";
    config["Regex"] = regex;
    config["Keys"] = keys;
    return config;
}

Json::Value Keys(const std::vector<std::string>& keys) {
    // The array type is given explicitly because a default Json::Value is null: with no keys to
    // append it would stay null instead of being an empty list.
    Json::Value list(Json::arrayValue);
    for (const std::string& key : keys) {
        list.append(key);
    }
    return list;
}

} // namespace

TEST_F(ProcessorParseRegexNativeTest, InitChecksItsParameters) {
    struct Row {
        const char* name;
        Json::Value config;
        const char* error;
    };
    // Config writes the Regex member even for an empty string, and empty and missing are different
    // errors, so the missing case has to remove it again.
    Json::Value noRegex = Config("", Keys({"a"}));
    noRegex.removeMember("Regex");
    Json::Value keysNotList = Config("(\\w+)", Json::Value("a"));
    // The offset in the regex error is a position in the pattern: the unbalanced one has the four
    // characters (, \, w and +, so offset 4 is its end, where the closing parenthesis is still
    // due.
    const std::vector<Row> rows = {
        {"no regex", noRegex, "mandatory param Regex is missing"},
        {"empty regex", Config("", Keys({"a"})), "mandatory string param Regex is empty"},
        {"unbalanced parenthesis", Config("(\\w+", Keys({"a"})),
         "mandatory string param Regex is not a valid regex: Unmatched marking parenthesis ( or \\(. at offset 4"},
        {"keys not a list", keysNotList, "param Keys is not of type list"},
        {"empty keys", Config("(\\w+)", Keys({})), "mandatory list param Keys is empty"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mLog.Clear();
        EXPECT_FALSE(mHarness.Init(row.config));
        EXPECT_TRUE(mLog.Contains({"error\tplugin/processor/ProcessorParseRegexNative.cpp:",
                                   std::string("\tfailed to parse config:") + row.error
                                       + "\tmodule:processor_parse_regex_native\tconfig:test_config"}))
            << mLog.All();
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        // This is an ASSERT because alarms[0] is read next, which would be out of bounds on an
        // empty list.
        ASSERT_EQ(1u, alarms.size());
        EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarms[0].type);
        EXPECT_EQ(std::string(row.error) + ": abort, module: processor_parse_regex_native, config: test_config",
                  alarms[0].message);
    }
}

TEST_F(ProcessorParseRegexNativeTest, GroupsBecomeKeyedFields) {
    struct Row {
        const char* name;
        std::string regex;
        Json::Value keys;
        std::string value;
        Contents contents;
    };
    // Keys pair with groups by position: for a, b, a on "x y z" the third group overwrites the
    // first, leaving a = z and b = y. An optional group that matched nothing still sets its key,
    // so "(a)?(.*)" on "bcd" gives an empty x, not a missing one.
    const std::vector<Row> rows = {
        {"two groups, two keys", "(\\w+) (\\w+)", Keys({"a", "b"}), "hello world",
         {{"pre", "p"}, {"a", "hello"}, {"b", "world"}}},
        {"a third group is ignored", "(\\w+) (\\w+) (\\w+)", Keys({"a", "b"}), "x y z",
         {{"pre", "p"}, {"a", "x"}, {"b", "y"}}},
        {"one element with commas is split", "(\\w) (\\w) (\\w)", Keys({"a,b,c"}), "1 2 3",
         {{"pre", "p"}, {"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"two adjacent commas give an empty key", "(\\w) (\\w) (\\w)", Keys({"a,,b"}), "1 2 3",
         {{"pre", "p"}, {"a", "1"}, {"", "2"}, {"b", "3"}}},
        {"two elements keep their commas", "(\\w) (\\w)", Keys({"a", "b,c"}), "1 2",
         {{"pre", "p"}, {"a", "1"}, {"b,c", "2"}}},
        {"a key equal to the source key keeps its place", "(\\w+) (\\w+)", Keys({"content", "b"}), "hello world",
         {{"pre", "p"}, {"content", "hello"}, {"b", "world"}}},
        {"a key named twice takes the later group", "(\\w+) (\\w+) (\\w+)", Keys({"a", "b", "a"}), "x y z",
         {{"pre", "p"}, {"a", "z"}, {"b", "y"}}},
        {"a key of an earlier field is replaced in its place", "(\\w+) (\\w+)", Keys({"b", "pre"}), "x y",
         {{"pre", "y"}, {"b", "x"}}},
        {"a group that took no part is empty", "(a)?(.*)", Keys({"x", "y"}), "bcd",
         {{"pre", "p"}, {"x", ""}, {"y", "bcd"}}},
        {"inline modifiers apply", "(?i)(HELLO) (\\w+)", Keys({"a", "b"}), "hello world",
         {{"pre", "p"}, {"a", "hello"}, {"b", "world"}}},
        {"whole-line mode takes newlines too", "(.*)", Keys({"line"}), "first\nsecond",
         {{"pre", "p"}, {"line", "first\nsecond"}}},
        {"an anchored catch-all is matched", "^(.*)$", Keys({"line"}), "whole", {{"pre", "p"}, {"line", "whole"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(mHarness.Init(Config(row.regex, row.keys)));
        PipelineEventGroup group = ProcessLine(row.value);
        ASSERT_EQ(1u, group.GetEvents().size());
        EXPECT_EQ(row.contents, test::ContentsOf(group.GetEvents()[0].Cast<LogEvent>()));
        // Init runs anew for each row, so the counter has to read 1 every time and not a running
        // total.
        EXPECT_EQ(1u, mHarness.Counter("out_successful_events_total"));
    }
    // The log is not cleared between the rows, so this one check covers them all: a successful
    // parse logs no warning and raises no alarm.
    EXPECT_TRUE(mLog.Lines().empty()) << mLog.All();
    EXPECT_TRUE(test::TakeAlarms().empty());
}

TEST_F(ProcessorParseRegexNativeTest, WholeLineModeNeverRunsTheMatcher) {
    // Through the matcher one group for two keys fails; "(.*)" alone sets the first key
    // and succeeds, while the same expression with anchors is matched and fails.
    ASSERT_TRUE(mHarness.Init(Config("(.*)", Keys({"a", "b"}))));
    // The brace list stands in parentheses because the macro would otherwise split its arguments
    // at the commas inside the braces.
    EXPECT_EQ((Contents{{"pre", "p"}, {"a", "x\ny"}}),
              test::ContentsOf(ProcessLine("x\ny").GetEvents()[0].Cast<LogEvent>()));
    ASSERT_TRUE(mHarness.Init(Config("^(.*)$", Keys({"a", "b"}))));
    EXPECT_EQ((Contents{{"pre", "p"}}), test::ContentsOf(ProcessLine("x\ny").GetEvents()[0].Cast<LogEvent>()));
    EXPECT_TRUE(mLog.Contains({"\tparse key count not match:2"})) << mLog.All();
}

// A line that does not match and a key count that does not fit differ in the counters: the first
// raises out_failed_events_total, the second leaves it at 0. In each row the event itself stays in
// the group with only "pre" left, and the successful counter reads 1.
TEST_F(ProcessorParseRegexNativeTest, FailedMatchesAreReported) {
    struct Row {
        const char* name;
        std::string regex;
        std::string value;
        uint64_t failed;
        const char* level;
        std::string line;
        std::string alarm;
        uint64_t giveUps;
    };
    const std::string kTail = "\tproject:test_project\tlogstore:test_logstore\tfile:/var/log/app.log";
    // Nested repetition that backtracks without end on a long line: the matcher gives up,
    // which the group's report of give-ups counts and reports once more.
    const std::string pathological = "(a*)*b(.*)";
    // At 2000 characters the text is longer than the 1024 that the alarm is expected to quote, so
    // the row checks the cut as well.
    const std::string longA(2000, 'a');
    const std::vector<Row> rows = {
        {"one byte not covered", "(\\w+) (\\w+)", "hello world!", 1, "warning",
         "\tparse regex log fail:hello world!" + kTail, "errorlog:hello world!", 0},
        {"fewer groups than keys", "(\\w+) \\w+", "hello world", 0, "warning",
         "\tparse key count not match:2\tparse regex log fail:hello world" + kTail,
         "parse key count not match2errorlog:hello world", 0},
        {"the matcher gives up", pathological, longA, 1, "error", "\tparse regex log fail:aaaa",
         "errorlog:" + longA.substr(0, 1024) + " | exception:exception message: regex match gave up", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mLog.Clear();
        ASSERT_TRUE(mHarness.Init(Config(row.regex, Keys({"a", "b"}))));
        PipelineEventGroup group = ProcessLine(row.value);
        ASSERT_EQ(1u, group.GetEvents().size());
        EXPECT_EQ((Contents{{"pre", "p"}}), test::ContentsOf(group.GetEvents()[0].Cast<LogEvent>()));
        EXPECT_EQ(row.failed, mHarness.Counter("out_failed_events_total"));
        EXPECT_EQ(1u, mHarness.Counter("out_successful_events_total"));
        EXPECT_EQ(row.giveUps, mHarness.Counter("regex_give_up_total"));
        ASSERT_EQ(1u + row.giveUps, mLog.Lines().size()) << mLog.All();
        // A find result of 0 means that the level and the source file open the line; the row's own
        // text may stand anywhere in it.
        EXPECT_EQ(0u, mLog.Lines()[0].find(std::string(row.level) + "\tplugin/processor/ProcessorParseRegexNative.cpp:"))
            << mLog.Lines()[0];
        EXPECT_NE(std::string::npos, mLog.Lines()[0].find(row.line)) << mLog.Lines()[0].substr(0, 200);
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        ASSERT_EQ(1u, alarms.size());
        EXPECT_EQ("REGEX_MATCH_ALARM", alarms[0].type);
        EXPECT_EQ(0u, alarms[0].message.find(row.alarm)) << alarms[0].message.substr(0, 200);
        // A give-up is reported twice, but both reports merge into one alarm: the last row expects
        // two log lines and a single alarm with count 2.
        EXPECT_EQ(static_cast<int>(1 + row.giveUps), alarms[0].count);
        EXPECT_EQ("test_region", alarms[0].region);
        EXPECT_EQ("test_config", alarms[0].config);
    }
}

TEST_F(ProcessorParseRegexNativeTest, FailedEventsFollowTheOptions) {
    ASSERT_TRUE(mHarness.Init(Config("(\\w+) (\\w+)", Keys({"a", "b"}))));
    PipelineEventGroup group = test::MakeLogGroup({{{"content", "nope"}}, {{"content", "hello world"}}});
    group.AddMetricEvent();
    group.AddLogEvent()->SetContent(std::string("other"), std::string("x"));
    mHarness.Process(group);
    ASSERT_EQ(3u, group.GetEvents().size()) << "the failed event left empty is dropped";
    EXPECT_EQ((Contents{{"a", "hello"}, {"b", "world"}}), test::ContentsOf(group.GetEvents()[0].Cast<LogEvent>()));
    EXPECT_TRUE(group.GetEvents()[1].Is<MetricEvent>());
    EXPECT_EQ((Contents{{"other", "x"}}), test::ContentsOf(group.GetEvents()[2].Cast<LogEvent>()));
    // The counters overlap: the dropped "nope" event is both discarded and failed, so the four
    // values add up to 5 for four events.
    EXPECT_EQ(1u, mHarness.Counter("discarded_events_total"));
    EXPECT_EQ(2u, mHarness.Counter("out_failed_events_total"));
    EXPECT_EQ(1u, mHarness.Counter("out_key_not_found_events_total"));
    EXPECT_EQ(1u, mHarness.Counter("out_successful_events_total"));

    // The raw string needs the json delimiter because the regex ends in a parenthesis followed by
    // a quote, which would close a plain raw string early.
    ASSERT_TRUE(mHarness.Init(test::ParseConfig(R"json({"SourceKey": "content", "Regex": "(\\w+) (\\w+)",
        "Keys": ["a", "b"], "KeepingSourceWhenParseFail": true, "CopingRawLog": true})json")));
    PipelineEventGroup kept = test::MakeLogGroup({{{"content", "nope"}, {"x", "1"}}});
    mHarness.Process(kept);
    // With both options on, the failed text appears twice, as the kept source and as the raw copy,
    // and both are listed behind "x" although the event was built with "content" first.
    EXPECT_EQ((std::vector<Contents>{{{"x", "1"}, {"content", "nope"}, {"__raw_log__", "nope"}}}),
              test::ContentsOf(kept));
}

} // namespace ferrow
