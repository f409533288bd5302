/*
 * Tests the splitting of delimited lines on two levels. Through the harness, a config built from
 * Options and a one-line event go in, and the resulting fields, counters, log lines and alarms are
 * compared. Below that, the quote-aware splitter is called directly and held against a plain state
 * machine on random lines. Init comes before Process, and alarms and log lines are cleared between
 * the two where a config may itself raise a warning.
 */
#include "plugin/processor/ProcessorParseDelimiterNative.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "logger/Logger.h"
#include "models/MetricEvent.h"
#include "plugin/processor/QuotedFieldSplitter.h"
#include "test/support/AlarmCapture.h"
#include "test/support/LogCapture.h"
#include "test/support/ProcessorHarness.h"

namespace ferrow {

namespace {

using test::Contents;

using KeyNames = std::vector<std::string>;

class ProcessorParseDelimiterNativeTest : public ::testing::Test {
protected:
    void SetUp() override { test::TakeAlarms(); }

    // Opened at the warning level, so a check for no lines is about warnings and errors.
    test::LogCapture mLog{kLogWarning};
    test::ScopedMonitorClock mClock{1700000000};
    test::ProcessorHarness<ProcessorParseDelimiterNative> mHarness;
};

// The defaults are a comma, three keys and short lines allowed. Quote and treatment start unset,
// which leaves them out of the JSON and lets Init choose its own: a double quote and "extend".
struct Options {
    std::string separator = ",";
    std::optional<std::string> quote;
    std::optional<std::string> treatment;
    bool allowShort = true;
    KeyNames keys = {"x", "y", "z"};
};

Json::Value Config(const Options& options) {
    Json::Value config;
    config["SourceKey"] = "content";
    config["Separator"] = options.separator;
    // Written only when set: a missing parameter and an explicit one are different inputs to Init.
    if (options.quote) {
        config["Quote"] = *options.quote;
    }
    if (options.treatment) {
        config["OverflowedFieldsTreatment"] = *options.treatment;
    }
    config["AllowingShortenedFields"] = options.allowShort;
    // Set to an array first, so that an empty key list becomes [] and not null.
    config["Keys"] = Json::Value(Json::arrayValue);
    for (const std::string& key : options.keys) {
        config["Keys"].append(key);
    }
    return config;
}

// Starts from fresh defaults, so it belongs innermost in a chain such as Treat(WithKeys(Sep("||"),
// keys), "keep").
Options Sep(std::string separator, std::optional<std::string> quote = std::nullopt) {
    Options options;
    options.separator = std::move(separator);
    options.quote = std::move(quote);
    return options;
}
// Like Treat and Strict, takes its options by value and returns the changed copy, so a shared
// constant can be the base of many rows.
Options WithKeys(Options options, KeyNames keys) {
    options.keys = std::move(keys);
    return options;
}
Options Treat(Options options, std::string treatment) {
    options.treatment = std::move(treatment);
    return options;
}
// A line with fewer columns than keys now fails instead of filling the first keys.
Options Strict(Options options) {
    options.allowShort = false;
    return options;
}

} // namespace

TEST_F(ProcessorParseDelimiterNativeTest, InitChecksItsParameters) {
    struct Row {
        const char* name;
        const char* config;
        bool ok;
        const char* alarm; // the one CATEGORY_CONFIG_ALARM, "" for none
    };
    // A row that is ok and still has an alarm is a setting Init replaced or ignored with a
    // warning; one that is not ok made it abort. The separator may have up to four bytes, so
    // ",,,," passes and ",,,,," does not. An unknown treatment is warned about, while an empty one
    // counts as not given and stays silent.
    const Row rows[] = {
        {"no separator", R"({"SourceKey": "c", "Keys": ["a"]})", false,
         "mandatory param Separator is missing: abort, module: processor_parse_delimiter_native, config: test_config"},
        {"a separator of five bytes", R"({"SourceKey": "c", "Separator": ",,,,,", "Keys": ["a"]})", false,
         "mandatory string param Separator has more than 4 chars: abort, module: processor_parse_delimiter_native, "
         "config: test_config"},
        {"a separator of four bytes", R"({"SourceKey": "c", "Separator": ",,,,", "Keys": ["a"]})", true, ""},
        {"a quote of two bytes", R"({"SourceKey": "c", "Separator": ",", "Quote": "''", "Keys": ["a"]})", false,
         "string param Quote is not a single char: abort, module: processor_parse_delimiter_native, config: "
         "test_config"},
        {"a mistyped quote", R"({"SourceKey": "c", "Separator": ",", "Quote": 1, "Keys": ["a"]})", true,
         "param Quote is not of type string: use default value instead, default value: \", module: "
         "processor_parse_delimiter_native, config: test_config"},
        {"a quote with a long separator", R"({"SourceKey": "c", "Separator": "||", "Quote": "'", "Keys": ["a"]})",
         true,
         "string param Quote is not allowed when param Separator is not a single char: ignore param, module: "
         "processor_parse_delimiter_native, config: test_config"},
        {"no keys", R"({"SourceKey": "c", "Separator": ",", "Keys": []})", false,
         "mandatory list param Keys is empty: abort, module: processor_parse_delimiter_native, config: test_config"},
        {"a key that is no string", R"({"SourceKey": "c", "Separator": ",", "Keys": ["a", 1]})", false,
         "element in list param Keys is not of type string: abort, module: processor_parse_delimiter_native, "
         "config: test_config"},
        {"a mistyped shortened-fields switch",
         R"({"SourceKey": "c", "Separator": ",", "Keys": ["a"], "AllowingShortenedFields": "no"})", true,
         "param AllowingShortenedFields is not of type bool: use default value instead, default value: true, "
         "module: processor_parse_delimiter_native, config: test_config"},
        {"a mistyped treatment",
         R"({"SourceKey": "c", "Separator": ",", "Keys": ["a"], "OverflowedFieldsTreatment": 1})", true,
         "param OverflowedFieldsTreatment is not of type string: use default value instead, default value: extend, "
         "module: processor_parse_delimiter_native, config: test_config"},
        {"an unknown treatment",
         R"({"SourceKey": "c", "Separator": ",", "Keys": ["a"], "OverflowedFieldsTreatment": "drop"})", true,
         "string param OverflowedFieldsTreatment is not valid: use default value instead, default value: extend, "
         "module: processor_parse_delimiter_native, config: test_config"},
        {"an empty treatment",
         R"({"SourceKey": "c", "Separator": ",", "Keys": ["a"], "OverflowedFieldsTreatment": ""})", true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mLog.Clear();
        EXPECT_EQ(row.ok, mHarness.Init(row.config));
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        if (std::string(row.alarm).empty()) {
            EXPECT_TRUE(alarms.empty());
            EXPECT_TRUE(mLog.Lines().empty()) << mLog.All();
            continue;
        }
        // ASSERT, since the next lines read the first alarm. Exactly one also means that Init does
        // not go on to report further problems in the same config.
        ASSERT_EQ(1u, alarms.size());
        EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarms[0].type);
        EXPECT_EQ(row.alarm, alarms[0].message);
        ASSERT_EQ(1u, mLog.Lines().size()) << mLog.All();
        // The level follows the outcome: a warning where Init goes on, an error where it aborts.
        // The search text stops before the number after the file name, which may change.
        EXPECT_NE(std::string::npos,
                  mLog.Lines()[0].find(row.ok ? "warning\tplugin/processor/ProcessorParseDelimiterNative.cpp:"
                                              : "error\tplugin/processor/ProcessorParseDelimiterNative.cpp:"))
            << mLog.Lines()[0];
    }
}

TEST_F(ProcessorParseDelimiterNativeTest, LinesBecomeColumns) {
    struct Row {
        const char* name;
        Options options;
        std::string line;
        // The event's contents after "pre" = "p"; a failed line leaves none.
        Contents columns;
        // The PARSE_LOG_FAIL_ALARM text of a failed line, "" when it parsed.
        std::string alarm;
    };
    const Options comma;
    // Keeps the three default keys, so a two-column line under it is a short one, which is
    // allowed. A quote counts only at the very start of a column: 'a,b' is one column, whereas
    // ab'c fails the line.
    const Options apostrophe = Sep(",", "'");
    // Two keys for lines of four columns, to show the overflow. Extra columns are named by their
    // position from 0, so with "1,2,3,4" the value 3 goes into __column2__ under extend. With
    // keep, the rest goes into that one field together with its leading separator, as ",3,4"; with
    // discard it is dropped.
    const Options two = WithKeys(comma, {"a", "b"});
    // Quoting works only with a separator of one character; with "||" a quote is an ordinary byte,
    // so 'a||b' is divided inside its quotes.
    const Options bars = WithKeys(Sep("||"), {"a", "b"});
    const std::string unmatched = "parse delimiter log fail, logs:";
    // The line is trimmed before it is split: the space before a first quote disappears, but one
    // after a separator opens a plain column in which the quote is an error. "\\t" is a backslash
    // and a t in the config and stands for one tab, so quoting still works with it. In "1aab2" the
    // separator "ab" is found at offset 2, after the a at offset 1 turned out not to begin it. The
    // key "_" is dropped under discard, whereas extend keeps it like other names.
    const std::vector<Row> rows = {
        {"three columns", comma, "a,b,c", {{"x", "a"}, {"y", "b"}, {"z", "c"}}, ""},
        {"spaces around and a carriage return are trimmed", comma, "  a,b,c \r", {{"x", "a"}, {"y", "b"}, {"z", "c"}},
         ""},
        {"a leading tab stays", comma, "\ta,b,c", {{"x", "\ta"}, {"y", "b"}, {"z", "c"}}, ""},
        {"spaces inside stay", comma, "a , b", {{"x", "a "}, {"y", " b"}}, ""},
        {"a trailing separator gives an empty column", comma, "a,b,", {{"x", "a"}, {"y", "b"}, {"z", ""}}, ""},
        {"a quoted separator", WithKeys(apostrophe, {"x", "y"}), "'a,b',c", {{"x", "a,b"}, {"y", "c"}}, ""},
        {"a doubled quote", WithKeys(apostrophe, {"x", "y"}), "'a''b',c", {{"x", "a'b"}, {"y", "c"}}, ""},
        {"an empty quoted column", WithKeys(apostrophe, {"x", "y"}), "'',c", {{"x", ""}, {"y", "c"}}, ""},
        {"the default quote", WithKeys(comma, {"x", "y", "z"}), "\"a,b\",\"c\"\"d\",\"\"",
         {{"x", "a,b"}, {"y", "c\"d"}, {"z", ""}}, ""},
        {"a quote inside a plain column", apostrophe, "ab'c,d", {}, unmatched + "ab'c,d"},
        {"text after a closing quote", apostrophe, "'a'b,c", {}, unmatched + "'a'b,c"},
        {"a space before a quote", apostrophe, "x, 'a'", {}, unmatched + "x, 'a'"},
        {"a space before the first quote is trimmed", WithKeys(apostrophe, {"x", "y"}), " 'a',b",
         {{"x", "a"}, {"y", "b"}}, ""},
        {"an unterminated quote", apostrophe, "'abc,d", {}, unmatched + "'abc,d"},
        {"shortened fields allowed", comma, "1,2", {{"x", "1"}, {"y", "2"}}, ""},
        {"shortened fields refused", Strict(comma), "1,2", {},
         "keys count unmatch columns count :2, required:3, logs:1,2"},
        {"extend", two, "1,2,3,4", {{"a", "1"}, {"b", "2"}, {"__column2__", "3"}, {"__column3__", "4"}}, ""},
        {"keep", Treat(two, "keep"), "1,2,3,4", {{"a", "1"}, {"b", "2"}, {"__column2__", ",3,4"}}, ""},
        {"discard", Treat(two, "discard"), "1,2,3,4", {{"a", "1"}, {"b", "2"}}, ""},
        {"extend over bars", bars, "1||2||3||4", {{"a", "1"}, {"b", "2"}, {"__column2__", "3"}, {"__column3__", "4"}},
         ""},
        {"keep over bars", Treat(bars, "keep"), "1||2||3||4", {{"a", "1"}, {"b", "2"}, {"__column2__", "||3||4"}}, ""},
        {"discard over bars", Treat(bars, "discard"), "1||2||3||4", {{"a", "1"}, {"b", "2"}}, ""},
        {"keep merges collapsed quotes", Treat(WithKeys(apostrophe, {"a"}), "keep"), "1,'x''y',3",
         {{"a", "1"}, {"__column1__", ",x'y,3"}}, ""},
        {"discard drops the placeholder key", Treat(WithKeys(comma, {"a", "_", "c"}), "discard"), "1,2,3",
         {{"a", "1"}, {"c", "3"}}, ""},
        {"extend keeps the placeholder key", WithKeys(comma, {"a", "_", "c"}), "1,2,3",
         {{"a", "1"}, {"_", "2"}, {"c", "3"}}, ""},
        {"an escaped tab as separator", WithKeys(Sep("\\t", "'"), {"x", "y"}), "a\t'b\tc'",
         {{"x", "a"}, {"y", "b\tc"}}, ""},
        {"a four-byte separator", WithKeys(Sep("<||>"), {"x", "y"}), "1<||>2",
         {{"x", "1"}, {"y", "2"}}, ""},
        {"a quote equal to the separator is a plain byte", WithKeys(Sep(",", ","), {"x", "y"}), "'a',b", {{"x", "'a'"}, {"y", "b"}},
         ""},
        {"bars with a quote: quotes are plain bytes", WithKeys(Sep("||", "'"), {"x", "y", "z"}), "'a||b'||c",
         {{"x", "'a"}, {"y", "b'"}, {"z", "c"}}, ""},
        {"a separator longer than the line", WithKeys(Sep("||"), {"x", "y"}), "a", {{"x", "a"}}, ""},
        {"a partial separator is no separator", WithKeys(Sep("ab"), {"x", "y"}), "1aab2", {{"x", "1a"}, {"y", "2"}},
         ""},
        {"a separator at the very end", WithKeys(Sep("||"), {"x", "y"}), "1||", {{"x", "1"}, {"y", ""}}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(mHarness.Init(Config(row.options)));
        // Needed for the row of bars with a quote: Init warns there that Quote is ignored, and
        // that alarm would be counted as the line's own.
        test::TakeAlarms();
        mLog.Clear();
        // "pre" keeps the event from becoming empty when its line fails; an event without contents
        // is dropped, as ColumnCountWarning shows, and there would be nothing to compare. It also
        // shows that columns are added behind existing fields.
        PipelineEventGroup group = test::MakeLogGroup({{{"pre", "p"}, {"content", row.line}}});
        mHarness.Process(group);
        ASSERT_EQ(1u, group.GetEvents().size());
        Contents expected = {{"pre", "p"}};
        expected.insert(expected.end(), row.columns.begin(), row.columns.end());
        // The comparison covers the whole event, so it also proves that "content" is gone, after a
        // parsed line as after a failed one.
        EXPECT_EQ(expected, test::ContentsOf(group.GetEvents()[0].Cast<LogEvent>()));
        const bool failed = !row.alarm.empty();
        // One or zero in each row, so the counters start again with each Init.
        EXPECT_EQ(failed ? 0u : 1u, mHarness.Counter("out_successful_events_total"));
        EXPECT_EQ(failed ? 1u : 0u, mHarness.Counter("out_failed_events_total"));
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        if (!failed) {
            EXPECT_TRUE(alarms.empty());
            continue;
        }
        ASSERT_EQ(1u, alarms.size());
        EXPECT_EQ("PARSE_LOG_FAIL_ALARM", alarms[0].type);
        EXPECT_EQ(row.alarm, alarms[0].message);
    }
}

TEST_F(ProcessorParseDelimiterNativeTest, ColumnCountWarning) {
    // Three keys are required and the line "1,2" has two columns.
    ASSERT_TRUE(mHarness.Init(Config(Strict(Options()))));
    PipelineEventGroup group = test::MakeLogGroup({{{"content", "1,2"}}});
    // The path turns up in the log line alone; the alarm text for the same failure, in
    // LinesBecomeColumns, has no file.
    group.SetMetadata(EventGroupMetaKey::LOG_FILE_PATH, "/var/log/a.csv");
    mHarness.Process(group);
    // The failed line was the event's sole field. Once it is removed the event is empty, so it
    // leaves the group and counts as discarded.
    EXPECT_TRUE(group.GetEvents().empty()) << "nothing left: dropped";
    EXPECT_EQ(1u, mHarness.Counter("discarded_events_total"));
    ASSERT_EQ(1u, mLog.Lines().size()) << mLog.All();
    // The search begins at the tab before the message and so leaves out the level and the source
    // position.
    EXPECT_NE(std::string::npos,
              mLog.Lines()[0].find("\tparse delimiter log fail, keys count unmatch columns count, parsed:2\trequired:3"
                                   "\tlog:1,2\tproject:test_project\tlogstore:test_logstore\tfile:/var/log/a.csv"))
        << mLog.Lines()[0];
}

TEST_F(ProcessorParseDelimiterNativeTest, EventsThatAreNoLineFailures) {
    ASSERT_TRUE(mHarness.Init(Config(Options())));
    // A line that is blank after trimming, an empty one, an event without the source key and one
    // that is no log event. All four stay unchanged.
    PipelineEventGroup group = test::MakeLogGroup({{{"content", "   "}}, {{"content", ""}}, {{"other", "a,b"}}});
    group.AddMetricEvent();
    mHarness.Process(group);
    EXPECT_EQ((std::vector<Contents>{{{"content", "   "}}, {{"content", ""}}, {{"other", "a,b"}}}),
              test::ContentsOf(group));
    // The contents above list three events while the group holds four: the metric event does not
    // appear there, so the size is what shows that it is still present.
    EXPECT_EQ(4u, group.GetEvents().size());
    // These events raise the failure counters but neither alarm nor log line, unlike a line that
    // could not be split.
    EXPECT_EQ(3u, mHarness.Counter("out_failed_events_total"));
    EXPECT_EQ(1u, mHarness.Counter("out_key_not_found_events_total"));
    EXPECT_EQ(0u, mHarness.Counter("discarded_events_total"));
    EXPECT_TRUE(test::TakeAlarms().empty());
    EXPECT_TRUE(mLog.Lines().empty()) << mLog.All();
}

TEST_F(ProcessorParseDelimiterNativeTest, SourceKeyAmongTheKeysIsReplacedInPlace) {
    ASSERT_TRUE(mHarness.Init(Config(WithKeys(Options(), {"content", "y"}))));
    PipelineEventGroup group = test::MakeLogGroup({{{"pre", "p"}, {"content", "a,b"}, {"post", "q"}}});
    mHarness.Process(group);
    // The first column takes over the place of the source field between "pre" and "post", and the
    // new key y goes to the end. Removing the source field after the columns are stored would lose
    // the "a".
    EXPECT_EQ((std::vector<Contents>{{{"pre", "p"}, {"content", "a"}, {"post", "q"}, {"y", "b"}}}),
              test::ContentsOf(group));
}

namespace {

// The quote-aware split written out byte by byte from its state table, as the
// reference the splitter is checked against. Nothing on failure.
std::optional<std::vector<std::string>> ReferenceSplit(const std::string& line, char quote, char separator) {
    // kBetween is the start of a column, before its first byte. kQuoteSeen follows a quote inside
    // a quoted column, which is either the closing one or the first half of a doubled one; the
    // next byte decides.
    enum State { kBetween, kQuoted, kPlain, kQuoteSeen } state = kBetween;
    std::vector<std::string> columns;
    std::string column;
    for (char c : line) {
        switch (state) {
            case kBetween:
                if (c == separator) {
                    // A separator right at the start of a column is an empty column, and the next
                    // one starts at once: ",a" gives "" and "a".
                    columns.emplace_back();
                } else if (c == quote) {
                    state = kQuoted;
                } else {
                    // The first byte decides the kind of the column. A space is a byte like others
                    // here, so " 'a'" begins a plain column and fails at the quote.
                    column = c;
                    state = kPlain;
                }
                break;
            case kQuoted:
                if (c == quote) {
                    state = kQuoteSeen;
                } else {
                    column += c;
                }
                break;
            case kPlain:
                if (c == separator) {
                    columns.push_back(column);
                    column.clear();
                    state = kBetween;
                } else if (c == quote) {
                    // A plain column may not contain a quote: "ab'c" stops here.
                    return std::nullopt;
                } else {
                    column += c;
                }
                break;
            case kQuoteSeen:
                if (c == separator) {
                    columns.push_back(column);
                    column.clear();
                    state = kBetween;
                } else if (c == quote) {
                    // A doubled quote yields one quote and leads back into the quoted text, so
                    // 'a''b' becomes a'b.
                    column += c;
                    state = kQuoted;
                } else {
                    // After the closing quote only a separator or the end of the line may follow,
                    // which rules out 'a'b.
                    return std::nullopt;
                }
                break;
        }
    }
    // The line ended inside quotes. Ending in kQuoteSeen is fine, because that quote closed the
    // column.
    if (state == kQuoted) {
        return std::nullopt;
    }
    // The last column has no separator behind it and is added here. In kBetween it is empty: "a,"
    // gives "a" and "", and an empty line gives one empty column.
    columns.push_back(state == kBetween ? std::string() : column);
    return columns;
}

} // namespace

TEST(QuotedFieldSplitterTest, AgreesWithTheReferenceOnRandomLines) {
    // Four characters, so that separators, quotes and doubled quotes are frequent even in lines of
    // at most 16 bytes.
    const char alphabet[] = {'a', ',', '\'', ' '};
    // A fixed seed gives the same lines on each run with the same standard library, so a failure
    // can be repeated.
    std::mt19937 random(46);
    std::uniform_int_distribution<int> length(0, 16);
    // Both bounds are included: 0 to 3 are the indexes of the alphabet, and a length of 0 above
    // gives the empty line.
    std::uniform_int_distribution<int> pick(0, 3);
    const QuotedFieldSplitter splitter('\'', ',');
    size_t failures = 0;
    for (int n = 0; n < 100000; ++n) {
        std::string text(static_cast<size_t>(length(random)), ' ');
        for (char& c : text) {
            c = alphabet[pick(random)];
        }
        SCOPED_TRACE("line [" + text + "]");
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        LogEvent* event = group.AddLogEvent();
        SourceBuffer& buffer = *group.GetSourceBuffer();
        // The line is placed in the group's buffer before `from` is taken, so its own bytes lie
        // outside the range of the copies.
        const StringView line = buffer.CopyString(text);
        // The arena hands out space in order: copies made by the split lie in [from, to).
        const char* from = buffer.Allocate(0);
        // An entry that is already there shows both effects of Split: on success the columns are
        // added behind it, on failure the whole vector is cleared, this entry included.
        std::vector<StringView> columns = {StringView("before")};
        const bool ok = splitter.Split(line.data(), 0, static_cast<int32_t>(line.size()), columns, *event);
        const char* to = buffer.Allocate(0);
        const auto expected = ReferenceSplit(text, '\'', ',');
        ASSERT_EQ(expected.has_value(), ok);
        if (!ok) {
            ++failures;
            EXPECT_TRUE(columns.empty());
            continue;
        }
        // One more than the reference because of "before", which also shifts the index in the loop
        // by one.
        ASSERT_EQ(expected->size() + 1, columns.size());
        for (size_t i = 0; i < expected->size(); ++i) {
            const StringView column = columns[i + 1];
            EXPECT_EQ((*expected)[i], column);
            // Each column must be a view into the line or into a copy made during the split, so a
            // view of a temporary would fail here. That holds for empty columns too: they need a
            // position in one of the two. The end of a copy must lie strictly below `to`, which
            // means the copy took at least one byte more than the column shows.
            const bool inLine = column.data() >= line.data() && column.data() + column.size() <= line.data() + line.size();
            const bool inCopies = column.data() >= from && column.data() + column.size() < to;
            EXPECT_TRUE(inLine || inCopies) << "column " << i;
        }
    }
    // Together these two prove that the random lines included both accepted and refused ones;
    // otherwise one branch of the loop would never have been tested.
    EXPECT_LT(0u, failures);
    EXPECT_GT(100000u, failures);
}

TEST(QuotedFieldSplitterTest, SplitsOnlyItsRange) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    LogEvent* event = group.AddLogEvent();
    const QuotedFieldSplitter splitter('"', ',');
    const char line[] = "x,\"a\"\"b\",c,y";
    std::vector<StringView> columns;
    // The numbers are a start and an exclusive end, not a length. Offset 2 is the opening quote
    // and offset 10 the comma after c, so neither x nor y is touched, and the doubled quote
    // collapses into one.
    ASSERT_TRUE(splitter.Split(line, 2, 10, columns, *event));
    EXPECT_EQ((std::vector<StringView>{"a\"b", "c"}), columns);
    // Split appends, so the columns of the previous call have to go first.
    columns.clear();
    ASSERT_TRUE(splitter.Split(line, 3, 3, columns, *event));
    EXPECT_EQ((std::vector<StringView>{""}), columns) << "an empty range is one empty column";
    const QuotedFieldSplitter apostrophe('\'', ',');
    // The splitter does not trim. The same text parses in LinesBecomeColumns because the processor
    // removes the leading space before it splits.
    EXPECT_FALSE(apostrophe.Split(" 'a',b", 0, 6, columns, *event)) << "a space before a quote";
    // The empty column left by the previous call is gone as well: a failed split leaves nothing
    // behind.
    EXPECT_TRUE(columns.empty());
}

} // namespace ferrow
