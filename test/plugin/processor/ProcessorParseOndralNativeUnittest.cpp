/*
 * Runs bracketed, tab-separated log lines through a ProcessorParseOndralNative and checks the
 * fields, the event time and the handling of lines it cannot use. Lines() wraps text into a group,
 * the harness processes it in place, and the tests read back events, counters, warnings and
 * alarms. Results depend on the process time zone and on the clock, since a line too far behind
 * the clock is removed; the fixture sets both close to the sample time. Alarms and the discard
 * flag are shared between tests, so they must be drained or set back.
 */
#include "plugin/processor/ProcessorParseOndralNative.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/FerrowCommonFlags.h"
#include "logger/Logger.h"
#include "models/MetricEvent.h"
#include "test/support/AlarmCapture.h"
#include "test/support/LogCapture.h"
#include "test/support/ProcessorHarness.h"
#include "test/support/ScopedTimeZone.h"

namespace ferrow {

namespace {

using test::Contents;
using test::kContentParserConfig;
using test::kLineSeconds;

// Bracketed parts are told apart by their content, not by a fixed position; the unbracketed ones
// are key:value pairs.
constexpr char kSample[] = "[2024-05-01 10:00:00.123456]\t[INFO]\t[1234]\t[/src/a.x:10]\ta:x\tb:y";

// The zone, the log capture and the clock are declared before the harness, so they are in place
// before the processor is built and outlast it.
class ProcessorParseOndralNativeTest : public ::testing::Test {
protected:
    void SetUp() override { test::TakeAlarms(); }

    // Groups of lines, each event "pre" = "p" then "content" = line.
    static PipelineEventGroup Lines(const std::vector<std::string>& lines) {
        std::vector<Contents> events;
        for (const std::string& line : lines) {
            events.push_back({{"pre", "p"}, {"content", line}});
        }
        // The group gets no file path, so expected warnings stop at "file:" or earlier.
        return test::MakeLogGroup(events);
    }

    // A line carries no zone of its own. Without a valid Timezone parameter its time is read in
    // this zone, which is what makes 10:00:00 equal kLineSeconds.
    test::ScopedTimeZone mZone{"UTC0"};
    test::LogCapture mLog{kLogWarning};
    // One minute after the sample time, so the sample lines are far from outdated. Even read as
    // GMT+08:00 they are 28800 + 60 = 28860 seconds old, under the limit of 43200.
    test::ScopedMonitorClock mClock{kLineSeconds + 60};
    test::ProcessorHarness<ProcessorParseOndralNative> mHarness;
};

// The event must be a log event and i below the number of events. The reference points into the
// group, so the group has to outlive it.
const LogEvent& EventAt(const PipelineEventGroup& group, size_t i) {
    return group.GetEvents()[i].Cast<LogEvent>();
}

} // namespace

// Only the missing source key makes Init fail; a bad Timezone raises an alarm and is then ignored.
// The rows share one harness and their order matters: the invalid zones come after GMT+08:00 and
// still expect kLineSeconds, so no zone may carry over from an earlier Init.
TEST_F(ProcessorParseOndralNativeTest, InitReadsSourceKeyAndTimezone) {
    struct Row {
        const char* name;
        const char* config;
        bool ok;
        // Empty means that no alarm may be raised.
        const char* alarm;
        int64_t seconds; // of "[2024-05-01 10:00:00.1]" afterwards
    };
    // 10:00:00 in GMT+08:00 is 02:00:00 UTC, hence 8 * 3600 = 28800 seconds less.
    const Row rows[] = {
        {"no source key", R"({})", false,
         "mandatory param SourceKey is missing: abort, module: processor_parse_ondral_native, config: test_config", 0},
        {"a valid zone moves the time", R"({"SourceKey": "content", "Timezone": "GMT+08:00"})", true, "",
         kLineSeconds - 8 * 3600},
        {"an invalid zone is ignored", R"({"SourceKey": "content", "Timezone": "GMT+8"})", true,
         "string param Timezone is not valid: ignore param, module: processor_parse_ondral_native, config: "
         "test_config",
         kLineSeconds},
        {"a mistyped zone is ignored", R"({"SourceKey": "content", "Timezone": 8})", true,
         "param Timezone is not of type string: ignore param, module: processor_parse_ondral_native, config: "
         "test_config",
         kLineSeconds},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mLog.Clear();
        ASSERT_EQ(row.ok, mHarness.Init(row.config));
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        if (std::string(row.alarm).empty()) {
            EXPECT_TRUE(alarms.empty());
        } else {
            ASSERT_EQ(1u, alarms.size());
            EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarms[0].type);
            EXPECT_EQ(row.alarm, alarms[0].message);
            EXPECT_TRUE(mLog.Contains({"plugin/processor/ProcessorParseOndralNative.cpp:"})) << mLog.All();
        }
        // After a refused Init there is no configured processor to run the line through.
        if (!row.ok) {
            continue;
        }
        const std::vector<std::string> counters = mHarness.CounterNames();
        // Keeps begin() + 5 within the vector; the order of the first five names is pinned, later
        // ones are free.
        ASSERT_LE(5u, counters.size());
        EXPECT_EQ((std::vector<std::string>{"discarded_events_total", "out_failed_events_total",
                                            "out_key_not_found_events_total", "out_successful_events_total",
                                            "history_failure_total"}),
                  std::vector<std::string>(counters.begin(), counters.begin() + 5));
        PipelineEventGroup group = Lines({"[2024-05-01 10:00:00.1]"});
        mHarness.Process(group);
        ASSERT_EQ(1u, group.GetEvents().size());
        EXPECT_EQ(row.seconds, EventAt(group, 0).GetTimestamp());
    }
}

// The source goes, the fields follow in line order and "microtime" comes last. The same time is
// checked three ways: as that text, as seconds and as nanoseconds.
TEST_F(ProcessorParseOndralNativeTest, LinesBecomeFieldsAndTime) {
    struct Row {
        const char* name;
        std::string line;
        Contents contents; // after "pre"
        int64_t seconds;
        // Whole microseconds times 1000, so the last three digits are zero: .123456789 gives
        // 123456000.
        uint32_t nanoseconds;
    };
    // "microtime" is the seconds with six microsecond digits appended, here 1714557600123456. A
    // fraction of .5 therefore ends in 500000.
    const std::string micro = std::to_string(kLineSeconds) + "123456";
    // The rows walk through the field rules. In [x]y.z] the first bracket is followed by y, so it
    // belongs to the text and the field is x]y.z. A pair splits at its first colon: k:v:w gives
    // "v:w", e: gives an empty value, :f an empty key, and text without a colon is skipped. Of two
    // empty brackets the first is taken as the level and the second as the thread.
    const std::vector<Row> rows = {
        {"the sample line", kSample,
         {{"__LEVEL__", "INFO"},
          {"__THREAD__", "1234"},
          {"__FILE__", "/src/a.x"},
          {"__LINE__", "10"},
          {"a", "x"},
          {"b", "y"},
          {"microtime", micro}},
         kLineSeconds, 123456000},
        {"level and a file without line", "[2024-05-01 10:00:00.5]\t[INFO]\t[main.x]",
         {{"__LEVEL__", "INFO"}, {"__FILE__", "main.x"}, {"microtime", std::to_string(kLineSeconds) + "500000"}},
         kLineSeconds, 500000000},
        {"a field of no kind is ignored", "[2024-05-01 10:00:00.5]\t[worker-1]\t[7]",
         {{"__THREAD__", "7"}, {"microtime", std::to_string(kLineSeconds) + "500000"}}, kLineSeconds, 500000000},
        {"empty fields pass as level, then thread", "[2024-05-01 10:00:00.5]\t[]\t[]",
         {{"__LEVEL__", ""}, {"__THREAD__", ""}, {"microtime", std::to_string(kLineSeconds) + "500000"}},
         kLineSeconds, 500000000},
        {"a bracket closes only before a tab, a newline or the end", "[2024-05-01 10:00:00.5]\t[x]y.z]\tk:v",
         {{"__FILE__", "x]y.z"}, {"k", "v"}, {"microtime", std::to_string(kLineSeconds) + "500000"}}, kLineSeconds,
         500000000},
        {"sixteen epoch digits", "[1714557600123456]\tk:v", {{"k", "v"}, {"microtime", micro}}, kLineSeconds,
         123456000},
        {"pairs keep everything after the first colon", "[2024-05-01 10:00:00.5]\tk:v:w\tnocolon\te:\t:f",
         {{"k", "v:w"}, {"e", ""}, {"", "f"}, {"microtime", std::to_string(kLineSeconds) + "500000"}}, kLineSeconds,
         500000000},
        {"nanoseconds beyond microseconds are cut", "[2024-05-01 10:00:00.123456789]",
         {{"microtime", micro}}, kLineSeconds, 123456000},
        {"no fraction", "[2024-05-01 10:00:00]\tk:v",
         {{"k", "v"}, {"microtime", std::to_string(kLineSeconds) + "000000"}}, kLineSeconds, 0},
        {"no fraction and nothing after the time", "[2024-05-01 10:00:00]",
         {{"microtime", std::to_string(kLineSeconds) + "000000"}}, kLineSeconds, 0},
    };
    ASSERT_TRUE(mHarness.Init(kContentParserConfig));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PipelineEventGroup group = Lines({row.line});
        mHarness.Process(group);
        ASSERT_EQ(1u, group.GetEvents().size());
        // "pre" was there before parsing and keeps the first place; what the parser adds goes
        // behind it.
        Contents expected = {{"pre", "p"}};
        expected.insert(expected.end(), row.contents.begin(), row.contents.end());
        EXPECT_EQ(expected, test::ContentsOf(EventAt(group, 0)));
        EXPECT_EQ(row.seconds, EventAt(group, 0).GetTimestamp());
        EXPECT_EQ(row.nanoseconds, EventAt(group, 0).GetTimestampNanosecond());
    }
    EXPECT_EQ(rows.size(), mHarness.Counter("out_successful_events_total"));
    // The two rows without a fraction each warn about the missing microseconds, but the lines
    // still succeed with 000000.
    EXPECT_EQ(2u, mLog.Count({"\tparse ondral log time microsecond:fail\tstring:[2024-05-01 10:00:00]",
                              "\ttimeformat:%Y-%m-%d %H:%M:%S.%f"}))
        << mLog.All();
    // With the total also at two, no other row may have warned.
    EXPECT_EQ(2u, mLog.Lines().size()) << mLog.All();
    EXPECT_TRUE(test::TakeAlarms().empty());
}

// A pair named like the source does not replace it: both stay, in line order, and a lookup finds
// the later one. The JSON parser differs, as there a member of that name takes over the source's
// place.
TEST_F(ProcessorParseOndralNativeTest, PairKeyedLikeTheSourceKeepsTheSource) {
    ASSERT_TRUE(mHarness.Init(kContentParserConfig));
    const std::string line = "[2024-05-01 10:00:00.5]\tcontent:x";
    PipelineEventGroup group = Lines({line});
    mHarness.Process(group);
    EXPECT_EQ((Contents{{"pre", "p"},
                        {"content", line},
                        {"content", "x"},
                        {"microtime", std::to_string(kLineSeconds) + "500000"}}),
              test::ContentsOf(EventAt(group, 0)));
    EXPECT_EQ("x", EventAt(group, 0).GetContent("content")) << "a lookup sees the later one";
}

// "2024-5-1 10:0:0" is a prefix of "2024-5-1 10:0:05", so matching by prefix alone would give the
// second line the time of the first. The third and fourth lines repeat the same second with a
// fraction, after a dot and after a comma, and each must keep its own fraction.
TEST_F(ProcessorParseOndralNativeTest, ConsecutiveLinesShareTheParsedSecond) {
    ASSERT_TRUE(mHarness.Init(kContentParserConfig));
    // The short time text is cached as the bytes it takes; the next line extends its
    // seconds with a digit and must not take the cached second.
    PipelineEventGroup group = Lines({"[2024-5-1 10:0:0]",
                                      "[2024-5-1 10:0:05]",
                                      "[2024-5-1 10:0:05.25]\tk:v",
                                      "[2024-5-1 10:0:05,5]",
                                      "[2024-5-1 10:0:06.75]"});
    mHarness.Process(group);
    ASSERT_EQ(5u, group.GetEvents().size());
    // Seconds and "microtime" per line, in input order.
    const std::vector<std::pair<int64_t, std::string>> expected = {
        {kLineSeconds, std::to_string(kLineSeconds) + "000000"},
        {kLineSeconds + 5, std::to_string(kLineSeconds + 5) + "000000"},
        {kLineSeconds + 5, std::to_string(kLineSeconds + 5) + "250000"},
        {kLineSeconds + 5, std::to_string(kLineSeconds + 5) + "500000"},
        {kLineSeconds + 6, std::to_string(kLineSeconds + 6) + "750000"},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].first, EventAt(group, i).GetTimestamp());
        EXPECT_EQ(expected[i].second, EventAt(group, i).GetContent("microtime"));
    }
}

// Each row goes in twice, beside "pre" and alone, so one event survives without its source and the
// other is dropped as empty. Unlike in the JSON tests, the failed event that stays is not counted
// as successful.
TEST_F(ProcessorParseOndralNativeTest, UnusableTimesFailAndFollowTheOptions) {
    struct Row {
        const char* name;
        std::string line;
        const char* timeWarning; // the "parse ondral log time" pairs, "" for none
    };
    // A line without an opening bracket fails before any time is parsed, so it lacks the time
    // warning and gets only the discard warning. Digits are read as an epoch, which allows no dot,
    // and both time forms need their closing bracket.
    const Row rows[] = {
        {"no opening bracket", "2024-05-01 10:00:00\tk:v", ""},
        {"an epoch with a dot", "[1714557600.5]", "\tparse ondral log time:fail\tstring:[1714557600.5]\ttimeformat:%s"},
        {"an epoch without a closing bracket", "[1714557600", "\tparse ondral log time:fail\tstring:[1714557600"},
        {"a date-time without a closing bracket", "[2024-05-01 10:00:00",
         "\tparse ondral log time:fail\tstring:[2024-05-01 10:00:00"},
        {"a month out of range", "[2024-13-01 10:00:00]",
         "\tparse ondral log time:fail\tstring:[2024-13-01 10:00:00]\ttimeformat:%Y-%m-%d %H:%M:%S"},
    };
    ASSERT_TRUE(mHarness.Init(kContentParserConfig));
    uint64_t failed = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The counts below are per row, so earlier warnings must be gone.
        mLog.Clear();
        PipelineEventGroup group = Lines({row.line});
        group.AddLogEvent()->SetContent(std::string("content"), row.line);
        mHarness.Process(group);
        ASSERT_EQ(1u, group.GetEvents().size()) << "the event left empty is dropped";
        EXPECT_EQ((Contents{{"pre", "p"}}), test::ContentsOf(EventAt(group, 0)));
        failed += 2;
        EXPECT_EQ(failed, mHarness.Counter("out_failed_events_total"));
        EXPECT_EQ(failed / 2, mHarness.Counter("discarded_events_total"));
        EXPECT_EQ(0u, mHarness.Counter("out_successful_events_total"));
        // One time warning per event, or none at all for the row without a bracket.
        EXPECT_EQ(std::string(row.timeWarning).empty() ? 0u : 2u, mLog.Count({"\tparse ondral log time:"}));
        if (!std::string(row.timeWarning).empty()) {
            EXPECT_TRUE(mLog.Contains({row.timeWarning})) << mLog.All();
        }
        EXPECT_EQ(2u,
                  mLog.Count({"\tdiscard error timeformat log:" + row.line + "\tparsed time:0\tproject:test_project"
                              "\tlogstore:test_logstore\tfile:"}))
            << mLog.All();
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        // The two events raise equal alarms, which merge into one with a count of 2.
        ASSERT_EQ(1u, alarms.size());
        EXPECT_EQ("PARSE_TIME_FAIL_ALARM", alarms[0].type);
        // The 0 after the dollar sign is the parsed time, as in the discard warning.
        EXPECT_EQ(row.line + " $ 0", alarms[0].message);
        EXPECT_EQ(2, alarms[0].count);
    }
}

// An event with an empty source stays as it is, even with no other field, where the JSON parser
// would drop it. The two failures are this event and the one without the key; only the latter also
// counts as not found.
TEST_F(ProcessorParseOndralNativeTest, OtherEventsPassUnchanged) {
    ASSERT_TRUE(mHarness.Init(kContentParserConfig));
    PipelineEventGroup group = test::MakeLogGroup({{{"content", ""}}, {{"other", kSample}}});
    group.AddMetricEvent();
    mHarness.Process(group);
    EXPECT_EQ((std::vector<Contents>{{{"content", ""}}, {{"other", kSample}}}), test::ContentsOf(group));
    // ContentsOf lists just the two log events, so the metric event is covered by the size.
    EXPECT_EQ(3u, group.GetEvents().size());
    EXPECT_EQ(2u, mHarness.Counter("out_failed_events_total"));
    EXPECT_EQ(1u, mHarness.Counter("out_key_not_found_events_total"));
    EXPECT_TRUE(test::TakeAlarms().empty());
}

// Being too old removes the whole event. The source is kept on failure here, so the line cannot
// have vanished merely because its event was left empty.
TEST_F(ProcessorParseOndralNativeTest, OutdatedLinesAreRemoved) {
    ASSERT_TRUE(mHarness.Init(R"({"SourceKey": "content", "KeepingSourceWhenParseFail": true})"));
    // Exactly the interval behind the second line: it stays, the first goes.
    mClock.Advance(kLineSeconds + 60 + 43200 - mClock.Seconds());
    // The age of the first line: 43200 plus the 60 seconds between the two. The second is exactly
    // 43200 old, and only a larger gap counts as outdated.
    const int64_t gap = 43260;
    PipelineEventGroup group = Lines({"[2024-05-01 10:00:00.5]", "[2024-05-01 10:01:00.5]"});
    mHarness.Process(group);
    ASSERT_EQ(1u, group.GetEvents().size());
    EXPECT_EQ(kLineSeconds + 60, EventAt(group, 0).GetTimestamp());
    // The removed line shows up both as a history failure and as a discarded event.
    EXPECT_EQ(1u, mHarness.Counter("history_failure_total"));
    EXPECT_EQ(1u, mHarness.Counter("discarded_events_total"));
    EXPECT_EQ(1u, mHarness.Counter("out_successful_events_total"));
    EXPECT_TRUE(mLog.Contains({"\tdrop log event:log time falls more than 43200 secs behind current time\tlog time:"
                                   + std::to_string(kLineSeconds) + "\tgap:" + std::to_string(gap)
                                   + "\tproject:test_project\tlogstore:test_logstore\tconfig:test_config\tfile:"}))
        << mLog.All();
    const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
    ASSERT_EQ(1u, alarms.size());
    EXPECT_EQ("OUTDATED_LOG_ALARM", alarms[0].type);
    EXPECT_EQ("logTime: " + std::to_string(kLineSeconds) + ", log:[2024-05-01 10:00:00.5]", alarms[0].message);

    // The clock has not moved back, so this line is as old as the one removed above; only the flag
    // lets it stay.
    FLAGS_quenlo_discard_old_data = false;
    PipelineEventGroup kept = Lines({"[2024-05-01 10:00:00.5]"});
    mHarness.Process(kept);
    // The flag is global to the process. It is set back ahead of the check, so later tests find
    // discarding switched on.
    FLAGS_quenlo_discard_old_data = true;
    EXPECT_EQ(1u, kept.GetEvents().size());
}

} // namespace ferrow
