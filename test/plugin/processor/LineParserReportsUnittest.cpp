// What the four line parsers report about failed lines, side by side: which of them
// honour "log_parse_error", how the per-second budget of low-level reports limits
// them, how much of a huge line reaches the agent's log and alarms; that a group they
// touched outlives them; and that one parser serves several processing threads.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_config/AppConfig.h"
#include "app_config/loader/AppConfigLoader.h"
#include "logger/Logger.h"
#include "plugin/processor/ParseFailureReport.h"
#include "plugin/processor/ProcessorParseDelimiterNative.h"
#include "plugin/processor/ProcessorParseJsonNative.h"
#include "plugin/processor/ProcessorParseOndralNative.h"
#include "plugin/processor/ProcessorParseRegexNative.h"
#include "protobuf/zaq/zaq_logs.pb.h"
#include "test/support/AlarmCapture.h"
#include "test/support/LogCapture.h"
#include "test/support/ProcessorHarness.h"
#include "test/support/ScopedTimeZone.h"

namespace ferrow {

namespace {

using test::Contents;
using test::kLineSeconds;


// Builds a group of `events` identical events, each with the line as its single content under
// "content", the SourceKey of the configurations here.
PipelineEventGroup Repeat(const std::string& line, size_t events) {
    return test::MakeLogGroup(std::vector<Contents>(events, Contents{{"content", line}}));
}

// One parser under one configuration, behind a common face.
struct ParserCase {
    const char* name;
    // Must succeed before process is called. A case can be initialised again, as its harness stays
    // the same.
    std::function<bool(const Json::Value&)> init;
    std::function<void(PipelineEventGroup&)> process;
    std::function<uint64_t(const std::string&)> counter;
    // Destroys the processor but not the harness, which the other functions still hold.
    std::function<void()> destroy;
};

// A parser, its configuration, a line it parses and the contents the line becomes.
struct ParsedLine {
    ParserCase parser;
    const char* config;
    std::string line;
    Contents contents;
};

class LineParserReportsTest : public ::testing::Test {
protected:
    void SetUp() override { test::TakeAlarms(); }
    // The switch sits in the process-wide AppConfig, so a test that leaves it off would change
    // what later tests see.
    void TearDown() override { SetLogParseError(true); }

    static void SetLogParseError(bool on) {
        // Goes through the loader, the way a configuration document is read, instead of setting a
        // field directly.
        Json::Value document;
        document["log_parse_error"] = on;
        AppConfigLoader(*AppConfig::GetInstance()).LoadOtherConf(document);
    }

    // `masks`: the parser's pipeline has a masking processor.
    template <typename T>
    ParserCase Case(const char* name, bool masks = false) {
        // Shared by the four functions below, so copying a ParserCase into a vector of rows copies
        // the handles and not the parser. The harness lives until the last copy is gone.
        auto harness = std::make_shared<test::ProcessorHarness<T>>();
        // Set before the case is handed out, and so before init can run: the parser finds the flag
        // in its context from the start.
        harness->Context().SetMasksRecordsFlag(masks);
        return {name,
                [harness](const Json::Value& config) { return harness->Init(config); },
                [harness](PipelineEventGroup& group) { harness->Process(group); },
                [harness](const std::string& counter) { return harness->Counter(counter); },
                [harness] { harness->DestroyProcessor(); }};
    }

    // Starts the parser afresh in a new second with nothing reported yet, then has it
    // parse `events` events holding `line`.
    void ParseInNewSecond(ParserCase& parser, const char* config, const std::string& line, size_t events) {
        // A failure here leaves this helper but not the calling test, which then goes on to its
        // own checks.
        ASSERT_TRUE(parser.init(test::ParseConfig(config)));
        // The new second gives a full budget of reports, whatever earlier rows used up. The log
        // and the alarms are emptied after init, so what they hold afterwards comes from the
        // parsing alone.
        mClock.Advance(1);
        mLog.Clear();
        test::TakeAlarms();
        PipelineEventGroup group = Repeat(line, events);
        parser.process(group);
    }

    // Times in the lines are read as UTC, which makes 2024-05-01 10:00:00 equal to kLineSeconds on
    // any machine.
    test::ScopedTimeZone mZone{"UTC0"};
    test::LogCapture mLog{kLogWarning};
    // One minute after the lines dated 2024-05-01 10:00:00, which therefore count as recent, while
    // lines dated 2024-04-01 are a month old and count as outdated.
    test::ScopedMonitorClock mClock{kLineSeconds + 60};
};


} // namespace

TEST_F(LineParserReportsTest, LogParseErrorSwitch) {
    struct Row {
        ParserCase parser;
        const char* config;
        std::string line;
        // With the switch off: log lines left, and the alarms raised (type and count).
        size_t lines;
        std::vector<std::pair<std::string, int>> alarms;
    };
    // Each line fails in its parser: "abc" has no digits, "no time" has no time, the bracketed
    // time is a month old, "[1]" is valid JSON but no object, and "1" gives one column for two
    // keys. The regex and Ondral parsers fall silent with the switch off, apart from the alarm for
    // a missing time; the other two report as before.
    std::vector<Row> rows = {
        {Case<ProcessorParseRegexNative>("regex: nothing"),
         R"x({"SourceKey": "content", "Regex": "(\\d+)", "Keys": ["a"]})x", "abc", 0, {}},
        {Case<ProcessorParseOndralNative>("ondral: only the time alarm"), R"x({"SourceKey": "content"})x",
         "no time", 0, {{"PARSE_TIME_FAIL_ALARM", 1}}},
        {Case<ProcessorParseOndralNative>("ondral: outdated lines silently"), R"x({"SourceKey": "content"})x",
         "[2024-04-01 10:00:00.1]", 0, {}},
        {Case<ProcessorParseJsonNative>("json: not consulted"), R"x({"SourceKey": "content"})x", "[1]", 1,
         {{"PARSE_LOG_FAIL_ALARM", 1}}},
        {Case<ProcessorParseDelimiterNative>("delimiter: not consulted"),
         R"x({"SourceKey": "content", "Separator": ",", "Keys": ["a", "b"], "AllowingShortenedFields": false})x", "1",
         1, {{"PARSE_LOG_FAIL_ALARM", 1}}},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.parser.name);
        ASSERT_TRUE(row.parser.init(test::ParseConfig(row.config)));
        // Indexed by the switch: counters[1] is read after the pass with it on, counters[0] after
        // the pass with it off.
        std::vector<uint64_t> counters[2];
        // On comes first and off second, on the same parser. The log and the alarms are emptied at
        // the start of each pass, so what is checked after the loop was left by the pass with the
        // switch off.
        for (bool on : {true, false}) {
            SetLogParseError(on);
            mLog.Clear();
            test::TakeAlarms();
            PipelineEventGroup group = Repeat(row.line, 1);
            row.parser.process(group);
            for (const char* name : {"discarded_events_total", "out_failed_events_total",
                                     "out_successful_events_total", "history_failure_total"}) {
                counters[on].push_back(row.parser.counter(name));
            }
        }
        // Reduced to type and count, since the wording of the messages is not the subject here.
        std::vector<std::pair<std::string, int>> alarms;
        for (const test::RaisedAlarm& alarm : test::TakeAlarms()) {
            alarms.emplace_back(alarm.type, alarm.count);
        }
        EXPECT_EQ(row.alarms, alarms);
        EXPECT_EQ(row.lines, mLog.Lines().size()) << mLog.All();
        // The second event moved every counter the first moved, by as much.
        for (size_t i = 0; i < counters[0].size(); ++i) {
            // Counters add up over both passes. A failure counted once with the switch on reads 1
            // and then 2, and a counter the line does not touch reads 0 both times, so the switch
            // may silence reports but not the counting.
            EXPECT_EQ(counters[0][i], 2 * counters[1][i]) << "counter " << i;
        }
    }
}

// The bound of a quoted record counts bytes; a character it would cut is left out whole.
TEST(LogExcerptTest, TheBoundEndsBeforeACharacterItWouldCut) {
    struct Case {
        const char* title;
        std::string line;
        // In bytes, not characters.
        size_t kept;
    };
    const std::string euro = "\xE2\x82\xAC"; // three bytes
    // With N for kMaxLogExcerpt: after N-1 letters the three-byte character takes bytes N-1 to
    // N+1, so one byte of it would fit and N-1 bytes are kept. After N-3 letters it takes bytes
    // N-3 to N-1, fits exactly and is kept, and only the "b" behind it is dropped.
    const Case cases[] = {
        {"shorter than the bound", "abc", 3},
        {"ASCII at the bound", std::string(2000, 'a'), kMaxLogExcerpt},
        {"a three-byte character across the bound", std::string(kMaxLogExcerpt - 1, 'a') + euro + "b",
         kMaxLogExcerpt - 1},
        {"a three-byte character ending at the bound", std::string(kMaxLogExcerpt - 3, 'a') + euro + "b",
         kMaxLogExcerpt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Only the length is compared. It is enough here, because a split character would show as
        // a length of N where N-1 is expected.
        EXPECT_EQ(c.kept, LogExcerpt(StringView(c.line)).size());
    }
}

TEST_F(LineParserReportsTest, LowLevelBudgetPerSecond) {
    struct Row {
        ParserCase parser;
        const char* config;
        std::string line;
        std::string warning;
        std::string alarmType;
        int alarms; // of 150 failures in one second
    };
    // The budget is 100 warnings a second for all four parsers. They differ in the alarms: three
    // raise one for each of the 150 failures, while the JSON parser raises them under the same
    // budget as its warnings and stops at 100.
    std::vector<Row> rows = {
        {Case<ProcessorParseRegexNative>("regex: alarms continue"),
         R"x({"SourceKey": "content", "Regex": "(\\d+)", "Keys": ["a"]})x", "abc", "\tparse regex log fail:",
         "REGEX_MATCH_ALARM", 150},
        {Case<ProcessorParseOndralNative>("ondral: alarms continue"), R"x({"SourceKey": "content"})x", "no time",
         "\tdiscard error timeformat log:", "PARSE_TIME_FAIL_ALARM", 150},
        {Case<ProcessorParseDelimiterNative>("delimiter: alarms continue"),
         R"x({"SourceKey": "content", "Separator": ",", "Keys": ["a", "b"], "AllowingShortenedFields": false})x", "1",
         "\tparse delimiter log fail, keys count unmatch columns count", "PARSE_LOG_FAIL_ALARM", 150},
        {Case<ProcessorParseJsonNative>("json: alarms stop too"), R"x({"SourceKey": "content"})x", "[1]",
         "\tinvalid json object, log:", "PARSE_LOG_FAIL_ALARM", 100},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.parser.name);
        // 150 is above the budget of 100, so 50 warnings have to be held back.
        ParseInNewSecond(row.parser, row.config, row.line, 150);
        EXPECT_EQ(150u, row.parser.counter("out_failed_events_total")) << "every line is counted";
        EXPECT_EQ(150u, row.parser.counter("discarded_events_total"));
        EXPECT_EQ(100u, mLog.Count({row.warning})) << mLog.All().substr(0, 500);
        // Taking the alarms also empties the store, so the later call sees just those of the next
        // second.
        std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        // Repeats of one alarm are merged into a single entry that carries their number in count.
        ASSERT_EQ(1u, alarms.size());
        EXPECT_EQ(row.alarmType, alarms[0].type);
        EXPECT_EQ(row.alarms, alarms[0].count);

        // The next second has a budget again.
        mClock.Advance(1);
        // One more failure, after the clock has moved on by a second.
        PipelineEventGroup next = Repeat(row.line, 1);
        row.parser.process(next);
        // The log was not cleared in between: 100 warnings from the first second and one from this
        // one.
        EXPECT_EQ(101u, mLog.Count({row.warning}));
        alarms = test::TakeAlarms();
        ASSERT_EQ(1u, alarms.size());
        EXPECT_EQ(1, alarms[0].count);
    }
}

TEST_F(LineParserReportsTest, HugeLinesAreQuotedShort) {
    // 65536 bytes, far above what may be quoted, and made of a letter that no digit pattern,
    // separator or bracket matches.
    const std::string filler(64 * 1024, 'x');
    struct Row {
        ParserCase parser;
        const char* config;
        std::string line;
    };
    // One row for each way a parser can give up, as each has a report of its own. For example,
    // (x+) does match the filler but yields one group for two keys; the filler in quotes is valid
    // JSON but a string and no object; and a lone opening quote leaves a delimiter field without
    // an end.
    std::vector<Row> rows = {
        {Case<ProcessorParseRegexNative>("regex: no match"),
         R"x({"SourceKey": "content", "Regex": "(\\d+)", "Keys": ["a"]})x", filler},
        {Case<ProcessorParseRegexNative>("regex: too few groups"),
         R"x({"SourceKey": "content", "Regex": "(x+)", "Keys": ["a", "b"]})x", filler},
        {Case<ProcessorParseJsonNative>("json: parse error"), R"x({"SourceKey": "content"})x", "{" + filler},
        {Case<ProcessorParseJsonNative>("json: no object"), R"x({"SourceKey": "content"})x", "\"" + filler + "\""},
        {Case<ProcessorParseDelimiterNative>("delimiter: malformed"),
         R"x({"SourceKey": "content", "Separator": ",", "Keys": ["a"]})x", "\"" + filler},
        {Case<ProcessorParseDelimiterNative>("delimiter: column count"),
         R"x({"SourceKey": "content", "Separator": ",", "Keys": ["a", "b"], "AllowingShortenedFields": false})x",
         filler},
        {Case<ProcessorParseOndralNative>("ondral: no closing bracket"), R"x({"SourceKey": "content"})x",
         "[" + filler},
        {Case<ProcessorParseOndralNative>("ondral: no time"), R"x({"SourceKey": "content"})x", filler},
        {Case<ProcessorParseOndralNative>("ondral: bad time"), R"x({"SourceKey": "content"})x", "[2024-13-01 " + filler + "]"},
        {Case<ProcessorParseOndralNative>("ondral: outdated"), R"x({"SourceKey": "content"})x",
         "[2024-04-01 10:00:00.1]\tk:" + filler},
        {Case<ProcessorParseOndralNative>("ondral: no fraction"), R"x({"SourceKey": "content"})x",
         "[2024-05-01 10:00:00]\tk:" + filler},
    };
    // Room for the report's own words around the quoted part.
    const size_t limit = 1024 + 256;
    // A single event per row, in a second of its own, so the budget cannot hold back the report
    // that is measured.
    for (Row& row : rows) {
        SCOPED_TRACE(row.parser.name);
        ParseInNewSecond(row.parser, row.config, row.line, 1);
        const std::vector<std::string> lines = mLog.Lines();
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        // One of the two channels is enough. The check keeps the loops below from passing merely
        // because there was nothing to look at.
        EXPECT_FALSE(lines.empty() && alarms.empty()) << "the line is reported";
        for (const std::string& line : lines) {
            // The whole log line is measured, with its prefix and the report's own words, against
            // the limit of 1280 bytes.
            EXPECT_GT(limit, line.size()) << line.substr(0, 100);
        }
        for (const test::RaisedAlarm& alarm : alarms) {
            EXPECT_GT(limit, alarm.message.size()) << alarm.message.substr(0, 100);
        }
    }
}

// In a pipeline that masks its records, what a parser could not handle is reported
// without a byte of the record: the masking comes after it, and the log and the alarms
// would hold what the masking is for.
TEST_F(LineParserReportsTest, AMaskingPipelineReportsNoRecord) {
    // The part after "=" is what the checks search for. The text has no digits-only match, no
    // comma and no time, so one string can make each of the parsers fail.
    const std::string secret = "password=hunter2";
    struct Row {
        ParserCase parser;
        const char* config;
        std::string line;
    };
    // The second argument of Case marks the pipeline as masking. The failures match those of the
    // test before, including two groups for three keys and the month 13, and the secret is part of
    // each line.
    std::vector<Row> rows = {
        {Case<ProcessorParseRegexNative>("regex: no match", true),
         R"x({"SourceKey": "content", "Regex": "(\\d+)", "Keys": ["a"]})x", secret},
        {Case<ProcessorParseRegexNative>("regex: too few groups", true),
         R"x({"SourceKey": "content", "Regex": "(\\w+)=(\\w+)", "Keys": ["a", "b", "c"]})x", secret},
        {Case<ProcessorParseJsonNative>("json: parse error", true), R"x({"SourceKey": "content"})x", "{" + secret},
        {Case<ProcessorParseDelimiterNative>("delimiter: malformed", true),
         R"x({"SourceKey": "content", "Separator": ",", "Keys": ["a"]})x", "\"" + secret},
        {Case<ProcessorParseDelimiterNative>("delimiter: column count", true),
         R"x({"SourceKey": "content", "Separator": ",", "Keys": ["a", "b"], "AllowingShortenedFields": false})x",
         secret},
        {Case<ProcessorParseOndralNative>("ondral: no time", true), R"x({"SourceKey": "content"})x", secret},
        {Case<ProcessorParseOndralNative>("ondral: bad time", true), R"x({"SourceKey": "content"})x",
         "[2024-13-01 " + secret + "]"},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.parser.name);
        ParseInNewSecond(row.parser, row.config, row.line, 1);
        const std::vector<std::string> lines = mLog.Lines();
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        // Leaving out the record must not turn into leaving out the report.
        EXPECT_FALSE(lines.empty() && alarms.empty()) << "the failure is reported";
        for (const std::string& line : lines) {
            EXPECT_EQ(std::string::npos, line.find("hunter2")) << line;
        }
        for (const test::RaisedAlarm& alarm : alarms) {
            EXPECT_EQ(std::string::npos, alarm.message.find("hunter2")) << alarm.message;
            // The alarm says why the record is missing, so that a reader does not take the gap for
            // an empty line.
            EXPECT_NE(std::string::npos, alarm.message.find("not quoted: the pipeline masks its records"))
                << alarm.message;
        }
    }
}

TEST_F(LineParserReportsTest, GroupsOutliveTheParsers) {
    // The rows cover the different origins of a key or value: key names from the configuration,
    // pieces of the line, the whole line, renamed sources, generated names such as __column1__,
    // and computed text. With no Quote set to an apostrophe, '2''3' stays as it is; with it set,
    // '1 is a field without an end, so that row fails and keeps its source twice, as "raw" and as
    // "__raw_log__".
    std::vector<ParsedLine> rows = {
        {Case<ProcessorParseRegexNative>("regex"),
         R"x({"SourceKey": "content", "Regex": "(\\w+) (\\w+)", "Keys": ["first", "second"],
             "KeepingSourceWhenParseSucceed": true, "RenamedSourceKey": "raw"})x",
         "hello world", {{"first", "hello"}, {"second", "world"}, {"raw", "hello world"}}},
        {Case<ProcessorParseRegexNative>("regex, whole line"),
         R"x({"SourceKey": "content", "Regex": "(.*)", "Keys": ["line"]})x", "hello world",
         {{"line", "hello world"}}},
        {Case<ProcessorParseJsonNative>("json"),
         R"x({"SourceKey": "content", "KeepingSourceWhenParseSucceed": true, "RenamedSourceKey": "raw"})x",
         R"x({"k":{"n":[1]}})x", {{"k", R"x({"n":[1]})x"}, {"raw", R"x({"k":{"n":[1]}})x"}}},
        {Case<ProcessorParseDelimiterNative>("delimiter"),
         R"x({"SourceKey": "content", "Separator": ",", "Keys": ["a"], "KeepingSourceWhenParseSucceed": true,
             "RenamedSourceKey": "raw"})x",
         "1,'2''3'", {{"a", "1"}, {"__column1__", "'2''3'"}, {"raw", "1,'2''3'"}}},
        {Case<ProcessorParseDelimiterNative>("delimiter, failed with the raw copy"),
         R"x({"SourceKey": "content", "Separator": ",", "Quote": "'", "Keys": ["a"],
             "KeepingSourceWhenParseFail": true, "CopingRawLog": true, "RenamedSourceKey": "raw"})x",
         "'1", {{"raw", "'1"}, {"__raw_log__", "'1"}}},
        {Case<ProcessorParseOndralNative>("ondral"),
         R"x({"SourceKey": "content", "KeepingSourceWhenParseSucceed": true, "RenamedSourceKey": "raw"})x",
         "[2024-05-01 10:00:00.5]\t[INFO]\tk:v",
         {{"__LEVEL__", "INFO"},
          {"k", "v"},
          {"microtime", std::to_string(kLineSeconds) + "500000"},
          {"raw", "[2024-05-01 10:00:00.5]\t[INFO]\tk:v"}}},
    };
    // The order matters: the parser fills the group, is destroyed, and only then is the group
    // read. A key or value still pointing into the parser would be read after its memory was
    // freed.
    for (ParsedLine& row : rows) {
        SCOPED_TRACE(row.parser.name);
        ASSERT_TRUE(row.parser.init(test::ParseConfig(row.config)));
        PipelineEventGroup group = Repeat(row.line, 2);
        row.parser.process(group);
        row.parser.destroy();
        // Config strings of the destroyed parser are freed: every key and value of the
        // group is read while it becomes the wire message.
        zaq_logs::LogGroup logGroup;
        for (const auto& event : group.GetEvents()) {
            zaq_logs::Log* log = logGroup.add_logs();
            log->set_time(static_cast<uint32_t>(event->GetTimestamp()));
            for (const auto& [key, value] : event.Cast<LogEvent>()) {
                zaq_logs::Log::Content* content = log->add_contents();
                // Pointer and size are passed because the entries are views, which need not end in
                // a zero byte. The message takes a copy.
                content->set_key(key.data(), key.size());
                content->set_value(value.data(), value.size());
            }
        }
        std::string bytes;
        // Writing the message out and reading it back compares the bytes that would be sent, not
        // the objects in memory.
        ASSERT_TRUE(logGroup.SerializeToString(&bytes));
        zaq_logs::LogGroup decoded;
        ASSERT_TRUE(decoded.ParseFromString(bytes));
        ASSERT_EQ(2, decoded.logs_size());
        for (const zaq_logs::Log& log : decoded.logs()) {
            Contents contents;
            for (const zaq_logs::Log::Content& content : log.contents()) {
                contents.emplace_back(content.key(), content.value());
            }
            // Contents is a sequence, so the order of the entries counts as well as their text,
            // and both events have to match.
            EXPECT_EQ(row.contents, contents);
        }
    }
}

TEST_F(LineParserReportsTest, OneParserServesSeveralThreads) {
    // These lines all parse. The expected contents include text a parser has to build, such as 1.5
    // becoming "1.500000", the doubled quote in "2""3" becoming a single one, and .5 seconds
    // becoming the 500000 at the end of microtime.
    std::vector<ParsedLine> rows = {
        {Case<ProcessorParseRegexNative>("regex"), R"x({"SourceKey": "content", "Regex": "(\\w+) (\\w+)",
             "Keys": ["a", "b"]})x",
         "hello world", {{"a", "hello"}, {"b", "world"}}},
        {Case<ProcessorParseJsonNative>("json"), R"x({"SourceKey": "content"})x", R"x({"a":{"b":[1,"x"]},"c":1.5})x",
         {{"a", R"x({"b":[1,"x"]})x"}, {"c", "1.500000"}}},
        {Case<ProcessorParseDelimiterNative>("delimiter"),
         R"x({"SourceKey": "content", "Separator": ",", "Keys": ["a"]})x", "1,\"2\"\"3\"",
         {{"a", "1"}, {"__column1__", "2\"3"}}},
        {Case<ProcessorParseOndralNative>("ondral"), R"x({"SourceKey": "content"})x",
         "[2024-05-01 10:00:00.5]\tk:v", {{"k", "v"}, {"microtime", std::to_string(kLineSeconds) + "500000"}}},
    };
    constexpr size_t kThreads = 4;
    constexpr size_t kGroups = 20;
    constexpr size_t kEvents = 50;
    for (ParsedLine& row : rows) {
        SCOPED_TRACE(row.parser.name);
        // Done once, before a thread starts. From then on the threads share the initialised parser
        // and call nothing but process on it.
        ASSERT_TRUE(row.parser.init(test::ParseConfig(row.config)));
        // One slot per thread, sized in advance: a thread writes to its own slot, so no lock is
        // needed and the vector does not move.
        std::vector<size_t> matching(kThreads, 0);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it while the threads run. The rest
            // is captured by reference and stays valid until the joins below.
            threads.emplace_back([&, t] {
                for (size_t g = 0; g < kGroups; ++g) {
                    // The group belongs to one thread, which leaves the parser as the thing
                    // shared.
                    PipelineEventGroup group = Repeat(row.line, kEvents);
                    row.parser.process(group);
                    for (const Contents& contents : test::ContentsOf(group)) {
                        // Counted here and checked after the join, so a wrong event shows up as a
                        // number that is too low for its thread.
                        matching[t] += contents == row.contents ? 1 : 0;
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (size_t t = 0; t < kThreads; ++t) {
            // 20 groups of 50 events, so 1000 per thread.
            EXPECT_EQ(kGroups * kEvents, matching[t]) << "thread " << t;
        }
        // 4 * 20 * 50 = 4000 for the one parser. A lost update between threads would leave the
        // counter lower, even with all contents right.
        EXPECT_EQ(kThreads * kGroups * kEvents, row.parser.counter("out_successful_events_total"));
    }
}

} // namespace ferrow
