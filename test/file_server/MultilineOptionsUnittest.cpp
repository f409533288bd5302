/*
 * Checks how multiline settings given as JSON become a mode, compiled patterns and
 * unmatched-content options, and what gets reported when a value is bad. Most of the work is a
 * table of parameter sets, each run through Init on fresh options and compared with the resulting
 * fields, the raised alarms and the captured log. Alarms and log lines are collected outside the
 * options object, so the loop has to empty both for each row or one row's reports would count
 * against the next. The remaining tests pin a full log line, the way ParseRegex treats its output
 * argument, and the display texts of the treatments.
 */
#include "file_server/MultilineOptions.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "test/support/AlarmCapture.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"

namespace ferrow {

namespace {

using Mode = MultilineOptions::Mode;
using Treatment = MultilineOptions::UnmatchedContentTreatment;

// The text a pattern was compiled from; "-" for no expression.
std::string Compiled(const std::shared_ptr<boost::regex>& reg) {
    // A pattern that is itself "-" would look the same as a missing expression here, so the rows
    // must not use one.
    return reg ? reg->str() : "-";
}

} // namespace

// Bad input is expected to cost only the setting concerned: Init still returns true, the setting
// falls back or is dropped, and one alarm and one log warning appear. Trailing text is trimmed
// before compiling, first a single "$" and then every ".*": "a$$" leaves "a$", "a$.*" leaves "a$",
// and ".*$" leaves nothing, which means no expression and no report.
TEST(MultilineOptionsTest, ParametersGiveModePatternsAndReports) {
    // Rows are filled by position, so a field added or moved here shifts the values of every row.
    // Several neighbours share a type, and a swap among them would still compile.
    struct Row {
        const char* name;
        const char* params;
        const char* pluginType;
        Mode mode;
        const char* start; // compiled texts, "-" for none
        // Stays "-" when all three patterns are given, although contText still holds "c": the text
        // is kept, but the expression is dropped in favour of start and end.
        const char* cont;
        const char* end;
        // The text as configured, before trimming: a start pattern ending in ".*$" keeps that
        // ending here while the start column lacks it. It is empty when the pattern was mistyped,
        // failed to compile or was skipped by JSON mode.
        const char* startText; // mStartPattern
        const char* contText;
        // True in the rows with JSON mode, or with a start or end expression that survived
        // trimming and compiling. A continue pattern alone, or a start of ".*", leaves it false.
        bool multiline;
        // Matching is case-sensitive: "discard" is accepted, while "Discard" falls back to
        // SINGLE_LINE with a warning.
        Treatment treatment;
        bool ignoringWarning;
        // The report's alarm text (the log line carries the same parts); empty for none.
        std::string alarm;
    };
    // Tail of the alarm text when a plug-in type is given. With an empty type, the invalid-regex
    // report leaves out the module part, whereas the pattern-combination report keeps it with an
    // empty value, so those two rows spell out their own tails.
    const std::string mod = ", module: processor_split_multiline, config: cfg";
    const char* split = "processor_split_multiline";
    // In the JSON row the end pattern "(" could not compile, yet no alarm is expected, which shows
    // that the patterns are not even parsed in that mode. An unknown mode such as "json" falls
    // back to custom, and there the start pattern still takes effect.
    const std::vector<Row> rows = {
        {"empty object", "{}", split, Mode::CUSTOM, "-", "-", "-", "", "", false, Treatment::SINGLE_LINE, false, ""},
        {"JSON skips patterns", R"({"Mode":"JSON","StartPattern":"a","EndPattern":"("})", split, Mode::JSON, "-", "-",
         "-", "", "", true, Treatment::SINGLE_LINE, false, ""},
        {"mode in other case", R"({"Mode":"json","StartPattern":"a"})", split, Mode::CUSTOM, "a", "-", "-", "a", "",
         true, Treatment::SINGLE_LINE, false,
         "string param Multiline.Mode is not valid: use default value instead, default value: custom" + mod},
        {"mode mistyped", R"({"Mode":1})", split, Mode::CUSTOM, "-", "-", "-", "", "", false, Treatment::SINGLE_LINE,
         false, "param Multiline.Mode is not of type string: use default value instead, default value: custom" + mod},
        {"empty mode", R"({"Mode":""})", split, Mode::CUSTOM, "-", "-", "-", "", "", false, Treatment::SINGLE_LINE,
         false, ""},
        {"start alone", R"({"StartPattern":"\\d+"})", split, Mode::CUSTOM, "\\d+", "-", "-", "\\d+", "", true,
         Treatment::SINGLE_LINE, false, ""},
        {"end alone", R"({"EndPattern":"end"})", split, Mode::CUSTOM, "-", "-", "end", "", "", true,
         Treatment::SINGLE_LINE, false, ""},
        {"start and continue", R"({"StartPattern":"s","ContinuePattern":"c"})", split, Mode::CUSTOM, "s", "c", "-",
         "s", "c", true, Treatment::SINGLE_LINE, false, ""},
        {"continue alone", R"({"ContinuePattern":"c"})", split, Mode::CUSTOM, "-", "-", "-", "", "c", false,
         Treatment::SINGLE_LINE, false,
         "param Multiline.StartPattern and EndPattern are empty but ContinuePattern is not: ignore multiline config"
             + mod},
        {"all three", R"({"StartPattern":"s","ContinuePattern":"c","EndPattern":"e"})", split, Mode::CUSTOM, "s", "-",
         "e", "s", "c", true, Treatment::SINGLE_LINE, false,
         "none of param Multiline.StartPattern, Multiline.ContinuePattern and Multiline.EndPattern are empty: ignore "
         "param Multiline.ContinuePattern"
             + mod},
        {"all three without plug-in type", R"({"StartPattern":"s","ContinuePattern":"c","EndPattern":"e"})", "",
         Mode::CUSTOM, "s", "-", "e", "s", "c", true, Treatment::SINGLE_LINE, false,
         "none of param Multiline.StartPattern, Multiline.ContinuePattern and Multiline.EndPattern are empty: ignore "
         "param Multiline.ContinuePattern, module: , config: cfg"},
        {"trimmed to nothing: .*", R"({"StartPattern":".*"})", split, Mode::CUSTOM, "-", "-", "-", ".*", "", false,
         Treatment::SINGLE_LINE, false, ""},
        {"trimmed to nothing: $", R"({"StartPattern":"$"})", split, Mode::CUSTOM, "-", "-", "-", "$", "", false,
         Treatment::SINGLE_LINE, false, ""},
        {"trimmed to nothing: .*$", R"({"StartPattern":".*$"})", split, Mode::CUSTOM, "-", "-", "-", ".*$", "", false,
         Treatment::SINGLE_LINE, false, ""},
        {"trimmed to nothing: .*.*", R"({"StartPattern":".*.*"})", split, Mode::CUSTOM, "-", "-", "-", ".*.*", "",
         false, Treatment::SINGLE_LINE, false, ""},
        {"trimmed: bracket digits", R"({"StartPattern":"\\[\\d+.*$"})", split, Mode::CUSTOM, "\\[\\d+", "-", "-",
         "\\[\\d+.*$", "", true, Treatment::SINGLE_LINE, false, ""},
        {"trimmed: one dollar only", R"({"StartPattern":"a$$"})", split, Mode::CUSTOM, "a$", "-", "-", "a$$", "", true,
         Treatment::SINGLE_LINE, false, ""},
        {"trimmed: dot-star after dollar", R"({"StartPattern":"a$.*"})", split, Mode::CUSTOM, "a$", "-", "-", "a$.*",
         "", true, Treatment::SINGLE_LINE, false, ""},
        {"invalid start", R"({"StartPattern":"("})", split, Mode::CUSTOM, "-", "-", "-", "", "", false,
         Treatment::SINGLE_LINE, false, "string param Multiline.StartPattern is not a valid regex: Unmatched marking parenthesis ( or \\(. at offset 1: "
         "ignore param"
             + mod},
        {"trimming breaks the escape", R"({"EndPattern":"abc\\.*"})", split, Mode::CUSTOM, "-", "-", "-", "", "",
         false, Treatment::SINGLE_LINE, false,
         "string param Multiline.EndPattern is not a valid regex: it does not compile once its trailing \"$\" or "
         "\".*\" is taken off: ignore param"
             + mod},
        {"mistyped start", R"({"StartPattern":3})", split, Mode::CUSTOM, "-", "-", "-", "", "", false,
         Treatment::SINGLE_LINE, false, "param Multiline.StartPattern is not of type string: ignore param" + mod},
        {"discard", R"({"UnmatchedContentTreatment":"discard"})", split, Mode::CUSTOM, "-", "-", "-", "", "", false,
         Treatment::DISCARD, false, ""},
        {"treatment in other case", R"({"UnmatchedContentTreatment":"Discard"})", split, Mode::CUSTOM, "-", "-", "-",
         "", "", false, Treatment::SINGLE_LINE, false,
         "string param Multiline.UnmatchedContentTreatment is not valid: use default value instead, default value: "
         "single_line"
             + mod},
        {"treatment mistyped", R"({"UnmatchedContentTreatment":[]})", split, Mode::CUSTOM, "-", "-", "-", "", "",
         false, Treatment::SINGLE_LINE, false,
         "param Multiline.UnmatchedContentTreatment is not of type string: use default value instead, default value: "
         "single_line"
             + mod},
        {"ignoring warnings", R"({"IgnoringUnmatchWarning":true})", split, Mode::CUSTOM, "-", "-", "-", "", "", false,
         Treatment::SINGLE_LINE, true, ""},
        {"ignoring warnings as a string", R"({"IgnoringUnmatchWarning":"yes"})", split, Mode::CUSTOM, "-", "-", "-",
         "", "", false, Treatment::SINGLE_LINE, false,
         "param IgnoringUnmatchWarning is not of type bool: use default value instead, default value: false" + mod},
        {"ignore form without plug-in type", R"({"StartPattern":"("})", "", Mode::CUSTOM, "-", "-", "-", "", "", false,
         Treatment::SINGLE_LINE, false, "string param Multiline.StartPattern is not a valid regex: Unmatched marking parenthesis ( or \\(. at offset 1: "
         "ignore param, config: cfg"},
    };
    test::LogCapture log;
    CollectionPipelineContext ctx;
    // These four names come back in the expected alarm below, so they must be set before the first
    // Init.
    ctx.SetConfigName("cfg");
    ctx.SetProjectName("proj");
    ctx.SetLogstoreName("store");
    ctx.SetRegion("region");
    // The result is dropped on purpose: alarms left by earlier tests would otherwise be counted
    // for the first row.
    test::TakeAlarms();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        log.Clear();
        // New for each row, because many expectations are defaults that a previous row's values
        // would hide.
        MultilineOptions options;
        EXPECT_TRUE(options.Init(test::ParseJsonText(row.params), ctx, row.pluginType));
        EXPECT_EQ(row.mode, options.mMode);
        EXPECT_EQ(row.start, Compiled(options.mStartPatternReg));
        EXPECT_EQ(row.cont, Compiled(options.mContinuePatternReg));
        EXPECT_EQ(row.end, Compiled(options.mEndPatternReg));
        EXPECT_EQ(row.startText, options.mStartPattern);
        EXPECT_EQ(row.contText, options.mContinuePattern);
        EXPECT_EQ(row.multiline, options.mIsMultiline);
        EXPECT_EQ(row.treatment, options.mUnmatchedContentTreatment);
        EXPECT_EQ(row.ignoringWarning, options.mIgnoringUnmatchWarning);
        // Taken before the branch, so that rows expecting silence also leave nothing behind for
        // the next one.
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        if (row.alarm.empty()) {
            EXPECT_TRUE(alarms.empty());
            EXPECT_EQ(0U, log.Count({"problem encountered in config parsing:"})) << log.All();
            continue;
        }
        // Comparing whole vectors also demands that exactly one alarm was raised. The extra
        // parentheses keep the macro from splitting the braced list at its commas.
        EXPECT_EQ((std::vector<test::RaisedAlarm>{{"CATEGORY_CONFIG_ALARM", row.alarm, "region", "proj", "cfg", "store"}}),
                  alarms);
        // The first alarm of the process may bring log lines of the agent's set-up along.
        EXPECT_EQ(1U, log.Count({"warning\t", "problem encountered in config parsing:", "\tconfig:cfg"})) << log.All();
    }
}

// With an empty plug-in type the line still carries "module:" with nothing after it. The whole
// list of captured lines is compared, so a second report would fail the test too.
TEST(MultilineOptionsTest, CombinationWarningsAlwaysNameTheModule) {
    test::LogCapture log;
    CollectionPipelineContext ctx;
    ctx.SetConfigName("cfg");
    MultilineOptions options;
    options.Init(test::ParseJsonText(R"({"ContinuePattern":"c"})"), ctx, "");
    EXPECT_EQ(std::vector<std::string>{"warning\t\tproblem encountered in config parsing:param Multiline.StartPattern "
                                       "and EndPattern are empty but ContinuePattern is not\taction:ignore multiline "
                                       "config\tmodule:\tconfig:cfg"},
              log.LinesWithoutLocation());
}

// A true result does not mean that an expression was stored: ".*" is trimmed to nothing, counts as
// success and leaves the pointer as it was. A caller that needs to tell the cases apart has to
// pass in a null pointer.
TEST(MultilineOptionsTest, ParseRegexKeepsTheOutputOnFailure) {
    std::shared_ptr<boost::regex> reg = std::make_shared<boost::regex>("kept");
    EXPECT_FALSE(MultilineOptions::ParseRegex("[", reg));
    EXPECT_EQ("kept", reg->str());
    EXPECT_TRUE(MultilineOptions::ParseRegex(".*", reg));
    EXPECT_EQ("kept", reg->str());
    // Both trailing ".*" are removed, not just the last one, and this time the old expression is
    // replaced.
    EXPECT_TRUE(MultilineOptions::ParseRegex("x.*.*", reg));
    EXPECT_EQ("x", reg->str());
}

TEST(MultilineOptionsTest, TreatmentDisplayTexts) {
    EXPECT_EQ("discard", UnmatchedContentTreatmentToString(Treatment::DISCARD));
    // The display text has a space, unlike the "single_line" spelling used for the default value
    // in the reports.
    EXPECT_EQ("single line", UnmatchedContentTreatmentToString(Treatment::SINGLE_LINE));
    // A value matching neither enumerator above yields an empty text.
    EXPECT_EQ("", UnmatchedContentTreatmentToString(static_cast<Treatment>(7)));
}

} // namespace ferrow
