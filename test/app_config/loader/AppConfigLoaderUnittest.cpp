/*
 * Tests how the agent configuration is put together from the main JSON file, the fragments beside
 * it, environment variables, gflags and instance configurations. A typical test writes files below
 * a temporary directory, points flags and environment at them, runs an AppConfigLoader over a new
 * AppConfig, and then checks the getters, the flags, the captured log and the raised alarms. The
 * loaders write into process-wide gflags as well as into the AppConfig, so the tests that load
 * hold a FlagSaver, and the larger tables take a new one per case. Log capture has to start before
 * the load under test, and old alarms have to be taken before a test compares or counts new ones.
 */
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <cstring>
#include <json/reader.h>
#include <json/value.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "app_config/AppConfig.h"
#include "app_config/InstanceConfig.h"
#include "app_config/loader/AgentConfigKeys.h"
#include "app_config/loader/AppConfigLoader.h"
#include "common/FerrowCommonFlags.h"
#include "common/JsonUtil.h"
#include "common/StringTools.h"
#include "logger/setup/LoggerSetup.h"
#include "test/app_config/AppConfigFixture.h"
#include "test/support/AlarmCapture.h"
#include "test/support/LogCapture.h"
#include "test/support/ScopedEnv.h"
#include "test/support/TempDir.h"

// Flags of the log-service flusher and client that the loaders set; their modules
// register them in the agent.
DEFINE_int32(batch_send_interval, 3, "batch sender interval (second)(default 3)");
DEFINE_string(default_access_key, "", "");
// Flags that only these tests address.
DEFINE_int32(qtest_int, 1, "");
// Can be addressed in two ways: by the flat key "qtest_a_b" and by the nested form {"qtest_a":
// {"b": ...}}. The tests use both, and the default "unset" differs from every value they write.
DEFINE_string(qtest_a_b, "unset", "");
DEFINE_bool(qtest_bool, false, "");
DECLARE_bool(ferrow_async_logger_enable);

namespace ferrow {

using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

namespace {

// A text that does not parse fails the test but does not stop it, since the fatal ASSERT macros
// cannot be used in a function that returns a value. The caller then goes on with whatever the
// parser left in the value.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    std::string error;
    EXPECT_TRUE(ParseJsonString(text, value, error)) << text;
    return value;
}

// Positions of the lines holding `text`, to check the order of log lines.
size_t LineOf(const LogCapture& log, const std::string& text) {
    // The match is a plain substring search and the first hit counts, so `text` has to be specific
    // enough not to occur in an earlier line.
    std::vector<std::string> lines = log.Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) {
            return i;
        }
    }
    // This is the largest size_t, so a line that was not found compares as later than every real
    // position.
    return std::string::npos;
}

// The argument order here is directory, name, detail, while the InstanceConfig constructor takes
// name, detail, directory. The directory matters to the tests: it is the first part of the origin
// that is later reported for the instance's keys.
std::shared_ptr<InstanceConfig> Instance(const std::string& dir, const std::string& name, const std::string& detail) {
    return std::make_shared<InstanceConfig>(name, Parse(detail), dir);
}

} // namespace

TEST_F(AppConfigTest, FragmentsMergeInNameOrderOverTheConfigFile) {
    gflags::FlagSaver saver;
    ScopedEnv env;
    env.Unset("CORVEX_FERROW_SYS_CONF_DIR").Unset("ferrow_sys_conf_dir").Unset("ZEPT_FERROW_SYS_CONF_DIR");
    TempDir tmp;
    FLAGS_ferrow_mode = true;
    const std::string sys = tmp.File("sys");
    const std::string file = tmp.Write("quenlo_config.json",
                                       R"({"ferrow_sys_conf_dir": ")" + sys
                                           + R"(", "process_thread_count": 1, "obj": {"a": 1, "b": 2}, "keep": "main"})");
    // Written before a.json on purpose of the check: creation order is b, a, while name order is
    // a, b. process_thread_count goes from 1 in the main file to 2 from a.json and 3 from b.json,
    // so only a merge in name order ends at 3.
    tmp.Write("sys/config.d/b.json", R"({"process_thread_count": 3})");
    tmp.Write("sys/config.d/a.json", R"({"process_thread_count": 2, "obj": {"c": 3}})");
    // From here on come entries that must not be merged: a suffix in the wrong case, a backup,
    // broken JSON, an array, a directory and a symbolic link. Those that parse carry the key "x",
    // so a single look for "x" in the result covers them. The upper-case name needs a file system
    // that tells a.json from a.JSON.
    tmp.Write("sys/config.d/a.JSON", R"({"x": "upper-case suffix"})");
    tmp.Write("sys/config.d/a.json.bak", R"({"x": "backup"})");
    tmp.Write("sys/config.d/bad.json", "{oops");
    tmp.Write("sys/config.d/e.json", R"([{"x": "array"}])");
    tmp.Write("sys/config.d/d.json/inner.json", R"({"x": "directory"})");
    // The link points to an existing file with valid content, so it is left out for being a link
    // and not because its target cannot be read.
    symlink(tmp.Write("elsewhere/real.json", R"({"x": "link"})").c_str(), tmp.File("sys/config.d/c.json").c_str());
    std::unique_ptr<AppConfig> config = NewConfig();
    config->SetProcessExecutionDir(tmp.Path() + "/");

    LogCapture log;
    AppConfigLoader(*config).LoadAgentConfigFile(file);
    const Json::Value& doc = config->GetLocalConfig();
    EXPECT_EQ(3, doc["process_thread_count"].asInt()) << "b.json after a.json";
    // The merge works on top-level keys: {"a": 1, "b": 2} from the main file becomes {"c": 3}, not
    // an object with all three members.
    EXPECT_EQ(Parse(R"({"c": 3})"), doc["obj"]) << "an object is replaced whole";
    EXPECT_EQ("main", doc["keep"].asString());
    EXPECT_FALSE(doc.isMember("x")) << doc.toStyledString();
    // The key gave the directory without a final slash, and the getter returns it with one. Code
    // that appends to this value relies on that slash.
    EXPECT_EQ(sys + "/", config->GetFerrowSysConfDir());
    // The stored text is the styled form of the merged document, so it shows the fragments' values
    // and not the bytes of the main file.
    EXPECT_EQ(doc.toStyledString(), config->GetFerrowConfigText());
    // The double slash is how the loader joins the parts: the fragments directory already ends in
    // "/" and the name is added after another one. The expected text has to spell the path the
    // same way.
    size_t a = LineOf(log, "merge sub config, file:" + sys + "/config.d//a.json");
    size_t b = LineOf(log, "merge sub config, file:" + sys + "/config.d//b.json");
    // Checking b alone is enough. If the line for a.json were missing, its position would be npos
    // and the comparison that follows would fail.
    ASSERT_NE(std::string::npos, b) << log.All();
    EXPECT_LT(a, b);
    EXPECT_TRUE(log.Contains({"load ferrow config file, path:" + file}));
    EXPECT_TRUE(log.Contains({"load ferrow config file, detail:", "\"keep\" : \"main\""}));
}

TEST_F(AppConfigTest, ConfigFileOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> content; // none: the file is missing
        // An "@" in a value, here and in `content`, stands for the temporary directory, which does
        // not exist yet when the table is built.
        std::vector<std::pair<const char*, const char*>> env;
        const char* wantSysDir;   // below the temporary directory
        const char* wantFragment; // value of "qtest_a_b" merged from that directory's config.d
        // Null means that no error line may appear at all. Otherwise it is the start of the line
        // up to and including the colon that comes directly before the file's path.
        const char* errorLine;
        const char* reason = nullptr; // said after the file, in the log and the alarm
        // The file is there but cannot be used: the agent ends instead of running on.
        bool unusable = false;
        bool directory = false; // a directory of the file's name
    };
    const Case cases[] = {
        {"missing file: flag directory, fragments still merged", std::nullopt, {}, "flagsys/", "flag",
         "can not find start config:", "No such file or directory"},
        {"invalid file", "{\"k\": ", {}, "flagsys/", "flag", "start config is not valid json:",
         "Line 1, Column 7: Syntax error: value, object or array expected.", true},
        {"invalid file that looks whole", "{\"k\": 1,\n \"m\" 2}", {}, "flagsys/", "flag",
         "start config is not valid json:", "Line 2, Column 6: Missing ':' after object member name", true},
        {"an array is no configuration", "[{\"k\": 1}]", {}, "flagsys/", "flag", "start config is not valid json:",
         "not a JSON object", true},
        {"a directory in the file's place", std::nullopt, {}, "flagsys/", "flag", "can not find start config:",
         "Is a directory", true, true},
        {"directory from the environment", "{\"k\": 1}", {{"CORVEX_FERROW_SYS_CONF_DIR", "@/envsys"}}, "envsys/", "env", nullptr},
        {"key wins over the environment",
         "{\"ferrow_sys_conf_dir\": \"@/keysys\"}",
         {{"CORVEX_FERROW_SYS_CONF_DIR", "@/envsys"}},
         "keysys/",
         "key",
         nullptr},
        {"relative directory made absolute against the executable directory",
         "{\"ferrow_sys_conf_dir\": \"keysys\"}",
         {},
         "keysys/",
         "key",
         nullptr},
        {"include_config_path replaces the fragments directory",
         "{\"include_config_path\": \"@/inc\"}",
         {},
         "flagsys/",
         "include",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gflags::FlagSaver saver;
        TempDir tmp;
        auto expand = [&](std::string text) {
            // Each round searches from the start of the text again, so the loop ends only if the
            // inserted path has no "@" of its own.
            for (size_t pos; (pos = text.find('@')) != std::string::npos;) {
                text.replace(pos, 1, tmp.Path());
            }
            return text;
        };
        ScopedEnv env;
        // Cleared before the case's own variables are set, so that a variable in the shell that
        // runs the tests cannot choose the directory.
        env.Unset("CORVEX_FERROW_SYS_CONF_DIR").Unset("ferrow_sys_conf_dir").Unset("ZEPT_FERROW_SYS_CONF_DIR");
        for (const auto& [name, value] : c.env) {
            env.Set(name, expand(value));
        }
        FLAGS_ferrow_mode = true;
        FLAGS_ferrow_sys_conf_dir = tmp.File("flagsys");
        // All four candidate directories exist in every case and their fragments differ only in
        // this value. The merged qtest_a_b therefore tells which directory was read, and the
        // choice cannot come from the others being absent.
        tmp.Write("flagsys/config.d/f.json", R"({"qtest_a_b": "flag"})");
        tmp.Write("envsys/config.d/f.json", R"({"qtest_a_b": "env"})");
        tmp.Write("keysys/config.d/f.json", R"({"qtest_a_b": "key"})");
        tmp.Write("inc/f.json", R"({"qtest_a_b": "include"})");
        // Without content only the path is formed and nothing is written, which leaves room for
        // either a missing file or the directory created below.
        const std::string file = c.content ? tmp.Write("main.json", expand(*c.content)) : tmp.File("main.json");
        if (c.directory) {
            std::filesystem::create_directories(file);
        }
        std::unique_ptr<AppConfig> config = NewConfig();
        config->SetProcessExecutionDir(tmp.Path() + "/");
        // Empties the list of alarms, because the comparison further down is with the complete
        // list and a leftover from earlier code would fail it.
        test::TakeAlarms();
        LogCapture log;
        AppConfigLoader(*config).LoadAgentConfigFile(file);

        EXPECT_EQ(tmp.File(c.wantSysDir), config->GetFerrowSysConfDir());
        // Checked for the unusable files too: a broken main file marks the configuration as
        // unusable, yet the fragments of the flag's directory are still merged into the document.
        EXPECT_EQ(c.wantFragment, config->GetLocalConfig()["qtest_a_b"].asString());
        EXPECT_EQ(c.errorLine != nullptr, log.Contains({"error\t"})) << log.All();
        EXPECT_EQ(c.unusable, config->IsAgentConfigUnusable());
        if (c.errorLine) {
            // A missing file is an error the agent survives, running on its defaults. A file that
            // is present but cannot be used ends it with status 78.
            const std::string action = c.unusable ? "the agent ends with exit status 78: mend the file and start it again"
                                                  : "the agent runs on the defaults of its settings";
            EXPECT_TRUE(log.Contains({std::string("error\t"), c.errorLine + file + "\tfile:" + file
                                          + "\treason:" + c.reason + "\taction:" + action}))
                << log.All();
            // The same text is raised as a configuration alarm, with the file and why.
            const std::string message = std::string(c.errorLine, strlen(c.errorLine) - 1) + ": " + file + ": " + c.reason;
            // The whole list is compared, so one load must raise exactly one alarm, with a count
            // of 1.
            EXPECT_EQ((std::vector<test::RaisedAlarm>{{"FERROW_CONFIG_ALARM", message, "", "", "", "", 1}}),
                      test::TakeAlarms());
        }
        // These two lines are expected whatever the outcome, even when there was no file to read.
        EXPECT_TRUE(log.Contains({"load ferrow config file, path:" + file}));
        EXPECT_TRUE(log.Contains({"load ferrow config file, detail:"}));
    }
}

TEST_F(AppConfigTest, SendConcurrencyIsClamped) {
    // Covers the part after the loop, which runs outside the savers made for each case.
    gflags::FlagSaver outerSaver;
    struct Case {
        int32_t document;
        int32_t wantConcurrency;
        int32_t wantGlobal;
    };
    // The value is held between 15 and 80, and the global limit is one and a half times the
    // result, rounded down. So 14 is raised to 15 and gives 22 (from 22.5), 50 gives 75, and 81 is
    // cut to 80 and gives 120. The values on both sides of each bound are listed to catch an
    // off-by-one.
    const Case cases[] = {{5, 15, 22}, {14, 15, 22}, {15, 15, 22}, {50, 50, 75}, {80, 80, 120}, {81, 80, 120}, {100, 80, 120}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        gflags::FlagSaver saver;
        ScopedEnv env;
        env.Unset("send_request_concurrency").Unset("ZEPT_SEND_REQUEST_CONCURRENCY");
        std::unique_ptr<AppConfig> config = NewConfig();
        Json::Value doc;
        doc["send_request_concurrency"] = c.document;
        AppConfigLoader(*config).LoadResourceConf(doc);
        EXPECT_EQ(c.wantConcurrency, config->GetSendRequestConcurrency());
        EXPECT_EQ(c.wantGlobal, config->GetSendRequestGlobalConcurrency());
    }
    // The environment's 10 passes its minimum and is then raised like any other value.
    ScopedEnv env;
    env.Set("send_request_concurrency", "10");
    std::unique_ptr<AppConfig> config = NewConfig();
    // A null document holds no keys, so the concurrency can only come from the environment or the
    // default.
    AppConfigLoader(*config).LoadResourceConf(Json::Value());
    EXPECT_EQ(15, config->GetSendRequestConcurrency());
    EXPECT_EQ(22, config->GetSendRequestGlobalConcurrency());
}

TEST_F(AppConfigTest, SettingsFromTheDocumentAndTheEnvironment) {
    struct Case {
        const char* name;
        const char* document;
        std::vector<std::pair<const char*, const char*>> env;
        // Gets the loaded AppConfig and the log of the load. Settings that live in gflags are read
        // there directly, so the check has to run while the case's FlagSaver is still alive.
        std::function<void(const AppConfig&, const LogCapture&)> check;
    };
    // The first two cases fix the order of sources: the document's 5 beats both variables, and
    // without the key the ZEPT_ name's 9 beats the 7 of the CORVEX_FERROW_ name.
    const Case cases[] = {
        {"document key wins over both environment names",
         R"({"batch_send_interval": 5})",
         {{"CORVEX_FERROW_BATCH_SEND_INTERVAL", "7"}, {"ZEPT_BATCH_SEND_INTERVAL", "9"}},
         [](const AppConfig&, const LogCapture&) { EXPECT_EQ(5, FLAGS_batch_send_interval); }},
        {"without the key the ZEPT_ name wins",
         "{}",
         {{"CORVEX_FERROW_BATCH_SEND_INTERVAL", "7"}, {"ZEPT_BATCH_SEND_INTERVAL", "9"}},
         [](const AppConfig&, const LogCapture&) { EXPECT_EQ(9, FLAGS_batch_send_interval); }},
        {"integral memory limit taken",
         R"({"mem_usage_limit": 4096.0, "cpu_usage_limit": 1.5})",
         {},
         [](const AppConfig& c, const LogCapture&) {
             // 4096.0 is written as a real number but has no fraction, so it is accepted for an
             // integer setting. The next case shows that 2048.5 is not.
             EXPECT_EQ(4096, c.GetMemUsageUpLimit());
             EXPECT_FLOAT_EQ(1.5f, c.GetCpuUsageUpLimit());
         }},
        {"fractional memory limit and text cpu fall back to the flags",
         R"({"mem_usage_limit": 2048.5, "cpu_usage_limit": "3"})",
         {},
         [](const AppConfig& c, const LogCapture&) {
             // Neither value is converted: 2048.5 is not cut to 2048 and the text "3" is not read
             // as a number. Both settings keep the defaults of their flags.
             EXPECT_EQ(FLAGS_memory_usage_up_limit, c.GetMemUsageUpLimit());
             EXPECT_FLOAT_EQ(static_cast<float>(FLAGS_cpu_usage_up_limit), c.GetCpuUsageUpLimit());
         }},
        {"buffer and send defaults come from the flags",
         "{}",
         {},
         [](const AppConfig& c, const LogCapture&) {
             // The numbers are spelled out instead of being read from the flags, so a changed
             // default shows up here. The large ones are multiples of 1024: 26214400 is 25 * 1024
             // * 1024, 2097152 is 2 * 1024 * 1024, and 524288 is 512 * 1024.
             EXPECT_EQ(26214400, c.GetMaxBytePerSec());
             EXPECT_EQ(2097152, c.GetBytePerSec());
             EXPECT_EQ(50, c.GetNumOfBufferFile());
             EXPECT_EQ(20971520, c.GetLocalFileSize());
             EXPECT_EQ(524288, c.GetMaxHoldedDataSize());
             EXPECT_EQ(40, c.GetMaxBufferNum());
             EXPECT_EQ(80, c.GetDataServerPort());
         }},
        {"quorl timeouts are only raised",
         R"({"quorl_connect_timeout": 3, "quorl_request_timeout": 12})",
         {},
         [](const AppConfig&, const LogCapture&) {
             // The document asks for 3, which is below the 5 the flag already has, so it is
             // ignored. The 12 for requests is taken.
             EXPECT_EQ(5, FLAGS_default_quorl_connect_timeout);
             EXPECT_EQ(12, FLAGS_default_quorl_request_timeout);
         }},
        {"force-quit timeout of 600 taken",
         R"({"force_quit_read_timeout": 600})",
         {},
         [](const AppConfig& c, const LogCapture&) { EXPECT_EQ(600, c.GetForceQuitReadTimeout()); }},
        {"force-quit timeout of 599 rejected",
         R"({"force_quit_read_timeout": 599})",
         {},
         [](const AppConfig& c, const LogCapture& log) {
             // A value that is too small is dropped and not raised to the minimum: 599 ends at the
             // default of 7200, not at 600.
             EXPECT_EQ(7200, c.GetForceQuitReadTimeout());
             EXPECT_TRUE(log.Contains({"invalid force_quit_read_timeout value, at least 600:599"}));
         }},
        {"read buffer size kept as found, for the file reader to check",
         R"({"max_read_buffer_size": 10239})",
         {},
         [](const AppConfig& c, const LogCapture&) { EXPECT_EQ(10239, c.GetMaxReadBufferSize()); }},
        {"read buffer size from the environment",
         "{}",
         {{"CORVEX_FERROW_MAX_READ_BUFFER_SIZE", "65536"}},
         [](const AppConfig& c, const LogCapture&) { EXPECT_EQ(65536, c.GetMaxReadBufferSize()); }},
        {"no read buffer size",
         "{}",
         {},
         [](const AppConfig& c, const LogCapture&) { EXPECT_FALSE(c.GetMaxReadBufferSize().has_value()); }},
        {"bind interface Default with blanks is none",
         R"({"bind_interface": "  Default "})",
         {},
         [](const AppConfig& c, const LogCapture& log) {
             // The blanks are trimmed before the comparison, and the word "Default" then means
             // that no interface is bound, which is kept as an empty string.
             EXPECT_EQ("", c.GetBindInterface());
             EXPECT_TRUE(log.Contains({"bind_interface:"}));
         }},
        {"bind interface trimmed",
         R"({"bind_interface": " eth1 "})",
         {},
         [](const AppConfig& c, const LogCapture&) { EXPECT_EQ("eth1", c.GetBindInterface()); }},
        {"dynamic plug-ins trimmed, a blank name kept, other kinds skipped",
         R"({"dynamic_plugins": [" p1 ", " ", "p2", ["x"]]})",
         {},
         [](const AppConfig& c, const LogCapture&) {
             // " p1 " is stored as "p1", and the single blank is trimmed to an empty name that
             // stays in the set. The nested array is passed over without losing the "p2" before
             // it.
             EXPECT_EQ((std::set<std::string>{"", "p1", "p2"}), c.GetDynamicPlugins());
         }},
        {"inotify black list takes strings only, another element named as an error",
         R"({"inotify_black_list": ["/a", 3, "/b"], "no_inotify": true})",
         {},
         [](const AppConfig& c, const LogCapture& log) {
             // A wrong element does not spoil the list: the strings on both sides of the 3 are
             // taken, and the error names the 3 by its zero-based position, [1].
             EXPECT_TRUE(c.IsInInotifyBlackList("/a"));
             EXPECT_TRUE(c.IsInInotifyBlackList("/b"));
             EXPECT_TRUE(c.GetNoInotify());
             EXPECT_TRUE(log.Contains({"set no_inotify flag:true"}));
             EXPECT_TRUE(log.Contains({"error",
                                       "agent config key has the wrong type:inotify_black_list[1]",
                                       "expected:string",
                                       "found:integer"}))
                 << log.All();
         }},
        {"a list key given one text is named as an error",
         R"({"inotify_black_list": "/a", "dynamic_plugins": "p1"})",
         {},
         [](const AppConfig& c, const LogCapture& log) {
             // A bare string is not treated as a list with one element, so both settings stay
             // empty and each key gets its own error line.
             EXPECT_FALSE(c.IsInInotifyBlackList("/a"));
             EXPECT_TRUE(c.GetDynamicPlugins().empty());
             for (const char* key : {"inotify_black_list", "dynamic_plugins"}) {
                 EXPECT_TRUE(log.Contains({"error",
                                           std::string("agent config key has the wrong type:") + key,
                                           "expected:list of strings",
                                           "found:string"}))
                     << log.All();
             }
         }},
        {"identity from the environment, document wins",
         R"({"working_hostname": "doc-host"})",
         {{"CORVEX_FERROW_WORKING_IP", "10.0.0.1"},
          {"CORVEX_FERROW_WORKING_HOSTNAME", "env-host"},
          {"JEX_FERROW_PRODUCT_NAME", "prod"}},
         [](const AppConfig& c, const LogCapture&) {
             // The address has no key in the document and comes from the environment, while the
             // hostname is given in both places and the document's is used. The product name is
             // read from a variable with the JEX_ prefix.
             EXPECT_EQ("10.0.0.1", c.GetWorkingIp());
             EXPECT_EQ("doc-host", c.GetWorkingHostname());
             EXPECT_EQ("prod", c.GetProductName());
         }},
        {"switches",
         R"({"enable_host_ip_replace": false, "log_parse_error": false, "system_boot_time": 77,
             "check_profile_region": true, "tolvare_unix_socket": false, "ignore_dir_inode_changed": true})",
         {{"CORVEX_FERROW_ENABLE_CHECKPOINT_SYNC_WRITE", "true"}},
         [](const AppConfig& c, const LogCapture& log) {
             EXPECT_FALSE(c.GetEnableHostIPReplace());
             EXPECT_FALSE(c.GetLogParseAlarmValid());
             EXPECT_EQ(77, c.GetSystemBootTime());
             // This switch ends up in a gflag and not in the AppConfig, so it is one of the values
             // the FlagSaver has to put back.
             EXPECT_TRUE(FLAGS_check_profile_region);
             EXPECT_TRUE(log.Contains({"set check_profile_region:true"}));
             EXPECT_FALSE(c.GetTolvareUnixSocket());
             EXPECT_TRUE(c.GetIgnoreDirInodeChanged());
             EXPECT_TRUE(c.GetEnableCheckpointSyncWrite());
         }},
        {"a thread count of 0 ends at 1",
         R"({"process_thread_count": 0})",
         {},
         [](const AppConfig& c, const LogCapture&) {
             // The corrected count must reach the flag as well as the AppConfig, so that code
             // reading either one sees 1 and never 0.
             EXPECT_EQ(1, c.GetProcessThreadCount());
             EXPECT_EQ(1, FLAGS_process_thread_count);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed for each case, since a load writes flags: the 5 that the first case leaves in
        // batch_send_interval would otherwise be the starting value of the second.
        gflags::FlagSaver saver;
        ScopedEnv env;
        for (const auto& [name, value] : c.env) {
            env.Set(name, value);
        }
        std::unique_ptr<AppConfig> config = NewConfig();
        LogCapture log;
        Json::Value doc = Parse(c.document);
        // The settings are spread over two loading steps, and both run in every case so that a
        // check may look at any of them. The results are held by the AppConfig, which is why two
        // short-lived loaders over the same one are enough.
        AppConfigLoader(*config).LoadResourceConf(doc);
        AppConfigLoader(*config).LoadOtherConf(doc);
        c.check(*config, log);
    }
}

TEST_F(AppConfigTest, HostPathBlackListAndCheckpointPath) {
    gflags::FlagSaver saver;
    TempDir tmp;
    // Split at the colons this gives "  /a ", " /b ", an empty piece and a piece of blanks. After
    // trimming, the last two are empty and are dropped, which leaves /a and /b.
    FLAGS_host_path_blacklist = "  /a : /b ::  ";
    struct Case {
        const char* name;
        const char* document;
        // Null means that the variable is unset for the case.
        const char* envPath;
        std::string want;
    };
    // The order of sources is the reverse of that for batch_send_interval: here the environment
    // beats the document. Between the two keys, check_point_filename is preferred to
    // check_point_file_path.
    const Case cases[] = {
        {"first key wins",
         R"({"check_point_filename": "/x/first", "check_point_file_path": "/x/second"})",
         nullptr,
         "/x/first"},
        {"second key", R"({"check_point_file_path": "/x/second"})", nullptr, "/x/second"},
        {"environment replaces both", R"({"check_point_filename": "/x/first"})", "/x/env", "/x/env"},
        {"relative made absolute", R"({"check_point_filename": "rel/cp"})", nullptr, tmp.File("rel/cp")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        if (c.envPath) {
            env.Set("CORVEX_FERROW_CHECK_POINT_PATH", c.envPath);
        } else {
            env.Unset("CORVEX_FERROW_CHECK_POINT_PATH");
        }
        std::unique_ptr<AppConfig> config = NewConfig();
        // Has to be set before the load, because a relative checkpoint path is completed with it:
        // "rel/cp" becomes "rel/cp" below the temporary directory.
        config->SetProcessExecutionDir(tmp.Path() + "/");
        LogCapture log;
        AppConfigLoader(*config).LoadResourceConf(Parse(c.document));
        EXPECT_EQ(c.want, config->GetCheckPointFilePath());
        EXPECT_TRUE(log.Contains({"ferrow checkpoint path:" + c.want}));
        EXPECT_EQ((std::vector<std::string>{"/a", "/b"}), HostPathBlacklist(*config));
    }
}

TEST_F(AppConfigTest, ConfigFileStaysTheBaseUnderLocalInstanceConfigs) {
    gflags::FlagSaver saver;
    ScopedEnv env;
    env.Unset("CORVEX_FERROW_SYS_CONF_DIR").Unset("ferrow_sys_conf_dir").Unset("ZEPT_FERROW_SYS_CONF_DIR");
    TempDir tmp;
    FLAGS_ferrow_mode = true;
    FLAGS_ferrow_sys_conf_dir = tmp.File("sys");
    const std::string file = tmp.Write("main.json", R"({"from_file": 1, "shared": "file"})");
    std::unique_ptr<AppConfig> config = NewConfig();
    AppConfigLoader(*config).LoadAgentConfigFile(file);
    const std::string local = config->GetLocalInstanceConfigDir();

    // The instance carries the local instance directory, and its keys are laid over those from the
    // file: "shared" changes to "instance" and "from_file" is untouched.
    config->LoadInstanceConfig({{"i", Instance(local, "i", R"({"shared": "instance"})")}});
    EXPECT_EQ(Parse(R"({"from_file": 1, "shared": "instance"})"), config->GetLocalConfig());
    // The AppConfig also records where each key's current value came from: the path of the file
    // for a key from the file, and directory plus name for one from an instance.
    EXPECT_EQ(file, config->GetLocalConfigKeyToConfigName().at("from_file"));
    EXPECT_EQ(local + "/i", config->GetLocalConfigKeyToConfigName().at("shared"));

    // With no instances left, "shared" has to go back to "file". That only works if the file's
    // document is kept apart as a base and each merge starts from it again, instead of writing
    // over the last result.
    config->LoadInstanceConfig({});
    EXPECT_EQ(Parse(R"({"from_file": 1, "shared": "file"})"), config->GetLocalConfig());
}

TEST_F(AppConfigTest, SysConfDir) {
    gflags::FlagSaver saver;
    TempDir tmp;
    FLAGS_ferrow_mode = false;
    // This is the directory the setter falls back to when the one it is given cannot be opened.
    FLAGS_conf_dir = tmp.File("agentconf");
    tmp.Write("plain-file", "x");
    std::filesystem::create_directory(tmp.File("existing"));
    struct Case {
        const char* name;
        std::string dir;
        std::string want;
        // Null means that the directory was there and no creation may be logged. Otherwise it is
        // the part of the log that tells how the attempt ended.
        const char* createLine;
        const char* openError;
    };
    // Only the last level of a path is created. "fresh" therefore succeeds, while "no/such" fails
    // because "no" does not exist, and the agent's configuration directory is used instead.
    const Case cases[] = {
        {"existing directory", tmp.File("existing"), tmp.File("existing/"), nullptr, nullptr},
        {"trailing slash kept single", tmp.File("existing/"), tmp.File("existing/"), nullptr, nullptr},
        {"one missing level is created", tmp.File("fresh"), tmp.File("fresh/"), "create:done", nullptr},
        {"two missing levels: the agent configuration directory",
         tmp.File("no/such"),
         tmp.File("agentconf/"),
         "create:failed",
         "open sys conf dir error:"},
        {"a plain file: the agent configuration directory",
         tmp.File("plain-file"),
         tmp.File("agentconf/"),
         "create:", // the path with its "/" does not exist; the file counts as present
         "open sys conf dir error:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<AppConfig> config = NewConfig();
        LogCapture log;
        config->SetFerrowSysConfDir(c.dir);
        EXPECT_EQ(c.want, config->GetFerrowSysConfDir());
        EXPECT_TRUE(log.Contains({"set harvane conf dir:" + c.want}));
        EXPECT_EQ(c.createLine != nullptr, log.Contains({"sys conf dir is not existing, create:"}));
        if (c.createLine) {
            EXPECT_TRUE(log.Contains({c.createLine}));
        }
        // The error names the directory that was asked for, while the "set harvane conf dir" line
        // checked above names the one finally used.
        EXPECT_EQ(c.openError != nullptr, log.Contains({"open sys conf dir error:" + c.dir, "\terror:"}));
    }
}

TEST_F(AppConfigTest, StandardLayoutReadsNoConfigFile) {
    gflags::FlagSaver saver;
    TempDir tmp;
    FLAGS_ferrow_mode = false;
    FLAGS_conf_dir = tmp.File("conf");
    FLAGS_data_dir = tmp.File("data");
    // The file exists, is valid and is the very path given to the load, so the 42 stays out only
    // because of the mode: with ferrow_mode off, qtest_int must keep its default of 1.
    tmp.Write("quenlo_config.json", R"({"qtest_int": 42})");
    std::unique_ptr<AppConfig> config = NewConfig();
    config->SetProcessExecutionDir(tmp.Path() + "/");
    LogCapture log;
    AppConfigLoader(*config).LoadAppConfig(tmp.File("quenlo_config.json"));
    EXPECT_EQ(1, FLAGS_qtest_int);
    EXPECT_EQ("", config->GetFerrowConfigText());
    EXPECT_EQ(tmp.File("conf/"), config->GetFerrowSysConfDir());
    // The load itself creates this directory below the configuration directory; the test has not
    // made it.
    EXPECT_TRUE(std::filesystem::is_directory(tmp.File("conf/instance_config/local")));
    EXPECT_FALSE(log.Contains({"load ferrow config file"}));
}

// A configuration file that holds a secret (the access key, a disk-buffer key) must be
// readable by the agent's user only; any other reader is warned about at load, naming
// the file and the settings but not their values.
TEST_F(AppConfigTest, SharedFileHoldingASecretIsWarnedAbout) {
    gflags::FlagSaver saver;
    ScopedEnv env;
    env.Unset("CORVEX_FERROW_SYS_CONF_DIR");
    // The values have a "_", which no temporary directory's random name can hold.
    struct Case {
        const char* name;
        std::string content;
        // One read bit beyond the owner's is enough for a warning: 0640 has it for the group alone
        // and 0604 for others alone. With 0600 there is none.
        mode_t mode;
        // Secrets are listed by their flat names in alphabetical order, whatever the document's
        // form or order: {"default": {"access_key": ...}} is named default_access_key. An empty
        // value is no secret, and neither are default_access_key_id and
        // file_encryption_key_version, though their names begin like one.
        const char* settings; // named by the warning; empty: no warning
    } cases[] = {
        {"readable by others", R"({"default_access_key": "ak_secret_1"})", 0644, "default_access_key"},
        {"readable by the group", R"({"default_access_key": "ak_secret_1"})", 0640, "default_access_key"},
        {"owner only", R"({"default_access_key": "ak_secret_1"})", 0600, ""},
        {"nested form", R"({"default": {"access_key": "ak_secret_1"}})", 0604, "default_access_key"},
        {"the disk buffer's key", R"({"file_encryption_key": "ak_secret_2"})", 0644, "file_encryption_key"},
        {"every key at once",
         R"({"file_encryption_key_v1": "ak_secret_3", "file_encryption_key": "ak_secret_2",
             "default_access_key": "ak_secret_1"})",
         0644, "default_access_key,file_encryption_key,file_encryption_key_v1"},
        {"empty key", R"({"default_access_key": "", "file_encryption_key": ""})", 0644, ""},
        {"no key", R"({"default_access_key_id": "id", "file_encryption_key_version": "2"})", 0644, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs twice, with the content in the main file and then in a fragment. The
        // other file is an empty object, so a warning can only be about the file that holds the
        // secret.
        for (bool fragment : {false, true}) {
            SCOPED_TRACE(fragment ? "in a fragment" : "in the file");
            TempDir tmp;
            FLAGS_ferrow_mode = true;
            FLAGS_ferrow_sys_conf_dir = tmp.File("sys");
            const std::string file = tmp.Write("main.json", fragment ? "{}" : c.content);
            const std::string part = tmp.Write("sys/config.d/a.json", fragment ? c.content : "{}");
            // The mode is set explicitly after writing, so the umask of the test run has no
            // influence on it.
            ASSERT_EQ(0, chmod((fragment ? part : file).c_str(), c.mode));
            // The fragment's path as the loader spells it.
            const std::string holder = fragment ? tmp.File("sys/config.d//a.json") : file;
            std::unique_ptr<AppConfig> config = NewConfig();
            config->SetProcessExecutionDir(tmp.Path() + "/");
            LogCapture log;
            AppConfigLoader(*config).LoadAgentConfigFile(file);
            const std::string warning
                = "agent configuration file holding secrets is readable by other users:" + holder;
            const bool warned = *c.settings != '\0';
            // Counted and not just searched for, so a file with several secrets still has to give
            // a single warning.
            EXPECT_EQ(warned ? 1u : 0u, log.Count({"warning", warning})) << log.All();
            if (warned) {
                // The tab closes the list of settings, so a list with a further name at its end
                // would not match.
                EXPECT_TRUE(log.Contains({warning, std::string("secret settings:") + c.settings + "\t"})) << log.All();
            }
            // The values share this beginning, so one search covers them in everything logged
            // during the load, including the line that prints the whole document.
            EXPECT_EQ(std::string::npos, log.All().find("ak_secret_")) << log.All();
        }
    }
}

// The access key reaches the agent from the file, a fragment, the environment and an
// instance configuration; its value must never reach the agent's log file.
TEST_F(AppConfigTest, AccessKeyNeverReachesTheLogFile) {
    gflags::FlagSaver saver;
    TempDir tmp;
    ScopedEnv env;
    // The debug level puts the most detailed of the agent's usual lines into the file, so that the
    // search below also covers them.
    env.Unset("CORVEX_FERROW_SYS_CONF_DIR").Set("FERROW_LOG_LEVEL", "DEBUG");
    env.Set("default_access_key", "ENVSECRET").Set("ZEPT_DEFAULT_ACCESS_KEY", "ZEPTSECRET");
    FLAGS_conf_dir = tmp.File("logconf");
    FLAGS_logs_dir = tmp.File("log");
    // With a synchronous logger the lines are in the file once flush returns. An asynchronous one
    // would only queue the flush, and the file could be read too early.
    FLAGS_ferrow_async_logger_enable = false;
    std::filesystem::create_directories(FLAGS_conf_dir);
    std::filesystem::create_directories(FLAGS_logs_dir);
    Logger::Instance().InitGlobalLoggers();
    ASSERT_TRUE(sLogger);

    FLAGS_ferrow_mode = true;
    FLAGS_ferrow_sys_conf_dir = tmp.File("sys");
    // Besides the key itself: a slip of its name, a name that holds it or a secret's word,
    // and its value under a key of another name.
    const std::string file = tmp.Write("main.json",
                                       R"({"default_access_key": "FILESECRET", "default": {"access_key": "NESTEDSECRET"},
                                           "qtest_int": 3, "default_acess_key": "SLIPSECRET",
                                           "DEFAULT_ACCESS_KY": "CASESLIPSECRET",
                                           "default_access_key_secret": "LONGERNAMESECRET",
                                           "access_key_secret": "WORDSECRET",
                                           "my_note": "key FILESECRET", "qtest_a_b": "NESTEDSECRET"})");
    // An array is the wrong type for this key, and a message about the wrong type must not print
    // its content either.
    tmp.Write("sys/config.d/a.json", R"({"default_access_key": ["ARRAYSECRET"]})");
    tmp.Write("sys/config.d/b.json", R"({"default_access_key": "FRAGSECRET"})");
    std::unique_ptr<AppConfig> config = NewConfig();
    config->SetProcessExecutionDir(tmp.Path() + "/");
    AppConfigLoader(*config).LoadAppConfig(file);
    config->LoadInstanceConfig(
        {{"i", Instance(config->GetLocalInstanceConfigDir(), "i", R"({"default_access_key": "INSTSECRET"})")}});
    // This call and the dump of all flags below run while the flag holds the real key, so their
    // log lines are covered by the search too.
    config->MergeString("", FLAGS_default_access_key, "default_access_key", nullptr);
    std::unordered_map<std::string, std::string> flags;
    DumpAllFlagsToMap(flags);
    sLogger->flush();
    const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();

    EXPECT_EQ("ENVSECRET", FLAGS_default_access_key) << "the environment pass comes last";
    // The document and the flag end with different values: the instance's key is merged into the
    // document, while the flag keeps the one from the environment.
    EXPECT_EQ("INSTSECRET", config->GetLocalConfig()["default_access_key"].asString());
    const std::string text = test::ReadAll(tmp.File("log/harvane.LOG"));
    // These three lines come from places that handle the key. They are required first, because a
    // log without them would pass the search for "SECRET" without showing anything.
    ASSERT_NE(std::string::npos, text.find("Set config flag:default_access_key")) << text;
    ASSERT_NE(std::string::npos, text.find("DumpAllFlagsToMap")) << text;
    ASSERT_NE(std::string::npos, text.find("merge instance config:default_access_key")) << text;
    EXPECT_EQ(std::string::npos, text.find("SECRET")) << text;
    // The misspelt key must still be reported by name; only its value is held back.
    ASSERT_NE(std::string::npos, text.find("unknown agent config key:default_acess_key")) << text;
    for (const test::RaisedAlarm& alarm : alarms) {
        EXPECT_EQ(std::string::npos, alarm.message.find("SECRET")) << alarm;
    }
}

// Every key of the agent configuration is checked: one nothing reads is named with the
// known key nearest to it, a value the setting cannot take with the type it needs; each
// is a warning and an alarm, and neither shows the value.
TEST_F(AppConfigTest, UnknownAndMistypedAgentConfigKeysAreNamed) {
    // A text is judged differently by the kind of key: for the flag qtest_int, "7" is fine and
    // "many" is not, while the loader's own mem_usage_limit rejects even "20". 3000000000 is an
    // integer but exceeds the 2147483647 of an int32 flag. Members of nested keys are named with a
    // dot, as in qtest_a.c, though the known key is spelled qtest_a_b.
    struct Case {
        const char* name;
        const char* document;
        std::vector<std::string> warnings; // each line's parts after "warning"
    } cases[] = {
        {"misspelt key of a loader", R"({"mem_usage_limt": 100})",
         {"unknown agent config key:mem_usage_limt\tnearest known key:mem_usage_limit\t"}},
        {"misspelt flag", R"({"qtest_itn": 3})", {"unknown agent config key:qtest_itn\tnearest known key:qtest_int\t"}},
        {"misspelt secret", R"({"default_acess_key": "x"})",
         {"unknown agent config key:default_acess_key\tnearest known key:default_access_key\t"}},
        {"far from every key", R"({"zzqqxxyy": 1})", {"unknown agent config key:zzqqxxyy\tnearest known key:\t"}},
        {"text for an integer", R"({"mem_usage_limit": "20"})",
         {"agent config key has the wrong type:mem_usage_limit\texpected:int\tfound:string"}},
        {"word for a number", R"({"cpu_usage_limit": "lots"})",
         {"agent config key has the wrong type:cpu_usage_limit\texpected:number\tfound:string"}},
        {"number for a text", R"({"working_hostname": 3})",
         {"agent config key has the wrong type:working_hostname\texpected:string\tfound:integer"}},
        {"flag from a text it cannot take", R"({"qtest_int": "many", "qtest_bool": "maybe"})",
         {"agent config key has the wrong type:qtest_bool\texpected:bool\tfound:string",
          "agent config key has the wrong type:qtest_int\texpected:int\tfound:string"}},
        {"flag out of its range", R"({"qtest_int": 3000000000})",
         {"agent config key has the wrong type:qtest_int\texpected:int\tfound:integer"}},
        {"unknown member of a nested key", R"({"qtest_a": {"c": 1}})",
         {"unknown agent config key:qtest_a.c\tnearest known key:qtest_a_b\t"}},
        {"every kind right",
         R"({"mem_usage_limit": 100, "cpu_usage_limit": 1, "qtest_int": "7", "qtest_bool": true,
             "qtest_a": {"b": "x"}, "quenlo_tags": {"a": "b"}, "config_server_list": [],
             "ferrow_sys_conf_dir": "/x", "data_servers": 1})",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        test::TakeAlarms();
        WarnAgentConfigKeyProblems(Parse(c.document), "/etc/quenlo_config.json");
        // The exact number matters, since a key with a problem must not be reported twice and the
        // last case must give no warning.
        EXPECT_EQ(c.warnings.size(), log.Count({"warning"})) << log.All();
        for (const std::string& warning : c.warnings) {
            EXPECT_TRUE(log.Contains({"warning", warning, "\tfile:/etc/quenlo_config.json"})) << log.All();
        }
        // Alarms of one type and target are one item with a count.
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        // Summing the counts makes the check independent of the grouping: the two mistyped flags
        // of one case add up to 2 whether they come as one item or as two.
        int raised = 0;
        for (const test::RaisedAlarm& alarm : alarms) {
            raised += alarm.count;
        }
        EXPECT_EQ(static_cast<int>(c.warnings.size()), raised);
        for (const test::RaisedAlarm& alarm : alarms) {
            EXPECT_EQ("FERROW_CONFIG_ALARM", alarm.type);
            EXPECT_NE(std::string::npos, alarm.message.find(": /etc/quenlo_config.json: ignore the key")) << alarm;
        }
        EXPECT_EQ(std::string::npos, log.All().find("lots")) << "no value is shown";
    }
}

} // namespace ferrow

namespace ferrow {

// The agent configuration sets what the agent reads and where it sends it, with root's
// rights: a file or directory of it that another user may write is refused, with an
// error and an alarm that name it, its mode and its owner. The file itself is then not
// used at all (the agent ends, as for a broken one); a fragment is left out.
TEST_F(AppConfigTest, AgentConfigurationPathsOthersMayWriteAreRefused) {
    // The later chown to another user is only permitted to root, so without it the cases could not
    // be set up.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* name;
        const char* path; // below the temporary directory; "" for the directory itself
        mode_t mode;
        uid_t owner;
        bool unusable; // else the fragment is left out
        // A part of the expected error. The first case gives the mode and owner in full, and the
        // others only the reason.
        const char* why;
    } cases[] = {
        {"the file, writable by others", "main.json", 0666, 0, true, "mode 0666, owner root (uid 0): writable by others"},
        {"the file, of another user", "main.json", 0600, kNobody, true, "owned by another user"},
        {"its directory, writable by its group", "", 0770, 0, true, "writable by its group"},
        {"the fragments' directory, writable by others", "sys/config.d", 0777, 0, false, "writable by others"},
        {"a fragment of another user", "sys/config.d/f.json", 0644, kNobody, false, "owned by another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gflags::FlagSaver saver;
        ScopedEnv env;
        env.Unset("CORVEX_FERROW_SYS_CONF_DIR").Unset("ferrow_sys_conf_dir").Unset("ZEPT_FERROW_SYS_CONF_DIR");
        TempDir tmp;
        FLAGS_ferrow_mode = true;
        const std::string file
            = tmp.Write("main.json", R"({"ferrow_sys_conf_dir": ")" + tmp.File("sys") + R"(", "qtest_a_b": "main"})");
        // Keys the agent knows: an unknown one would be an alarm of its own.
        tmp.Write("sys/config.d/f.json", R"({"qtest_a": {"b": "fragment"}})");
        const std::string refused = std::string(c.path).empty() ? tmp.Path() : tmp.File(c.path);
        // Mode and owner are changed only after the files below have been written, and on one path
        // per case, so that the refusal can be traced to that path.
        ASSERT_EQ(0, ::chmod(refused.c_str(), c.mode));
        ASSERT_EQ(0, ::chown(refused.c_str(), c.owner, 0));
        std::unique_ptr<AppConfig> config = NewConfig();
        config->SetProcessExecutionDir(tmp.Path() + "/");
        LogCapture log;
        test::TakeAlarms();
        AppConfigLoader(*config).LoadAgentConfigFile(file);
        EXPECT_EQ(c.unusable, config->IsAgentConfigUnusable());
        // In an unusable configuration the key is missing, and a null JSON value reads as an empty
        // string. In the other cases the main file stays in force although a fragment or its
        // directory was refused.
        EXPECT_EQ(c.unusable ? "" : "main", config->GetLocalConfig()["qtest_a_b"].asString());
        // Holds for every case: the fragment is either left out itself or lies in a directory that
        // only the refused main.json names.
        EXPECT_TRUE(config->GetLocalConfig()["qtest_a"].isNull());
        // Named as the loader reaches it (a directory with its "/", a fragment after it).
        const std::string named = std::filesystem::path(refused).filename().string();
        EXPECT_TRUE(log.Contains(
            {"error\t", "agent configuration path refused, a user other than the agent's may write it:", named, c.why}))
            << log.All();
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        EXPECT_TRUE(std::any_of(alarms.begin(), alarms.end(), [&](const test::RaisedAlarm& alarm) {
            return alarm.type == "FERROW_CONFIG_ALARM" && alarm.message.find(named) != std::string::npos
                && alarm.message.find(": mode ") != std::string::npos;
        }));
        ::chown(refused.c_str(), 0, 0); // for the clean-up
        ::chmod(refused.c_str(), 0700);
    }
}

} // namespace ferrow
