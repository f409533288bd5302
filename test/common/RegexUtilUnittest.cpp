/*
 * Checks the wrappers around Boost.Regex and the helpers for topic names and pattern syntax built
 * near them. The wrappers turn an engine error or an exhausted step budget into false, append a
 * text to the caller's string and raise a counter of the calling thread, so a plain mismatch is
 * told apart by an empty text and an unchanged counter. Other tests hold the results against those
 * of the engine itself and check that ordinary patterns stay within the budget on long input.
 */
#include "common/RegexUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <vector>

#include "test/support/LogCapture.h"

namespace ferrow {

using test::LogCapture;
using Strings = std::vector<std::string>;

// The search forms without results succeed only at the first byte, with or without a size: b is
// not found in ab but is found in ba when the search starts there or in bx. The form that fills
// what looks through the whole text and finds b at offset 1. The match forms have to cover the
// whole input, which a size can cut short: aaab with size 3 matches a+.
TEST(RegexUtilTest, WrapperResults) {
    const boost::regex b("b");
    const boost::regex aPlus("a+");
    std::string exception;
    boost::match_results<const char*> what;

    EXPECT_FALSE(BoostRegexSearch("ab", 2, b, exception)) << "anchored at the first byte";
    EXPECT_TRUE(BoostRegexSearch("ba", 2, b, exception));
    EXPECT_FALSE(BoostRegexSearch("ab", b, exception));
    EXPECT_TRUE(BoostRegexSearch("bx", b, exception));
    // Kept in a variable because the results point into this buffer, and the subtraction below
    // needs the same start.
    const char* text = "ab";
    ASSERT_TRUE(BoostRegexSearch(text, b, exception, what));
    EXPECT_EQ(1, what[0].first - text);

    EXPECT_TRUE(BoostRegexMatch("aaa", 3, aPlus, exception));
    EXPECT_FALSE(BoostRegexMatch("aaab", 4, aPlus, exception));
    EXPECT_TRUE(BoostRegexMatch("aaab", 3, aPlus, exception)) << "only size bytes are matched";
    EXPECT_TRUE(BoostRegexMatch("aaa", aPlus, exception));
    EXPECT_FALSE(BoostRegexMatch("aaab", aPlus, exception));

    const boost::regex kv("(\\w+)=(\\w*)");
    ASSERT_TRUE(BoostRegexMatchWithResults("key=value", 9, kv, exception, what));
    EXPECT_EQ("value", what[2].str());
    // None of the mismatches above left a text: a plain no is not an error.
    EXPECT_TRUE(exception.empty());
}

// Backtracking that Boost gives up on with its complexity exception, before the budget
// of so short an input runs out: a give-up too.
TEST(RegexUtilTest, EngineErrorsBecomeFalseWithText) {
    // Forty x can be split between the two repeats and the outer group in a huge number of ways,
    // and without a y each of them fails.
    const boost::regex explosive("(x+x+)+y");
    const std::string input(40, 'x');
    const char* in = input.c_str();
    boost::match_results<const char*> what;
    const std::string message = "exception message: The complexity of matching the regular expression exceeded";

    struct Case {
        const char* name;
        std::function<bool(std::string&)> call;
        // The match forms without results put no colon after buffer, so the expected separator is
        // kept per row.
        const char* separator;
    } cases[] = {
        {"search with size", [&](std::string& e) { return BoostRegexSearch(in, input.size(), explosive, e); }, "; buffer: "},
        {"search of text", [&](std::string& e) { return BoostRegexSearch(in, explosive, e); }, "; buffer: "},
        {"search with results", [&](std::string& e) { return BoostRegexSearch(in, explosive, e, what); }, "; buffer: "},
        {"match with results",
         [&](std::string& e) { return BoostRegexMatchWithResults(in, input.size(), explosive, e, what); },
         "; buffer: "},
        {"match with size", [&](std::string& e) { return BoostRegexMatch(in, input.size(), explosive, e); }, "; buffer "},
        {"match of text", [&](std::string& e) { return BoostRegexMatch(in, explosive, e); }, "; buffer "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier text in the string has to survive, as the wrappers append. The counter keeps
        // growing over the life of the thread, so only its difference is compared.
        std::string exception = "earlier;";
        const uint64_t giveUps = RegexGiveUpsOfThisThread();
        EXPECT_FALSE(c.call(exception));
        EXPECT_EQ(giveUps + 1, RegexGiveUpsOfThisThread());
        ASSERT_EQ(0u, exception.rfind("earlier;" + message, 0)) << exception;
        const std::string tail = std::string(c.separator) + input;
        EXPECT_EQ(tail, exception.substr(exception.size() - tail.size())) << exception;
    }

    // A size shorter than the text quotes only that many bytes.
    std::string exception;
    const std::string longer = input + "TAIL";
    EXPECT_FALSE(BoostRegexMatch(longer.c_str(), input.size(), explosive, exception));
    EXPECT_EQ(std::string::npos, exception.find("TAIL"));

    // A whole log chunk is not copied into the text: at most 1 KiB of it.
    const std::string chunk(2 * kMaxQuotedRegexInput, 'x');
    exception.clear();
    EXPECT_FALSE(BoostRegexMatch(chunk.c_str(), explosive, exception));
    EXPECT_EQ(std::string("; buffer ") + std::string(kMaxQuotedRegexInput, 'x') + "...",
              exception.substr(exception.find("; buffer ")));
}

// The results handed back are those the engine gives over plain pointers: every group
// with its bounds and whether it took part, the prefix, the suffix and the names.
TEST(RegexUtilTest, ResultsAreTheEnginesOwn) {
    // In the first row groups 2 and 3 take no part and group 4 is 42. The search row has the
    // prefix took and a suffix, and x*$ finds an empty match at offset 3. The NUL row needs the
    // size, since a search by pointer alone ends at the first NUL.
    struct Case {
        const char* name;
        const char* pattern;
        std::string text;
        bool whole;
    } cases[] = {
        {"groups of a whole match", R"((\w+) (\w+)?(x)?=(\d*))", "key =42", true},
        {"a group left out", "(a)|(b)", "b", true},
        {"named groups", R"((?<app>[a-z]+)-(?<id>\d+))", "pay-17", true},
        {"search inside the text", R"((\d+)ms)", "took 35ms of 40", false},
        {"empty match at the end", "x*$", "abc", false},
        {"text with a NUL byte", "a\\x00(b)", std::string("a\0b", 3), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const boost::regex reg(c.pattern);
        const char* begin = c.text.data();
        const char* end = begin + c.text.size();
        boost::match_results<const char*> expected;
        // The engine runs over the same bytes as the wrapper, so the bounds can be compared as
        // pointers and not only as text.
        ASSERT_TRUE(c.whole ? boost::regex_match(begin, end, expected, reg) : boost::regex_search(begin, end, expected, reg));
        std::string exception;
        boost::match_results<const char*> what;
        if (c.whole) {
            ASSERT_TRUE(BoostRegexMatchWithResults(begin, c.text.size(), reg, exception, what));
        } else {
            ASSERT_TRUE(BoostRegexSearch(begin, reg, exception, what));
        }
        ASSERT_EQ(expected.size(), what.size());
        for (size_t i = 0; i < what.size(); ++i) {
            SCOPED_TRACE("group " + std::to_string(i));
            const int g = static_cast<int>(i);
            EXPECT_EQ(expected[g].matched, what[g].matched);
            if (expected[g].matched) {
                EXPECT_EQ(expected[g].first, what[g].first);
                EXPECT_EQ(expected[g].second, what[g].second);
            }
            EXPECT_EQ(expected.position(i), what.position(i));
        }
        EXPECT_EQ(expected.prefix().str(), what.prefix().str());
        EXPECT_EQ(expected.suffix().str(), what.suffix().str());
        if (std::string(c.name) == "named groups") {
            EXPECT_EQ("pay", what["app"].str());
            EXPECT_EQ("17", what["id"].str());
        }
        if (!c.whole) {
            continue;
        }
        // The same groups as views, one slot more than there are groups: it stays.
        const std::string_view untouched("untouched");
        // Group i goes to slot i - 1, as the whole match gets no view, yet marks counts it. For
        // key =42 marks is 5, slots 0 to 3 are filled and slot 4 keeps its sentinel, which proves
        // that nothing is written past the last group.
        std::vector<std::string_view> views(expected.size(), untouched);
        size_t marks = 0;
        ASSERT_TRUE(BoostRegexMatchGroups(begin, c.text.size(), reg, exception, views.data(), views.size(), marks));
        EXPECT_EQ(expected.size(), marks);
        for (size_t i = 1; i < expected.size(); ++i) {
            SCOPED_TRACE("view of group " + std::to_string(i));
            const auto& group = expected[static_cast<int>(i)];
            // A group that took no part gives an empty view that points at the start of the input.
            EXPECT_EQ(group.matched ? group.first : begin, views[i - 1].data());
            EXPECT_EQ(group.matched ? group.str() : std::string(), views[i - 1]);
        }
        EXPECT_EQ(untouched.data(), views.back().data());
    }
}

// Patterns whose backtracking explodes give up on a 10 KiB line, whatever the form of
// the match, and each give-up is counted for the thread.
TEST(RegexUtilTest, ExplodingBacktrackingGivesUpAndIsCounted) {
    // None of the patterns can match, since each needs a b or an x at its end and the line holds
    // only a; the sole open question is how the engine stops.
    const std::string line(10 * 1024, 'a');
    const char* in = line.c_str();
    boost::match_results<const char*> what;
    struct Form {
        const char* name;
        std::function<bool(const boost::regex&, std::string&)> call;
    } forms[] = {
        {"anchored search", [&](const boost::regex& r, std::string& e) { return BoostRegexSearch(in, line.size(), r, e); }},
        {"search", [&](const boost::regex& r, std::string& e) { return BoostRegexSearch(in, r, e, what); }},
        {"match with results",
         [&](const boost::regex& r, std::string& e) { return BoostRegexMatchWithResults(in, line.size(), r, e, what); }},
        {"match", [&](const boost::regex& r, std::string& e) { return BoostRegexMatch(in, line.size(), r, e); }},
    };
    for (const char* pattern : {"(a|aa)+b", "(a+)+b", "(.*)(.*)(.*)(.*)b", "(a|b|c|d|e|f|g|h|aa)+x"}) {
        const boost::regex reg(pattern);
        for (const Form& form : forms) {
            SCOPED_TRACE(std::string(pattern) + ", " + form.name);
            const uint64_t before = RegexGiveUpsOfThisThread();
            std::string exception;
            EXPECT_FALSE(form.call(reg, exception));
            // The step limit in the text belongs to an input of 10240 bytes, so a change of the
            // line length or of the budget changes this expectation. The failure output is cut
            // because the message also quotes input.
            EXPECT_EQ(0u, exception.rfind("exception message: regex match gave up: more than 263840 steps for 10240 bytes", 0))
                << exception.substr(0, 200);
            EXPECT_EQ(before + 1, RegexGiveUpsOfThisThread());
        }
    }
}

// The budget grows with the input: ordinary patterns over long lines and records end
// with their own answer, found or not, and nothing gives up.
TEST(RegexUtilTest, OrdinaryPatternsOverLongInputKeepTheirAnswer) {
    std::string record = "2024-05-01 12:00:00 ERROR request failed\n";
    while (record.size() < 512 * 1024) {
        record += "    at com.example.Worker.run(Worker.java:42)\n";
    }
    std::string words;
    // Words of one to nine letters, a, bb, ccc and so on, each followed by a space. The text thus
    // ends in a space, which the lazy pattern asks for before its end.
    for (int i = 0; words.size() < 10 * 1024; ++i) {
        words += std::string(1 + i % 9, static_cast<char>('a' + i % 26)) + " ";
    }
    const std::string access
        = "192.168.1.24 - alice [10/Oct/2024:13:55:36 +0800] \"GET /api/v1/orders?id=42 HTTP/1.1\" 200 2326 "
          "\"https://shop.example.com/cart\" \"Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/128.0\"";
    struct Case {
        const char* name;
        const char* pattern;
        // A reference, so the long texts are not copied; record, words and access have to outlive
        // the table. The dot also matches line ends here, which lets .*ERROR.* cover the whole
        // record.
        const std::string& text;
        bool matches;
    } cases[] = {
        {"greedy repeats around a word of a record", ".*ERROR.*", record, true},
        {"a word a record lacks", ".*Exception.*", record, false},
        {"groups over a record", R"(\d+-\d+-\d+ [\d:]+ (\w+) (.*))", record, true},
        {"lines of a record", R"((?:.*\n)*.*Worker.*)", record, true},
        {"repeated words", R"((\w+\s?)*$)", words, true},
        {"lazy repeated words", R"(((?:\w+ )*?)(\w+) $)", words, true},
        {"greedy fields", "(.*) (.*) (.*) (.*)", words, true},
        {"an access log line",
         R"re((\S+) - (\S+) \[([^\]]+)\] "(\S+) (\S+) \S+" (\d+) (\d+) "[^"]*" "([^"]*)")re",
         access,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const boost::regex reg(c.pattern);
        const uint64_t before = RegexGiveUpsOfThisThread();
        std::string exception;
        boost::match_results<const char*> what;
        EXPECT_EQ(c.matches, BoostRegexMatchWithResults(c.text.data(), c.text.size(), reg, exception, what));
        // For the row without a match this is what counts: false has to be an answer reached by
        // the engine, not a give-up.
        EXPECT_EQ("", exception.substr(0, 200));
        EXPECT_EQ(before, RegexGiveUpsOfThisThread());
    }
}

TEST(RegexUtilTest, GetTopicNames) {
    // The names are read from the pattern text by the location of each group, and Boost keeps
    // those only with this flag. Without it, as in the last call below, the result is empty and an
    // error is logged. Groups are numbered from 1 by their opening parenthesis, named ones
    // included, so the group after outer is __topic_3__.
    const auto withLocations = boost::regex::perl | boost::regex::save_subexpression_location;
    struct Case {
        const char* name;
        const char* pattern;
        Strings names;
    } cases[] = {
        {"no groups", "abc", {}},
        {"unnamed then named", "(a)(?<b>c)", {"__topic_1__", "b"}},
        {"nested groups in order", "((?<outer>a)(b))", {"__topic_1__", "outer", "__topic_3__"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.names, GetTopicNames(boost::regex(c.pattern, withLocations)));
    }

    LogCapture capture;
    EXPECT_EQ(Strings{}, GetTopicNames(boost::regex("(a)(b)")));
    EXPECT_TRUE(capture.Contains({"error", "get topic name error:", "topic format:(a)(b)"})) << capture.All();
}

TEST(RegexUtilTest, ExtractTopics) {
    LogCapture capture;
    // Keys are replaced while values are appended. The pattern gives two keys, app and
    // __topic_2__, but kept makes three values, so __topic_3__ is added to even them out. A caller
    // that wants the two lists to correspond has to pass values empty.
    Strings keys = {"stale"};
    Strings values = {"kept"};
    ASSERT_TRUE(ExtractTopics("/logs/pay/core.log", "/logs/(?<app>[^/]+)/(\\w+)\\.log", keys, values));
    EXPECT_EQ((Strings{"app", "__topic_2__", "__topic_3__"}), keys) << "keys padded up to the appended values";
    EXPECT_EQ((Strings{"kept", "pay", "core"}), values);

    keys.clear();
    values.clear();
    ASSERT_TRUE(ExtractTopics("ab", "(a)(x)?b", keys, values));
    EXPECT_EQ((Strings{"a", ""}), values) << "a group outside the match gives an empty value";
    EXPECT_TRUE(capture.Lines().empty());

    // The keys come from the pattern before the text is matched, so after a mismatch they are
    // filled while values stays empty; the return value has to be checked.
    keys.clear();
    values.clear();
    EXPECT_FALSE(ExtractTopics("/other/path", "/logs/(?<app>\\w+)", keys, values));
    EXPECT_EQ(Strings{"app"}, keys) << "keys stay filled after a mismatch";
    EXPECT_TRUE(values.empty());
    EXPECT_TRUE(capture.Lines().empty()) << "a mismatch is not logged";

    EXPECT_FALSE(ExtractTopics("/logs/x", "/logs/(", keys, values));
    EXPECT_TRUE(capture.Contains({"error", "get extract topic error:", "topic format:/logs/(", "val:/logs/x"}));
}

// The pattern is rewritten in place, and the result tells whether the new text is a valid
// expression. The last row has an unclosed group, so it returns false with the rewrite already
// done.
TEST(RegexUtilTest, ConvertPythonNamedGroups) {
    struct Case {
        const char* in;
        bool ok;
        const char* out;
    } cases[] = {
        {"(?P<a>x)(?P<b>y)", true, "(?<a>x)(?<b>y)"},
        {"(?<a>x)", true, "(?<a>x)"},
        {"plain", true, "plain"},
        {"(?P<a>x", false, "(?<a>x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string regex = c.in;
        EXPECT_EQ(c.ok, ConvertPythonNamedGroups(regex));
        EXPECT_EQ(c.out, regex);
    }
}

// The engine's parser loops for ever on a possessive repeat, a comment and an ordinary
// character; what comes near it must still compile.
TEST(RegexUtilTest, RegexHangsTheParser) {
    // All three parts are needed: a possessive repeat of whatever form, then one or more comments,
    // then a character. A plain repeat, a comment in front or nothing after the comment is
    // harmless. In the (?x) row the blank between repeat and comment is skipped, so it still
    // counts.
    const struct {
        const char* pattern;
        bool hangs;
    } cases[] = {
        {"a++(?#c)b", true},   {"a*+(?#c)b", true},    {"a?+(?#c)(?#d)b", true}, {"a{2}+(?#c)b", true},
        {"(?x)a++ (?#c)b", true}, {"a+(?#c)b", false},  {"(?#c)a++b", false},     {"a++b", false},
        {"a+(?#c)", false},    {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(c.hangs, RegexHangsTheParser(c.pattern));
        // Only patterns that are not flagged are compiled, since compiling one of the others would
        // never return and would block the test run.
        if (!c.hangs) {
            EXPECT_NO_THROW(boost::regex{c.pattern});
        }
    }
}

} // namespace ferrow
