/*
 * Feeds raw JSON text to a ProcessorParseJsonNative and checks what becomes of each event. A test
 * initialises the harness with a JSON config, lets it process a group in place, then reads back
 * the events, the counters, the captured log lines and the raised alarms. Counters keep adding up
 * within one test, so the loops compare running totals. Log lines and alarms are cleared or taken
 * per row where their exact number matters. Alarms outlive a fixture and have to be drained before
 * a test starts.
 */
#include "plugin/processor/ProcessorParseJsonNative.h"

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
using test::kContentParserConfig;

// Ends up in the "file" pair of the warnings; kTail below spells the same path out, so the two
// must change together.
constexpr char kFile[] = "/var/log/app.json";

// The log capture and the clock stand before the harness, so they exist before the processor does
// and are destroyed after it.
class ProcessorParseJsonNativeTest : public ::testing::Test {
protected:
    // Drops alarms left by an earlier test, which would otherwise upset the exact alarm counts.
    void SetUp() override { test::TakeAlarms(); }

    test::LogCapture mLog{kLogWarning};
    test::ScopedMonitorClock mClock{1700000000};
    test::ProcessorHarness<ProcessorParseJsonNative> mHarness;
};

// One event "pre" = "p", "content" = value, in a group read from kFile.
PipelineEventGroup OneLine(const std::string& value) {
    PipelineEventGroup group = test::MakeLogGroup({{{"pre", "p"}, {"content", value}}});
    group.SetMetadata(EventGroupMetaKey::LOG_FILE_PATH, kFile);
    return group;
}

// Arrays nested depth times around an empty innermost one: Nested(2) is "[[]]". As a member value
// it sits one level deeper, since the enclosing object counts too.
std::string Nested(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace

// Each bad config must be refused with one error line and one alarm. The valid Init at the end
// uses the same harness, so a refused config must not block a later one.
TEST_F(ProcessorParseJsonNativeTest, InitNeedsSourceKey) {
    struct Row {
        const char* name;
        const char* config;
        const char* error;
    };
    const Row rows[] = {
        {"missing", R"({})", "mandatory param SourceKey is missing"},
        {"not a string", R"({"SourceKey": 1})", "param SourceKey is not of type string"},
        {"empty", R"({"SourceKey": ""})", "mandatory string param SourceKey is empty"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mLog.Clear();
        EXPECT_FALSE(mHarness.Init(row.config));
        EXPECT_TRUE(mLog.Contains({"error\tplugin/processor/ProcessorParseJsonNative.cpp:",
                                   std::string("\tfailed to parse config:") + row.error
                                       + "\tmodule:processor_parse_json_native\tconfig:test_config"}))
            << mLog.All();
        // Taking the alarms also empties the store, so the next row again expects exactly one.
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        ASSERT_EQ(1u, alarms.size());
        EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarms[0].type);
        EXPECT_EQ(std::string(row.error) + ": abort, module: processor_parse_json_native, config: test_config",
                  alarms[0].message);
    }
    ASSERT_TRUE(mHarness.Init(kContentParserConfig));
    const std::vector<std::string> counters = mHarness.CounterNames();
    // Keeps begin() + 4 within the vector. Further counters may follow, but these four must come
    // first and in this order.
    ASSERT_LE(4u, counters.size());
    EXPECT_EQ((std::vector<std::string>{"discarded_events_total", "out_failed_events_total",
                                        "out_key_not_found_events_total", "out_successful_events_total"}),
              std::vector<std::string>(counters.begin(), counters.begin() + 4));
}

// Contents compare in order, so each row pins the position of a field as well as its value. "pre"
// stands before the source in the event and shows where the members land.
TEST_F(ProcessorParseJsonNativeTest, ConvertsTopLevelMembers) {
    struct Row {
        const char* name;
        std::string value;
        Contents contents;
    };
    // The form of a number depends on its depth: 1.5 as a member becomes "1.500000", while 2.5
    // inside an array stays "2.5". 18446744073709551615 is the largest unsigned 64-bit value; one
    // more is held as a double and gains six decimals. In the repeated-member row "pre" is
    // overwritten where it stood, and "k" takes 2 in the place it got with 1. The last row nests
    // 999 arrays in one object, 1000 levels, the deepest input these tests expect to pass.
    const std::vector<Row> rows = {
        {"every kind of value, in order, source gone",
         R"({"a":1,"b":"x","c":true,"d":null,"e":1.5,"f":[1,2.5],"g":{ "h" : 1 }})",
         {{"pre", "p"},
          {"a", "1"},
          {"b", "x"},
          {"c", "true"},
          {"d", ""},
          {"e", "1.500000"},
          {"f", "[1,2.5]"},
          {"g", R"({"h":1})"}}},
        {"a member named like the source key keeps its place", R"({"content":"inner","x":"1"})",
         {{"pre", "p"}, {"content", "inner"}, {"x", "1"}}},
        {"a repeated member keeps its first place and its last value", R"({"k":1,"pre":"q","k":2})",
         {{"pre", "q"}, {"k", "2"}}},
        {"escapes decoded, nested strings re-escaped", R"({"s":"caf\u00e9 \"q\"","n":{"s":"a\"b\n"}})",
         {{"pre", "p"}, {"s", "caf\xC3\xA9 \"q\""}, {"n", R"({"s":"a\"b\n"})"}}},
        {"integers stay decimal, other numbers take six decimals",
         R"({"i":-2147483648,"u":4294967295,"l":-9223372036854775808,"m":18446744073709551615,
             "over":18446744073709551616,"exp":1e3,"neg":-0.5})",
         {{"pre", "p"},
          {"i", "-2147483648"},
          {"u", "4294967295"},
          {"l", "-9223372036854775808"},
          {"m", "18446744073709551615"},
          {"over", "18446744073709551616.000000"},
          {"exp", "1000.000000"},
          {"neg", "-0.500000"}}},
        {"a byte-order mark is skipped", "\xEF\xBB\xBF{\"a\":\"b\"}", {{"pre", "p"}, {"a", "b"}}},
        {"white space after the object", "{\"a\":1} \r\n\t", {{"pre", "p"}, {"a", "1"}}},
        {"an empty object", "{}", {{"pre", "p"}}},
        {"nested members, elements and empty levels in compact form",
         R"({"n":{ "a" : [ 1, {"b":"x","c":[]}, [[]], {} ], "d" : {"e":null,"f":false} },"z":[{}]})",
         {{"pre", "p"}, {"n", R"({"a":[1,{"b":"x","c":[]},[[]],{}],"d":{"e":null,"f":false}})"}, {"z", "[{}]"}}},
        {"nesting of 1000 levels", "{\"deep\":" + Nested(999) + "}", {{"pre", "p"}, {"deep", Nested(999)}}},
    };
    ASSERT_TRUE(mHarness.Init(kContentParserConfig));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PipelineEventGroup group = OneLine(row.value);
        mHarness.Process(group);
        ASSERT_EQ(1u, group.GetEvents().size());
        EXPECT_EQ(row.contents, test::ContentsOf(group.GetEvents()[0].Cast<LogEvent>()));
    }
    // One success per row, the empty object included: it adds no field, but "pre" keeps its event
    // alive.
    EXPECT_EQ(rows.size(), mHarness.Counter("out_successful_events_total"));
    EXPECT_EQ(0u, mHarness.Counter("out_failed_events_total"));
    EXPECT_TRUE(mLog.Lines().empty()) << mLog.All();
    EXPECT_TRUE(test::TakeAlarms().empty());
}

// Every row goes in twice, once beside "pre" and once alone. Both events fail and lose their
// source, so the second is left empty and dropped.
TEST_F(ProcessorParseJsonNativeTest, FailuresAreCountedReportedAndFollowTheOptions) {
    struct Row {
        const char* name;
        // A std::string, because one row holds a NUL byte that would end a C string early.
        std::string value;
        // The warning's pairs after its key, "" for none; the alarm's text follows.
        std::string warning;
        // Compared as a prefix only, so rows with very long input need to give just the start.
        std::string alarm;
    };
    const std::string kTail = "\tproject:test_project\tlogstore:test_logstore\tfile:/var/log/app.json";
    // Offsets count bytes: {"a":1} takes seven, so the stray byte after it is at 7, and the
    // unterminated {"a":1 ends at 6. The NUL row needs explicit lengths: 7 + 1 + 1 = 9 for the
    // value, and 16 more for "parse json fail:" makes 25. An object around 1000 arrays is 1001
    // levels, one more than the accepted case above.
    const std::vector<Row> rows = {
        {"text after the object", R"({"a":1}x)",
         "\tparse json log fail, log:{\"a\":1}x\trapidjson offset:7\trapidjson error:2" + kTail,
         "parse json fail:{\"a\":1}x"},
        {"text after a NUL byte", std::string("{\"a\":1}\0{", 9), "\trapidjson offset:7\trapidjson error:2",
         std::string("parse json fail:{\"a\":1}\0{", 25)},
        {"an unterminated object", R"({"a":1)", "\trapidjson offset:6\trapidjson error:", "parse json fail:{\"a\":1"},
        {"an array", "[1,2]", "\tinvalid json object, log:[1,2]" + kTail, "invalid json object:[1,2]"},
        {"a string", R"("text")", "\tinvalid json object, log:\"text\"", "invalid json object:\"text\""},
        {"a number", "12", "\tinvalid json object, log:12", "invalid json object:12"},
        {"nesting of 1001 levels", "{\"deep\":" + Nested(1000) + "}", "\tparse json log fail", "parse json fail:"},
        {"200000 opening brackets", std::string(200000, '['), "\tparse json log fail", "parse json fail:[[[["},
    };
    ASSERT_TRUE(mHarness.Init(kContentParserConfig));
    uint64_t failed = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mLog.Clear();
        // One event left with nothing is dropped, one with another field stays.
        PipelineEventGroup group = OneLine(row.value);
        group.AddLogEvent()->SetContent(std::string("content"), row.value);
        mHarness.Process(group);
        ASSERT_EQ(1u, group.GetEvents().size());
        EXPECT_EQ((Contents{{"pre", "p"}}), test::ContentsOf(group.GetEvents()[0].Cast<LogEvent>()));
        failed += 2;
        EXPECT_EQ(failed, mHarness.Counter("out_failed_events_total"));
        EXPECT_EQ(failed / 2, mHarness.Counter("discarded_events_total"));
        EXPECT_EQ(failed / 2, mHarness.Counter("out_successful_events_total")) << "the failed event that stays";
        // One warning per event, whereas the two equal alarms merge into one with a count of 2.
        ASSERT_EQ(2u, mLog.Lines().size()) << mLog.All();
        EXPECT_EQ(0u, mLog.Lines()[0].find("warning\tplugin/processor/ProcessorParseJsonNative.cpp:"));
        EXPECT_NE(std::string::npos, mLog.Lines()[0].find(row.warning)) << mLog.Lines()[0];
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        ASSERT_EQ(1u, alarms.size());
        EXPECT_EQ("PARSE_LOG_FAIL_ALARM", alarms[0].type);
        EXPECT_EQ(0u, alarms[0].message.find(row.alarm)) << alarms[0].message.substr(0, 64);
        EXPECT_EQ(2, alarms[0].count);
        // Type and message are copied from the alarm itself, so this checks the region, project,
        // config and logstore.
        EXPECT_EQ((test::RaisedAlarm{alarms[0].type, alarms[0].message, "test_region", "test_project", "test_config",
                                     "test_logstore", 2}),
                  alarms[0]);
    }
}

// An empty source is removed like a failed one, but without a warning, an alarm or a failure
// count. The event holding nothing else is still dropped and counted as discarded.
TEST_F(ProcessorParseJsonNativeTest, EmptyValueFailsSilently) {
    ASSERT_TRUE(mHarness.Init(kContentParserConfig));
    PipelineEventGroup group = test::MakeLogGroup({{{"content", ""}}, {{"pre", "p"}, {"content", ""}}});
    mHarness.Process(group);
    ASSERT_EQ(1u, group.GetEvents().size());
    EXPECT_EQ((Contents{{"pre", "p"}}), test::ContentsOf(group.GetEvents()[0].Cast<LogEvent>()));
    EXPECT_EQ(0u, mHarness.Counter("out_failed_events_total"));
    EXPECT_EQ(1u, mHarness.Counter("discarded_events_total"));
    EXPECT_EQ(1u, mHarness.Counter("out_successful_events_total"));
    EXPECT_TRUE(mLog.Lines().empty()) << mLog.All();
    EXPECT_TRUE(test::TakeAlarms().empty());
}

// A missing key counts both as not found and as failed, yet the event stays as it was. The metric
// event adds to none of the counters checked here.
TEST_F(ProcessorParseJsonNativeTest, OtherEventsPassUnchanged) {
    ASSERT_TRUE(mHarness.Init(kContentParserConfig));
    PipelineEventGroup group = test::MakeLogGroup({{{"other", R"({"a":1})"}}});
    group.AddMetricEvent();
    group.AddLogEvent()->SetContent(std::string("content"), std::string(R"({"a":1})"));
    mHarness.Process(group);
    ASSERT_EQ(3u, group.GetEvents().size());
    EXPECT_EQ((Contents{{"other", R"({"a":1})"}}), test::ContentsOf(group.GetEvents()[0].Cast<LogEvent>()));
    EXPECT_TRUE(group.GetEvents()[1].Is<MetricEvent>());
    EXPECT_EQ((Contents{{"a", "1"}}), test::ContentsOf(group.GetEvents()[2].Cast<LogEvent>()));
    EXPECT_EQ(1u, mHarness.Counter("out_key_not_found_events_total"));
    EXPECT_EQ(1u, mHarness.Counter("out_failed_events_total"));
    EXPECT_EQ(1u, mHarness.Counter("out_successful_events_total"));
}

// The source does not hold its old place: it returns under its new name behind the parsed members.
// The extra "__raw_log__" copy appears only on the event that failed, although CopingRawLog is set
// for both.
TEST_F(ProcessorParseJsonNativeTest, KeptSourceComesBackAfterTheMembers) {
    ASSERT_TRUE(mHarness.Init(R"({"SourceKey": "content", "KeepingSourceWhenParseSucceed": true,
        "KeepingSourceWhenParseFail": true, "CopingRawLog": true, "RenamedSourceKey": "raw"})"));
    PipelineEventGroup group = test::MakeLogGroup({{{"content", R"({"a":1})"}}, {{"content", "[1]"}}});
    mHarness.Process(group);
    EXPECT_EQ((std::vector<Contents>{{{"a", "1"}, {"raw", R"({"a":1})"}},
                                     {{"raw", "[1]"}, {"__raw_log__", "[1]"}}}),
              test::ContentsOf(group));
}

} // namespace ferrow
