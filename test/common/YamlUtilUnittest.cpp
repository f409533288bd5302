/*
 * Follows YAML text along the path a configuration takes: ParseYamlConfig builds a node tree and
 * ConvertYamlToJson turns that tree into a Json::Value. Two helpers run both steps, one for text
 * that must pass and one that returns the error of the step that refuses. The cases pin down how
 * untagged scalars get their type, which documents are refused for cycles, keys or size, and what
 * the output arguments hold after a failure.
 */
#include "common/YamlUtil.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <yaml-cpp/yaml.h>

#include <cmath>

#include "common/JsonUtil.h"

namespace ferrow {

namespace {

// Parses and converts; fails the test on either step.
Json::Value YamlToJson(const std::string& text) {
    // The checks below are EXPECT rather than ASSERT because a fatal assertion can only return
    // from a void function. After a failure the helper therefore carries on and returns whatever
    // the conversion left.
    YAML::Node root;
    std::string error;
    EXPECT_TRUE(ParseYamlConfig(text, root, error)) << error;
    Json::Value out;
    EXPECT_TRUE(ConvertYamlToJson(root, out, error)) << error;
    return out;
}

// The error of whichever step refuses `text`; empty when both pass.
std::string YamlError(const std::string& text) {
    YAML::Node root;
    std::string error;
    if (!ParseYamlConfig(text, root, error)) {
        return error;
    }
    Json::Value out;
    if (!ConvertYamlToJson(root, out, error)) {
        return error;
    }
    return "";
}

} // namespace

TEST(YamlUtilTest, PlainScalars) {
    // A leading zero selects octal, so 010 is 8; 08 is no octal number and falls through to a
    // real. 2147483648 is one above the largest 32-bit int and becomes a real too. 1 and 0 stay
    // integers and are not read as booleans.
    struct Case {
        const char* text;
        Json::ValueType type;
        double number; // integers and reals
    } numbers[] = {
        {"42", Json::intValue, 42},
        {"0x1F", Json::intValue, 31},
        {"010", Json::intValue, 8},
        {"08", Json::realValue, 8},
        {"+5", Json::intValue, 5},
        {"-7", Json::intValue, -7},
        {"2147483648", Json::realValue, 2147483648.0},
        {"1e3", Json::realValue, 1000},
        {".5", Json::realValue, 0.5},
        {"1", Json::intValue, 1},
        {"0", Json::intValue, 0},
    };
    for (const auto& c : numbers) {
        SCOPED_TRACE(c.text);
        Json::Value v = YamlToJson(std::string("v: ") + c.text)["v"];
        EXPECT_EQ(c.type, v.type());
        EXPECT_EQ(c.number, v.asDouble());
    }

    EXPECT_EQ(-INFINITY, YamlToJson("v: -.Inf")["v"].asDouble());
    EXPECT_EQ(INFINITY, YamlToJson("v: +.inf")["v"].asDouble());
    // NaN is unequal to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(YamlToJson("v: .NaN")["v"].asDouble()));

    // Boolean words count in lower case, capitalised or all upper case. Mixed forms such as yEs
    // stay strings, as the next loop shows.
    struct BoolCase {
        const char* text;
        bool value;
    } bools[] = {{"yes", true}, {"On", true}, {"TRUE", true}, {"y", true}, {"N", false}, {"FALSE", false}, {"off", false}};
    for (const auto& c : bools) {
        SCOPED_TRACE(c.text);
        Json::Value v = YamlToJson(std::string("v: ") + c.text)["v"];
        ASSERT_TRUE(v.isBool());
        EXPECT_EQ(c.value, v.asBool());
    }

    // Near misses keep their exact text: 0x has no digits after the prefix, and 1.2.3 has one
    // point too many for a real.
    for (const char* text : {"yEs", "tRUE", "abc", "1.2.3", "0x"}) {
        SCOPED_TRACE(text);
        Json::Value v = YamlToJson(std::string("v: ") + text)["v"];
        ASSERT_TRUE(v.isString());
        EXPECT_EQ(text, v.asString());
    }

    for (const char* text : {"v: ~", "v: null", "v: Null", "v: NULL", "v:"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(YamlToJson(text)["v"].isNull());
    }
}

TEST(YamlUtilTest, QuotedAndBlockScalarsStayStrings) {
    // Quotes or block style keep text from being typed, unless an explicit tag is present: !num
    // '42' becomes the integer 42 again. In the block cases | keeps the final newline, while >-
    // strips it.
    struct Case {
        const char* name;
        const char* text;
        Json::Value expected;
    } cases[] = {
        {"single-quoted number", "v: '42'", Json::Value("42")},
        {"double-quoted boolean", "v: \"yes\"", Json::Value("yes")},
        {"quoted null", "v: 'null'", Json::Value("null")},
        {"quoted tilde", "v: \"~\"", Json::Value("~")},
        {"literal block", "v: |\n  42\n", Json::Value("42\n")},
        {"folded block", "v: >-\n  true\n", Json::Value("true")},
        {"other tag on a quoted number", "v: !num '42'", Json::Value(42)},
        {"standard tag on a quoted boolean", "v: !!bool 'on'", Json::Value(true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value v = YamlToJson(c.text)["v"];
        EXPECT_EQ(c.expected.type(), v.type());
        EXPECT_EQ(c.expected, v);
    }
}

TEST(YamlUtilTest, DocumentShape) {
    // The same configuration written as JSON and as YAML gives one document model.
    const std::string json = R"({
        "enable": true,
        "inputs": [{"Type": "input_file", "FilePaths": ["/var/log/*.log"], "MaxDirSearchDepth": 2}],
        "processors": [{"Type": "processor_parse_regex_native", "Keys": ["a", "b"], "Ratio": 0.5}],
        "flushers": [{"Type": "flusher_zaq", "Match": null, "Tags": {}}]
    })";
    const std::string yaml = R"(enable: true
inputs:
  - Type: input_file
    FilePaths:
      - /var/log/*.log
    MaxDirSearchDepth: 2
processors:
  - Type: processor_parse_regex_native
    Keys: [a, b]
    Ratio: 0.5
flushers:
  - Type: flusher_zaq
    Match: ~
    Tags: {}
)";
    Json::Value fromJson;
    std::string error;
    ASSERT_TRUE(ParseJsonString(json, fromJson, error)) << error;
    // The comparison covers types as well as values, so 2 must be an integer, 0.5 a real, ~ a null
    // and {} an empty object in both forms.
    EXPECT_EQ(fromJson, YamlToJson(yaml));

    EXPECT_EQ(Json::Value(2), YamlToJson("a: 1\nb: 1\nb: 2\n")["b"]) << "a repeated key keeps the last value";
    EXPECT_EQ(Json::Value(1), YamlToJson("~: 1\n")["null"]) << "a null key reads as \"null\"";
    EXPECT_TRUE(YamlToJson("").isNull());

    // Only the first document of a stream is read; what follows the --- line is dropped without an
    // error.
    Json::Value first = YamlToJson("a: 1\n---\nb: 2\n");
    EXPECT_TRUE(first.isMember("a"));
    EXPECT_FALSE(first.isMember("b"));

    // An alias to a sibling is repeated in the output.
    Json::Value shared = YamlToJson("a: &x [1, 2]\nb: *x\n");
    EXPECT_EQ(shared["a"], shared["b"]);
    EXPECT_EQ(2u, shared["b"].size());
}

TEST(YamlUtilTest, RefusedDocuments) {
    // Each level lists the one before ten times, so l4 stands for 100,000 scalars, l5 for a
    // million and l9 for ten thousand million. The limit on values must stop this long before it
    // is fully expanded.
    std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i <= 9; ++i) {
        std::string prev = "*l" + std::to_string(i - 1);
        laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
        for (int j = 0; j < 10; ++j) {
            laughs += (j ? ", " : "") + prev;
        }
        laughs += "]\n";
    }
    // Few values, each large: one 4 KiB scalar aliased 100,000 times in about 4 KiB of
    // text would convert into some 400 MB of JSON.
    std::string wide = "s: &s " + std::string(4096, 'w') + "\n";
    // w5 alone repeats the scalar 10^5 times, yet all levels together make only about 123,000
    // values, below the limit of 200000. The byte limit must therefore be the one that refuses:
    // 33554432 / 4096 is 8192 copies.
    for (int i = 1; i <= 5; ++i) {
        std::string prev = i == 1 ? "*s" : "*w" + std::to_string(i - 1);
        wide += "w" + std::to_string(i) + ": &w" + std::to_string(i) + " [";
        for (int j = 0; j < 10; ++j) {
            wide += (j ? "," : "") + prev;
        }
        wide += "]\n";
    }
    EXPECT_LT(wide.size(), 4400u);
    // Aliases nested inside aliases: deep in the tree, short in the text.
    std::string deep = "d0: &d0 " + std::string(400, '[') + std::string(400, ']') + "\n";
    // Each round puts 300 more brackets around an alias to the previous one, so d3 reaches 400 + 3
    // * 300 = 1300 levels, although no more than 400 brackets are nested in the text itself.
    for (int i = 1; i <= 3; ++i) {
        deep += "d" + std::to_string(i) + ": &d" + std::to_string(i) + " " + std::string(300, '[') + "*d"
            + std::to_string(i - 1) + std::string(300, ']') + "\n";
    }

    struct Case {
        const char* name;
        std::string text;
        // Only the start is compared, since the parser's own wording may follow. Positions in
        // messages count from one: in "? {a: 1}" the key starts at column 3.
        std::string errorPrefix;
    } cases[] = {
        {"syntax error", "a: [1, 2\nb: 3\n", "parse yaml failed: "},
        {"undefined alias", "a: *nothing\n", "parse yaml failed: "},
        {"sequence containing itself", "a: &s [1, *s]\n", "yaml file contains cycle dependencies."},
        {"map containing itself", "a: &m\n  b: *m\n", "yaml file contains cycle dependencies."},
        {"map as a key", "? {a: 1}\n: v\n", "convert yaml failed: map key at line 1, column 3 is not a scalar"},
        {"sequence as a key", "{[1, 2]: v}\n", "convert yaml failed: map key at line 1"},
        {"alias expansion", laughs, "yaml document expands to more than 200000 values"},
        {"alias nesting", deep, "yaml document is nested deeper than 1000 levels"},
        {"large scalar aliased", wide, "yaml document expands to more than 33554432 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error = YamlError(c.text);
        // Searching backwards from position 0 can match only there, which makes this a starts-with
        // test. An empty error, meaning the text was accepted, fails it too.
        EXPECT_EQ(0u, error.rfind(c.errorPrefix, 0)) << error;
    }
}

TEST(YamlUtilTest, ResultsLeaveOutputsConsistent) {
    YAML::Node held = YAML::Load("keep: 1");
    // Copying a YAML::Node copies a handle, so both names refer to one node. Plain assignment to
    // `root` later would write through to `held`, which is what the checks below guard against.
    YAML::Node root = held;
    std::string error;
    // A failed parse keeps the caller's node; a successful one rebinds without
    // rewriting the node the caller held before.
    EXPECT_FALSE(ParseYamlConfig("a: [", root, error));
    EXPECT_TRUE(root.is(held));
    EXPECT_TRUE(ParseYamlConfig("other: 2", root, error));
    EXPECT_TRUE(held["keep"].IsDefined());
    EXPECT_FALSE(root["keep"].IsDefined());

    // A cyclic tree holds the parsed nodes but is refused, also by the conversion alone.
    EXPECT_FALSE(ParseYamlConfig("&a [*a]", root, error));
    EXPECT_TRUE(root.IsSequence());
    EXPECT_TRUE(HasYamlCycle(root));
    // A recognisable value shows that a refused conversion does not clear or partly fill its
    // output.
    Json::Value out = "untouched";
    EXPECT_FALSE(ConvertYamlToJson(root, out, error));
    EXPECT_EQ("yaml file contains cycle dependencies.", error);
    EXPECT_EQ(Json::Value("untouched"), out);

    // Shared siblings are no cycle.
    EXPECT_FALSE(HasYamlCycle(YAML::Load("a: &x {b: [1]}\nc: [*x, *x]\n")));
    EXPECT_FALSE(HasYamlCycle(YAML::Load("scalar")));
}

} // namespace ferrow
