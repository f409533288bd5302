#include "common/RegexUtil.h"

#include <gtest/gtest.h>

#include <functional>

#include "test/support/LogCapture.h"

namespace ferrow {

using test::LogCapture;
using Strings = std::vector<std::string>;

TEST(RegexUtilTest, WrapperResults) {
    const boost::regex b("b");
    const boost::regex aPlus("a+");
    std::string exception;
    boost::match_results<const char*> what;

    EXPECT_FALSE(BoostRegexSearch("ab", 2, b, exception)) << "anchored at the first byte";
    EXPECT_TRUE(BoostRegexSearch("ba", 2, b, exception));
    EXPECT_FALSE(BoostRegexSearch("ab", b, exception));
    EXPECT_TRUE(BoostRegexSearch("bx", b, exception));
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
    EXPECT_TRUE(exception.empty());
}

// Backtracking that Boost gives up on with its complexity exception.
TEST(RegexUtilTest, EngineErrorsBecomeFalseWithText) {
    const boost::regex explosive("(x+x+)+y");
    const std::string input(40, 'x');
    const char* in = input.c_str();
    boost::match_results<const char*> what;
    const std::string message = "exception message: The complexity of matching the regular expression exceeded";

    struct Case {
        const char* name;
        std::function<bool(std::string&)> call;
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
        std::string exception = "earlier;";
        EXPECT_FALSE(c.call(exception));
        ASSERT_EQ(0u, exception.rfind("earlier;" + message, 0)) << exception;
        const std::string tail = std::string(c.separator) + input;
        EXPECT_EQ(tail, exception.substr(exception.size() - tail.size())) << exception;
    }

    // A size shorter than the text quotes only that many bytes.
    std::string exception;
    const std::string longer = input + "TAIL";
    EXPECT_FALSE(BoostRegexMatch(longer.c_str(), input.size(), explosive, exception));
    EXPECT_EQ(std::string::npos, exception.find("TAIL"));

    // A whole log chunk is not copied into the text: at most 1 KiB of it. (Twice that is
    // a chunk as long as needed: the engine's bound on its work grows with the input.)
    const std::string chunk(2 * kMaxQuotedRegexInput, 'x');
    exception.clear();
    EXPECT_FALSE(BoostRegexMatch(chunk.c_str(), explosive, exception));
    EXPECT_EQ(std::string("; buffer ") + std::string(kMaxQuotedRegexInput, 'x') + "...",
              exception.substr(exception.find("; buffer ")));
}

TEST(RegexUtilTest, GetTopicNames) {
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

    keys.clear();
    values.clear();
    EXPECT_FALSE(ExtractTopics("/other/path", "/logs/(?<app>\\w+)", keys, values));
    EXPECT_EQ(Strings{"app"}, keys) << "keys stay filled after a mismatch";
    EXPECT_TRUE(values.empty());
    EXPECT_TRUE(capture.Lines().empty()) << "a mismatch is not logged";

    EXPECT_FALSE(ExtractTopics("/logs/x", "/logs/(", keys, values));
    EXPECT_TRUE(capture.Contains({"error", "get extract topic error:", "topic format:/logs/(", "val:/logs/x"}));
}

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

} // namespace ferrow
