/*
 * Checks the typed getters for configuration parameters, the validity checks beside them, and the
 * functions that report a bad parameter. Getter gives the scalar getters one signature with the
 * output as text; Kinds lists the wrapped pairs, and kPreset and the expectation rows are indexed
 * in the same order. The report tests read two channels, the lines held by a LogCapture and the
 * alarms handed over by TakeAlarms. Several expected log lines contain the number of the calling
 * source line, taken from __LINE__ right above the call.
 */
#include "common/ParamExtractor.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/JsonUtil.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "monitor/AlarmManager.h"
#include "test/support/AlarmCapture.h"
#include "test/support/LogCapture.h"

namespace ferrow {

using test::LogCapture;
using test::RaisedAlarm;
using test::TakeAlarms;
using Strings = std::vector<std::string>;
using StringMap = std::unordered_map<std::string, std::string>;

namespace {

// A syntax error is recorded as a test failure and the value is still returned. Bare scalars and
// arrays are valid input, which gives configurations that are no object.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    std::string error;
    EXPECT_TRUE(ParseJsonString(text, value, error)) << error;
    return value;
}

// The getters of one kind, called alike by the tables below.
struct Kind {
    const char* name;
    std::function<bool(const Json::Value&, const std::string&, std::string&, std::string&)> optional;
    std::function<bool(const Json::Value&, const std::string&, std::string&, std::string&)> mandatory;
};

// Runs a getter on an output of type T preset to `preset`; the output is returned as text.
template <typename T>
auto Getter(bool (*get)(const Json::Value&, const std::string&, T&, std::string&), T preset) {
    // The function pointer and the preset are captured by value, because the lambda is stored in
    // Kinds and outlives this call.
    return [get, preset](const Json::Value& config, const std::string& name, std::string& shown, std::string& error) {
        T out = preset;
        bool ok = get(config, name, out, error);
        // bool is an integral type too, so its branch has to stand before the integral one;
        // otherwise true would be shown as 1.
        if constexpr (std::is_same_v<T, std::string>) {
            shown = out;
        } else if constexpr (std::is_same_v<T, bool>) {
            shown = out ? "true" : "false";
        } else if constexpr (std::is_integral_v<T>) {
            shown = std::to_string(out);
        } else {
            shown = FormatDefaultValue(out);
        }
        return ok;
    };
}

const std::vector<Kind>& Kinds() {
    // kPreset and the rows are indexed by this order, so a new kind needs an entry at the same
    // place in each. The integer entries name T, since the literal 99 is an int and would clash
    // with the getter's uint32_t if T were deduced.
    static const std::vector<Kind> sKinds = {
        {"bool", Getter(&GetOptionalBoolParam, false), Getter(&GetMandatoryBoolParam, false)},
        {"int", Getter<int32_t>(&GetOptionalIntParam, 99), Getter<int32_t>(&GetMandatoryIntParam, 99)},
        {"uint", Getter<uint32_t>(&GetOptionalUIntParam, 99), Getter<uint32_t>(&GetMandatoryUIntParam, 99)},
        {"double", Getter(&GetOptionalDoubleParam, 99.0), Getter(&GetMandatoryDoubleParam, 99.0)},
        {"string", Getter(&GetOptionalStringParam, std::string("preset")),
         Getter(&GetMandatoryStringParam, std::string("preset"))},
    };
    return sKinds;
}

// The presets as Getter shows them. A bool read as false looks like its preset, and the return
// value tells the two apart.
const std::string kPreset[] = {"false", "99", "99", "99", "preset"};

// Starts with no alarm pending, whatever ran before in the process.
class ParamReportTest : public ::testing::Test {
protected:
    // The result is dropped; the call is made to empty the queue. It has to come before the test
    // body, since DefaultValueRendering ends without taking the alarms it raised.
    void SetUp() override { TakeAlarms(); }
};

} // namespace

// Each value is read by all five kinds, as optional and as mandatory, with the same outcome. A
// number counts by value, not spelling: 5.0 is accepted as int and uint, 5.5 only as double.
// 2147483648 is one above the largest int32_t, so int refuses it and uint takes it; 4294967296 is
// too large for both. Text is not converted, so a quoted 5 is only a string, and an explicit null
// is a type error even for an optional parameter.
TEST(ParamExtractorTest, KindOfEveryGetter) {
    // Expected output per kind (bool, int, uint, double, string); nullopt: type error.
    using Row = std::vector<std::optional<std::string>>;
    struct Case {
        const char* json;
        Row expected;
    } cases[] = {
        {"true", {"true", {}, {}, {}, {}}},
        {"false", {"false", {}, {}, {}, {}}},
        {"5", {{}, "5", "5", "5", {}}},
        {"5.0", {{}, "5", "5", "5", {}}},
        {"5.5", {{}, {}, {}, "5.5", {}}},
        {"7.25", {{}, {}, {}, "7.25", {}}},
        {"-1", {{}, "-1", {}, "-1", {}}},
        {"-2147483648", {{}, "-2147483648", {}, "-2.14748e+09", {}}},
        {"2147483648", {{}, {}, "2147483648", "2.14748e+09", {}}},
        {"4294967296", {{}, {}, {}, "4.29497e+09", {}}},
        {"\"5\"", {{}, {}, {}, {}, "5"}},
        {"\"true\"", {{}, {}, {}, {}, "true"}},
        {"null", {{}, {}, {}, {}, {}}},
        {"[1]", {{}, {}, {}, {}, {}}},
        {"{}", {{}, {}, {}, {}, {}}},
    };
    for (const auto& c : cases) {
        // The value becomes member v while the getters are asked for Outer.v: the lookup uses the
        // last part, the message quotes the full name.
        Json::Value config = Parse(std::string("{\"v\": ") + c.json + "}");
        for (size_t k = 0; k < Kinds().size(); ++k) {
            const Kind& kind = Kinds()[k];
            SCOPED_TRACE(std::string(c.json) + " as " + kind.name);
            for (bool mandatory : {false, true}) {
                std::string shown;
                // Non-empty at the start, so the comparison below proves that a successful read
                // clears the error.
                std::string error = "stale";
                bool ok = (mandatory ? kind.mandatory : kind.optional)(config, "Outer.v", shown, error);
                EXPECT_EQ(c.expected[k].has_value(), ok);
                EXPECT_EQ(c.expected[k].value_or(kPreset[k]), shown) << "a failed read keeps the output";
                EXPECT_EQ(ok ? "" : std::string("param Outer.v is not of type ") + kind.name, error);
            }
        }
    }
}

// Absence is no error for an optional getter, which returns true, keeps the output and clears the
// error. A null configuration behaves like an empty object. In the third row Key exists inside a,
// but a.b.Key is looked up as Key in the object passed in, so the caller has to descend to the
// holder itself.
TEST(ParamExtractorTest, MissingKeysAndNames) {
    struct Case {
        const char* name;
        const char* json;
        const char* param;
    } cases[] = {
        {"null configuration", "null", "Key"},
        {"empty object", "{}", "Key"},
        {"only the last part is looked up", "{\"a\": {\"Key\": 1}, \"a.b.Other\": 1}", "a.b.Key"},
    };
    for (const auto& c : cases) {
        Json::Value config = Parse(c.json);
        for (size_t k = 0; k < Kinds().size(); ++k) {
            SCOPED_TRACE(std::string(c.name) + " / " + Kinds()[k].name);
            std::string shown;
            std::string error = "stale";
            EXPECT_TRUE(Kinds()[k].optional(config, c.param, shown, error));
            EXPECT_EQ(kPreset[k], shown);
            EXPECT_EQ("", error);
            EXPECT_FALSE(Kinds()[k].mandatory(config, c.param, shown, error));
            EXPECT_EQ(std::string("mandatory param ") + c.param + " is missing", error);
        }
    }

    std::string value;
    std::string error;
    EXPECT_TRUE(GetOptionalStringParam(Parse(R"({"c": "x"})"), "a.b.c", value, error));
    EXPECT_EQ("x", value);
    // An empty string has the right type but is refused when mandatory. The read comes before that
    // check, so value changes from x to empty although the call returns false.
    EXPECT_FALSE(GetMandatoryStringParam(Parse(R"({"c": ""})"), "a.b.c", value, error));
    EXPECT_EQ("mandatory string param a.b.c is empty", error);
    EXPECT_EQ("", value);

    EXPECT_EQ("c", ExtractCurrentKey("a.b.c"));
    EXPECT_EQ("abc", ExtractCurrentKey("abc"));
    EXPECT_EQ("", ExtractCurrentKey("a."));
}

// A configuration that is neither an object nor null fails optional getters as well. The message
// blames the holder, named by what precedes the last dot: Multiline.StartPattern gives Multiline.
// Regex has no such part, so the text speaks of the config holding it.
TEST(ParamExtractorTest, HolderThatIsNoObjectIsATypeError) {
    struct Case {
        const char* json;
        const char* param;
        const char* error;
    } cases[] = {
        {"[1, 2]", "Multiline.StartPattern", "param Multiline is not of type map"},
        {"\"text\"", "Multiline.StartPattern", "param Multiline is not of type map"},
        {"3", "Regex", "config holding param Regex is not of type map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Json::Value config = Parse(c.json);
        for (const Kind& kind : Kinds()) {
            std::string shown;
            std::string error;
            EXPECT_FALSE(kind.optional(config, c.param, shown, error));
            EXPECT_EQ(c.error, error);
            EXPECT_FALSE(kind.mandatory(config, c.param, shown, error));
            EXPECT_EQ(c.error, error);
        }
        Strings list;
        StringMap map;
        std::string error;
        EXPECT_FALSE(GetOptionalListParam(config, c.param, list, error));
        EXPECT_EQ(c.error, error);
        EXPECT_FALSE(GetMandatoryListParam(config, c.param, list, error));
        EXPECT_FALSE(GetOptionalMapParam(config, c.param, map, error));
        EXPECT_FALSE(IsValidList(config, c.param, error));
        EXPECT_FALSE(IsValidMap(config, c.param, error));
        EXPECT_EQ(c.error, error);
    }
}

// Strings are appended one by one with no rollback: for a, 1, b the call fails at 1 and a stays in
// the output. A caller that wants only the configured elements has to pass an empty list.
TEST(ParamExtractorTest, Lists) {
    struct Case {
        const char* name;
        const char* json;
        Strings before;
        bool optionalOk;
        Strings after;
        const char* error;
    } cases[] = {
        {"appended behind what was there", R"({"L": ["a"]})", {"z"}, true, {"z", "a"}, ""},
        {"empty array", R"({"L": []})", {}, true, {}, ""},
        {"missing", R"({})", {"z"}, true, {"z"}, ""},
        {"stops at the first non-string", R"({"L": ["a", 1, "b"]})", {}, false, {"a"},
         "element in list param X.L is not of type string"},
        {"not an array", R"({"L": "a"})", {}, false, {}, "param X.L is not of type list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Strings list = c.before;
        std::string error;
        EXPECT_EQ(c.optionalOk, GetOptionalListParam(Parse(c.json), "X.L", list, error));
        EXPECT_EQ(c.after, list);
        EXPECT_EQ(c.error, error);
    }

    Strings list;
    std::string error;
    // The mandatory getter tests the output list for emptiness after the read, not the JSON array:
    // the same empty array fails with an empty list and passes once z is in it. A missing key
    // fails even with z there.
    EXPECT_FALSE(GetMandatoryListParam(Parse(R"({"L": []})"), "X.L", list, error));
    EXPECT_EQ("mandatory list param X.L is empty", error);
    list = {"z"};
    EXPECT_TRUE(GetMandatoryListParam(Parse(R"({"L": []})"), "X.L", list, error)) << "not empty after the read";
    EXPECT_FALSE(GetMandatoryListParam(Parse(R"({})"), "X.L", list, error));
    EXPECT_EQ("mandatory param X.L is missing", error);

    // The validity check looks at presence and type: an empty array passes, and a missing key
    // fails, unlike with the optional getter.
    EXPECT_TRUE(IsValidList(Parse(R"({"L": []})"), "X.L", error));
    EXPECT_FALSE(IsValidList(Parse(R"({"L": {}})"), "X.L", error));
    EXPECT_EQ("param X.L is not of type list", error);
    EXPECT_FALSE(IsValidList(Parse(R"({})"), "X.L", error));
    EXPECT_EQ("param X.L is missing", error);
}

TEST(ParamExtractorTest, Maps) {
    StringMap map = {{"old", "1"}, {"a", "replaced"}};
    std::string error;
    EXPECT_TRUE(GetOptionalMapParam(Parse(R"({"M": {"a": "x", "c": "y"}})"), "M", map, error));
    EXPECT_EQ((StringMap{{"old", "1"}, {"a", "x"}, {"c", "y"}}), map);

    // Cleared so that the next comparison shows only what the failing read stored. JsonCpp keeps
    // members sorted by name, so a is stored before the number under b ends the read.
    map.clear();
    EXPECT_FALSE(GetOptionalMapParam(Parse(R"({"M": {"b": 2, "a": "x"}})"), "M", map, error));
    EXPECT_EQ("value in map param M is not of type string", error);
    EXPECT_EQ((StringMap{{"a", "x"}}), map) << "members are visited in name order";

    EXPECT_FALSE(GetOptionalMapParam(Parse(R"({"M": ["a"]})"), "M", map, error));
    EXPECT_EQ("param M is not of type map", error);
    EXPECT_TRUE(GetOptionalMapParam(Parse(R"({})"), "M", map, error));

    EXPECT_TRUE(IsValidMap(Parse(R"({"M": {}})"), "M", error));
    EXPECT_FALSE(IsValidMap(Parse(R"({"M": null})"), "M", error));
    EXPECT_EQ("param M is not of type map", error);
    EXPECT_FALSE(IsValidMap(Parse(R"({})"), "M", error));
    EXPECT_EQ("param M is missing", error);
}

TEST(ParamExtractorTest, IsValidRegex) {
    EXPECT_TRUE(IsValidRegex(""));
    EXPECT_TRUE(IsValidRegex("(\\d+)-(?<name>\\w+)"));
    EXPECT_FALSE(IsValidRegex("("));
    EXPECT_FALSE(IsValidRegex("a{2,1}"));
    EXPECT_FALSE(IsValidRegex("a++(?#c)b")) << "refused before the parser, which never returns";
}

// An empty module drops its whole field from the line and the alarm instead of leaving it blank.
// The names cfg0 to cfg5 come from the position in the table and are spelled out in the expected
// texts, so a row added in the middle shifts the numbers of those after it.
TEST_F(ParamReportTest, ReportForms) {
    enum Form { kAbort, kIgnore, kDefault };
    struct Case {
        const char* name;
        Form form;
        std::string module;
        std::string line; // after "file:line\t"
        std::string alarm;
    } cases[] = {
        {"abort", kAbort, "processor_x",
         "\tfailed to parse config:ERR\tmodule:processor_x\tconfig:cfg0",
         "ERR: abort, module: processor_x, config: cfg0"},
        {"abort without module", kAbort, "", "\tfailed to parse config:ERR\tconfig:cfg1", "ERR: abort, config: cfg1"},
        {"ignore", kIgnore, "processor_x",
         "\tproblem encountered in config parsing:ERR\taction:ignore param\tmodule:processor_x\tconfig:cfg2",
         "ERR: ignore param, module: processor_x, config: cfg2"},
        {"ignore without module", kIgnore, "",
         "\tproblem encountered in config parsing:ERR\taction:ignore param\tconfig:cfg3",
         "ERR: ignore param, config: cfg3"},
        {"default", kDefault, "processor_x",
         "\tproblem encountered in config parsing:ERR\taction:use default value instead\tdefault value:DEF"
         "\tmodule:processor_x\tconfig:cfg4",
         "ERR: use default value instead, default value: DEF, module: processor_x, config: cfg4"},
        {"default without module", kDefault, "",
         "\tproblem encountered in config parsing:ERR\taction:use default value instead\tdefault value:DEF"
         "\tconfig:cfg5",
         "ERR: use default value instead, default value: DEF, config: cfg5"},
    };
    LogCapture capture;
    std::vector<RaisedAlarm> expectedAlarms;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        capture.Clear();
        CollectionPipelineContext context;
        context.SetConfigName("cfg" + std::to_string(i));
        int line = 0;
        // The log line carries the file and line of the call, so each branch stores __LINE__ + 1
        // directly above its call. Nothing may come between the two, not even a comment, or the
        // expected number is off.
        switch (c.form) {
            case kAbort:
                line = __LINE__ + 1;
                EXPECT_FALSE(AbortOnParamError(context, c.module, "ERR"));
                break;
            case kIgnore:
                line = __LINE__ + 1;
                IgnoreParamWithWarning(context, c.module, "ERR");
                break;
            case kDefault:
                line = __LINE__ + 1;
                DefaultParamWithWarning(context, c.module, "ERR", "DEF");
                break;
        }
        const std::string level = c.form == kAbort ? "error" : "warning";
        EXPECT_EQ(Strings{level + "\ttest/common/ParamExtractorUnittest.cpp:" + std::to_string(line) + "\t" + c.line},
                  capture.Lines());
        // After the text come the region, project, configuration and logstore labels; this context
        // was given only a configuration name, so the others are empty.
        expectedAlarms.push_back({"CATEGORY_CONFIG_ALARM", c.alarm, "", "", context.GetConfigName(), "", 1});
    }
    EXPECT_EQ(expectedAlarms, TakeAlarms());
}

// These forms take the configuration name and the alarm labels as separate arguments in place of a
// context. The name goes into the line and the text, the labels only into the alarm, so the second
// call reports config: task with empty labels.
TEST_F(ParamReportTest, ConfigFormsWithoutContext) {
    LogCapture capture;
    const std::string region = "r";
    const std::string project = "p";
    const std::string config = "cfg";
    const std::string logstore = "l";
    const std::string none;
    const int abortLine = __LINE__ + 1;
    EXPECT_FALSE(AbortOnConfigError("cfg", {region, project, config, logstore}, "flusher_x", "ERR"));
    const int defaultLine = __LINE__ + 1;
    DefaultConfigValueWithWarning("task", {none, none, none, none}, "", "ERR", "0");
    const std::string file = "test/common/ParamExtractorUnittest.cpp:";
    EXPECT_EQ((Strings{"error\t" + file + std::to_string(abortLine) + "\t\tfailed to parse config:ERR\tmodule:flusher_x"
                           "\tconfig:cfg",
                       "warning\t" + file + std::to_string(defaultLine) + "\t\tproblem encountered in config parsing:ERR"
                           "\taction:use default value instead\tdefault value:0\tconfig:task"}),
              capture.Lines());
    // The alarm raised second is expected first, so the list is not in call order here: the one
    // with empty labels comes ahead.
    EXPECT_EQ((std::vector<RaisedAlarm>{
                  {"CATEGORY_CONFIG_ALARM", "ERR: use default value instead, default value: 0, config: task", "", "", "",
                   "", 1},
                  {"CATEGORY_CONFIG_ALARM", "ERR: abort, module: flusher_x, config: cfg", "r", "p", "cfg", "l", 1}}),
              TakeAlarms())
        << "the labels are the alarm's; the text names the configuration";
}

TEST_F(ParamReportTest, DefaultValueRendering) {
    LogCapture capture;
    CollectionPipelineContext context;
    context.SetConfigName("cfg");
    DefaultParamWithWarning(context, "m", "E1", true);
    DefaultParamWithWarning(context, "m", "E2", 7u);
    DefaultParamWithWarning(context, "m", "E3", -3);
    DefaultParamWithWarning(context, "m", "E4", 0.5);
    DefaultParamWithWarning(context, "m", "E5", std::string("text"));
    const Strings lines = capture.Lines();
    // Fatal on another count, since the loop runs over lines and uses the same index for the five
    // entries of shown.
    ASSERT_EQ(5u, lines.size());
    const char* shown[] = {"true", "7", "-3", "0.5", "text"};
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(std::string::npos, lines[i].find(std::string("\tdefault value:") + shown[i] + "\t")) << lines[i];
    }
}

// The alarm does not depend on the log level: no line is kept, yet the alarm arrives with its full
// text.
TEST_F(ParamReportTest, AlarmIsRaisedWhenTheLineIsFilteredOut) {
    LogCapture capture(/*level=*/5);
    CollectionPipelineContext context;
    context.SetConfigName("quiet");
    IgnoreParamWithWarning(context, "", "ERR");
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_EQ((std::vector<RaisedAlarm>{
                  {"CATEGORY_CONFIG_ALARM", "ERR: ignore param, config: quiet", "", "", "quiet", "", 1}}),
              TakeAlarms());
}

// Without an overrides object or member, the default key __path__ is set only when the tag is
// default-added. The marker __default__ sets that key in both modes, another non-empty string
// becomes the key, and an empty one leaves the tag out. A value of the wrong type raises a warning
// and is replaced by a fallback with the same meaning: __default__ for a default-added tag, giving
// __path__, and the empty string for an optional one, giving no tag.
TEST_F(ParamReportTest, TagKeyOverrides) {
    struct Case {
        const char* name;
        const char* overrides; // nullptr: no overrides object
        bool defaultAdded;
        std::optional<std::string> key; // nullopt: the tag is left out
        std::optional<std::string> defaultShown; // the warning's default value, when one is raised
    } cases[] = {
        {"no overrides, default-added", nullptr, true, "__path__", {}},
        {"no overrides, optional", nullptr, false, {}, {}},
        {"no member, default-added", R"({"Other": "x"})", true, "__path__", {}},
        {"no member, optional", R"({"Other": "x"})", false, {}, {}},
        {"marker, default-added", R"({"FilePathTagKey": "__default__"})", true, "__path__", {}},
        {"marker, optional", R"({"FilePathTagKey": "__default__"})", false, "__path__", {}},
        {"own key, default-added", R"({"FilePathTagKey": "path"})", true, "path", {}},
        {"own key, optional", R"({"FilePathTagKey": "path"})", false, "path", {}},
        {"empty switches off, default-added", R"({"FilePathTagKey": ""})", true, {}, {}},
        {"empty switches off, optional", R"({"FilePathTagKey": ""})", false, {}, {}},
        {"number, default-added", R"({"FilePathTagKey": 1})", true, "__path__", "__default__"},
        {"number, optional", R"({"FilePathTagKey": 1})", false, {}, ""},
    };
    LogCapture capture;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        capture.Clear();
        CollectionPipelineContext context;
        context.SetConfigName("tags" + std::to_string(i));
        std::optional<Json::Value> overrides;
        if (c.overrides != nullptr) {
            overrides = Parse(c.overrides);
        }
        // FILE_PATH starts absent, so finding it afterwards is the work of the call.
        std::unordered_map<TagKey, std::string> tagKeys = {{TagKey::FILE_INODE, "__inode__"}};
        ParseTagKey(overrides ? &*overrides : nullptr,
                    "FilePathTagKey",
                    TagKey::FILE_PATH,
                    tagKeys,
                    context,
                    "input_file",
                    c.defaultAdded);
        if (c.key) {
            EXPECT_EQ(*c.key, tagKeys[TagKey::FILE_PATH]);
        } else {
            // count is used because operator[] would insert an empty entry for the very key that
            // has to be absent.
            EXPECT_EQ(0u, tagKeys.count(TagKey::FILE_PATH));
        }
        EXPECT_EQ("__inode__", tagKeys[TagKey::FILE_INODE]) << "other entries stay";

        std::vector<RaisedAlarm> expected;
        if (c.defaultShown) {
            const std::string message = "param Tags.FilePathTagKey is not of type string: use default value instead, "
                                        "default value: "
                + *c.defaultShown + ", module: input_file, config: " + context.GetConfigName();
            expected.push_back({"CATEGORY_CONFIG_ALARM", message, "", "", context.GetConfigName(), "", 1});
            EXPECT_TRUE(capture.Contains({"warning",
                                          "problem encountered in config parsing:param Tags.FilePathTagKey is not of "
                                          "type string\taction:use default value instead\tdefault value:"
                                              + *c.defaultShown + "\tmodule:input_file\tconfig:"}))
                << capture.All();
        } else {
            EXPECT_TRUE(capture.Lines().empty());
        }
        EXPECT_EQ(expected, TakeAlarms());
    }
}

} // namespace ferrow
