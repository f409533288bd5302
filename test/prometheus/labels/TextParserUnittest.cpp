/*
 * Feeds single lines of metrics text to TextParser and checks either the MetricEvent it fills or
 * the message it leaves in LastError. The first test walks a table whose rows come from Ok and
 * Fails, the second reuses one parser for several lines, and the third compares OpenMetrics
 * timestamps with those of the text format. Names and tags may be views into the parsed line, so
 * each test keeps the line's string alive for as long as it reads the event.
 */
#include "prometheus/labels/TextParser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"
#include "test/support/LogCapture.h"

namespace ferrow {

namespace {

// Rows that expect these two values show that the parser fell back on its default time. The
// nanoseconds are not zero, so a timestamp of whole seconds in the line can be told from the
// default.
constexpr int64_t kDefaultSeconds = 1700000000;
constexpr uint32_t kDefaultNanos = 123000000;
constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN is unequal to itself, so a row expecting it is checked with std::isnan and not with
// EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One expected label. A single flag covers name and value because they are expected to be stored
// alike: in the escape row the name "a" is a copy too, although only its value holds escapes.
struct Tag {
    std::string name;
    std::string value;
    bool inLine; // name and value are views into the line; else copies
};

struct Case {
    const char* title;
    std::string line;
    // Passed to the TextParser constructor. With false, whatever follows the value is ignored and
    // the default time is expected.
    bool honor;
    // Set for a line that parses.
    std::string name;
    // Compared by position, in the order the event iterates. A repeated label keeps its first
    // place and takes the last value: a="1",b="x",a="2" gives a=2, then b=x.
    std::vector<Tag> tags;
    double value = 0;
    int64_t seconds = kDefaultSeconds;
    uint32_t nanos = kDefaultNanos;
    // Set for a line that fails.
    const char* error = nullptr;
};

// Builds a row that must parse. Leaving out both time arguments expects the default time; a row
// with a timestamp has to pass both, since leaving out only nanos would expect kDefaultNanos.
Case Ok(const char* title,
        std::string line,
        bool honor,
        std::string name,
        std::vector<Tag> tags,
        double value,
        int64_t seconds = kDefaultSeconds,
        uint32_t nanos = kDefaultNanos) {
    // The values fill the members by position, so this list must follow the order of the fields in
    // Case. The closing nullptr is what marks the row as one that parses.
    return Case{title, std::move(line), honor, std::move(name), std::move(tags), value, seconds, nanos, nullptr};
}

// Builds a row that must be refused. Timestamps are honored by default so that the rows with a bad
// timestamp reach that part of the line. Name, tags and value stay unset because the loop moves on
// before comparing them.
Case Fails(const char* title, std::string line, const char* error, bool honor = true) {
    Case c;
    c.title = title;
    c.line = std::move(line);
    c.honor = honor;
    c.error = error;
    return c;
}

// Compares addresses, not text, which tells a view into the line from an equal copy elsewhere. The
// end is inclusive: in a line of 10 bytes, a view of 6 bytes starting at offset 4 ends at 10 and
// still counts.
bool Inside(StringView view, StringView line) {
    return view.data() >= line.data() && view.data() + view.size() <= line.data() + line.size();
}

} // namespace

TEST(TextParserTest, ParsesEachLineOrReportsWhy) {
    // Milliseconds are split into seconds and a remainder: 1500000000123 gives 1500000000 s and
    // 123 ms, which is 123000000 ns. The largest int64_t gives 9223372036854775 s and 807000000
    // ns, and one more is an overflow. Bad values have two messages: "m a" ends cleanly but is no
    // number, so it is an invalid sample value, while "m abc" and "m 1;" are stopped by a
    // character that cannot belong to a value.
    const Case cases[] = {
        Ok("labels and a timestamp in ms",
           R"(requests_total{method="post",code="200"} 1027 1395066363000)",
           true,
           "requests_total",
           {{"method", "post", true}, {"code", "200", true}},
           1027,
           1395066363,
           0),
        Ok("timestamp not honored",
           R"(requests_total{method="post",code="200"} 1027 1395066363000)",
           false,
           "requests_total",
           {{"method", "post", true}, {"code", "200", true}},
           1027),
        Ok("timestamp text not looked at when not honored", "m 1 junk;", false, "m", {}, 1),
        Ok("ms with a remainder", "m 1 1500000000123", true, "m", {}, 1, 1500000000, 123000000),
        Ok("text after the timestamp is not examined", "m 1 1500000000123 junk;", true, "m", {}, 1, 1500000000,
           123000000),
        // Timestamps as Prometheus reads them: integer milliseconds, any time from 1970 on.
        Ok("a timestamp before 2001", "m 1 1000", true, "m", {}, 1, 1, 0),
        Ok("ten digits are ms too", "m 1 2147483648", true, "m", {}, 1, 2147483, 648000000),
        Ok("the epoch, with a sign", "m 1 +0", true, "m", {}, 1, 0, 0),
        Ok("the largest", "m 1 9223372036854775807", true, "m", {}, 1, 9223372036854775, 807000000),
        Fails("seconds with a fraction", "m 1 1500000000.5", "invalid timestamp"),
        Fails("an exponent", "m 1 1.5e12", "invalid timestamp"),
        Fails("before the epoch", "m 1 -1", "invalid timestamp"),
        Fails("twenty nines", "m 1 99999999999999999999", "timestamp overflow"),
        Fails("one past the largest", "m 1 9223372036854775808", "timestamp overflow"),
        Fails("timestamp NaN", "m 1 NaN", "invalid timestamp"),
        Fails("timestamp -Inf", "m 1 -Inf", "invalid timestamp"),
        Fails("timestamp +Inf", "m 1 +Inf", "invalid timestamp"),
        Fails("timestamp that does not convert", "m 1 e", "invalid timestamp"),
        Fails("timestamp of a sign only", "m 1 -", "invalid timestamp"),
        Fails("hexadecimal timestamp", "m 1 0x10", "invalid timestamp"),
        Fails("timestamp ended by a bad character", "m 1 12;", "unexpected end of input in sample timestamp"),
        Ok("+Inf", "m +Inf", true, "m", {}, kInf),
        Ok("-Inf", "m -Inf", true, "m", {}, -kInf),
        Ok("NaN", "m NaN", true, "m", {}, kNaN),
        Ok("infinity in any case", "m -iNfInItY", true, "m", {}, -kInf),
        Ok("exponent and fraction", "m -1.5E+3", true, "m", {}, -1500),
        Ok("fraction without digits before the point", "m .5", true, "m", {}, 0.5),
        // Values as Prometheus reads them: the whole text is the number.
        Fails("hexadecimal", "m 0x1A", "invalid sample value"),
        Fails("hexadecimal in capitals", "m 0X10", "invalid sample value"),
        Fails("a valid leading part is not enough", "m 12-3", "invalid sample value"),
        Fails("dangling exponent", "m 1e", "invalid sample value"),
        Fails("two points", "m 1.2.3", "invalid sample value"),
        Ok("value right after the name", "m-1.5", true, "m", {}, -1.5),
        Ok("leading blanks, colons in the name", " \t:a:b_c 2", true, ":a:b_c", {}, 2),
        Ok("empty label list", "m{} 1", true, "m", {}, 1),
        Ok("comma before the closing brace", R"(m{a="1",} 1)", true, "m", {{"a", "1", true}}, 1),
        Ok("blanks around every token", "m { a = \"1\" , b\t=\t\"2\" } 1", true, "m",
           {{"a", "1", true}, {"b", "2", true}}, 1),
        Ok("no blank between brace and value", R"(m{a="1"}1)", true, "m", {{"a", "1", true}}, 1),
        Ok("repeated label overwrites", R"(m{a="1",b="x",a="2"} 1)", true, "m",
           {{"a", "2", true}, {"b", "x", true}}, 1),
        Ok("UTF-8 value stays a view", "m{a=\"\xC3\xA9t\xC3\xA9\"} 1", true, "m", {{"a", "\xC3\xA9t\xC3\xA9", true}},
           1),
        Ok("escapes are unescaped into a copy", R"(m{a="a\"b\\c\nd",b="v"} 1)", true, "m",
           {{"a", "a\"b\\c\nd", false}, {"b", "v", true}}, 1),
        Ok("backslash before another character keeps both", R"(m{a="x\ty"} 1)", true, "m", {{"a", "x\\ty", false}},
           1),
        Ok("comment after a blank", "m 1 # comment", true, "m", {}, 1),
        Ok("comment right after the value", "m 1#comment", true, "m", {}, 1),
        Fails("comment line", "# HELP m help", "expected metric name"),
        Fails("empty line", "", "expected metric name"),
        Fails("blank line", " \t", "expected metric name"),
        Fails("name alone", "m", "error end of metric name"),
        Fails("name and blanks", "m  ", "error end of metric name"),
        Fails("brace and nothing else", "m{", "invalid character in label name"),
        Fails("label name starting with a digit", R"(m{1a="x"} 1)", "invalid character in label name"),
        Fails("blank instead of '='", R"(m{a "x"} 1)", "expected '=' after label name"),
        Fails("line ends after the label name", "m{a", "expected '=' after label name"),
        Fails("unquoted label value", "m{a=x} 1", "expected '\"' after '='"),
        Fails("no closing quote", R"(m{a="x} 1)", "unexpected end of input in label value"),
        Fails("line ends after a backslash", R"(m{a="x\)", "unexpected end of input in label value"),
        Fails("escaped value without closing quote", R"(m{a="x\"} 1)", "unexpected end of input in label value"),
        Fails("labels separated by a blank", R"(m{a="x" b="y"} 1)", "unexpected end of input in label value"),
        Fails("no closing brace", R"(m{a="x")", "unexpected end of input in label value"),
        Fails("value followed by ';'", "m 1;", "unexpected end of input in sample value"),
        Fails("carriage return at the end", "m 1\r", "unexpected end of input in sample value"),
        Fails("value abc", "m abc", "unexpected end of input in sample value"),
        Fails("value a", "m a", "invalid sample value"),
        Fails("no value after the labels", "m{}", "invalid sample value"),
        Fails("value beyond the double range", "m 1e999", "invalid sample value"),
    };

    test::LogCapture logs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Drops what earlier rows logged, so the check for an empty log concerns this row alone.
        logs.Clear();
        // A new group and a new parser for each row keep tags and the last error of one row out of
        // the next.
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        MetricEvent* event = group.AddMetricEvent();
        TextParser parser(c.honor);
        parser.SetDefaultTimestamp(kDefaultSeconds, kDefaultNanos);
        // Views the string held in the table itself. Inside compares addresses against this
        // memory, so the parser has to be given this same view and not a copy.
        const StringView line = c.line;

        const bool ok = parser.ParseLine(line, *event);
        // The caller reports the refusals, once a group.
        EXPECT_TRUE(logs.Lines().empty());
        if (c.error != nullptr) {
            EXPECT_FALSE(ok);
            // An ASSERT leaves the whole test, not just this row, so the rows after it are not run
            // once it fails.
            ASSERT_NE(nullptr, parser.LastError());
            EXPECT_STREQ(c.error, parser.LastError());
            continue;
        }
        ASSERT_TRUE(ok) << parser.LastError();
        EXPECT_EQ(c.name, event->GetName());
        // An equal copy would satisfy the comparison above; this one demands that the name still
        // points into the line.
        EXPECT_TRUE(Inside(event->GetName(), line));
        // Must stop the test on a mismatch, because the loop below indexes c.tags once per tag of
        // the event and would run past its end if the event had more.
        ASSERT_EQ(c.tags.size(), event->GetTags().Size());
        size_t i = 0;
        for (const auto& tag : event->GetTags()) {
            const Tag& expected = c.tags[i++];
            SCOPED_TRACE(expected.name);
            EXPECT_EQ(expected.name, tag.first);
            EXPECT_EQ(expected.value, tag.second);
            EXPECT_EQ(expected.inLine, Inside(tag.first, line));
            EXPECT_EQ(expected.inLine, Inside(tag.second, line));
        }
        const auto* value = event->GetValue<UntypedSingleValue>();
        ASSERT_NE(nullptr, value);
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(value->mValue));
        } else {
            // Exact comparison is enough: the finite values expected, such as 1027, 0.5 and -1500,
            // have exact doubles, and infinities of the same sign compare equal.
            EXPECT_EQ(c.value, value->mValue);
        }
        EXPECT_EQ(c.seconds, event->GetTimestamp());
        // Comparing optionals makes an event without nanoseconds fail, even where the row expects
        // 0.
        EXPECT_EQ(std::optional<uint32_t>(c.nanos), event->GetTimestampNanosecond());
    }
}

TEST(TextParserTest, OneParserServesManyLines) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    TextParser parser(true);
    parser.SetDefaultTimestamp(5, 6);
    // The lines differ in what they could leave behind: an unescaped copy, a failure inside the
    // labels, a timestamp, and nothing but name and value. The strings outlive the loop because
    // the events are read after it.
    const std::string lines[] = {R"(a{x="1\n"} 1)", "b{", R"(c{y="2"} 3 1500000000000)", "d 4"};
    std::vector<MetricEvent*> parsed;
    for (const auto& line : lines) {
        // The refused line gets an event too but is not kept, so indexes shift: parsed[1] comes
        // from the third line.
        MetricEvent* event = group.AddMetricEvent();
        if (parser.ParseLine(line, *event)) {
            parsed.push_back(event);
        }
    }
    // A failed line leaves nothing behind for the next one.
    ASSERT_EQ(3u, parsed.size());
    // Read only after all lines are parsed, so the unescaped copy must not sit in storage that a
    // later line overwrites.
    EXPECT_EQ("1\n", parsed[0]->GetTag("x"));
    EXPECT_EQ("c", parsed[1]->GetName());
    EXPECT_EQ(1u, parsed[1]->GetTags().Size());
    EXPECT_EQ(1500000000, parsed[1]->GetTimestamp());
    EXPECT_EQ("d", parsed[2]->GetName());
    EXPECT_EQ(0u, parsed[2]->GetTags().Size());
    // The default applies again, although the line before carried its own timestamp.
    EXPECT_EQ(5, parsed[2]->GetTimestamp());
    // Two lines parsed after the failure and the message is still there, so LastError says
    // something about a line only when ParseLine returned false for it.
    EXPECT_STREQ("invalid character in label name", parser.LastError());
}

// OpenMetrics text writes a timestamp in seconds, with a fraction or without; the text
// format's integer milliseconds read as seconds there, and a fraction of seconds is no
// timestamp of the text format.
TEST(TextParserTest, OpenMetricsTimestampsAreSeconds) {
    // The fractions .125 and .5 are exact in binary, so the nanoseconds can be compared without
    // rounding. In the exemplar row the timestamp before the '#' counts, not the one at the end.
    // The text 1700000000.5 appears in both modes, accepted in one and refused in the other.
    struct Case {
        const char* line;
        bool openMetrics;
        int64_t seconds; // 0: refused
        uint32_t nanos;
        // Decides which checks run: when set, seconds and nanos are not looked at.
        const char* error;
    } cases[] = {
        {"m 1 1700000000", true, 1700000000, 0, nullptr},
        {"m 1 1700000000.125", true, 1700000000, 125000000, nullptr},
        {"m 1 1700000000.5 # {trace_id=\"x\"} 0.5 1700000000.1", true, 1700000000, 500000000, nullptr},
        {"m 1 1.7e9", true, 1700000000, 0, nullptr},
        {"m 1 -1", true, 0, 0, "invalid timestamp"},
        {"m 1 NaN", true, 0, 0, "invalid timestamp"},
        {"m 1 0x10", true, 0, 0, "invalid timestamp"},
        {"m 1 1e300", true, 0, 0, "timestamp overflow"},
        {"m 1 1700000000.5", false, 0, 0, "invalid timestamp"},
        {"m 1 1700000000000", false, 1700000000, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        MetricEvent* event = group.AddMetricEvent();
        TextParser parser(true);
        parser.SetOpenMetrics(c.openMetrics);
        // The default seconds equal the seconds expected below, so it is the nanoseconds that
        // reveal a timestamp that was skipped: no accepted row expects 123000000.
        parser.SetDefaultTimestamp(kDefaultSeconds, kDefaultNanos);
        const std::string line = c.line;
        const bool ok = parser.ParseLine(line, *event);
        if (c.error != nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_STREQ(c.error, parser.LastError());
            continue;
        }
        ASSERT_TRUE(ok) << parser.LastError();
        EXPECT_EQ(c.seconds, event->GetTimestamp());
        EXPECT_EQ(std::optional<uint32_t>(c.nanos), event->GetTimestampNanosecond());
    }
}

} // namespace ferrow
