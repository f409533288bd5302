// The instance-configuration layers, the merge of one setting across them, their
// callbacks and their local directory.
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app_config/AppConfig.h"
#include "app_config/InstanceConfig.h"
#include "test/app_config/AppConfigFixture.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/ScopedEnv.h"
#include "test/support/TempDir.h"

namespace ferrow {

using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

namespace {

std::shared_ptr<InstanceConfig> Instance(const std::string& dir, const std::string& name, const std::string& detail) {
    return std::make_shared<InstanceConfig>(name, test::ParseJsonText(detail), dir);
}

} // namespace

TEST_F(AppConfigTest, MergedSettingTakesTheLastValidLayer) {
    gflags::FlagSaver saver;
    const std::string localDir = "/conf/instance_config/local";
    const std::string remoteDir = "/conf/instance_config/common_v2";
    struct Case {
        const char* name;
        const char* local;  // detail of the local configuration, or null
        const char* env;    // value of the variable max_bytes_per_sec, or null
        const char* remote; // detail of the remote configuration, or null
        int32_t want;
        std::string wantFrom;
    };
    const Case cases[] = {
        {"no layer holds the key", nullptr, nullptr, nullptr, 26214400, "default"},
        {"local value", R"({"max_bytes_per_sec": 2000000})", nullptr, nullptr, 2000000, localDir + "/l"},
        {"environment stored as a number", R"({"max_bytes_per_sec": 2000000})", "2097152", nullptr, 2097152, "env"},
        {"remote has the last word",
         R"({"max_bytes_per_sec": 2000000})",
         "2097152",
         R"({"max_bytes_per_sec": 3000000})",
         3000000,
         remoteDir + "/r"},
        {"remote value rejected by the validator",
         R"({"max_bytes_per_sec": 2000000})",
         "2097152",
         R"({"max_bytes_per_sec": 1000})",
         2097152,
         "env"},
        {"text of digits is not a number", R"({"max_bytes_per_sec": "2000000"})", nullptr, nullptr, 26214400, "default"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        if (c.env) {
            env.Set("max_bytes_per_sec", c.env);
        } else {
            env.Unset("max_bytes_per_sec");
        }
        std::unique_ptr<AppConfig> config = NewConfig();
        config->ParseEnvToFlags();
        InstanceConfigMap configs;
        if (c.local) {
            configs["l"] = Instance(localDir, "l", c.local);
        }
        if (c.remote) {
            configs["r"] = Instance(remoteDir, "r", c.remote);
        }
        config->LoadInstanceConfig(configs);
        LogCapture log;
        int32_t merged = config->MergeInt32(26214400, 5, "max_bytes_per_sec", [](const std::string& key, const int32_t& v) {
            return key != "max_bytes_per_sec" || v >= 1048576;
        });
        EXPECT_EQ(c.want, merged);
        EXPECT_TRUE(log.Contains({"merge instance config:max_bytes_per_sec\tkey:max_bytes_per_sec\tnewValue:"
                                  + std::to_string(c.want) + "\tlastValue:5\tfrom:" + c.wantFrom}))
            << log.All();
    }

    // The other kinds.
    std::unique_ptr<AppConfig> config = NewConfig();
    config->LoadInstanceConfig(
        {{"l", Instance(localDir, "l", R"({"b": true, "d": 1.5, "i": 5000000000, "s": "text", "f": 2.5})")}});
    LogCapture log;
    EXPECT_TRUE(config->MergeBool(false, false, "b", nullptr));
    EXPECT_TRUE(log.Contains({"merge instance config:b", "newValue:true\tlastValue:false"}));
    EXPECT_DOUBLE_EQ(1.5, config->MergeDouble(0, 0, "d", nullptr));
    EXPECT_EQ(5000000000, config->MergeInt64(0, 0, "i", nullptr));
    EXPECT_EQ(7, config->MergeInt32(7, 0, "i", nullptr)) << "beyond 32 bits";
    EXPECT_EQ(7, config->MergeInt64(7, 0, "f", nullptr)) << "not integral";
    EXPECT_EQ("text", config->MergeString("", "", "s", nullptr));
    EXPECT_EQ("dflt", config->MergeString("dflt", "", "b", nullptr)) << "wrong kind";
}

TEST_F(AppConfigTest, InstanceConfigLayersAndCallbacks) {
    const std::string local = "/conf/instance_config/local";
    const std::string remote = "/conf/instance_config/common";
    std::unique_ptr<AppConfig> config = NewConfig();
    int calls = 0;
    std::function<bool()> callback = [&] {
        ++calls;
        return true;
    };
    config->RegisterCallback("k1", &callback);
    config->RegisterCallback("k2", &callback);

    LogCapture log;
    InstanceConfigMap configs = {
        {"a", Instance(local, "a", R"({"k1": 1, "other": 1})")},
        {"b", Instance(local, "b", R"({"k1": 2})")},
        {"n", Instance("/x/nonlocal", "n", R"({"k2": 1})")},
        {"r", Instance(remote, "r", R"({"k3": 1})")},
    };
    config->LoadInstanceConfig(configs);
    EXPECT_EQ(2, config->GetLocalConfig()["k1"].asInt()) << "b after a";
    EXPECT_EQ(local + "/b", config->GetLocalConfigKeyToConfigName().at("k1"));
    EXPECT_EQ(1, config->GetLocalConfig()["k2"].asInt()) << "a directory ending in nonlocal is local";
    EXPECT_EQ(remote + "/r", config->GetRemoteConfigKeyToConfigName().at("k3"));
    EXPECT_EQ(1, calls) << "one callback under two changed keys runs once";
    EXPECT_TRUE(log.Contains({"load all local instanceConfig:"}));
    EXPECT_TRUE(log.Contains({"load all remote instanceConfig:"}));

    struct Step {
        const char* name;
        std::function<void(InstanceConfigMap&)> change;
        int wantCalls;
        bool logged;
    };
    const Step steps[] = {
        {"same set again", [](InstanceConfigMap&) {}, 0, false},
        {"a key nobody registered", [&](InstanceConfigMap& m) { m["r"] = Instance(remote, "r", R"({"k3": 2})"); }, 0, true},
        {"remote now holds k2", [&](InstanceConfigMap& m) { m["r"] = Instance(remote, "r", R"({"k2": 9})"); }, 1, true},
        {"the remote configuration removed", [](InstanceConfigMap& m) { m.erase("r"); }, 1, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(configs);
        calls = 0;
        log.Clear();
        config->LoadInstanceConfig(configs);
        EXPECT_EQ(step.wantCalls, calls);
        EXPECT_EQ(step.logged, !log.Lines().empty()) << log.All();
    }
    EXPECT_TRUE(config->GetRemoteConfig().isNull()) << "no remote configuration left";
    EXPECT_EQ(1, config->MergeInt32(0, 0, "k2", nullptr)) << "falls back to the local layer";
}

TEST_F(AppConfigTest, LocalInstanceConfigDirectory) {
    TempDir tmp;
    std::unique_ptr<AppConfig> config = NewConfig();
    config->SetFerrowSysConfDir(tmp.Path());
    config->LoadLocalInstanceConfig();
    EXPECT_EQ(tmp.File("instance_config/local"), config->GetLocalInstanceConfigDir());
    EXPECT_TRUE(std::filesystem::is_directory(tmp.File("instance_config/local")));

    tmp.Write("blocked/instance_config", "a file where the directory belongs");
    config->SetFerrowSysConfDir(tmp.File("blocked"));
    LogCapture log;
    config->LoadLocalInstanceConfig();
    EXPECT_TRUE(log.Contains({"failed to create dir for local instanceconfig:manual creation may be required",
                              "error code:",
                              "error msg:"}))
        << log.All();
}

} // namespace ferrow
