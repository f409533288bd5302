/*
 * Exercises the JSON helpers: parsing with error reports that do not repeat the input, a quick
 * brace check, whitespace removal, settings merged from environment and file, and getters that
 * throw. The setting tests control the environment through ScopedEnv and read the log through
 * LogCapture, because which sources were used, and what was hidden, shows only there. Several
 * tests take their input from ParseOrDie, so they rely on ParseJsonString working.
 */
#include "common/JsonUtil.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <functional>
#include <string>

#include "logger/ExceptionBase.h"
#include "test/support/LogCapture.h"
#include "test/support/ScopedEnv.h"

namespace ferrow {

using test::LogCapture;
using test::ScopedEnv;

namespace {

Json::Value ParseOrDie(const std::string& text) {
    Json::Value value;
    std::string error;
    // ASSERT_TRUE returns without a value and cannot be used in a function that returns one. A bad
    // text is therefore recorded as a failure and the test carries on with whatever was parsed.
    EXPECT_TRUE(ParseJsonString(text, value, error)) << error;
    return value;
}

} // namespace

TEST(JsonUtilTest, ParseJsonString) {
    Json::Value value;
    std::string error;
    // Default reader: comments and trailing commas pass, text after the value is ignored.
    EXPECT_TRUE(ParseJsonString("{\"a\": 1, // note\n \"b\": [1, 2,],} tail", value, error)) << error;
    EXPECT_EQ(1, value["a"].asInt());
    EXPECT_EQ(2u, value["b"].size());

    EXPECT_FALSE(ParseJsonString("{\"a\": }", value, error));
    EXPECT_FALSE(error.empty());

    // Nesting beyond the reader's stack limit is a failed parse, not an exception.
    error.clear();
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    EXPECT_FALSE(ParseJsonString(deep, value, error));
    EXPECT_NE(std::string::npos, error.find("stackLimit")) << error;
}

// A failed parse is told by where it stopped, never by what the text holds.
TEST(JsonUtilTest, AFailedParseIsToldWithoutTheText) {
    struct Case {
        const char* name;
        std::string text;
        const char* stop; // where the reader stops
    };
    const Case cases[] = {
        {"a missing comma after a secret", R"({"basic_auth":{"password":"s3cret" "x":1}})", "\"x\""},
        {"on the third line", "{\n  \"password\": \"s3cret\"\n  \"x\": 1}", "\"x\""},
        {"lines ended by CR LF", "{\r\n\"password\": \"s3cret\"\r\n\"x\": 1}", "\"x\""},
        {"a number the reader quotes", R"({"password": 12345678901e99999999})", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value value;
        std::string error;
        ASSERT_FALSE(ParseJsonString(c.text, value, error));
        EXPECT_EQ(static_cast<int64_t>(c.text.find(c.stop)), JsonErrorOffset(c.text, error)) << error;
        const std::string redacted = RedactedJsonError(error);
        // The reader copies a number it cannot convert into its message, as in the last row, so
        // the digits have to be removed while the location stays.
        EXPECT_EQ(std::string::npos, redacted.find("12345678901")) << redacted;
        EXPECT_NE(std::string::npos, redacted.find("Line ")) << redacted;
    }
    // With no location in the message there is no offset, which is told as -1, and a message that
    // quotes nothing comes back unchanged.
    EXPECT_EQ(-1, JsonErrorOffset("{", "no location"));
    EXPECT_EQ("Missing ',' or '}' in object declaration", RedactedJsonError("Missing ',' or '}' in object declaration"));
}

// This is a check of the opening character and the brace depth, not a parse. Blanks, tabs and line
// feeds are skipped, then an object or array must begin. Braces inside strings do not count, and
// the scan goes on after the object closes: "{} trailing" ends at depth zero and passes, while
// "{}}" drops below zero and fails.
TEST(JsonUtilTest, IsValidJson) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"empty object", "{}", true},
        {"array of two numbers", "[1, 2]", true},
        {"brace inside a string", "{\"a\": \"}\"}", true},
        {"escaped quote inside a string", "{\"a\": \"\\\"}\"}", true},
        {"leading blanks, tabs and line feeds", " \t\n{\"a\":1}", true},
        {"object followed by other text", "{} trailing", true},
        {"empty buffer", "", false},
        {"blanks only", "  \t\n", false},
        {"letter before the object", "x{}", false},
        {"carriage return is not skipped", "\r{}", false},
        {"lone opening brace", "{", false},
        {"closing brace then opening", "}{", false},
        {"closing brace below depth zero later", "{}}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.valid, IsValidJson(c.text.data(), static_cast<int32_t>(c.text.size())));
    }
    // Only `length` bytes are looked at.
    const char* text = "{}}";
    // The same three characters fail in the last row above; with length 2 the surplus brace is out
    // of reach.
    EXPECT_TRUE(IsValidJson(text, 2));
}

// Blanks, tabs and line feeds are dropped outside strings. A backslash is copied together with the
// character after it, which keeps an escaped quote from ending the string; at the end of the text
// there is no such character and the backslash goes out alone.
TEST(JsonUtilTest, CompactJsonString) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"object over two lines", "{\n  \"a\" : 1,\t\"b\": [1, 2]\n}", "{\"a\":1,\"b\":[1,2]}"},
        {"blank inside a member name kept", "{ \"a b\" : \"c d\" }", "{\"a b\":\"c d\"}"},
        {"escaped quote does not end the string", "{\"a\": \"x\\\" y\" }", "{\"a\":\"x\\\" y\"}"},
        {"carriage return kept", "{\r\n}", "{\r}"},
        {"trailing backslash copied alone", "a \\", "a\\"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.out, CompactJsonString(c.in));
    }
}

// Sources are applied from weakest to strongest: the variable named like the key, the given
// variable, the ZEPT_ variable derived from the key, then the file. A later one overwrites an
// earlier one, so all variables that are set are read and logged even if the file wins, hence
// three env lines in the first row.
TEST(JsonUtilTest, LoadStringParameterPrecedence) {
    struct Case {
        const char* name;
        bool keyNamed;
        bool given;
        bool derived;
        bool file;
        const char* expected;
        size_t envLines; // "load parameter from env" lines
    } cases[] = {
        {"file wins over every variable", true, true, true, true, "V4", 3},
        {"derived name wins over the given one", true, true, true, false, "V3", 3},
        {"given name wins over the key-named one", true, true, false, false, "V2", 2},
        {"key-named variable alone", true, false, false, false, "V1", 1},
        {"file alone", false, false, false, true, "V4", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        // All three names are cleared first, so a variable set in the surrounding environment
        // cannot change a row.
        env.Unset("working_ip").Unset("CORVEX_FERROW_WORKING_IP").Unset("ZEPT_WORKING_IP");
        if (c.keyNamed) {
            env.Set("working_ip", "V1");
        }
        if (c.given) {
            env.Set("CORVEX_FERROW_WORKING_IP", "V2");
        }
        if (c.derived) {
            env.Set("ZEPT_WORKING_IP", "V3");
        }
        Json::Value config(Json::objectValue);
        if (c.file) {
            config["working_ip"] = "V4";
        }
        LogCapture capture;
        std::string out = "default";
        EXPECT_TRUE(LoadStringParameter(out, config, "working_ip", "CORVEX_FERROW_WORKING_IP"));
        EXPECT_EQ(c.expected, out);
        // Each variable found is logged twice, once when it is read and once when it is taken as
        // the parameter, so both counts must agree.
        EXPECT_EQ(c.envLines, capture.Count({"load config from env:"}));
        EXPECT_EQ(c.envLines, capture.Count({"load parameter from env:"}));
        EXPECT_EQ(c.file ? 1u : 0u, capture.Count({"load parameter from JSON:working_ip\tvalue:V4"}));
    }

    ScopedEnv env;
    env.Unset("working_ip").Unset("CORVEX_FERROW_WORKING_IP").Unset("ZEPT_WORKING_IP");
    std::string out = "default";
    // With no source at all the result is false and the caller's default survives.
    EXPECT_FALSE(LoadStringParameter(out, Json::Value(Json::objectValue), "working_ip", "CORVEX_FERROW_WORKING_IP"));
    EXPECT_EQ("default", out);
}

TEST(JsonUtilTest, LoadInt32ParameterSourcesOfWrongKind) {
    ScopedEnv env;
    env.Unset("port").Unset("CORVEX_FERROW_PORT").Set("CORVEX_FERROW_PORT", "7").Set("ZEPT_PORT", "x7");
    LogCapture capture;
    // A string in the file is ignored for an integer setting; the failing derived
    // variable is skipped without disturbing the given one.
    Json::Value config = ParseOrDie(R"({"port": "80"})");
    int32_t out = 1;
    EXPECT_TRUE(LoadInt32Parameter(out, config, "port", "CORVEX_FERROW_PORT"));
    EXPECT_EQ(7, out);
    EXPECT_TRUE(capture.Contains({"warning", "load config from env error:ZEPT_PORT", "error:"}));

    // A real with no fractional part counts as an int in the file.
    config = ParseOrDie(R"({"port": 9.0})");
    // Without a given name CORVEX_FERROW_PORT no longer takes part, and ZEPT_PORT still holds the
    // unusable "x7", so the 9 comes from the file.
    EXPECT_TRUE(LoadInt32Parameter(out, config, "port", nullptr));
    EXPECT_EQ(9, out);
}

// The whole text must be a decimal number with an optional sign. "042" is 42, not octal 34, and
// 2147483648 is one more than an int32_t holds. Blanks on either side are refused too.
TEST(JsonUtilTest, LoadEnvValueIntegerConversion) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    } cases[] = {
        {"+42", true, 42},
        {"042", true, 42},
        {"-2147483648", true, INT32_MIN},
        {"2147483647", true, INT32_MAX},
        {" 4", false, 0},
        {"4 ", false, 0},
        {"4.2", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"2147483648", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        ScopedEnv env;
        env.Set("QUENLO_TEST_INT", c.text);
        LogCapture capture;
        // An arbitrary start value shows that a failed conversion leaves the output alone.
        int32_t out = 1234;
        EXPECT_EQ(c.ok, LoadEnvValue("QUENLO_TEST_INT", out));
        EXPECT_EQ(c.ok ? c.value : 1234, out);
        if (c.ok) {
            // The log shows the converted number, not the text: "+42" and "042" are both logged as
            // 42.
            EXPECT_TRUE(capture.Contains({"info", "load config from env:QUENLO_TEST_INT\tvalue:" + std::to_string(c.value)}));
        } else {
            EXPECT_TRUE(capture.Contains({"warning", "load config from env error:QUENLO_TEST_INT\terror:"}));
        }
    }
    ScopedEnv env;
    env.Unset("QUENLO_TEST_INT");
    int32_t out = 5;
    EXPECT_FALSE(LoadEnvValue("QUENLO_TEST_INT", out));
    EXPECT_EQ(5, out);
}

TEST(JsonUtilTest, LoadBooleanParameterTakesOnlyExactTrue) {
    struct Case {
        const char* text;
        bool value;
    } cases[] = {{"true", true}, {"TRUE", false}, {"1", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        ScopedEnv env;
        env.Set("CORVEX_FERROW_FLAG_X", c.text).Unset("flag_x").Unset("ZEPT_FLAG_X");
        LogCapture capture;
        // Starting from the opposite value makes the check fail if the output is not written. A
        // variable with any of the other texts still counts as found: the call returns true and
        // sets false.
        bool out = !c.value;
        EXPECT_TRUE(LoadBooleanParameter(out, Json::Value(), "flag_x", "CORVEX_FERROW_FLAG_X"));
        EXPECT_EQ(c.value, out);
        EXPECT_TRUE(capture.Contains({"load parameter from env:CORVEX_FERROW_FLAG_X", c.value ? "value:true" : "value:false"}));
    }
}

TEST(JsonUtilTest, NullKeyReadsOnlyTheGivenVariable) {
    ScopedEnv env;
    env.Set("CORVEX_FERROW_ONLY", "env");
    // The file has a member with the variable's name but another value, so falling back to that
    // name for the file lookup would show up as "file".
    Json::Value config = ParseOrDie(R"({"CORVEX_FERROW_ONLY": "file"})");
    std::string out;
    EXPECT_TRUE(LoadStringParameter(out, config, nullptr, "CORVEX_FERROW_ONLY"));
    EXPECT_EQ("env", out);
    EXPECT_FALSE(LoadStringParameter(out, config, nullptr, nullptr));
}

TEST(JsonUtilTest, SecretSettingsAreNotLogged) {
    ScopedEnv env;
    env.Set("default_access_key", "s1").Set("CORVEX_FERROW_DEFAULT_ACCESS_KEY", "s2").Set("ZEPT_DEFAULT_ACCESS_KEY", "s3");
    env.Unset("http_proxy").Set("ZEPT_HTTP_PROXY", "http://bob:pw@proxy:3128");
    LogCapture capture;
    Json::Value config = ParseOrDie(R"({"default_access_key": "s4"})");
    std::string out;
    EXPECT_TRUE(LoadStringParameter(out, config, "default_access_key", "CORVEX_FERROW_DEFAULT_ACCESS_KEY"));
    EXPECT_EQ("s4", out);
    EXPECT_TRUE(LoadStringParameter(out, Json::Value(), "http_proxy", nullptr));
    EXPECT_EQ("http://bob:pw@proxy:3128", out);

    const std::string all = capture.All();
    for (const char* secret : {"s1", "s2", "s3", "s4", "bob", "pw@"}) {
        EXPECT_EQ(std::string::npos, all.find(std::string("value:") + secret)) << secret << "\n" << all;
    }
    EXPECT_EQ(7u, capture.Count({"value:<redacted>"})); // 3 x 2 env lines + 1 file line
    EXPECT_TRUE(capture.Contains({"load parameter from env:ZEPT_HTTP_PROXY\tvalue:http://<redacted>@proxy:3128"}));
}

// A default replaces a missing key, not a value of the wrong type: the string "s" read as bool and
// the null "n" read as int throw although a default is passed. Existence is a separate matter, so
// CheckJsonKeyExists accepts the null member. A real without a fraction, such as 7.0, passes as an
// int.
TEST(JsonUtilTest, ThrowingGetters) {
    Json::Value config = ParseOrDie(R"({"b": true, "s": "x", "i": 7, "r": 7.0, "big": 5000000000, "n": null})");
    EXPECT_TRUE(CheckJsonKeyExists(config, "n"));
    EXPECT_TRUE(GetJsonBoolValue(config, "b"));
    EXPECT_EQ("x", GetJsonStringValue(config, "s"));
    EXPECT_EQ(7, GetJsonIntValue(config, "r"));
    EXPECT_EQ(7, GetJsonInt64Value(config, "i"));
    EXPECT_FALSE(GetJsonBoolValue(config, "missing", false));
    EXPECT_EQ("d", GetJsonStringValue(config, "missing", "d"));
    EXPECT_EQ(3, GetJsonIntValue(config, "missing", 3));
    EXPECT_EQ(4, GetJsonInt64Value(config, "missing", 4));

    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {"missing key", [&] { CheckJsonKeyExists(config, "m"); }, "The key 'm' not exist"},
        {"missing bool", [&] { GetJsonBoolValue(config, "m"); }, "The key 'm' not exist"},
        {"string as bool", [&] { GetJsonBoolValue(config, "s", true); }, "The key 's' not valid bool value"},
        {"int as string", [&] { GetJsonStringValue(config, "i"); }, "The key 'i' not valid string value"},
        {"null as int", [&] { GetJsonIntValue(config, "n", 1); }, "The key 'n' not valid int value"},
        {"beyond 32 bits as int64", [&] { GetJsonInt64Value(config, "big"); }, "The key 'big' not valid int value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            // Reached when the call returns normally; without it a getter that stopped throwing
            // would pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const ExceptionBase& e) {
            EXPECT_EQ(c.message, e.what());
        }
    }
}

} // namespace ferrow
