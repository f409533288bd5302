/*
 * Checks relabelling rules read from JSON. RelabelConfig::Init validates one rule, and Process
 * applies it to a set of labels in place and returns false when that set is to be dropped.
 * RelabelConfigList runs several rules in order, on labels or directly on a metric event. The
 * larger tests are tables: parse a rule, build labels with MakeLabels, run the rule, then compare
 * both the verdict and the labels left, read back by CollectLabels. LogCapture shows what a
 * failing Init reports.
 */
#include "prometheus/labels/Relabel.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/JsonUtil.h"
#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"
#include "prometheus/labels/Labels.h"
#include "test/support/LabelPairs.h"
#include "test/support/LogCapture.h"

namespace ferrow {

namespace {

using Pairs = test::LabelPairs;
using test::CollectLabels;

// Bad JSON is recorded as a failure together with its text; the function still returns, so the
// test goes on and its own checks may fail too.
Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    std::string error;
    EXPECT_TRUE(ParseJsonString(text, value, error)) << error << " in " << text;
    return value;
}

// Gives an owned set, which CollectLabels lists by name; expected pairs must therefore stand in
// name order, whatever the order of `pairs`.
Labels MakeLabels(const Pairs& pairs) {
    Labels labels;
    for (const auto& pair : pairs) {
        labels.Set(pair.first, pair.second);
    }
    return labels;
}

// HASHMOD digests of "h:9100", computed apart from the code under test with
// python3 -c 'import hashlib; d=hashlib.md5(b"h:9100").digest(); n=int.from_bytes(d[8:16],"big"); print(n, n % 7, n % 1000)'
constexpr const char* kHashFull = "8604089982040725971";
// The remainder of kHashFull by 7, as text because label values are strings. The one by 1000 is
// simply its last three digits.
constexpr const char* kHashMod7 = "1";
constexpr const char* kHashMod1000 = "971";

// 64 letters without the 'y' that (x+x+)+y needs: for an engine that tries every split, the number
// of paths grows exponentially with the length.
const std::string kLongRun(64, 'x');

} // namespace

// Runs each rule on owned labels of its own. An expression has to match the whole value or name:
// "a" against "ab" is no match, so keep drops the labels and drop keeps them, while "a." turns
// both verdicts round.
TEST(RelabelTest, EachActionOnOwnedLabels) {
    // Fields that a rule leaves out have defaults, as the cases bear out: action replace,
    // separator ";", expression (.*) and replacement $1. So a rule with just a source and a target
    // copies the value. A separator that is not a string falls back to ";" as well.
    struct Case {
        const char* title;
        // Source values are joined in the listed order, an absent label giving an empty part: a=A
        // and c=C with the sources a, b, c join to "A;;C". The list is read up to the first
        // element that is no string, so ["a",1,"c"] gives just "A".
        const char* rule;
        // For replace, an empty result removes the target instead of storing "". That is why
        // source_labels given as a plain string, which counts as no sources, makes t=old vanish:
        // the joined value is empty, (.*) matches it and $1 expands to nothing.
        Pairs in;
        // The expected return of Process, false for a drop. keepequal and dropequal compare the
        // joined source with the target label, an absent label counting as empty.
        bool keep;
        // Compared after a drop too: a rule that drops must leave the labels unchanged.
        Pairs out; // in name order
    } cases[] = {
        {"replace with defaults copies the address",
         R"j({"source_labels":["__address__"],"target_label":"instance","action":"replace"})j",
         {{"__address__", "h:9100"}},
         true,
         {{"__address__", "h:9100"}, {"instance", "h:9100"}}},
        {"replace matches the whole value only: a inside xay is no match",
         R"j({"source_labels":["s"],"regex":"a","target_label":"t","replacement":"b","action":"replace"})j",
         {{"s", "xay"}},
         true,
         {{"s", "xay"}}},
        {"replace without a match changes nothing",
         R"j({"source_labels":["s"],"regex":"z","target_label":"t","replacement":"b","action":"replace"})j",
         {{"s", "xay"}},
         true,
         {{"s", "xay"}}},
        {"replace of prod against prod-eu sets nothing, as in Prometheus",
         R"j({"source_labels":["s"],"regex":"prod","target_label":"env","replacement":"$&","action":"replace"})j",
         {{"s", "prod-eu"}},
         true,
         {{"s", "prod-eu"}}},
        {"replace of (prod)-.* against prod-eu sets the group",
         R"j({"source_labels":["s"],"regex":"(prod)-.*","target_label":"env","action":"replace"})j",
         {{"s", "prod-eu"}},
         true,
         {{"env", "prod"}, {"s", "prod-eu"}}},
        {"replace formats groups in target and value",
         R"j({"source_labels":["__address__"],"regex":"(.+):(\\d+)","target_label":"port_$2","replacement":"${1}","action":"replace"})j",
         {{"__address__", "h:9100"}},
         true,
         {{"__address__", "h:9100"}, {"port_9100", "h"}}},
        {"an empty replacement removes the target",
         R"j({"source_labels":["s"],"target_label":"t","replacement":"","action":"replace"})j",
         {{"s", "v"}, {"t", "old"}},
         true,
         {{"s", "v"}}},
        {"a group that matched nothing removes the target",
         R"j({"source_labels":["s"],"regex":"(z)?.*","target_label":"t","action":"replace"})j",
         {{"s", "abc"}, {"t", "old"}},
         true,
         {{"s", "abc"}}},
        {"an empty target label writes nothing",
         R"j({"source_labels":["s"],"action":"replace"})j",
         {{"s", "v"}},
         true,
         {{"s", "v"}}},
        {"source values joined, an absent label giving an empty part",
         R"j({"source_labels":["a","b","c"],"target_label":"t","action":"replace"})j",
         {{"a", "A"}, {"c", "C"}},
         true,
         {{"a", "A"}, {"c", "C"}, {"t", "A;;C"}}},
        {"a separator of another type is ignored",
         R"j({"source_labels":["a","c"],"separator":1,"target_label":"t","action":"replace"})j",
         {{"a", "A"}, {"c", "C"}},
         true,
         {{"a", "A"}, {"c", "C"}, {"t", "A;C"}}},
        {"custom separator",
         R"j({"source_labels":["a","c"],"separator":"-","target_label":"t","action":"replace"})j",
         {{"a", "A"}, {"c", "C"}},
         true,
         {{"a", "A"}, {"c", "C"}, {"t", "A-C"}}},
        {"source labels end at the first element that is not a string",
         R"j({"source_labels":["a",1,"c"],"target_label":"t","action":"replace"})j",
         {{"a", "A"}, {"c", "C"}},
         true,
         {{"a", "A"}, {"c", "C"}, {"t", "A"}}},
        {"source labels that are no array are none",
         R"j({"source_labels":"a","target_label":"t","action":"replace"})j",
         {{"a", "A"}, {"t", "old"}},
         true,
         {{"a", "A"}}},
        {"keep needs a full match",
         R"j({"source_labels":["s"],"regex":"a","action":"keep"})j",
         {{"s", "ab"}},
         false,
         {{"s", "ab"}}},
        {"keep on a full match",
         R"j({"source_labels":["s"],"regex":"a.","action":"keep"})j",
         {{"s", "ab"}},
         true,
         {{"s", "ab"}}},
        {"drop on a full match",
         R"j({"source_labels":["s"],"regex":"a.","action":"drop"})j",
         {{"s", "ab"}},
         false,
         {{"s", "ab"}}},
        {"drop needs a full match",
         R"j({"source_labels":["s"],"regex":"a","action":"drop"})j",
         {{"s", "ab"}},
         true,
         {{"s", "ab"}}},
        {"keepequal on equal values",
         R"j({"source_labels":["a"],"target_label":"b","action":"keepequal"})j",
         {{"a", "1"}, {"b", "1"}},
         true,
         {{"a", "1"}, {"b", "1"}}},
        {"keepequal on different values",
         R"j({"source_labels":["a"],"target_label":"b","action":"keepequal"})j",
         {{"a", "1"}, {"b", "2"}},
         false,
         {{"a", "1"}, {"b", "2"}}},
        {"keepequal: an absent target equals an empty source",
         R"j({"source_labels":["x"],"target_label":"y","action":"keepequal"})j",
         {},
         true,
         {}},
        {"dropequal on equal values",
         R"j({"source_labels":["a"],"target_label":"b","action":"dropequal"})j",
         {{"a", "1"}, {"b", "1"}},
         false,
         {{"a", "1"}, {"b", "1"}}},
        {"dropequal on different values",
         R"j({"source_labels":["a"],"target_label":"b","action":"dropequal"})j",
         {{"a", "1"}, {"b", "2"}},
         true,
         {{"a", "1"}, {"b", "2"}}},
        {"hashmod modulus 7",
         R"j({"source_labels":["__address__"],"target_label":"h","modulus":7,"action":"hashmod"})j",
         {{"__address__", "h:9100"}},
         true,
         {{"__address__", "h:9100"}, {"h", kHashMod7}}},
        {"hashmod modulus 1000",
         R"j({"source_labels":["__address__"],"target_label":"h","modulus":1000,"action":"hashmod"})j",
         {{"__address__", "h:9100"}},
         true,
         {{"__address__", "h:9100"}, {"h", kHashMod1000}}},
        {"labelmap replaces the whole name once",
         R"j({"regex":"(.*)","replacement":"x_$1","action":"labelmap"})j",
         {{"abc", "1"}},
         true,
         {{"abc", "1"}, {"x_abc", "1"}}},
        {"labelmap leaves a name the expression matches only in part",
         R"j({"regex":"app","replacement":"x","action":"labelmap"})j",
         {{"my_app", "1"}},
         true,
         {{"my_app", "1"}}},
        {"labelmap with defaults maps every name to itself",
         R"j({"action":"labelmap"})j",
         {{"a", "1"}, {"b", "2"}},
         true,
         {{"a", "1"}, {"b", "2"}}},
        {"labelmap never maps its own output again",
         R"j({"regex":"a(.*)","replacement":"aa$1","action":"labelmap"})j",
         {{"a", "1"}, {"ab", "2"}},
         true,
         {{"a", "1"}, {"aa", "1"}, {"aab", "2"}, {"ab", "2"}}},
        {"labelmap of meta labels",
         R"j({"regex":"__meta_pod_label_(.+)","replacement":"$1","action":"labelmap"})j",
         {{"__meta_pod_label_app", "web"}, {"job", "j"}},
         true,
         {{"__meta_pod_label_app", "web"}, {"app", "web"}, {"job", "j"}}},
        {"labeldrop removes fully matching names",
         R"j({"regex":"go_.*","action":"labeldrop"})j",
         {{"go_a", "1"}, {"go_b", "2"}, {"job", "x"}, {"xgo_c", "3"}},
         true,
         {{"job", "x"}, {"xgo_c", "3"}}},
        {"labelkeep removes the other names",
         R"j({"regex":"job|instance","action":"labelkeep"})j",
         {{"instance", "i"}, {"job", "x"}, {"jobs", "y"}},
         true,
         {{"instance", "i"}, {"job", "x"}}},
        {"lowercase maps every letter, a stray byte stays",
         R"j({"source_labels":["s"],"target_label":"t","action":"lowercase"})j",
         {{"s", "AbC\xC3\x89Z9 \xCE\xA3\xD0\x96 \xC4\xB0 \xE2\x84\xAA \xFF"}},
         true,
         {{"s", "AbC\xC3\x89Z9 \xCE\xA3\xD0\x96 \xC4\xB0 \xE2\x84\xAA \xFF"},
          {"t", "abc\xC3\xA9z9 \xCF\x83\xD0\xB6 i k \xFF"}}},
        {"uppercase maps every letter, one of two letters stays",
         R"j({"source_labels":["s"],"target_label":"t","action":"uppercase"})j",
         {{"s", "aBc\xC3\xA9z9 \xCF\x83\xD0\xB6 \xC3\x9F \xF0\x90\x90\xA8"}},
         true,
         {{"s", "aBc\xC3\xA9z9 \xCF\x83\xD0\xB6 \xC3\x9F \xF0\x90\x90\xA8"},
          {"t", "ABC\xC3\x89Z9 \xCE\xA3\xD0\x96 \xC3\x9F \xF0\x90\x90\x80"}}},
        {"dropmetric drops a listed name",
         R"j({"action":"dropmetric","match_list":["name1","other"]})j",
         {{"__name__", "name1"}},
         false,
         {{"__name__", "name1"}}},
        {"dropmetric keeps a longer name",
         R"j({"action":"dropmetric","match_list":["name1"]})j",
         {{"__name__", "name10"}},
         true,
         {{"__name__", "name10"}}},
        {"dropmetric puts the name after the source labels",
         R"j({"source_labels":["job"],"action":"dropmetric","match_list":["x;name1"]})j",
         {{"__name__", "name1"}, {"job", "x"}},
         false,
         {{"__name__", "name1"}, {"job", "x"}}},
        {"an action in capitals, as operators write it",
         R"j({"source_labels":["s"],"target_label":"t","action":"REPLACE"})j",
         {{"s", "v"}},
         true,
         {{"s", "v"}, {"t", "v"}}},
        {"an action in mixed case",
         R"j({"regex":"s","action":"LabelDrop"})j",
         {{"s", "v"}, {"u", "w"}},
         true,
         {{"u", "w"}}},
        {"a rule without action replaces",
         R"j({"source_labels":["s"],"target_label":"t"})j",
         {{"s", "v"}},
         true,
         {{"s", "v"}, {"t", "v"}}},
        {"a line feed in a value is matched by '.'",
         R"j({"source_labels":["s"],"regex":"a.b","action":"keep"})j",
         {{"s", "a\nb"}},
         true,
         {{"s", "a\nb"}}},
    };
    test::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        RelabelConfig rule;
        ASSERT_TRUE(rule.Init(ParseJson(c.rule)));
        // dropmetric uses no expression: it joins the source values and the metric name with the
        // separator and looks for the whole result in match_list. With job=x as source the entry
        // has to read "x;name1", and an entry "name1" does not hit "name10".
        Labels labels = MakeLabels(c.in);
        // The case actions may change the length of a value: in the lowercase case the two bytes
        // C4 B0 become "i" and the three bytes E2 84 AA become "k", while the stray FF passes
        // through.
        EXPECT_EQ(c.keep, rule.Process(labels));
        // For labelmap this also shows that a new name is not mapped again: a(.*) to aa$1 turns a
        // into aa and ab into aab, and a second pass over aa would add aaa.
        EXPECT_EQ(c.out, CollectLabels(labels));
    }
}

// Templates and expressions as Prometheus reads them; the expected values are what
// Prometheus' relabelling writes for the same rule and labels.
TEST(RelabelTest, TemplatesAndExpressionsAsPrometheusReadsThem) {
    // Each case runs one replace rule on the single label "s". An unbraced reference takes the
    // longest run of name characters, so $1x asks for a group "1x", which is none and gives
    // nothing, while ${1}x gives "hx".
    struct Case {
        const char* title;
        // (?U) swaps greedy and lazy repeats: on "aaa" the group (a+) takes one letter and (a*)
        // has to cover the rest, so $1 is "a".
        const char* regex;
        // The target is a template as well, and is written only if it expands to a valid label
        // name. "9abc" starts with a digit, "t-abc" has a hyphen, and $2 of (a)|(b) is empty for
        // the value "a", so these three cases add nothing.
        const char* target;
        // A group past the last and a number with a leading zero give nothing: $0|$01|$3|$99999999
        // on "h:9100" becomes "h:9100|||". What is no well-formed reference, such as "$&", "${" or
        // a lone "$", is copied as text.
        const char* replacement;
        const char* value;
        Pairs out; // besides "s" = value, in name order
    } cases[] = {
        {"braces and numbers", "(\\w+):(\\d+)", "t", "${2}$1", "h:9100", {{"t", "9100h"}}},
        {"$1x names the group 1x, which is none", "(\\w+):(\\d+)", "t", "$1x|${1}x", "h:9100", {{"t", "|hx"}}},
        {"dollars: $$ is one, a lone one stays", "(\\w+):(\\d+)", "t", "$$1|$|$ 1|${|${1|$-", "h:9100",
         {{"t", "$1|$|$ 1|${|${1|$-"}}},
        {"the whole match, a leading zero, a group past the last", "(\\w+):(\\d+)", "t", "$0|$01|$3|$99999999",
         "h:9100", {{"t", "h:9100|||"}}},
        {"no Perl forms: $&, backslashes and case escapes are text", "(\\w+):(\\d+)", "t", "$&|\\U$1|$+",
         "h:9100", {{"t", "$&|\\Uh|$+"}}},
        {"named groups in Boost's syntax", "(?<host>\\w+):(?<port>\\d+)", "t_${port}", "$host-${host}", "h:9100",
         {{"t_9100", "h-h"}}},
        {"named groups in RE2's syntax", "(?P<host>\\w+):(?P<port>\\d+)", "t", "${host}|$port|$2|${nope}",
         "h:9100", {{"t", "h|9100|9100|"}}},
        {"RE2's non-greedy flag", "(?U)(a+)(a*)", "t", "$1", "aaa", {{"t", "a"}}},
        {"RE2 matches whole values only", "(?P<x>a)", "t", "$x", "ab", {}},
        {"a template of the default expression", "(.*)", "t_$1", "<$1|$2|${1}>", "abc", {{"t_abc", "<abc||abc>"}}},
        {"a target that expands to an invalid name is left alone", "(.*)", "$1", "x", "9abc", {}},
        {"a target with a character no label name has", "(.*)", "t-$1", "x", "abc", {}},
        {"a target expanding to nothing", "(a)|(b)", "$2", "x", "a", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Built as a JSON object and not parsed from text, so the backslashes of an expression
        // need no second escape.
        Json::Value rule(Json::objectValue);
        rule["source_labels"].append("s");
        rule["regex"] = c.regex;
        rule["target_label"] = c.target;
        rule["replacement"] = c.replacement;
        rule["action"] = "replace";
        RelabelConfig config;
        ASSERT_TRUE(config.Init(rule));
        Labels labels = MakeLabels({{"s", c.value}});
        EXPECT_TRUE(config.Process(labels));
        // The rule leaves its source label alone, so "s" belongs to every expected set. Appended
        // after "t" it would be out of name order, hence the sort.
        Pairs expected = c.out;
        expected.emplace_back("s", c.value);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, CollectLabels(labels));
    }
    // "labelmap" expands the same way and maps no name to an invalid one; "hashmod"
    // and "lowercase" write no invalid target.
    const char* rules[] = {
        R"j({"regex":"(?P<k>[a-z]+)_(.*)","replacement":"${2}_$k","action":"labelmap"})j",
        R"j({"regex":"(.*)","replacement":"9$1","action":"labelmap"})j",
        R"j({"source_labels":["a_b"],"target_label":"bad-name","modulus":8,"action":"hashmod"})j",
        R"j({"source_labels":["a_b"],"target_label":"","action":"lowercase"})j",
    };
    // The four rules work on this one set in turn. The first maps a_b, with k = a and group 2 = b,
    // to b_a. The second would make 9a_b and 9b_a, which begin with a digit, the third names
    // "bad-name" and the fourth no target at all, so these three add nothing.
    Labels labels = MakeLabels({{"a_b", "v"}});
    for (const char* text : rules) {
        RelabelConfig config;
        ASSERT_TRUE(config.Init(ParseJson(text)));
        EXPECT_TRUE(config.Process(labels));
    }
    EXPECT_EQ((Pairs{{"a_b", "v"}, {"b_a", "v"}}), CollectLabels(labels));
}

TEST(RelabelTest, ActionNames) {
    // The position in this list is taken as the numeric value of the action, so the order has to
    // follow RelabelAction, and a new action goes in at its own place.
    const char* names[] = {"replace",
                           "keep",
                           "drop",
                           "keepequal",
                           "dropequal",
                           "hashmod",
                           "labelmap",
                           "labeldrop",
                           "labelkeep",
                           "lowercase",
                           "uppercase",
                           "dropmetric"};
    for (int32_t i = 0; i < static_cast<int32_t>(std::size(names)); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(static_cast<RelabelAction>(i), ParseRelabelAction(names[i]));
        EXPECT_EQ(names[i], RelabelActionName(static_cast<RelabelAction>(i)));
    }
    // Letter case is ignored, but the text is not trimmed: "keep " with its blank at the end is
    // unknown.
    EXPECT_EQ(RelabelAction::REPLACE, ParseRelabelAction("REPLACE"));
    EXPECT_EQ(RelabelAction::KEEP, ParseRelabelAction("Keep"));
    EXPECT_EQ(RelabelAction::UNDEFINED, ParseRelabelAction(""));
    EXPECT_EQ(RelabelAction::UNDEFINED, ParseRelabelAction("keep "));
    EXPECT_EQ("undefined", RelabelActionName(RelabelAction::UNDEFINED));
    // Numbers outside the enum must give "undefined" too, so a lookup by number has to check both
    // ends.
    EXPECT_EQ("undefined", RelabelActionName(static_cast<RelabelAction>(42)));
    EXPECT_EQ("undefined", RelabelActionName(static_cast<RelabelAction>(-1)));
}

// Every rule in the table must make Init return false and log exactly one error. A modulus that is
// missing, 0 or negative falls under one message, since hashmod takes a remainder and needs a
// divisor above 0.
TEST(RelabelTest, InitFailures) {
    struct Case {
        const char* title;
        // "a)(b" must be judged as written: wrapped for a whole match, as in (?:a)(b), its
        // brackets would balance and it would compile. The look-ahead and the possessive repeat
        // fail because RE2 has neither.
        const char* rule;
        std::vector<std::string> logged;
    } cases[] = {
        {"action not a string", R"j({"action":1})j", {"\tno action specified:"}},
        {"an action the agent does not know", R"j({"action":"keep_if"})j",
         {"\trelabel: unknown relabel action type:keep_if"}},
        {"hashmod without modulus", R"j({"source_labels":["a"],"target_label":"h","action":"hashmod"})j",
         {"\trelabel: hashmod requires a modulus greater than 0:"}},
        {"hashmod modulus 0", R"j({"source_labels":["a"],"target_label":"h","modulus":0,"action":"hashmod"})j",
         {"\trelabel: hashmod requires a modulus greater than 0:"}},
        {"hashmod with a negative modulus", R"j({"target_label":"h","modulus":-7,"action":"hashmod"})j",
         {"\trelabel: hashmod requires a modulus greater than 0:"}},
        {"a look-ahead, which RE2 has not", R"j({"regex":"a(?=b)","action":"keep"})j",
         {"\trelabel: invalid regex:a(?=b)"}},
        {"dropmetric without list", R"j({"action":"dropmetric"})j", {"\tno match_list specified:"}},
        {"dropmetric list not an array", R"j({"action":"dropmetric","match_list":"a"})j", {"\tno match_list specified:"}},
        {"dropmetric list item not a string",
         R"j({"action":"dropmetric","match_list":["a",1]})j",
         {"\tinvalid match_list item:"}},
        {"regex that does not compile", R"j({"regex":"a(b","action":"keep"})j", {"\trelabel: invalid regex:a(b"}},
        {"regex that only its anchoring would close", R"j({"regex":"a)(b","action":"keep"})j",
         {"\trelabel: invalid regex:a)(b"}},
        {"a possessive repeat", R"j({"regex":"a++(?#c)b","action":"keep"})j",
         {"\trelabel: invalid regex:a++(?#c)b"}},
        {"not an object", R"j(["action","keep"])j", {"\trelabel config is not an object:"}},
    };
    test::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Without this the errors of earlier cases would be counted again.
        logs.Clear();
        RelabelConfig rule;
        EXPECT_FALSE(rule.Init(ParseJson(c.rule)));
        std::vector<std::string> parts = c.logged;
        parts.insert(parts.begin(), "error\t");
        EXPECT_EQ(1u, logs.Count(parts)) << logs.All();
    }

    // A list of another action only does not need "match_list".
    RelabelConfig rule;
    // The item 1 would make a dropmetric rule fail; keep does not look at the list. Missing
    // source_labels are no error either and give an empty vector.
    EXPECT_TRUE(rule.Init(ParseJson(R"j({"action":"keep","match_list":[1]})j")));
    EXPECT_EQ(std::vector<std::string>(), rule.GetSourceLabels());
}

TEST(RelabelTest, ListInit) {
    const char* addInstance = R"j({"source_labels":["__address__"],"target_label":"instance","action":"replace"})j";
    struct Case {
        const char* title;
        std::string list;
        bool ok;
        // Whether the list holds no rule after Init, which is not the same as failing: for the
        // valid rule followed by 1, Init returns false and Empty() is false too.
        bool empty;
    } cases[] = {
        {"not an array", R"j({"action":"keep"})j", false, true},
        {"a string", R"j("keep")j", false, true},
        {"empty array", "[]", true, true},
        {"element not an object", std::string("[") + addInstance + ",1]", false, false},
        {"failing second rule", std::string("[") + addInstance + R"j(,{"action":"dropmetric"}])j", false, false},
        {"two rules", std::string("[") + addInstance + R"j(,{"regex":"h.*","source_labels":["instance"],"action":"keep"}])j",
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        RelabelConfigList list;
        EXPECT_EQ(c.ok, list.Init(ParseJson(c.list)));
        EXPECT_EQ(c.empty, list.Empty());
        // The rules read before a failing one stay in the list.
        Labels labels = MakeLabels({{"__address__", "h:1"}});
        // An empty list drops nothing. Otherwise the first rule copies h:1 into "instance", and
        // the keep rule of the last case then matches that with "h.*", so the result is true
        // throughout.
        EXPECT_TRUE(list.Process(labels));
        EXPECT_EQ(c.empty ? "" : "h:1", labels.Get("instance"));
    }
}

TEST(RelabelTest, ListStopsAtTheFirstDrop) {
    RelabelConfigList list;
    ASSERT_TRUE(list.Init(ParseJson(R"j([
        {"source_labels":["job"],"regex":"x","action":"drop"},
        {"source_labels":["job"],"target_label":"copy","action":"replace"}])j")));
    Labels dropped = MakeLabels({{"job", "x"}});
    EXPECT_FALSE(list.Process(dropped));
    // The second rule would have copied job=x; the missing label proves that no rule runs after a
    // drop.
    EXPECT_EQ("", dropped.Get("copy"));
    Labels kept = MakeLabels({{"job", "y"}});
    EXPECT_TRUE(list.Process(kept));
    EXPECT_EQ("y", kept.Get("copy"));
}

TEST(RelabelTest, ProcessOnAMetricEvent) {
    RelabelConfigList list;
    // Order matters here: "up" passes the keep rule before the second rule rewrites "__name__", so
    // "renamed" is not tested against "up|http_.*".
    ASSERT_TRUE(list.Init(ParseJson(R"j([
        {"source_labels":["__name__"],"regex":"up|http_.*","action":"keep"},
        {"source_labels":["__name__"],"target_label":"__name__","replacement":"renamed","action":"replace"},
        {"source_labels":["job"],"target_label":"j","action":"replace"},
        {"regex":"drop_me","action":"labeldrop"}])j")));

    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    const std::string line = "up";
    MetricEvent* event = group.AddMetricEvent();
    // The name only refers to the bytes of `line`, which must live as long as the event is used;
    // the check on data() below relies on that.
    event->SetNameNoCopy(line);
    event->SetTagNoCopy("job", "x");
    event->SetTagNoCopy("drop_me", "1");
    EXPECT_TRUE(list.Process(*event));
    // The rules work on the tags, among them the "__name__" that Process adds. The event's own
    // name keeps its text and its address, so it was neither rewritten nor copied.
    EXPECT_EQ("up", event->GetName());
    EXPECT_EQ(line.data(), event->GetName().data());
    EXPECT_EQ("renamed", event->GetTag("__name__"));
    EXPECT_EQ("x", event->GetTag("j"));
    EXPECT_FALSE(event->HasTag("drop_me"));
    EXPECT_EQ(3u, event->GetTags().Size());

    MetricEvent* other = group.AddMetricEvent();
    other->SetName("go_goroutines");
    EXPECT_FALSE(list.Process(*other));
    // A dropped event keeps the tag that was added for the rules; nothing is undone.
    EXPECT_EQ("go_goroutines", other->GetTag("__name__"));

    RelabelConfigList empty;
    ASSERT_TRUE(empty.Init(ParseJson("[]")));
    EXPECT_TRUE(empty.Process(*other));
}

// Expressions that backtrack without end in an engine that tries paths one by one are
// decided by RE2 in time linear in the value, and decided right.
TEST(RelabelTest, BacktrackingExpressionsAreDecided) {
    // Each action has to give the right verdict, not just come to an end. The 64 letters lack the
    // y of (x+x+)+y, so replace writes nothing, keep drops and drop keeps; with y? the value
    // matches and t becomes "m".
    struct Case {
        const char* rule;
        Pairs in;
        bool keep;
        // In the last two cases names are matched: labeldrop removes the name of 64 'x', and
        // labelkeep with (a|aa)+b removes the name of 10000 'a', which has no b, but leaves "aab".
        Pairs out;
    } cases[] = {
        {R"j({"source_labels":["s"],"regex":"(x+x+)+y","target_label":"t","action":"replace"})j",
         {{"s", kLongRun}}, true, {{"s", kLongRun}}},
        {R"j({"source_labels":["s"],"regex":"(x+x+)+y?","target_label":"t","replacement":"m","action":"replace"})j",
         {{"s", kLongRun}}, true, {{"s", kLongRun}, {"t", "m"}}},
        {R"j({"source_labels":["s"],"regex":"(x+x+)+y","action":"keep"})j", {{"s", kLongRun}}, false,
         {{"s", kLongRun}}},
        {R"j({"source_labels":["s"],"regex":"(x+x+)+y","action":"drop"})j", {{"s", kLongRun}}, true,
         {{"s", kLongRun}}},
        {R"j({"regex":"(x+x+)+","action":"labeldrop"})j", {{"a", "1"}, {kLongRun, "v"}}, true, {{"a", "1"}}},
        {R"j({"regex":"(a|aa)+b","action":"labelkeep"})j", {{std::string(10000, 'a'), "v"}, {"aab", "w"}}, true,
         {{"aab", "w"}}},
    };
    test::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        RelabelConfig rule;
        ASSERT_TRUE(rule.Init(ParseJson(c.rule)));
        Labels labels = MakeLabels(c.in);
        EXPECT_EQ(c.keep, rule.Process(labels));
        EXPECT_EQ(c.out, CollectLabels(labels));
    }
    EXPECT_TRUE(logs.Lines().empty()) << logs.All();
}

} // namespace ferrow
