/*
 * Feeds container log lines in CRI text and in JSON to the container log parser and checks the
 * fields it leaves on the event, its counters, the partial marks and the text of its warnings and
 * alarms. The first test is a table with one line per row, each run on a freshly initialised
 * harness; the second covers dropped streams, another source key and a wrongly typed parameter.
 * The format is chosen by metadata on the group, so a test has to set it before processing. Alarms
 * are shared by the whole process of a test and are drained where they are checked.
 */
#include "plugin/processor/inner/ProcessorParseContainerLogNative.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/Logger.h"
#include "test/support/AlarmCapture.h"
#include "test/support/BlockGroup.h"
#include "test/support/LogCapture.h"
#include "test/support/ProcessorHarness.h"

namespace ferrow {

namespace {

using test::Contents;

// The common end of the parse alarms. Alarm messages are compared whole, while the log line is
// searched for fragments and has no space after its colons.
constexpr char kTail[] = "\tprocessor: processor_parse_container_log_native\tconfig: test_config";

class ProcessorParseContainerLogNativeTest : public ::testing::Test {
protected:
    void SetUp() override { test::TakeAlarms(); }

    test::LogCapture mLog{kLogWarning};
    test::ScopedMonitorClock mClock{1700000000};
    test::ProcessorHarness<ProcessorParseContainerLogNative> mHarness;
};

} // namespace

TEST_F(ProcessorParseContainerLogNativeTest, LinesOfBothFormats) {
    struct Row {
        const char* name;
        // Value of the CONTAINER_LOG_FORMAT metadata: "1" parses the line as CRI text and "2" as
        // JSON. With another value, or with none, the event passes unchanged and nothing is
        // counted.
        const char* mark;
        const char* config;
        std::string line;
        // False when the event is expected to be removed from the group, which a failed line is
        // only if KeepingSourceWhenParseFail is false.
        bool stays;
        Contents contents;
        // Expected counter values. A line that fails adds to failed alone and to neither stream.
        uint64_t failed, out, err;
        // Whether the group, and not just the event, is expected to be marked as holding partial
        // lines. The flag merge works only on groups with that mark.
        bool partial;
        // Expected error text, or empty when no alarm may be raised. It can be empty with failed
        // at 1, since IgnoreParseWarning silences the report but not the counter.
        std::string error;
    };
    // Fields expected from a CRI line. The comparison includes their order, so the flag "P" has to
    // come last. The time is "T" in all these rows: the parser takes what stands before the first
    // space and doesn't check that it is a timestamp.
    auto cri = [](const std::string& text, const std::string& source, bool partial = false) {
        Contents contents = {{"content", text}, {"_time_", "T"}, {"_source_", source}};
        if (partial) {
            contents.emplace_back("P", "");
        }
        return contents;
    };
    // The fields come in this order whatever the order of the JSON members, as the row with
    // reordered members shows.
    auto json = [](const std::string& text, const std::string& source, const std::string& time) {
        return Contents{{"content", text}, {"_time_", time}, {"_source_", source}};
    };
    const std::string invalid = "docker stdout json log line is not a valid json obejct.\tfirst 1KB log:";
    const std::vector<Row> rows = {
        {"CRI full line", "1", "{}", "T stdout F hello world", true, cri("hello world", "stdout"), 0, 1, 0, false, ""},
        {"CRI partial line", "1", "{}", "T stderr P part one", true, cri("part one", "stderr", true), 0, 0, 1, true,
         ""},
        {"CRI without tag", "1", "{}", "T stdout hello", true, cri("hello", "stdout"), 0, 1, 0, false, ""},
        {"CRI tag longer than a byte", "1", "{}", "T stdout Fx rest", true, cri("Fx rest", "stdout"), 0, 1, 0, false,
         ""},
        {"CRI tag without a space", "1", "{}", "T stdout F", true, cri("F", "stdout"), 0, 1, 0, false, ""},
        {"CRI tag and an empty text", "1", "{}", "T stdout F ", true, cri("", "stdout"), 0, 1, 0, false, ""},
        {"CRI nothing after the stream", "1", "{}", "T stdout ", true, cri("", "stdout"), 0, 1, 0, false, ""},
        {"CRI stdin kept", "1", "{}", "T stdin x", true, {{"content", "T stdin x"}}, 1, 0, 0, false,
         "source field not valid\tsource:stdin\tfirst 1KB log:T stdin x"},
        {"CRI stdin removed", "1", R"({"KeepingSourceWhenParseFail": false})", "T stdin x", false, {}, 1, 0, 0, false,
         "source field not valid\tsource:stdin\tfirst 1KB log:T stdin x"},
        {"CRI no space", "1", "{}", "nospace", true, {{"content", "nospace"}}, 1, 0, 0, false,
         "time field cannot be found in log line.\tfirst 1KB log:nospace"},
        {"CRI no second space", "1", "{}", "T stdout", true, {{"content", "T stdout"}}, 1, 0, 0, false,
         "source field cannot be found in log line.\tfirst 1KB log:T stdout"},
        {"CRI warning ignored, still counted", "1", R"({"IgnoreParseWarning": true})", "nospace", true,
         {{"content", "nospace"}}, 1, 0, 0, false, ""},
        {"json escaped line feed cut", "2", "{}", R"({"log":"hi\n","stream":"stdout","time":"t1"})", true,
         json("hi", "stdout", "t1"), 0, 1, 0, false, ""},
        {"json escapes", "2", "{}", R"({"log":"\u00e9 \/ \q \" \\ \t","stream":"stderr","time":"t"})", true,
         json("\xC3\xA9 / \\q \" \\ \t", "stderr", "t"), 0, 0, 1, false, ""},
        {"json members reordered, spaces", "2", "{}", R"({ "time" : "t", "stream":"stdout" ,"log": "x" })", true,
         json("x", "stdout", "t"), 0, 1, 0, false, ""},
        {"json lone surrogate", "2", "{}", R"({"log":"\ud83d\ude00","stream":"stdout","time":"t"})", true,
         json("\xEF\xBF\xBD\xEF\xBF\xBD", "stdout", "t"), 0, 1, 0, false, ""},
        {"json \\u without hexadecimal digits", "2", "{}", R"({"log":"\uzz12","stream":"stdout","time":"t"})", true,
         json("\\uzz12", "stdout", "t"), 0, 1, 0, false, ""},
        {"json empty object", "2", "{}", "{}", true, {{"content", "{}"}}, 1, 0, 0, false,
         "source field cannot be found in log line.sourceValue:\t\tfirst 1KB log:{}"},
        {"json stdin", "2", "{}", R"({"log":"a","stream":"stdin","time":"t"})", true,
         {{"content", R"({"log":"a","stream":"stdin","time":"t"})"}}, 1, 0, 0, false,
         "source field cannot be found in log line.sourceValue:\tstdin\tfirst 1KB log:"
         R"({"log":"a","stream":"stdin","time":"t"})"},
        {"json number value", "2", "{}", R"({"log":1,"stream":"stdout","time":"t"})", true,
         {{"content", R"({"log":1,"stream":"stdout","time":"t"})"}}, 1, 0, 0, false,
         invalid + R"({"log":1,"stream":"stdout","time":"t"})"},
        {"json backslash in time", "2", "{}", R"({"log":"a","stream":"stdout","time":"t\n"})", true,
         {{"content", R"({"log":"a","stream":"stdout","time":"t\n"})"}}, 1, 0, 0, false,
         invalid + R"({"log":"a","stream":"stdout","time":"t\n"})"},
        {"json missing closing brace", "2", "{}", R"({"log":"a","stream":"stdout","time":"t")", true,
         {{"content", R"({"log":"a","stream":"stdout","time":"t")"}}, 1, 0, 0, false,
         invalid + R"({"log":"a","stream":"stdout","time":"t")"},
        {"json rejected after an escape keeps its bytes", "2", "{}", R"({"log":"a\"b","x":"y","stream":"stdout"})",
         true, {{"content", R"({"log":"a\"b","x":"y","stream":"stdout"})"}}, 1, 0, 0, false,
         invalid + R"({"log":"a\"b","x":"y","stream":"stdout"})"},
        {"no known format mark", "3", "{}", "T stdin x", true, {{"content", "T stdin x"}}, 0, 0, 0, false, ""},
        {"no format mark", "", "{}", "T stdin x", true, {{"content", "T stdin x"}}, 0, 0, 0, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row sets its own options, and the counters checked below are absolute, so they have
        // to start from zero here.
        ASSERT_TRUE(mHarness.Init(row.config));
        PipelineEventGroup group = test::MakeBlockGroup(row.line);
        // An empty mark means that the metadata is not set at all, which is another case than an
        // unknown value.
        if (*row.mark != '\0') {
            group.SetMetadata(EventGroupMetaKey::CONTAINER_LOG_FORMAT, row.mark);
        }
        mHarness.Process(group);
        const std::vector<Contents> events = test::ContentsOf(group);
        if (row.stays) {
            // An assertion and not an expectation, because the next line reads the first event.
            ASSERT_EQ(1u, events.size());
            EXPECT_EQ(row.contents, events[0]);
        } else {
            EXPECT_TRUE(events.empty());
        }
        EXPECT_EQ(row.failed, mHarness.Counter("out_failed_events_total"));
        EXPECT_EQ(row.out, mHarness.Counter("parse_stdout_total"));
        EXPECT_EQ(row.err, mHarness.Counter("parse_stderr_total"));
        EXPECT_EQ(row.partial ? "P" : "", group.GetMetadata(EventGroupMetaKey::HAS_PARTIAL_LOG));
        // Taken before the branch, so the list is empty for the next row also when this one
        // expects no error.
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        if (row.error.empty()) {
            EXPECT_TRUE(alarms.empty());
            continue;
        }
        ASSERT_EQ(1u, alarms.size());
        EXPECT_EQ("PARSE_LOG_FAIL_ALARM", alarms[0].type);
        // The alarm names the format mark as the container runtime, so the same failure reads
        // differently for "1" and "2".
        EXPECT_EQ("failed to parse log line, error: " + row.error + "\tcontainer runtime: " + row.mark + kTail,
                  alarms[0].message);
        EXPECT_TRUE(mLog.Contains({"warning\t", "\tfailed to parse log line, errorMsg:" + row.error
                                                    + "\tcontainer runtime:" + row.mark
                                                    + "\tprocessor:processor_parse_container_log_native"}))
            << mLog.All();
    }
}

TEST_F(ProcessorParseContainerLogNativeTest, StreamsAndKeys) {
    // A dropped stream is still counted; the other stream is untouched.
    ASSERT_TRUE(mHarness.Init(R"({"IgnoringStderr": true})"));
    // Both stderr lines are removed, including the partial one, yet parse_stderr_total still
    // reaches 2: counting comes before the decision to drop.
    PipelineEventGroup group = test::MakeLineGroup({"T stderr F e1", "T stdout F o1", "T stderr P e2", "T stdout F o2"});
    group.SetMetadata(EventGroupMetaKey::CONTAINER_LOG_FORMAT, "1");
    mHarness.Process(group);
    EXPECT_EQ((std::vector<std::string>{"o1", "o2"}), test::Values(group));
    EXPECT_EQ(2u, mHarness.Counter("parse_stderr_total"));
    EXPECT_EQ(2u, mHarness.Counter("parse_stdout_total"));

    // Another source key keeps the whole line; the text goes to "content".
    ASSERT_TRUE(mHarness.Init(R"({"SourceKey": "line"})"));
    PipelineEventGroup other = test::MakeLogGroup({{{"line", R"({"log":"x\n","stream":"stdout","time":"t"})"}}});
    other.SetMetadata(EventGroupMetaKey::CONTAINER_LOG_FORMAT, "2");
    mHarness.Process(other);
    // With the source under "line", the text can't replace it and is added as a new field at the
    // end, instead of standing first as in the rows above. The source keeps its escaped line feed,
    // so decoding the text must not change its bytes.
    EXPECT_EQ((std::vector<Contents>{{{"line", R"({"log":"x\n","stream":"stdout","time":"t"})"},
                                      {"_time_", "t"},
                                      {"_source_", "stdout"},
                                      {"content", "x"}}}),
              test::ContentsOf(other));

    // Wrongly typed parameters keep their defaults.
    ASSERT_TRUE(mHarness.Init(R"({"KeepingSourceWhenParseFail": "no"})"));
    EXPECT_TRUE(mHarness.Plugin().mKeepingSourceWhenParseFail);
    const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
    // No alarms have been taken since SetUp, so finding just one also shows that the two groups
    // above raised none.
    ASSERT_EQ(1u, alarms.size());
    EXPECT_EQ("param KeepingSourceWhenParseFail is not of type bool: use default value instead, default value: true, "
              "module: processor_parse_container_log_native, config: test_config",
              alarms[0].message);
    const std::vector<std::string> names = mHarness.CounterNames();
    // Compares the first three names only, so counters registered behind them don't affect the
    // test.
    EXPECT_EQ((std::vector<std::string>{"out_failed_events_total", "parse_stdout_total", "parse_stderr_total"}),
              std::vector<std::string>(names.begin(), names.begin() + 3));
}

} // namespace ferrow
