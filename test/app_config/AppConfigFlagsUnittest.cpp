// The bridge from documents and the environment to the flags, and the environment pass.
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app_config/AppConfig.h"
#include "common/StringTools.h"
#include "test/app_config/AppConfigFixture.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/ScopedEnv.h"

// Flags that only these tests address.
DEFINE_int32(qtest_int, 1, "");
// The underscores matter: the nested keys qtest, a and b are joined to this name.
DEFINE_string(qtest_a_b, "unset", "");
DEFINE_bool(qtest_bool, false, "");

namespace ferrow {

using test::LogCapture;
using test::ScopedEnv;

// One document covers plain, nested, refused, protected, unconvertible and unknown keys together,
// so it also shows that a bad key does not stop the others from being applied.
TEST_F(AppConfigTest, DocumentKeysSetFlags) {
    // Restores all flags when the test ends, since ParseJsonToFlags changes them for the whole
    // process.
    gflags::FlagSaver saver;
    const std::string confDir = FLAGS_conf_dir;
    std::unique_ptr<AppConfig> config = NewConfig();
    LogCapture log;
    config->ParseJsonToFlags(test::ParseJsonText(R"({
        "qtest_int": 5,
        "qtest": {"a": {"b": "nested"}},
        "qtest_bool": "maybe",
        "conf_dir": "/elsewhere",
        "data_servers": [1],
        "config_servers": ["a", "b"],
        "qtest_list": [1, 2],
        "no_such_flag": 1
    })"));
    EXPECT_EQ(5, FLAGS_qtest_int);
    EXPECT_TRUE(log.Contains({"Set config flag:qtest_int\tbefore value:1\tafter value:5\tresult:qtest_int set to 5"}));
    EXPECT_EQ("nested", FLAGS_qtest_a_b) << "nested keys joined with _";
    // "maybe" is no boolean, so the flag keeps its value and the log shows false both before and
    // after.
    EXPECT_FALSE(FLAGS_qtest_bool);
    EXPECT_TRUE(log.Contains(
        {"Set config flag:qtest_bool\tbefore value:false\tafter value:false\tresult:error with value maybe"}));
    EXPECT_EQ(confDir, FLAGS_conf_dir);
    EXPECT_FALSE(log.Contains({"conf_dir"})) << "protected names are skipped silently";
    EXPECT_FALSE(log.Contains({"data_servers"}));
    // An array of strings gets as far as the flag lookup and fails only because no such flag
    // exists, whereas the number array in qtest_list is refused at conversion.
    EXPECT_TRUE(log.Contains({"Flag not define:config_servers"})) << "handed on as JSON text";
    EXPECT_TRUE(log.Contains({"Set config flag failed:can not convert json value to flag", "flag name:qtest_list"}));
    EXPECT_TRUE(log.Contains({"Flag not define:no_such_flag"}));

    // Text forms of the other JSON kinds.
    config->ParseJsonToFlags(test::ParseJsonText(R"({"qtest": {"a": {"b": null}}, "qtest_bool": true})"));
    // A JSON null becomes the empty string, so it clears the "nested" value set above rather than
    // leaving it.
    EXPECT_EQ("", FLAGS_qtest_a_b);
    EXPECT_TRUE(FLAGS_qtest_bool);

    // The map carries values as text in both directions: "7" is parsed into the integer flag and
    // comes back as "7", and the boolean set above is dumped as "true".
    ReadFlagsFromMap({{"qtest_int", "7"}});
    std::unordered_map<std::string, std::string> all;
    DumpAllFlagsToMap(all);
    EXPECT_EQ("7", all["qtest_int"]);
    EXPECT_EQ("true", all["qtest_bool"]);
}

// The text is split at its first equals sign, so "a=b=c" gives the name a and the value "b=c". An
// empty value is accepted but an empty name is not: "=x" is reported with position 0, and text
// without the sign with position -1.
TEST_F(AppConfigTest, EnvironmentStrings) {
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, std::string>> pair;
        const char* warning;
    };
    const Case cases[] = {
        {"a=b", std::make_pair("a", "b"), nullptr},
        {"a=", std::make_pair("a", ""), nullptr},
        {"a=b=c", std::make_pair("a", "b=c"), nullptr},
        {"=x", std::nullopt, "error to find :\tpos:0\tenv string:=x"},
        {"plain", std::nullopt, "error to find :\tpos:-1\tenv string:plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::map<std::string, std::string> out;
        LogCapture log;
        ParseEnvString(c.text, out);
        if (c.pair) {
            EXPECT_EQ((std::map<std::string, std::string>{*c.pair}), out);
        } else {
            EXPECT_TRUE(out.empty());
            // The output map must stay empty for a refused string, so the caller gets no
            // half-parsed entry.
            EXPECT_TRUE(log.Contains({c.warning})) << log.All();
        }
    }
}

// One pass feeds two places: flags whose names match, and a JSON layer that also keeps names
// without a flag, such as qtest_word.
TEST_F(AppConfigTest, EnvironmentPassSetsFlagsAndTheEnvironmentLayer) {
    gflags::FlagSaver saver;
    ScopedEnv env;
    env.Set("ZEPT_QTEST_INT", "4").Set("qtest_int", "2").Set("Zept_qtest_bool", "true");
    env.Set("qtest_num", "8").Set("qtest_hex", "0x10").Set("qtest_empty", "").Set("qtest_true", "true");
    env.Set("qtest_word", "abc").Set("qtest_false", "false");
    std::unique_ptr<AppConfig> config = NewConfig();
    config->ParseEnvToFlags();
    // Upper-case letters sort before lower-case ones, so ZEPT_QTEST_INT sets 4 first and qtest_int
    // then overwrites it with 2.
    EXPECT_EQ(2, FLAGS_qtest_int) << "ZEPT_QTEST_INT sorts before qtest_int";
    EXPECT_FALSE(FLAGS_qtest_bool) << "Zept_ is not the prefix";

    const Json::Value& layer = config->GetEnvConfig();
    // Numeric text is stored as a double even when it is whole, so a reader of the layer must not
    // expect an integer type.
    EXPECT_TRUE(layer["qtest_num"].isDouble());
    EXPECT_EQ(8.0, layer["qtest_num"].asDouble());
    // Hexadecimal text counts as a number too: 0x10 is 16.
    EXPECT_EQ(16.0, layer["qtest_hex"].asDouble());
    // An empty value turns into the number 0, not into an empty string or a missing entry.
    EXPECT_TRUE(layer["qtest_empty"].isDouble());
    EXPECT_EQ(0.0, layer["qtest_empty"].asDouble());
    EXPECT_EQ(Json::Value(true), layer["qtest_true"]);
    EXPECT_EQ(Json::Value(false), layer["qtest_false"]);
    EXPECT_EQ(Json::Value("abc"), layer["qtest_word"]);
    EXPECT_EQ(Json::Value(2.0), layer["qtest_int"]) << "the later of the two names";
    // As the prefix is matched by case, this variable keeps its full name in the layer.
    EXPECT_TRUE(layer.isMember("Zept_qtest_bool"));
    EXPECT_EQ("env", config->GetEnvConfigKeyToConfigName().at("qtest_word"));
}

// Each limit can come from a plain variable or its ZEPT_ form, and a value below the minimum
// leaves the setting as it was. The minimum itself is accepted: 384 is taken and 383 is not.
TEST_F(AppConfigTest, ResourceOverridesWithMinimums) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        std::function<void(const AppConfig&)> check;
        const char* logLine;
    };
    // In the first row 0.3 is under the 0.4 minimum and 1.5 is then taken. The "nan" row matters
    // because nan compares false with every number, so a plain "less than minimum" check would let
    // it through. 1048575 is one byte short of 1 MiB. The log repeats the variable's text, hence
    // "+384" with its sign.
    const Case cases[] = {
        {"cpu below its minimum, then the ZEPT_ form",
         {{"cpu_usage_limit", "0.3"}, {"ZEPT_CPU_USAGE_LIMIT", "1.5"}},
         [](const AppConfig& c) { EXPECT_FLOAT_EQ(1.5f, c.GetCpuUsageUpLimit()); },
         "set cpu_usage_limit from env, value:1.5"},
        {"cpu not a number is never taken",
         {{"cpu_usage_limit", "nan"}},
         [](const AppConfig& c) { EXPECT_FLOAT_EQ(2.0f, c.GetCpuUsageUpLimit()); },
         nullptr},
        {"cpu at its minimum",
         {{"cpu_usage_limit", "0.4"}},
         [](const AppConfig& c) { EXPECT_FLOAT_EQ(0.4f, c.GetCpuUsageUpLimit()); },
         "set cpu_usage_limit from env, value:0.4"},
        {"memory below 384",
         {{"mem_usage_limit", "383"}},
         [](const AppConfig& c) { EXPECT_EQ(2048, c.GetMemUsageUpLimit()); },
         nullptr},
        {"memory at 384",
         {{"mem_usage_limit", "+384"}},
         [](const AppConfig& c) { EXPECT_EQ(384, c.GetMemUsageUpLimit()); },
         "set mem_usage_limit from env, value:+384"},
        {"send rate below 1 MiB",
         {{"max_bytes_per_sec", "1048575"}},
         [](const AppConfig& c) { EXPECT_EQ(0, c.GetMaxBytePerSec()); },
         nullptr},
        {"no thread count below 1",
         {{"process_thread_count", "0"}, {"ZEPT_PROCESS_THREAD_COUNT", "3"}},
         [](const AppConfig& c) { EXPECT_EQ(3, c.GetProcessThreadCount()); },
         "set process_thread_count from env, value:3"},
        {"unparsable concurrency is reported, the ZEPT_ form still read",
         {{"send_request_concurrency", "many"}, {"ZEPT_SEND_REQUEST_CONCURRENCY", "12"}},
         [](const AppConfig& c) { EXPECT_EQ(12, c.GetSendRequestConcurrency()); },
         "set send_request_concurrency from env failed, exception:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        // Both forms of each variable are removed first, so that a setting in the environment of
        // the test run cannot decide a row.
        for (const char* name : {"cpu_usage_limit", "mem_usage_limit", "max_bytes_per_sec", "process_thread_count",
                                 "send_request_concurrency"}) {
            env.Unset(name).Unset("ZEPT_" + ToUpperCaseString(name));
        }
        for (const auto& [name, value] : c.env) {
            env.Set(name, value);
        }
        // A new object for each row starts from the defaults, which the rows with refused values
        // expect to find unchanged.
        std::unique_ptr<AppConfig> config = NewConfig();
        LogCapture log;
        config->LoadEnvResourceLimit();
        c.check(*config);
        // A row without a log text checks only the resulting value, not that the log stayed
        // silent.
        if (c.logLine) {
            EXPECT_TRUE(log.Contains({c.logLine})) << log.All();
        }
    }
}

} // namespace ferrow
