/*
 * Runs ProcessorParseTimestampNative on groups of time texts under a fake clock and checks the
 * resulting event times, removals, counters, log lines and alarms. TimeTextGroup numbers its
 * events and ExpectOutcomes finds them again by that number, so the comparison still fits after
 * removals. Several tests aim at the shortcut for texts that repeat the seconds of an earlier one
 * in the group, whose result has to equal that of a full parse. Flags, application settings, the
 * monitor clock and the time zone are shared by the whole process, so tests that change them have
 * to restore them.
 */
#include "plugin/processor/ProcessorParseTimestampNative.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "app_config/loader/AppConfigLoader.h"
#include "common/FerrowCommonFlags.h"
#include "common/Strptime.h"
#include "common/TimeUtil.h"
#include "models/MetricEvent.h"
#include "monitor/AlarmManager.h"
#include "monitor/MonitorClock.h"
#include "plugin/processor/ParseFailureReport.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FakeWallClock.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/ProcessorHarness.h"
#include "test/support/ScopedTimeZone.h"

namespace ferrow {

namespace {

using test::RaisedAlarm;

constexpr char kType[] = "processor_parse_timestamp_native";
// 2024-05-01 10:00:00 UTC.
constexpr int64_t k10 = 1714557600;
// The time events carry before the processor runs.
constexpr int64_t kOld = 7;

// "time" holds the text; "n" numbers the event from `first` on, to find it after removals.
PipelineEventGroup TimeTextGroup(const std::vector<std::string>& texts, size_t first = 0) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    group.SetMetadata(EventGroupMetaKey::LOG_FILE_PATH, test::kLogFilePath);
    for (size_t i = 0; i < texts.size(); ++i) {
        LogEvent* event = group.AddLogEvent();
        // No text in these tests stands for second 7, so an event still at kOld shows that the
        // processor left its time alone.
        event->SetTimestamp(kOld);
        event->SetContent("time", texts[i]);
        // With a start other than 0, a group of one event can carry the number that the event has
        // in a larger group, which lets the two be compared.
        event->SetContent("n", std::to_string(first + i));
    }
    return group;
}

// What became of one event: its new time, kept with its old time, or removed.
struct Outcome {
    enum Kind { kParsed, kFailed, kDropped } kind;
    // Seconds and nanoseconds are compared only for kParsed; the other two kinds leave them at
    // their defaults.
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    // The text is host local time, so the second moves with the zone.
    bool local = true;
};
// Takes the second as if the text were in UTC; ExpectOutcomes then subtracts the zone offset. For
// k10 in a zone eight hours ahead that is 1714557600 - 28800 = 1714528800.
Outcome Local(int64_t seconds, uint32_t nanoseconds = 0) {
    return {Outcome::kParsed, seconds, nanoseconds, true};
}
// Meant for texts whose instant does not depend on the host zone, such as %s values or a format
// with an accepted SourceTimezone.
Outcome Utc(int64_t seconds, uint32_t nanoseconds = 0) {
    return {Outcome::kParsed, seconds, nanoseconds, false};
}
// These constants share their names with the enumerators, which are reached through the scope of
// Outcome.
const Outcome kFailed{Outcome::kFailed};
const Outcome kDropped{Outcome::kDropped};

// The events may come in any order, but each must be a log event whose "n" is a number below
// expected.size(): stoul throws on text that is no number, and at() on a number that is too large.
void ExpectOutcomes(const PipelineEventGroup& group, const std::vector<Outcome>& expected, int zoneOffset) {
    // A slot that no event fills stays null, which is how a removed event is recognised below.
    std::vector<const LogEvent*> byNumber(expected.size(), nullptr);
    for (const PipelineEventPtr& event : group.GetEvents()) {
        const LogEvent& log = event.Cast<LogEvent>();
        byNumber.at(std::stoul(std::string(log.GetContent("n")))) = &log;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        const Outcome& want = expected[i];
        const LogEvent* log = byNumber[i];
        if (want.kind == Outcome::kDropped) {
            EXPECT_EQ(nullptr, log);
            continue;
        }
        // A failed ASSERT returns from this helper only, so the calling test goes on with its next
        // case.
        ASSERT_NE(nullptr, log);
        if (want.kind == Outcome::kFailed) {
            EXPECT_EQ(kOld, log->GetTimestamp());
            EXPECT_FALSE(log->GetTimestampNanosecond().has_value());
            continue;
        }
        EXPECT_EQ(want.seconds - (want.local ? zoneOffset : 0), log->GetTimestamp());
        // The nanoseconds must be set even when the text has no fraction: Local(k10) expects an
        // optional that holds 0, not an empty one as after a failure.
        EXPECT_EQ(std::optional<uint32_t>(want.nanoseconds), log->GetTimestampNanosecond());
    }
}

class ProcessorParseTimestampNativeTest : public ::testing::Test {
protected:
    // The clock stands at 11:00 UTC, one hour after k10. Times more than 43200 seconds back count
    // as outdated, so 10:00 local time in a zone eight hours ahead, which is 02:00 UTC and 32400
    // seconds back, is still kept.
    void SetUp() override {
        test::TakeAlarms();
        SetNow(k10 + 3600);
    }

    void SetNow(int64_t seconds) { mClock.Set(test::FakeWallClock::TimePoint(std::chrono::seconds(seconds))); }

    // The configuration with "SourceKey" "time" added.
    bool Init(const std::string& config) {
        Json::Value value = test::ParseJsonText(config);
        // The key is added to whatever configuration is given, so a test that needs it missing has
        // to call mHarness.Init itself.
        value["SourceKey"] = "time";
        // The processor judges the age of an event by this clock instead of the system's;
        // otherwise the fixed dates of 2024 would all be outdated.
        return mHarness.Init(value, [this](ProcessorParseTimestampNative& p) { p.SetClock(mClock.AsClock()); });
    }

    test::LogCapture mLog;
    // Declared before the harness and therefore destroyed after it, so the clock outlives the
    // processor that was given access to it.
    test::FakeWallClock mClock;
    test::ProcessorHarness<ProcessorParseTimestampNative> mHarness;
};

} // namespace

TEST_F(ProcessorParseTimestampNativeTest, TimesOfOneGroupInEachZone) {
    constexpr char kSeconds[] = R"({"SourceFormat": "%Y-%m-%d %H:%M:%S"})";
    constexpr char kFraction[] = R"({"SourceFormat": "%Y-%m-%d %H:%M:%S.%f"})";
    // Under %s the digits after the tenth are a fraction: 1714557600123 is second 1714557600 plus
    // 123000000 nanoseconds. The nine digits 171455760 are a time in 1975, so that event is
    // dropped as outdated.
    constexpr char kEpoch[] = R"({"SourceFormat": "%s"})";
    struct Case {
        const char* name;
        const char* config;
        std::vector<std::string> texts;
        // Fractions are scaled to nanoseconds by their number of digits: .123 is 123000000 and
        // .4567 is 456700000. Digits after the ninth are cut and not rounded, so .1234567899 gives
        // 123456789.
        std::vector<Outcome> expected;
    };
    // Order within a case matters, since later texts may reuse what an earlier one yielded. After
    // "10:0:5" the text "10:0:59" starts with the very same characters, so comparing prefixes
    // alone would return second 5 instead of 59; the digit behind the prefix has to be looked at
    // too.
    const std::vector<Case> cases = {
        {"the same second twice", kSeconds, {"2024-05-01 10:00:00", "2024-05-01 10:00:00"}, {Local(k10), Local(k10)}},
        {".123 then .4567 after the same second",
         kFraction,
         {"2024-05-01 10:00:00.123", "2024-05-01 10:00:00.4567"},
         {Local(k10, 123000000), Local(k10, 456700000)}},
        {".x after a full parse fails", kFraction, {"2024-05-01 10:00:00.123", "2024-05-01 10:00:00.x"},
         {Local(k10, 123000000), kFailed}},
        {"a new second is parsed in full",
         kFraction,
         {"2024-05-01 10:00:00.5", "2024-05-01 10:00:01.5", "2024-05-01 10:00:00.5"},
         {Local(k10, 500000000), Local(k10 + 1, 500000000), Local(k10, 500000000)}},
        {"text after the fraction stays out of the prefix",
         kFraction,
         {"2024-05-01 10:00:00.123Z", "2024-05-01 10:00:00.129Z"},
         {Local(k10, 123000000), Local(k10, 129000000)}},
        {"a fraction beyond nine digits keeps nine",
         kFraction,
         {"2024-05-01 10:00:00.1234567891", "2024-05-01 10:00:00.1234567899"},
         {Local(k10, 123456789), Local(k10, 123456789)}},
        {"a digit after the prefix extends the seconds",
         kSeconds,
         {"2024-05-01 10:0:5", "2024-05-01 10:0:59"},
         {Local(k10 + 5), Local(k10 + 59)}},
        {"trailing text is accepted", kSeconds, {"2024-05-01 10:00:00 trailing", "2024-05-01 10:00:00 other"},
         {Local(k10), Local(k10)}},
        {"%s with thirteen digits", kEpoch, {"1714557600123"}, {Utc(k10, 123000000)}},
        {"%s: the same seconds with and without a fraction, then the next second",
         kEpoch,
         {"1714557600", "1714557600123", "1714557600 x", "1714557601", "171455760"},
         {Utc(k10), Utc(k10, 123000000), Utc(k10), Utc(k10 + 1), kDropped}},
        {"SourceTimezone GMT+08:00",
         R"({"SourceFormat": "%Y-%m-%d %H:%M:%S", "SourceTimezone": "GMT+08:00"})",
         {"2024-05-01 08:00:00"},
         {Utc(k10 - 10 * 3600)}},
        {"SourceTimezone UTC+8 is refused: host local time",
         R"({"SourceFormat": "%Y-%m-%d %H:%M:%S", "SourceTimezone": "UTC+8"})",
         {"2024-05-01 10:00:00"},
         {Local(k10)}},
        {"a positive SourceYear for a year-less format",
         R"({"SourceFormat": "%m-%d %H:%M:%S", "SourceYear": 2024})",
         {"05-01 10:00:00"},
         {Local(k10)}},
        {"a text that does not match", kSeconds, {"2024-05-01", "x"}, {kFailed, kFailed}},
        {"outdated and kept side by side",
         kSeconds,
         {"2024-04-01 10:00:00", "2024-05-01 10:00:00"},
         {kDropped, Local(k10)}},
    };
    for (const test::TestZone& zone : test::kTestZones) {
        // Scoped to one round of the loop, so each zone is undone before the next one is set.
        test::ScopedTimeZone timeZone(zone.tz);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(zone.tz) + ": " + c.name);
            ASSERT_TRUE(Init(c.config));
            PipelineEventGroup group = TimeTextGroup(c.texts);
            mHarness.Process(group);
            // The offset moves only the Local expectations. In the GMT+08:00 case the text 08:00
            // is 00:00 UTC, or k10 - 36000, in whatever zone the host is; that lies 39600 seconds
            // behind the clock, still inside the limit of 43200.
            ExpectOutcomes(group, c.expected, zone.offsetSeconds);
        }
    }
}

TEST_F(ProcessorParseTimestampNativeTest, ValueInsideItsLineIsReadOnlyToItsEnd) {
    test::ScopedTimeZone timeZone("UTC0");
    ASSERT_TRUE(Init(R"({"SourceFormat": "%Y-%m-%d %H:%M:%S.%f"})"));
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    const std::string line = "2024-05-01 10:00:00.123456 x";
    // The copy lies in the group's own source buffer, so the views stored below without copying
    // remain valid while the group is in use.
    const StringBuffer copy = group.GetSourceBuffer()->CopyString(line);
    // The field is a group of the line that ends before the line does.
    const StringView field(copy.data, std::string("2024-05-01 10:00:00.12").size());
    // Two equal events are needed because the first has no earlier text to build on. Reading past
    // the end of the field would find the digits 3456 as well and give 123456000 nanoseconds
    // instead of 120000000.
    for (int i = 0; i < 2; ++i) {
        group.AddLogEvent()->SetContentNoCopy("time", field);
    }
    mHarness.Process(group);
    for (const PipelineEventPtr& event : group.GetEvents()) {
        EXPECT_EQ(k10, event->GetTimestamp());
        EXPECT_EQ(std::optional<uint32_t>(120000000), event->GetTimestampNanosecond())
            << "full parse, then the shortcut";
    }
}

// Random groups: every text read through the group's shortcut gets exactly the time a
// full parse of it alone gives.
TEST_F(ProcessorParseTimestampNativeTest, ShortcutAgreesWithFullParse) {
    test::ScopedTimeZone timeZone("CST-8");
    // The fixed seed repeats the same texts on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(47);
    // Both bounds are included, which is why the indexes into tails stop at tails.size() - 1.
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    auto digits = [&](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += static_cast<char>('0' + pick(0, 9));
        }
        return text;
    };
    // The empty tail is listed twice and is therefore drawn more often. "+08:00" and "5" come
    // last, where the pick(0, 3) of the %s format does not reach them.
    const std::vector<std::string> tails = {"", "", "Z", " x", "+08:00", "5"};
    struct Format {
        const char* format;
        std::function<std::string()> text;
    };
    // Each format draws from a handful of seconds, so texts of one group often share theirs and
    // the shortcut gets used. The ranges cross the edges on purpose: a fraction of 11 digits with
    // the tail "5" has 12, beyond the nine that are kept, and "10:0:5" with the same tail turns
    // into second 55.
    const std::vector<Format> formats = {
        {"%Y-%m-%d %H:%M:%S.%f",
         [&] {
             return "2024-05-01 10:00:0" + std::to_string(pick(0, 2)) + "." + digits(pick(1, 11))
                 + tails[pick(0, tails.size() - 1)];
         }},
        {"%s", [&] { return "171455760" + std::to_string(pick(0, 2)) + digits(pick(0, 6)) + tails[pick(0, 3)]; }},
        {"%Y-%m-%d %H:%M:%S",
         [&] { return "2024-05-01 10:0:" + std::to_string(pick(0, 6)) + tails[pick(0, tails.size() - 1)]; }},
    };
    for (const Format& format : formats) {
        SCOPED_TRACE(format.format);
        ASSERT_TRUE(Init(std::string(R"({"SourceFormat": ")") + format.format + "\"}"));
        for (int round = 0; round < 200; ++round) {
            std::vector<std::string> texts;
            // The size is drawn once, in the initialiser of the loop. It is at least two, because
            // a single text has no earlier one to take a shortcut from.
            for (int i = pick(2, 8); i > 0; --i) {
                texts.push_back(format.text());
            }
            PipelineEventGroup together = TimeTextGroup(texts);
            mHarness.Process(together);
            std::string alone;
            for (size_t i = 0; i < texts.size(); ++i) {
                // Alone in its group, the text can only be parsed in full. Passing i gives the
                // event the same "n" as in the large group, without which the descriptions could
                // not be equal.
                PipelineEventGroup one = TimeTextGroup({texts[i]}, i);
                mHarness.Process(one);
                alone += test::DescribeGroup(one);
            }
            std::string joined;
            for (const std::string& text : texts) {
                joined += text + " | ";
            }
            ASSERT_EQ(alone, test::DescribeGroup(together)) << joined;
        }
    }
}

// An error in a mandatory parameter makes Init fail and is reported with "abort"; a bad optional
// one is reported too, but Init succeeds with the parameter ignored or set to its default. Each
// case expects exactly one log line and one alarm.
TEST_F(ProcessorParseTimestampNativeTest, InitReports) {
    const std::string abort = std::string(": abort, module: ") + kType + ", config: test_config";
    const std::string ignore = std::string(": ignore param, module: ") + kType + ", config: test_config";
    struct Case {
        const char* name;
        const char* config;
        bool ok;
        // The context's log line, as parts, and the configuration alarm's text.
        std::vector<std::string> line;
        std::string alarm;
    };
    const std::vector<Case> cases = {
        {"no SourceKey", R"({"SourceFormat": "%s"})", false,
         {"failed to parse config:mandatory param SourceKey is missing", "module:processor_parse_timestamp_native",
          "config:test_config"},
         "mandatory param SourceKey is missing" + abort},
        {"empty SourceFormat", R"({"SourceKey": "time", "SourceFormat": ""})", false,
         {"failed to parse config:mandatory string param SourceFormat is empty"},
         "mandatory string param SourceFormat is empty" + abort},
        {"UTC+8", R"({"SourceKey": "time", "SourceFormat": "%s", "SourceTimezone": "UTC+8"})", true,
         {"problem encountered in config parsing:string param SourceTimezone is not valid", "action:ignore param",
          "module:processor_parse_timestamp_native", "config:test_config"},
         "string param SourceTimezone is not valid" + ignore},
        {"GMT+8:00", R"({"SourceKey": "time", "SourceFormat": "%s", "SourceTimezone": "GMT+8:00"})", true,
         {"string param SourceTimezone is not valid"}, "string param SourceTimezone is not valid" + ignore},
        {"SourceTimezone as a number", R"({"SourceKey": "time", "SourceFormat": "%s", "SourceTimezone": 8})", true,
         {"param SourceTimezone is not of type string", "action:ignore param"},
         "param SourceTimezone is not of type string" + ignore},
        {"SourceYear as a string", R"({"SourceKey": "time", "SourceFormat": "%s", "SourceYear": "2024"})", true,
         {"param SourceYear is not of type int", "action:use default value instead", "default value:-1"},
         std::string("param SourceYear is not of type int: use default value instead, default value: -1, module: ")
             + kType + ", config: test_config"},
        {"a year-less format with the default SourceYear",
         R"({"SourceKey": "time", "SourceFormat": "%m-%d %H:%M:%S"})", true,
         {"problem encountered in config parsing:SourceFormat has no year and SourceYear is negative: every event "
          "will be discarded as outdated",
          "module:processor_parse_timestamp_native", "config:test_config"},
         std::string("SourceFormat has no year and SourceYear is negative: every event will be discarded as "
                     "outdated, module: ")
             + kType + ", config: test_config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mLog.Clear();
        // The harness is called directly because the fixture's Init would add the SourceKey that
        // the first case leaves out.
        EXPECT_EQ(c.ok, mHarness.Init(test::ParseJsonText(c.config)));
        EXPECT_EQ(1u, mLog.Lines().size()) << mLog.All();
        EXPECT_TRUE(mLog.Contains(c.line)) << mLog.All();
        // Comparing the whole list also rejects additional alarms, and taking them leaves none
        // behind for the next case.
        EXPECT_EQ(std::vector<RaisedAlarm>({{"CATEGORY_CONFIG_ALARM", c.alarm, "test_region", "test_project", "test_config", "test_logstore"}}),
                  test::TakeAlarms());
    }
    // Formats that set the year, and a year given for one that does not: no report.
    for (const char* config : {R"({"SourceFormat": "%Y"})", R"({"SourceFormat": "%d/%b/%y:%H"})",
                               R"({"SourceFormat": "%D %T"})", R"({"SourceFormat": "%F %T"})",
                               R"({"SourceFormat": "%EC%Ey"})", R"({"SourceFormat": "%c"})",
                               R"({"SourceFormat": "%x"})", R"({"SourceFormat": "%s"})",
                               R"({"SourceFormat": "%m-%d", "SourceYear": 0})"}) {
        // Some of these formats hold the year inside a composite conversion: %F stands for
        // %Y-%m-%d and %D for %m/%d/%y. %s fixes the instant without any year, and a SourceYear of
        // 0 is not negative, so neither calls for the warning.
        SCOPED_TRACE(config);
        mLog.Clear();
        EXPECT_TRUE(Init(config));
        EXPECT_EQ("", mLog.All());
        EXPECT_TRUE(test::TakeAlarms().empty());
    }
    // "%%Y" is a literal, no year.
    EXPECT_TRUE(Init(R"({"SourceFormat": "%%Y %m"})"));
    // What remains of the format sets a month but no year, and without a SourceYear the default of
    // -1 applies, so the one alarm is the year-less warning.
    EXPECT_EQ(1u, test::TakeAlarms().size());
}

TEST_F(ProcessorParseTimestampNativeTest, YearlessFormatWithoutYearDropsEveryEvent) {
    ASSERT_TRUE(Init(R"({"SourceFormat": "%m-%d %H:%M:%S"})"));
    EXPECT_EQ(1u, test::TakeAlarms().size()) << "one warning at Init";
    PipelineEventGroup group = TimeTextGroup({"05-01 10:00:00", "05-01 10:00:01"});
    mHarness.Process(group);
    EXPECT_TRUE(group.GetEvents().empty());
    // Both counters rise for the same two events: one names the cause, the other counts the
    // removal.
    EXPECT_EQ(2, mHarness.Counter("history_failure_total"));
    EXPECT_EQ(2, mHarness.Counter("discarded_events_total"));
}

TEST_F(ProcessorParseTimestampNativeTest, YearZeroTakesTheCurrentYear) {
    // The text's year is the clock's: today's date is read in this year; across New
    // Year the rule moves it (Strptime reads the system clock, so shown directly).
    SetNow(static_cast<int64_t>(::time(nullptr)));
    ASSERT_TRUE(Init(R"({"SourceFormat": "%m-%d %H:%M:%S", "SourceYear": 0})"));
    // The text is written in the host's local zone and read back in the same one, so this test
    // does not have to set a zone.
    const int64_t then = static_cast<int64_t>(::time(nullptr)) - 60;
    PipelineEventGroup group = TimeTextGroup({FormatLocalTime(then, "%m-%d %H:%M:%S")});
    mHarness.Process(group);
    ASSERT_EQ(1u, group.GetEvents().size());
    EXPECT_EQ(then, group.GetEvents()[0]->GetTimestamp());

    // In struct tm the year counts from 1900 and the month from 0, so 125 is 2025, 124 is 2024 and
    // month 11 is December. The empty braces set the remaining fields to zero.
    struct tm december31 {};
    december31.tm_mon = 11;
    december31.tm_mday = 31;
    struct tm january1 {};
    january1.tm_year = 125;
    january1.tm_mon = 0;
    january1.tm_mday = 1;
    // The first argument is the date from the text, the second the present date. Simply taking the
    // present year would give 125 and place the event almost a year in the future.
    EXPECT_EQ(124, InferYear(december31, january1)) << "12-31 read on 2025-01-01 is of 2024";
}

TEST_F(ProcessorParseTimestampNativeTest, FailuresAreCountedAndReportedWithinTheBudget) {
    // Puts the flag values back when the test ends, also when an ASSERT leaves it early.
    gflags::FlagSaver flags;
    FLAGS_ferrow_low_level_alarm_speed = 2;
    // With the monitor clock held at 1000, no monitor time passes between the five failures.
    SetMonitorClockSource([] { return int64_t{1000}; });
    ASSERT_TRUE(Init(R"({"SourceFormat": "%Y-%m-%d %H:%M:%S"})"));
    mLog.Clear();
    PipelineEventGroup group = TimeTextGroup({"bad", "bad", "bad", "bad", "bad"});
    mHarness.Process(group);
    // The FlagSaver restores flags only, so the clock source has to be cleared by hand.
    SetMonitorClockSource(nullptr);

    EXPECT_EQ(5u, group.GetEvents().size());
    // The offset of 0 has no effect here, as failed events are compared with kOld.
    ExpectOutcomes(group, {kFailed, kFailed, kFailed, kFailed, kFailed}, 0);
    EXPECT_EQ(5, mHarness.Counter("out_failed_events_total"));
    EXPECT_EQ(0, mHarness.Counter("out_successful_events_total"));
    EXPECT_EQ(2u, mLog.Count({"parse time fail:bad\tproject:test_project\tlogstore:test_logstore\tfile:/var/log/app.log"}))
        << "warnings stop at the budget";
    // The five equal failures merge into one alarm whose last value is the count 5, while the log
    // stops after two lines, the value given to the flag.
    std::vector<RaisedAlarm> expected = {
        {"PARSE_TIME_FAIL_ALARM", "bad %Y-%m-%d %H:%M:%S", "test_region", "test_project", "test_config", "test_logstore", 5}};
    EXPECT_EQ(expected, test::TakeAlarms()) << "alarms do not";
}

// A source key that holds a whole record: its first KiB is quoted, not all of it.
TEST_F(ProcessorParseTimestampNativeTest, AFailedTimeTextIsQuotedByItsFirstKiB) {
    ASSERT_TRUE(Init(R"({"SourceFormat": "%Y-%m-%d %H:%M:%S"})"));
    mLog.Clear();
    test::TakeAlarms();
    const std::string text(3000, 'x');
    PipelineEventGroup group = TimeTextGroup({text});
    mHarness.Process(group);
    // Built from the constant, the expectation follows a changed limit as long as that stays below
    // the 3000 characters of the text.
    const std::string quoted(kMaxLogExcerpt, 'x');
    // The tab straight after the quoted part proves the cut, since a longer quote would have
    // another x in that place.
    EXPECT_EQ(1u, mLog.Count({"parse time fail:" + quoted + "\tproject:"})) << mLog.All().substr(0, 200);
    std::vector<RaisedAlarm> expected = {{"PARSE_TIME_FAIL_ALARM", quoted + " %Y-%m-%d %H:%M:%S", "test_region",
                                          "test_project", "test_config", "test_logstore", 1}};
    EXPECT_EQ(expected, test::TakeAlarms());
}

TEST_F(ProcessorParseTimestampNativeTest, OutdatedEventsAndCountersWithReportsOnAndOff) {
    test::ScopedTimeZone timeZone("UTC0");
    // One day before k10 is 90000 seconds behind the clock at k10 + 3600, well beyond the limit of
    // 43200.
    const int64_t old = k10 - 86400;
    // The setting governs log lines and alarms but must not change events or counters, so the
    // checks of those are the same in both rounds.
    for (bool reports : {true, false}) {
        SCOPED_TRACE(reports ? "log_parse_error on" : "log_parse_error off");
        Json::Value agent(Json::objectValue);
        agent["log_parse_error"] = reports;
        AppConfigLoader(*AppConfig::GetInstance()).LoadOtherConf(agent);
        ASSERT_TRUE(Init(R"({"SourceFormat": "%Y-%m-%d %H:%M:%S"})"));
        mLog.Clear();

        PipelineEventGroup group = TimeTextGroup({"2024-04-30 10:00:00", "2024-05-01 10:00:00", "bad"});
        group.AddMetricEvent();
        group.AddLogEvent()->SetContent("other", "2024-05-01 10:00:00");
        mHarness.Process(group);

        // Five events go in and only the outdated one is removed, so the others move up: the good
        // text is at 0, the bad one at 1, the metric event at 2 and the event without the key at
        // 3.
        ASSERT_EQ(4u, group.GetEvents().size());
        EXPECT_EQ(k10, group.GetEvents()[0]->GetTimestamp());
        EXPECT_TRUE(group.GetEvents()[2].Is<MetricEvent>());
        EXPECT_EQ(1, mHarness.Counter("history_failure_total"));
        EXPECT_EQ(1, mHarness.Counter("discarded_events_total"));
        EXPECT_EQ(2, mHarness.Counter("out_failed_events_total")) << "the bad text and the metric event";
        EXPECT_EQ(1, mHarness.Counter("out_key_not_found_events_total"));
        EXPECT_EQ(1, mHarness.Counter("out_successful_events_total"));

        const std::vector<RaisedAlarm> alarms = test::TakeAlarms();
        if (!reports) {
            EXPECT_TRUE(alarms.empty());
            EXPECT_EQ("", mLog.All());
            continue;
        }
        // The parse failure is expected first although the outdated text leads the group, so the
        // order of the two alarms is part of the check.
        const std::vector<RaisedAlarm> expected = {
            {"PARSE_TIME_FAIL_ALARM", "bad %Y-%m-%d %H:%M:%S", "test_region", "test_project", "test_config", "test_logstore"},
            {"OUTDATED_LOG_ALARM", "logTime: " + std::to_string(old), "test_region", "test_project", "test_config", "test_logstore"}};
        EXPECT_EQ(expected, alarms);
        EXPECT_TRUE(mLog.Contains({"drop log event:log time falls more than 43200 secs behind current time\tlog time:"
                                       + std::to_string(old) + "\tgap:" + std::to_string(k10 + 3600 - old)
                                       + "\tproject:test_project\tlogstore:test_logstore\tconfig:test_config\tfile:/var/log/app.log"}))
            << mLog.All();
    }
    // The loop wrote to the shared AppConfig and ended with false, which would silence the reports
    // in tests that run later.
    AppConfigLoader(*AppConfig::GetInstance()).LoadOtherConf(test::ParseJsonText(R"({"log_parse_error": true})"));

    // Without discarding, only times that are not positive go.
    gflags::FlagSaver flags;
    FLAGS_quenlo_discard_old_data = false;
    ASSERT_TRUE(Init(R"({"SourceFormat": "%s"})"));
    // 1000000000 is a time in 2001, long outdated by the clock, yet it is kept while the flag is
    // off; -5 is removed all the same.
    PipelineEventGroup group = TimeTextGroup({"1000000000", "-5"});
    mHarness.Process(group);
    ExpectOutcomes(group, {Utc(1000000000), kDropped}, 0);
}

TEST_F(ProcessorParseTimestampNativeTest, EightThreadsGiveTheSingleThreadResult) {
    // With TZ unset, glibc's mktime frees and copies its zone name on every call, under a
    // lock of its own that ThreadSanitizer does not see; a set zone leaves it alone.
    test::ScopedTimeZone timeZone("CST-8");
    ASSERT_TRUE(Init(R"({"SourceFormat": "%Y-%m-%d %H:%M:%S.%f"})"));
    // Each run of 50 texts shares one second, and n shifts the minutes and fractions from group to
    // group. For n = 2 and i = 50 the text is "2024-05-01 10:03:00.352"; every third one also
    // carries a "Z".
    auto makeGroup = [](size_t n) {
        std::vector<std::string> texts;
        for (size_t i = 0; i < 200; ++i) {
            texts.push_back("2024-05-01 10:0" + std::to_string((n + i / 50) % 10) + ":00." + std::to_string(i * 7 + n)
                            + (i % 3 == 0 ? "Z" : ""));
        }
        // One outdated and one unreadable text make removal and failure take place in each group
        // as well.
        texts.push_back("2024-01-01 00:00:00.0");
        texts.push_back("bad");
        return TimeTextGroup(texts);
    };
    // All threads use the one processor of the fixture, so anything that a Process call left in it
    // for another call to pick up could show as a difference from the single-thread result.
    const auto [concurrent, alone]
        = test::RunOnThreads(8, makeGroup, [this](PipelineEventGroup& group) { mHarness.Process(group); });
    EXPECT_EQ(alone, concurrent);
}

} // namespace ferrow
