/*
 * Checks a log filter from JSON configuration to surviving events: a config text goes to the
 * harness's Init, a group built from plain field lists goes through Process, and what is left is
 * read back as field lists. The cases cover the condition tree, the paired key and regex lists,
 * the Include map, the order in which those are consulted, and the repair of bad UTF-8. Log lines
 * and alarms gather outside the processor, so tests clear or drain them before judging a new step.
 * The budget test also changes a process-wide setting and the monitor clock, and puts both back.
 */
#include "plugin/processor/ProcessorFilterNative.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "app_config/AppConfig.h"
#include "app_config/loader/AppConfigLoader.h"
#include "models/MetricEvent.h"
#include "models/RawEvent.h"
#include "models/SpanEvent.h"
#include "monitor/AlarmManager.h"
#include "monitor/MonitorClock.h"
#include "test/support/AlarmCapture.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/ProcessorHarness.h"

namespace ferrow {

namespace {

using test::RaisedAlarm;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Adds one log event per field list, with contents set in list order; an empty list still gives an
// event, one without contents.
PipelineEventGroup MakeGroup(const std::vector<Fields>& events) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (const Fields& fields : events) {
        LogEvent* event = group.AddLogEvent();
        for (const auto& [key, value] : fields) {
            event->SetContent(key, value);
        }
    }
    return group;
}

// The fields of each log event left in the group, in order.
std::vector<Fields> Remaining(const PipelineEventGroup& group) {
    std::vector<Fields> events;
    for (const PipelineEventPtr& event : group.GetEvents()) {
        Fields fields;
        // The cast takes for granted that the group holds log events alone, so a test that adds
        // other kinds has to inspect the group itself.
        for (const auto& [key, value] : event.Cast<LogEvent>()) {
            // Keys and values are copied into strings because Run returns this result after its
            // local group, and with it the group's hold on the buffer, is gone.
            fields.emplace_back(std::string(key), std::string(value));
        }
        events.push_back(fields);
    }
    return events;
}

// The second the low-level alarm budget counts in.
std::atomic<int64_t> sBudgetSecond{1000};
// The clock source is handed over as the address of this function, so the second it reports lives
// in a namespace-scope variable that the test can advance.
int64_t BudgetSecond() {
    return sBudgetSecond.load();
}

// Keeps an event whose level is exactly ERROR or WARN and whose msg does not contain heartbeat.
// {"level": "WARN", "msg": "disk full"} passes both operands; with msg "heartbeat ok" the inner
// leaf is true, the not turns it false, and the and fails.
constexpr char kExampleTree[] = R"({"ConditionExp": {"operator": "and", "operands": [
    {"key": "level", "exp": "ERROR|WARN", "type": "regex"},
    {"operator": "not", "operands": [{"key": "msg", "exp": ".*heartbeat.*", "type": "regex"}]}]}})";

const std::string kErrorLine = "failed to parse config:";
// Ends the log form of a configuration error. The alarm form carries the same two names but
// separates them with commas, so the alarm texts are spelled out where they are expected.
const std::string kModuleTail = "\tmodule:processor_filter_regex_native\tconfig:test_config";

class ProcessorFilterNativeTest : public ::testing::Test {
protected:
    // Drains alarms left by earlier tests; otherwise the exact comparisons with TakeAlarms would
    // see them too.
    void SetUp() override { test::TakeAlarms(); }

    // Init, then the events of `events` that stay.
    std::vector<Fields> Filter(const std::string& config, const std::vector<Fields>& events) {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can stand only in functions
        // returning void. After a refused config the run therefore still goes on, and the config
        // text in the message tells which one it was.
        EXPECT_TRUE(mHarness.Init(test::ParseJsonText(config))) << config;
        return Run(events);
    }
    // The events that stay, as the processor leaves them.
    std::vector<Fields> Run(const std::vector<Fields>& events) {
        // Works with whatever the last Init configured, so one Init can serve many runs.
        PipelineEventGroup group = MakeGroup(events);
        mHarness.Process(group);
        return Remaining(group);
    }

    // Declared before the harness, so the capture is constructed first and destroyed last and
    // covers the processor's whole life.
    test::LogCapture mLog;
    test::ProcessorHarness<ProcessorFilterNative> mHarness;
};

} // namespace

TEST_F(ProcessorFilterNativeTest, ExampleTree) {
    const Fields errorDiskFull = {{"level", "ERROR"}, {"msg", "disk full"}};
    const Fields warnDiskFull = {{"level", "WARN"}, {"msg", "disk full"}};
    const Fields errorWithoutMessage = {{"level", "ERROR"}};
    EXPECT_EQ(std::vector<Fields>({errorDiskFull, warnDiskFull, errorWithoutMessage}),
              Filter(kExampleTree,
                     {errorDiskFull,
                      {{"level", "ERROR"}, {"msg", "heartbeat ok"}},
                      warnDiskFull,
                      {{"level", "ERRORS"}, {"msg", "disk full"}},
                      {{"msg", "disk full"}},
                      errorWithoutMessage,
                      {}}))
        << "heartbeat, ERRORS (whole value), no level and no contents go; not over an absent field is true";
    const Fields debug = {{"level", "DEBUG"}};
    // "Or" and "Regex" are written in mixed case on purpose of the check: operator and type names
    // are matched without regard to case. INFO satisfies neither leaf and goes.
    EXPECT_EQ(std::vector<Fields>({errorWithoutMessage, debug}),
              Filter(R"({"ConditionExp": {"operator": "Or", "operands": [
                         {"key": "level", "exp": "ERROR", "type": "regex"},
                         {"key": "level", "exp": "DEBUG", "type": "Regex"}]}})",
                     {errorWithoutMessage, {{"level", "INFO"}}, debug}));
}

TEST_F(ProcessorFilterNativeTest, ConditionGrammar) {
    // A leaf that is valid by itself, so a condition built from it is refused for its structure
    // and not for the leaf.
    const std::string leaf = R"({"key": "a", "exp": "x", "type": "regex"})";
    struct Case {
        const char* name;
        std::string condition;
        bool ok;
        // Lines of the main log before the refusal.
        std::vector<std::string> messages;
    };
    // The logged names are in lower case whatever the config wrote: "XOR" is reported as xor and
    // "Match" as match. The two rows with a numeric key fix the order of checks: without a type
    // the type is reported, with a valid type the key is refused without a line of its own.
    // Operands that are no list do not make an operator node, so that object is read as a leaf and
    // fails for its missing type.
    const std::vector<Case> cases = {
        {"and with three operands", R"({"operator": "and", "operands": [)" + leaf + "," + leaf + "," + leaf + "]}",
         false, {}},
        {"not with two operands", R"({"operator": "not", "operands": [)" + leaf + "," + leaf + "]}", false, {}},
        {"xor", R"({"operator": "xor", "operands": [)" + leaf + "," + leaf + "]}", false, {"invalid operator:xor"}},
        {"an unknown operator inside", R"({"operator": "or", "operands": [)" + leaf + R"(, {"operator": "XOR",
             "operands": []}]})",
         false, {"invalid operator:xor"}},
        {"REGEX in capitals, AND too", R"({"operator": "AND", "operands": [)" + leaf
             + R"(, {"key": "b", "exp": "y", "type": "REGEX"}]})",
         true, {}},
        {"no type", R"({"key": "a", "exp": "x"})", false, {"invalid func type:"}},
        {"another type", R"({"key": "a", "exp": "x", "type": "Match"})", false, {"invalid func type:match"}},
        {"a key that is no string, with a type", R"({"key": 1, "exp": "x", "type": "regex"})", false, {}},
        {"a key that is no string, without type", R"({"key": 1, "exp": "x"})", false, {"invalid func type:"}},
        {"a lone opening parenthesis", R"({"key": "a", "exp": "(", "type": "regex"})", false, {}},
        {"an operand that is no object", R"({"operator": "not", "operands": ["a"]})", false, {}},
        {"operands that are no list: a leaf without type", R"({"operator": "not", "operands": {}})", false,
         {"invalid func type:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mLog.Clear();
        Json::Value config(Json::objectValue);
        config["ConditionExp"] = test::ParseJsonText(c.condition);
        // Guards the table: a ConditionExp that is no object is refused with a different error,
        // the one in the first row of InitErrorsAndPrecedence.
        ASSERT_TRUE(config["ConditionExp"].isObject());
        EXPECT_EQ(c.ok, mHarness.Init(config));
        std::vector<std::string> expected;
        for (const std::string& message : c.messages) {
            expected.push_back("error\t\t" + message);
        }
        // The refusal comes last, after any line about the detail. An accepted condition must
        // leave the log empty.
        if (!c.ok) {
            expected.push_back("error\t\t" + kErrorLine + "object param ConditionExp is not valid" + kModuleTail);
        }
        std::vector<std::string> lines;
        for (const std::string& line : mLog.Lines()) {
            // "level\tfile:line\tmessage": the level and the message.
            const size_t location = line.find('\t');
            // Cuts out file:line so that edits to the source do not break the comparison. For
            // "error\tf.cpp:12\t\tinvalid func type:" the first tab is at 5 and the next at 14,
            // which leaves "error\t" plus "\tinvalid func type:". The second tab in the expected
            // text is thus the message's own.
            lines.push_back(line.substr(0, location + 1) + line.substr(line.find('\t', location + 1) + 1));
        }
        EXPECT_EQ(expected, lines);
        test::TakeAlarms();
    }
}

TEST_F(ProcessorFilterNativeTest, InitErrorsAndPrecedence) {
    struct Case {
        const char* name;
        const char* config;
        const char* error; // null: Init succeeds
    };
    // The order is ConditionExp, then the FilterKey and FilterRegex lists, then Include. The rows
    // that succeed put a broken lower-ranked setting beside a good higher one, which shows that
    // the lower one is not even checked. A ConditionExp of the wrong type is an error and does not
    // fall through, while an empty FilterKey list does. The offset in the regex errors counts
    // within the pattern: it is 1 for the second list entry and for the single Include entry
    // alike.
    const Case cases[] = {
        {"ConditionExp not an object", R"({"ConditionExp": []})", "object param ConditionExp is not of type object"},
        {"ConditionExp decides over a bad Include and bad lists",
         R"({"ConditionExp": {"key": "a", "exp": "x", "type": "regex"}, "Include": {"b": "("},
             "FilterKey": "k"})",
         nullptr},
        {"FilterKey without FilterRegex", R"({"FilterKey": ["a"]})",
         "param FilterKey and FilterRegex does not have the same size"},
        {"FilterRegex without FilterKey", R"({"FilterRegex": ["x"]})",
         "param FilterKey and FilterRegex does not have the same size"},
        {"FilterKey not a list", R"({"FilterKey": "a"})", "param FilterKey is not of type list"},
        {"FilterRegex element not a string", R"({"FilterKey": ["a"], "FilterRegex": [1]})",
         "element in list param FilterRegex is not of type string"},
        {"a bad FilterRegex", R"({"FilterKey": ["a", "b"], "FilterRegex": ["x", "("]})",
         "value in list param FilterRegex is not a valid regex: Unmatched marking parenthesis ( or \\(. at offset 1"},
        {"FilterKey decides over a bad Include", R"({"FilterKey": ["a"], "FilterRegex": ["x"], "Include": 5})",
         nullptr},
        {"empty lists read Include", R"({"FilterKey": [], "Include": {"a": "("}})",
         "value in map param Include is not a valid regex: Unmatched marking parenthesis ( or \\(. at offset 1"},
        {"Include not an object", R"({"Include": ["a"]})", "param Include is not of type map"},
        {"Include value not a string", R"({"Include": {"a": 1}})", "value in map param Include is not of type string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mLog.Clear();
        EXPECT_EQ(c.error == nullptr, mHarness.Init(test::ParseJsonText(c.config)));
        if (c.error == nullptr) {
            // A setting that loses to a higher-ranked one is passed over silently, with neither a
            // warning in the log nor an alarm.
            EXPECT_EQ("", mLog.All());
            EXPECT_TRUE(test::TakeAlarms().empty());
            continue;
        }
        EXPECT_TRUE(mLog.Contains({kErrorLine + c.error + kModuleTail})) << mLog.All();
        // Comparing the whole vector also proves that a refused config raises exactly one alarm,
        // filled with the region, project, config and logstore of the harness.
        EXPECT_EQ(std::vector<RaisedAlarm>({{"CATEGORY_CONFIG_ALARM",
                                             std::string(c.error)
                                                 + ": abort, module: processor_filter_regex_native, config: test_config",
                                             "test_region", "test_project", "test_config", "test_logstore"}}),
                  test::TakeAlarms());
    }

    // Only the lists' fields are tested when both the lists and Include are given.
    const Fields listsMatch = {{"a", "1"}, {"b", "2"}, {"c", "no"}};
    // The first event has c = "no", which Include would refuse, and stays. The second satisfies
    // Include but has no b, and goes.
    EXPECT_EQ(std::vector<Fields>({listsMatch}),
              Filter(R"({"FilterKey": ["a", "b"], "FilterRegex": ["\\d", "\\d"], "Include": {"c": "yes"}})",
                     {listsMatch, {{"a", "1"}, {"c", "yes"}}}));
}

TEST_F(ProcessorFilterNativeTest, RuleMatchesWholeValues) {
    const Fields empty = {{"v", ""}};
    // An empty value is still a value to be matched: ".*" accepts it and "x+", which needs at
    // least one character, does not.
    EXPECT_EQ(std::vector<Fields>({empty}), Filter(R"({"Include": {"v": ".*"}})", {empty}));
    EXPECT_EQ(std::vector<Fields>(), Filter(R"({"Include": {"v": "x+"}})", {empty}));
    const Fields all = {{"a", "GET"}, {"b", "200"}, {"c", "/index"}};
    // In the second event only b is wrong: 2\d\d would be found inside "2000", but it does not
    // cover the whole value. The third event has no c.
    EXPECT_EQ(std::vector<Fields>({all}),
              Filter(R"({"Include": {"a": "GET|POST", "b": "2\\d\\d", "c": "/.*"}})",
                     {all, {{"a", "GET"}, {"b", "2000"}, {"c", "/"}}, {{"a", "GET"}, {"b", "200"}}}))
        << "every entry must match its whole value; a missing field fails";
}

TEST_F(ProcessorFilterNativeTest, WithoutFilterEverythingStays) {
    const std::vector<Fields> events = {{{"a", "1"}}, {}};
    // An empty Include map behaves like no filter at all, so even the event without contents
    // stays; the last check shows the same event failing once a single entry is set.
    EXPECT_EQ(events, Filter(R"({"Include": {}})", events));
    EXPECT_EQ(events, Filter("{}", events)) << "an event without contents stays when no filter is set";
    EXPECT_EQ(std::vector<Fields>({{{"a", "1"}}}), Filter(R"({"Include": {"a": ".*"}})", events))
        << "and goes when one is";
}

TEST_F(ProcessorFilterNativeTest, OtherEventKindsStay) {
    // One config without a filter, one with a rule and one with a tree. Both filters would remove
    // a log event that lacks their fields, so the three events stay because of their kind.
    for (const char* config : {"{}", R"({"Include": {"a": "never"}})", kExampleTree}) {
        SCOPED_TRACE(config);
        ASSERT_TRUE(mHarness.Init(test::ParseJsonText(config)));
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        group.AddMetricEvent();
        group.AddSpanEvent();
        group.AddRawEvent();
        mHarness.Process(group);
        // ASSERT, because the lines below index three events.
        ASSERT_EQ(3u, group.GetEvents().size());
        EXPECT_TRUE(group.GetEvents()[0].Is<MetricEvent>());
        EXPECT_TRUE(group.GetEvents()[1].Is<SpanEvent>());
        EXPECT_TRUE(group.GetEvents()[2].Is<RawEvent>());
    }
}

TEST_F(ProcessorFilterNativeTest, Utf8RepairOfValues) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string repaired;
    };
    // Each bad byte becomes one space, so the length never changes. C3 wants a continuation byte
    // and 28 is none, so C3 alone is replaced and "(" survives. F4 90 80 80 would decode to
    // 0x110000, one past the last code point, and loses all four bytes. ED A0 80 would be U+D800,
    // which strict UTF-8 forbids, yet it is kept here. The long row joins its parts at run time
    // because a b written straight after \xFF would be read as part of the hex escape.
    const std::vector<Case> cases = {
        {"C3 28", "\xC3\x28", " ("},
        {"E2 82 at the end", "ok\xE2\x82", "ok  "},
        {"F4 90 80 80 beyond U+10FFFF", "\xF4\x90\x80\x80", "    "},
        {"C0 80 overlong", "\xC0\x80", "  "},
        {"E0 80 80 overlong", "\xE0\x80\x80", "   "},
        {"a lone continuation byte", "a\x80z", "a z"},
        {"F8 and FF", "\xF8\xFF", "  "},
        {"ED A0 80 (a surrogate) stays", "\xED\xA0\x80", "\xED\xA0\x80"},
        {"C3 A9 stays", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"F0 9F 98 80 stays", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"long ASCII around a bad byte", std::string(40, 'a') + "\xFF" + std::string(40, 'b'),
         std::string(40, 'a') + " " + std::string(40, 'b')},
    };
    ASSERT_TRUE(mHarness.Init(test::ParseJsonText(R"({"DiscardingNonUTF8": true})")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The check must say yes exactly when the repair changes something, so both are held
        // against the same table.
        EXPECT_EQ(c.bytes != c.repaired, ProcessorFilterNative::ContainsNonUTF8(c.bytes));
        // The trailing field z reveals a value that was removed and added again: k would then come
        // after it.
        EXPECT_EQ(std::vector<Fields>({{{"k", c.repaired}, {"z", "1"}}}), Run({{{"k", c.bytes}, {"z", "1"}}}))
            << "the field keeps its position and length";
    }
}

TEST_F(ProcessorFilterNativeTest, Utf8RepairOfKeys) {
    ASSERT_TRUE(mHarness.Init(test::ParseJsonText(R"({"DiscardingNonUTF8": true})")));
    // A key cannot be changed in place: the field under the bad name goes and one under the
    // repaired name is set, which lands at the end unless that name already exists.
    EXPECT_EQ(std::vector<Fields>({{{"b", "2"}, {"a ", "1"}}}), Run({{{"a\xFF", "1"}, {"b", "2"}}}))
        << "the repaired key goes after the other fields";
    // "a\xFF" repairs to "a ", which is already there with "0"; the repaired field's "1" replaces
    // that value and the field keeps its first place.
    EXPECT_EQ(std::vector<Fields>({{{"a ", "1"}, {"b", "2"}}}), Run({{{"a ", "0"}, {"a\xFF", "1"}, {"b", "2"}}}))
        << "or into the field it now names";
    EXPECT_EQ(std::vector<Fields>({{{"x", "ok"}, {"b ", "c "}}}), Run({{{"b\xC3", "c\xFF"}, {"x", "ok"}}}))
        << "key and value repaired together";
}

TEST_F(ProcessorFilterNativeTest, RepairOnlyWhereAsked) {
    // A removed event is never repaired: nothing is copied into the group's buffer.
    ASSERT_TRUE(mHarness.Init(test::ParseJsonText(R"({"DiscardingNonUTF8": true, "Include": {"keep": "yes"}})")));
    PipelineEventGroup group = MakeGroup({{{"keep", "no"}, {"v", "\xFF"}}, {{"keep", "yes"}, {"v", "ok"}}});
    // Read after the group is built, so the copies made by the setup do not count. The bad byte
    // sits in the event that goes, and the one that stays needs no repair, so Process must leave
    // the figure as it is.
    const size_t freeBytes = group.GetSourceBuffer()->GetFreeBytes();
    mHarness.Process(group);
    EXPECT_EQ(std::vector<Fields>({{{"keep", "yes"}, {"v", "ok"}}}), Remaining(group));
    EXPECT_EQ(freeBytes, group.GetSourceBuffer()->GetFreeBytes());

    // "DiscardingNonUTF8" as a string: warning, alarm, no repair.
    mLog.Clear();
    // A mistyped switch does not fail Init: the default false applies, which the last line proves
    // by the byte that stays.
    EXPECT_TRUE(mHarness.Init(test::ParseJsonText(R"({"DiscardingNonUTF8": "true"})")));
    EXPECT_TRUE(mLog.Contains({"problem encountered in config parsing:param DiscardingNonUTF8 is not of type bool"
                               "\taction:use default value instead\tdefault value:false"
                               + kModuleTail}))
        << mLog.All();
    EXPECT_EQ(std::vector<RaisedAlarm>({{"CATEGORY_CONFIG_ALARM",
                                         "param DiscardingNonUTF8 is not of type bool: use default value instead, "
                                         "default value: false, module: processor_filter_regex_native, config: test_config",
                                         "test_region", "test_project", "test_config", "test_logstore"}}),
              test::TakeAlarms());
    EXPECT_EQ(std::vector<Fields>({{{"v", "\xFF"}}}), Run({{{"v", "\xFF"}}}));
}

TEST_F(ProcessorFilterNativeTest, MatchingErrorsAreReportedWithinTheBudget) {
    gflags::FlagSaver flags;
    // Allows two low-level reports per budget second; FlagSaver restores the old value when the
    // test ends.
    FLAGS_ferrow_low_level_alarm_speed = 2;
    // A run of x without the final y: (x+x+)+y can divide 2000 characters in a vast number of ways
    // and none succeeds, so the matcher gives up with an error instead of answering no.
    const std::string explosive = std::string(2000, 'x');
    const std::string prefix = "regex_match in Filter fail:";
    struct Case {
        const char* name;
        const char* config;
        bool parseErrorsReported; // "log_parse_error"
        size_t reports;
    };
    // Five events fail in each round and the budget lets two be reported. Switching
    // log_parse_error off silences the reports of the tree but not those of the rule.
    const Case cases[] = {
        {"rule", R"({"Include": {"v": "(x+x+)+y"}})", true, 2},
        {"rule, whatever log_parse_error says", R"({"Include": {"v": "(x+x+)+y"}})", false, 2},
        {"tree", R"({"ConditionExp": {"key": "v", "exp": "(x+x+)+y", "type": "regex"}})", true, 2},
        {"tree with log_parse_error off", R"({"ConditionExp": {"key": "v", "exp": "(x+x+)+y", "type": "regex"}})",
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new second, a new budget.
        sBudgetSecond.fetch_add(1);
        AppConfigLoader(*AppConfig::GetInstance()).LoadOtherConf(test::ParseJsonText(std::string(R"({"log_parse_error": )")
                                                                    + (c.parseErrorsReported ? "true" : "false") + "}"));
        ASSERT_TRUE(mHarness.Init(test::ParseJsonText(c.config)));
        // Cleared after Init, so the count below covers matching alone.
        mLog.Clear();
        std::vector<Fields> events(5, Fields{{"v", explosive}});
        PipelineEventGroup group = MakeGroup(events);
        // The budget's clock only while matching: the alarm manager sends by the real one.
        SetMonitorClockSource(&BudgetSecond);
        mHarness.Process(group);
        SetMonitorClockSource(nullptr);
        EXPECT_TRUE(group.GetEvents().empty()) << "an error counts as no match";
        EXPECT_EQ(c.reports, mLog.Count({"regex_match in Filter fail:exception message: "}));
        // The counter is not subject to the budget or the switch: it shows all five in each round.
        EXPECT_EQ(5u, mHarness.Counter("regex_give_up_total"));
        // The reports and the one of the group's give-ups, whatever "log_parse_error" says.
        const std::vector<RaisedAlarm> alarms = test::TakeAlarms();
        ASSERT_EQ(1u, alarms.size());
        EXPECT_EQ("REGEX_MATCH_ALARM", alarms[0].type);
        // Equal alarms are merged into one with a count: two reports and the group's summary make
        // 3, the summary alone makes 1. The message kept is that of the first, hence the two
        // different texts checked below.
        EXPECT_EQ(static_cast<int>(c.reports) + 1, alarms[0].count);
        if (c.reports == 0) {
            EXPECT_EQ(0u, alarms[0].message.find("regex match gave up: 5 matches")) << alarms[0].message;
            continue;
        }
        // The prefix has 27 characters and the error text is limited to 1024, so the message is
        // 1051 long.
        EXPECT_EQ(prefix.size() + 1024, alarms[0].message.size()) << "the error text is cut";
        EXPECT_EQ(0u, alarms[0].message.find(prefix + "exception message: regex match gave up"));
    }
    // The setting belongs to the AppConfig singleton and would otherwise stay off for tests that
    // run later in the process.
    AppConfigLoader(*AppConfig::GetInstance()).LoadOtherConf(test::ParseJsonText(R"({"log_parse_error": true})"));
}

TEST_F(ProcessorFilterNativeTest, EightThreadsGiveTheSingleThreadResult) {
    // The second config adds the repair, so threads also write repaired values while they share
    // the processor.
    for (const char* config : {kExampleTree, R"({"Include": {"level": "ERROR|WARN", "msg": ".*full.*"},
                                                 "DiscardingNonUTF8": true})"}) {
        SCOPED_TRACE(config);
        ASSERT_TRUE(mHarness.Init(test::ParseJsonText(config)));
        auto makeGroup = [](size_t n) {
            const char* levels[] = {"ERROR", "WARN", "INFO", "ERRORS"};
            const char* messages[] = {"disk full", "heartbeat", "disk \xFF full", "ok"};
            std::vector<Fields> events;
            for (size_t i = 0; i < 300; ++i) {
                // Level and message run through all 16 pairs in 16 consecutive events, and n
                // shifts the start so that groups differ. For n = 0, i = 5 gives levels[1] and
                // messages[1], a WARN heartbeat. The content depends on n alone, so the same group
                // can be built again for the comparison.
                events.push_back({{"level", levels[(i + n) % 4]}, {"msg", messages[(i / 4 + n) % 4]}});
            }
            return MakeGroup(events);
        };
        // The threads call Process on one shared harness, each call with a group of its own.
        const auto [concurrent, alone]
            = test::RunOnThreads(8, makeGroup, [this](PipelineEventGroup& group) { mHarness.Process(group); });
        EXPECT_EQ(alone, concurrent);
    }
}

} // namespace ferrow
