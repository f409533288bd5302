#include "app_config/AppConfig.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/FerrowCommonFlags.h"
#include "test/app_config/AppConfigFixture.h"
#include "test/support/FlagTable.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"
#include "test/support/LongCase.h"

// Limits of file discovery and reading that the memory limit scales; their own modules
// register them in the agent.
DEFINE_int32(polling_max_stat_count, 1000000, "max stat count in each round");
DEFINE_int32(max_reader_open_files, 100000, "max fd count that reader can open max");

namespace ferrow {

using test::LogCapture;
using test::TempDir;

TEST_F(AppConfigTest, FlagsOfTheConfigurationModule) {
    // The path flags are checked with the directory functions.
    test::ExpectFlags({
        {"max_buffer_num", "int32", "40", "max size"},
        {"default_send_byte_per_sec", "int32", "2097152", "the max send speed per sec, replay buffer thread"},
        {"default_buffer_file_num", "int32", "50", "how many buffer files in default"},
        {"default_local_file_size", "int32", "20971520", "default size of one buffer file"},
        {"process_thread_count", "int32", "1", ""},
        {"send_request_concurrency", "int32", "15", "max count keep in mem when async send"},
        {"default_buffer_file_path", "string", "", "set current execution dir in default"},
        {"buffer_file_path", "string", "", "set buffer dir"},
        {"default_machine_cpu_usage_threshold", "double", "0.40000000000000002", "machine level"},
        {"default_resource_auto_scale", "bool", "false", ""},
        {"default_input_flow_control", "bool", "false", ""},
        {"max_open_files_limit", "int32", "131072", "max open files ulimit -n"},
        {"max_multi_config_size", "int32", "20", "max multi config size"},
        {"default_accept_multi_config", "bool", "false", ""},
        {"default_env_tag_keys", "string", "CORVEX_LOG_ENV_TAGS", "default env key to load tags"},
        {"default_include_config_path", "string", "config.d", ""},
        {"default_quorl_connect_timeout", "int32", "5", "default and lowest connect timeout of quorl requests, seconds"},
        {"default_quorl_request_timeout", "int32", "10", "default and lowest request timeout of quorl requests, seconds"},
        {"check_profile_region", "bool", "false", ""},
        {"data_server_port", "int32", "80", ""},
        {"host_path_blacklist", "string", "", "host path matches substring in blacklist will be ignored"},
        {"CORVEX_LOG_FILE_TAGS", "string", "", "default env file key to load tags"},
        {"max_holded_data_size",
         "int32",
         "524288",
         "for every id and metric name, the max data size can be holded in memory (default 512KB)"},
        {"metrics_report_method",
         "string",
         "zaq",
         "method to report metrics (default none, means ferrow will not report metrics)"},
        {"operator_service", "string", "", "harvane operator service address"},
        {"operator_service_port", "int32", "8888", "harvane operator service port"},
        {"k8s_meta_service_port", "int32", "9000", "harvane operator service port of the kubernetes metadata"},
        {"_pod_name_", "string", "", "agent pod name"},
        {"ferrow_snapshot_dir", "string", "snapshot", "snapshot dir on local disk"},
        {"ferrow_profile_snapshot", "string", "ferrow_profile_snapshot", "reader profile on local disk"},
        {"zaq_observer_ebpf_host_path", "string", "/etc/quenlo/ebpf/", "the backup real host path for store libebpf.so"},
    });
}

TEST_F(AppConfigTest, ConstructorTakesTheFlagValues) {
    gflags::FlagSaver saver;
    FLAGS_send_request_concurrency = 33;
    FLAGS_process_thread_count = 4;
    FLAGS_max_multi_config_size = 7;
    FLAGS_default_resource_auto_scale = true;
    FLAGS_cpu_usage_up_limit = 1.25;
    FLAGS_memory_usage_up_limit = 4096;
    FLAGS_default_input_flow_control = true;
    FLAGS_default_machine_cpu_usage_threshold = 0.75;
    FLAGS_default_accept_multi_config = true;
    FLAGS_default_container_host_path = "/nonexistent/quenlo-host";
    LogCapture log;
    std::unique_ptr<AppConfig> config = NewConfig();

    EXPECT_EQ(33, config->GetSendRequestConcurrency());
    EXPECT_EQ(4, config->GetProcessThreadCount());
    EXPECT_EQ(7, config->GetMaxMultiConfigSize());
    EXPECT_TRUE(config->GetResourceAutoScale());
    EXPECT_FLOAT_EQ(1.25f, config->GetCpuUsageUpLimit());
    EXPECT_FLOAT_EQ(1.25f, config->GetScaledCpuUsageUpLimit());
    EXPECT_EQ(4096, config->GetMemUsageUpLimit());
    EXPECT_TRUE(config->GetInputFlowControl());
    EXPECT_FLOAT_EQ(0.75f, config->GetMachineCpuUsageThreshold());
    EXPECT_TRUE(config->GetAcceptMultiConfig());

    // Fixed starting values.
    EXPECT_EQ(-1, config->GetSystemBootTime());
    EXPECT_EQ(80, config->GetDataServerPort());
    EXPECT_EQ(7200, config->GetForceQuitReadTimeout());
    EXPECT_TRUE(config->GetLogParseAlarmValid());
    EXPECT_TRUE(config->GetTolvareUnixSocket());
    EXPECT_TRUE(config->GetEnableHostIPReplace());
    EXPECT_TRUE(config->GetEnableResponseVerification());
    EXPECT_FALSE(config->GetEnableCheckpointSyncWrite());
    EXPECT_FALSE(config->GetEnableLogTimeAutoAdjust());
    EXPECT_FALSE(config->GetIgnoreDirInodeChanged());
    EXPECT_FALSE(config->GetNoInotify());
    EXPECT_EQ(0, config->GetMaxBytePerSec());
    EXPECT_EQ(0, config->GetSendRequestGlobalConcurrency());
    EXPECT_TRUE(config->GetLocalConfig().isNull());
    EXPECT_TRUE(config->GetFileTags()->empty());
    EXPECT_EQ("", config->GetFerrowConfigText());
    EXPECT_TRUE(log.Contains({"AppConfig AppConfig:success"}));
}

TEST_F(AppConfigTest, AdjustLimitsByMemory) {
    struct Case {
        const char* name;
        int64_t memLimit;
        int32_t fileCount;
        int32_t fileSize;
        int32_t wantFileCount;
        int32_t wantFileSize;
        int32_t wantOpenFiles;  // from 131072
        int32_t wantStatCount;  // from 1000000
        int32_t wantReaderFiles; // from 100000
    };
    const Case cases[] = {
        {"default 2048 MB: ratio 20 rounds to twentieths", 2048, 50, 20971520, 50, 20971520, 131060, 1000000, 100000},
        {"50 MB: ratio floored at 0.1", 50, 50, 20971520, 50, 20971520, 655, 5000, 500},
        {"1000 MB: ratio 10", 1000, 50, 20971520, 50, 20971520, 65530, 500000, 50000},
        {"huge limit: ratio capped at 1000, nothing grows", 500000, 50, 20971520, 50, 20971520, 131072, 1000000, 100000},
        {"100 files of 50 MiB exceed 4 GiB", 2048, 100, 52428800, 50, 85899345, 131060, 1000000, 100000},
        {"40 files of 100 MiB stay below 4 GiB", 2048, 40, 104857600, 40, 104857600, 131060, 1000000, 100000},
        {"60 small files: count capped only", 2048, 60, 1000, 50, 1000, 131060, 1000000, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gflags::FlagSaver saver;
        std::unique_ptr<AppConfig> config = NewConfig();
        SetMemLimit(*config, c.memLimit);
        SetBufferFiles(*config, c.fileCount, c.fileSize);
        LogCapture log;
        config->AdjustLimitsByMemory();
        EXPECT_EQ(c.wantFileCount, config->GetNumOfBufferFile());
        EXPECT_EQ(c.wantFileSize, config->GetLocalFileSize());
        EXPECT_EQ(c.wantOpenFiles, FLAGS_max_open_files_limit);
        EXPECT_EQ(c.wantStatCount, FLAGS_polling_max_stat_count);
        EXPECT_EQ(c.wantReaderFiles, FLAGS_max_reader_open_files);
        // A limit whose module is not linked in is left out.
        EXPECT_TRUE(log.Contains({"default cache size, polling total max stat:" + std::to_string(c.wantStatCount),
                                  "\tmodify max:\t",
                                  "max open files limit:" + std::to_string(c.wantOpenFiles)}))
            << log.All();
        EXPECT_TRUE(log.Contains({"batch send interval:", "batch send size:"}));
    }
}

TEST_F(AppConfigTest, BlackLists) {
    std::unique_ptr<AppConfig> config = NewConfig();
    EXPECT_FALSE(config->IsHostPathMatchBlacklist("/host/proc/1/fd")) << "empty list";
    HostPathBlacklist(*config) = {"/sys", "/proc"};
    struct HostCase {
        const char* path;
        bool match;
    };
    const HostCase hostCases[] = {
        {"/host/proc/1/fd", true}, // substring anywhere
        {"/sys", true},
        {"/var/log/app", false},
        {"/PROC/1", false},
        {"", false},
    };
    for (const HostCase& c : hostCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.match, config->IsHostPathMatchBlacklist(c.path));
    }

    InotifyBlackList(*config) = {"/var/log/big"};
    struct DirCase {
        const char* dir;
        bool listed;
    };
    const DirCase dirCases[] = {
        {"/var/log/big", true},
        {"/var/log/big/sub", false}, // exact, not a prefix
        {"/var/log/big/", false},
        {"/var/log/BIG", false},
        {"/var/log", false},
    };
    for (const DirCase& c : dirCases) {
        SCOPED_TRACE(c.dir);
        LogCapture log;
        EXPECT_EQ(c.listed, config->IsInInotifyBlackList(c.dir));
        EXPECT_EQ(c.listed,
                  log.Contains({std::string("this path is in inotify black list, skip inoitfy add watch:") + c.dir}));
    }
}

TEST_F(AppConfigTest, PurageContainerModeFollowsTheHostPathOnceAtConstruction) {
    gflags::FlagSaver saver;
    TempDir tmp;
    {
        FLAGS_default_container_host_path = tmp.Path();
        LogCapture log;
        EXPECT_TRUE(NewConfig()->GetPurageContainerMode());
        EXPECT_TRUE(log.Contains({"purage container mode:true"}));
    }
    {
        FLAGS_default_container_host_path = tmp.File("host");
        LogCapture log;
        std::unique_ptr<AppConfig> config = NewConfig();
        EXPECT_FALSE(config->GetPurageContainerMode());
        EXPECT_TRUE(log.Contains({"purage container mode:false"}));
        std::filesystem::create_directory(tmp.File("host"));
        EXPECT_FALSE(config->GetPurageContainerMode()) << "not examined again";
    }
}

TEST_F(AppConfigTest, EnvironmentTags) {
    struct Case {
        const char* name;
        const char* keyVar; // value of default_env_tag_keys
        std::optional<std::string> list;
        std::vector<std::pair<const char*, const char*>> env;
        LogTagList want;
    };
    const Case cases[] = {
        {"empty pieces dropped, unset variable gives an empty value",
         "CORVEX_LOG_ENV_TAGS",
         "QT_X|QT_Y||QT_Z",
         {{"QT_X", "x1"}, {"QT_Z", "z=1"}},
         {{"QT_X", "x1"}, {"QT_Y", ""}, {"QT_Z", "z=1"}}},
        {"empty list", "CORVEX_LOG_ENV_TAGS", "", {}, {}},
        {"list variable unset", "CORVEX_LOG_ENV_TAGS", std::nullopt, {{"QT_X", "x1"}}, {}},
        {"list named by the flag", "QT_TAG_LIST", "|QT_X|", {{"QT_X", "x1"}}, {{"QT_X", "x1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gflags::FlagSaver saver;
        for (const char* var : {"CORVEX_LOG_ENV_TAGS", "QT_TAG_LIST", "QT_X", "QT_Y", "QT_Z"}) {
            unsetenv(var);
        }
        FLAGS_default_env_tag_keys = c.keyVar;
        if (c.list) {
            setenv(c.keyVar, c.list->c_str(), 1);
        }
        for (const auto& [name, value] : c.env) {
            setenv(name, value, 1);
        }
        LogCapture log;
        std::unique_ptr<AppConfig> config = NewConfig();
        EXPECT_EQ(c.want, config->GetEnvTags());
        EXPECT_EQ(c.list.has_value(), log.Contains({"load env tags from env key:"}));
        for (const LogTag& tag : c.want) {
            EXPECT_TRUE(log.Contains({"load env, key:" + tag.key() + "\tvalue:" + tag.value()}));
        }
    }
}

TEST_F(AppConfigTest, FileTagsFollowTheFileContent) {
    gflags::FlagSaver saver;
    TempDir tmp;
    FLAGS_ferrow_mode = true; // the flag's path is used unchanged
    std::unique_ptr<AppConfig> config = NewConfig();
    LogCapture log;

    config->UpdateFileTags(); // no file configured
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_TRUE(config->GetFileTags()->empty());

    const std::string path = tmp.Write("tags.json", R"({"env": "prod", "n": 5, "o": {"a": "b"}, "t": true})");
    FLAGS_CORVEX_LOG_FILE_TAGS = path;
    config->UpdateFileTags();
    const LogTagList prod = {{"env", "prod"}};
    std::shared_ptr<const LogTagList> first = config->GetFileTags();
    EXPECT_EQ(prod, *first) << "only string members become tags";
    EXPECT_TRUE(log.Contains({"local file tags update, old config:null"}));
    EXPECT_TRUE(log.Contains({"local file tags update, new config:", "\"env\" : \"prod\""}));

    struct Step {
        const char* name;
        std::optional<std::string> content; // none: the file is removed
        const char* errorLine;
    };
    const Step unchanged[] = {
        {"same content, other spacing", "{\n  \"t\":true, \"o\":{\"a\":\"b\"},\"n\":5,\"env\":\"prod\"}\n", nullptr},
        {"file removed", std::nullopt, "load file tags fail, file not exist:"},
        {"text that is not an object", "{not json", "load file tags fail, file content is not valid json:"},
        {"object that does not parse", R"({"env": })", "load file tags fail, file content is not valid json:"},
    };
    for (const Step& step : unchanged) {
        SCOPED_TRACE(step.name);
        if (step.content) {
            tmp.Write("tags.json", *step.content);
        } else {
            std::filesystem::remove(path);
        }
        log.Clear();
        config->UpdateFileTags();
        EXPECT_EQ(first, config->GetFileTags()) << "no new snapshot";
        EXPECT_FALSE(log.Contains({"local file tags update"}));
        if (step.errorLine) {
            EXPECT_TRUE(log.Contains({step.errorLine + path})) << log.All();
        } else {
            EXPECT_TRUE(log.Lines().empty());
        }
    }

    tmp.Write("tags.json", R"({"zone": "a", "env": "test"})");
    config->UpdateFileTags();
    const LogTagList test = {{"env", "test"}, {"zone", "a"}};
    EXPECT_EQ(test, *config->GetFileTags());
    EXPECT_EQ(prod, *first) << "a snapshot taken earlier never changes";
}

TEST_F(AppConfigTest, FileTagsPathIsRelativeToTheConfDirInTheStandardLayout) {
    gflags::FlagSaver saver;
    TempDir tmp;
    FLAGS_ferrow_mode = false;
    std::unique_ptr<AppConfig> config = NewConfig();
    config->SetFerrowSysConfDir(tmp.Path());
    tmp.Write("sub/tags.json", R"({"k": "v"})");
    FLAGS_CORVEX_LOG_FILE_TAGS = "sub/tags.json";
    config->UpdateFileTags();
    const LogTagList want = {{"k", "v"}};
    EXPECT_EQ(want, *config->GetFileTags());
}

// Processor threads read the file tags without a lock while the main loop replaces them.
TEST_F(AppConfigTest, FileTagsReadersNeverSeeAPartialUpdate) {
    gflags::FlagSaver saver;
    TempDir tmp;
    FLAGS_ferrow_mode = true;
    auto writeTags = [&](const std::string& name, size_t count, const std::string& value) {
        std::string doc = "{";
        for (size_t i = 0; i < count; ++i) {
            doc += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":\"" + value + "\"";
        }
        return tmp.Write(name, doc + "}");
    };
    const std::string files[2] = {writeTags("a.json", 50, "a"), writeTags("b.json", 30, "b")};
    std::unique_ptr<AppConfig> config = NewConfig();
    FLAGS_CORVEX_LOG_FILE_TAGS = files[0];
    config->UpdateFileTags();

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int64_t> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done.load(std::memory_order_acquire)) {
                std::shared_ptr<const LogTagList> tags = config->GetFileTags();
                const std::string expected = tags->size() == 50 ? "a" : "b";
                size_t count = 0;
                for (const LogTag& tag : *tags) {
                    count += tag.value() == expected ? 1 : 0;
                }
                if (count != tags->size() || (tags->size() != 50 && tags->size() != 30)) {
                    torn.fetch_add(1);
                }
                reads.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    // The readers spin meanwhile; under a sanitizer each update is 20 to 40 times dearer.
    constexpr int kUpdates = test::kSanitizedBuild ? 2500 : 10000;
    for (int i = 1; i <= kUpdates; ++i) {
        FLAGS_CORVEX_LOG_FILE_TAGS = files[i % 2];
        config->UpdateFileTags();
    }
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(0, torn.load());
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(50u, config->GetFileTags()->size()) << "the last update wins";
}

TEST_F(AppConfigTest, ProxyEnvironment) {
    static const char* const kVars[] = {
        "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
    using Env = std::map<std::string, std::string>; // unset variables are absent
    struct Case {
        const char* name;
        Env before;
        Env after;
        bool result;
        bool hostReplace;
    };
    const Case cases[] = {
        {"http without scheme and port gets :80 in both variables",
         {{"HTTP_PROXY", "proxy.local"}},
         {{"HTTP_PROXY", "proxy.local:80"}, {"http_proxy", "proxy.local:80"}},
         true,
         false},
        {"https with user information and no port; lower case removed",
         {{"HTTPS_PROXY", "http://user:pw@proxy.local"}, {"https_proxy", "other:1"}},
         {{"HTTPS_PROXY", "http://user:pw@proxy.local:80"}},
         true,
         false},
        {"https with scheme and port unchanged",
         {{"HTTPS_PROXY", "https://proxy.local:3128"}},
         {{"HTTPS_PROXY", "https://proxy.local:3128"}},
         true,
         false},
        {"all with another scheme removes both ALL variables, NO untouched",
         {{"ALL_PROXY", "ftp://proxy.local:21"}, {"all_proxy", "a:1"}, {"NO_PROXY", "n1"}, {"no_proxy", "n2"}},
         {{"NO_PROXY", "n1"}, {"no_proxy", "n2"}},
         false,
         true},
        {"valid scheme in upper case is invalid",
         {{"HTTP_PROXY", "HTTP://proxy.local:8080"}, {"http_proxy", "x:1"}},
         {},
         false,
         true},
        {"invalid lower-case http stops before https",
         {{"http_proxy", "gopher://p"}, {"HTTPS_PROXY", "q"}},
         {{"HTTPS_PROXY", "q"}},
         false,
         true},
        {"lower-case http with socks5 kept, upper case stays unset",
         {{"http_proxy", "socks5://p.local:1080"}},
         {{"http_proxy", "socks5://p.local:1080"}},
         true,
         false},
        {"password holding @ and :, port searched after the last @",
         {{"ALL_PROXY", "http://u:p@s:s@p.local"}},
         {{"ALL_PROXY", "http://u:p@s:s@p.local:80"}},
         true,
         false},
        {"NO_PROXY replaces no_proxy",
         {{"HTTP_PROXY", "p:3128"}, {"NO_PROXY", "n1"}, {"no_proxy", "n2"}},
         {{"HTTP_PROXY", "p:3128"}, {"http_proxy", "p:3128"}, {"NO_PROXY", "n1"}},
         true,
         false},
        {"only no_proxy: proxy mode stays off", {{"no_proxy", "localhost"}}, {{"no_proxy", "localhost"}}, true, true},
        {"nothing set", {}, {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* var : kVars) {
            unsetenv(var);
        }
        for (const auto& [name, value] : c.before) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        std::unique_ptr<AppConfig> config = NewConfig();
        LogCapture log;
        EXPECT_EQ(c.result, config->CheckAndResetProxyEnv());
        EXPECT_EQ(c.hostReplace, config->GetEnableHostIPReplace());
        Env after;
        for (const char* var : kVars) {
            if (const char* value = getenv(var)) {
                after[var] = value;
            }
        }
        EXPECT_EQ(c.after, after);
        EXPECT_EQ(!c.hostReplace, log.Contains({"proxy mode:on"})) << log.All();
        EXPECT_EQ(!c.result, log.Contains({"proxy mode:off"})) << log.All();
        EXPECT_EQ(c.result && c.hostReplace, log.Lines().empty()) << log.All();
    }
    for (const char* var : kVars) {
        unsetenv(var);
    }
}

TEST_F(AppConfigTest, ProxyCredentialsAreNeverLogged) {
    struct Case {
        const char* var;
        const char* value;
        const char* logged; // what the log shows instead
    };
    const Case cases[] = {
        {"HTTP_PROXY", "http://alice:s3cret@p.local:8080", "http proxy:http://<redacted>@p.local:8080"},
        {"HTTPS_PROXY", "alice:s3cret@p.local", "https proxy:<redacted>@p.local:80"},
        {"ALL_PROXY", "socks5://alice:s3c@ret@p.local:1080", "all proxy:socks5://<redacted>@p.local:1080"},
        {"HTTP_PROXY", "gopher://alice:s3cret@p.local", "http proxy:gopher://<redacted>@p.local"}, // rejected value
        {"https_proxy", "ftp://alice:s3cret@p.local", "https proxy:ftp://<redacted>@p.local"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        for (const char* var : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
            unsetenv(var);
        }
        setenv(c.var, c.value, 1);
        std::unique_ptr<AppConfig> config = NewConfig();
        LogCapture log;
        config->CheckAndResetProxyEnv();
        EXPECT_TRUE(log.Contains({c.logged})) << log.All();
        EXPECT_EQ(std::string::npos, log.All().find("s3c")) << log.All();
        EXPECT_EQ(std::string::npos, log.All().find("alice")) << log.All();
    }
}

TEST(AppConfigHttpSettingsTest, BindInterfaceIsTrimmedAndDefaultMeansNone) {
    struct Case {
        const char* name;
        const char* value;
        const char* stored;
    };
    const Case cases[] = {
        {"interface name", "eth0", "eth0"},
        {"address with spaces around", "  10.0.0.5 ", "10.0.0.5"},
        {"default", "default", ""},
        {"default in another case, with spaces", " DEFAULT ", ""},
        {"spaces only", "   ", ""},
        {"tabs are not trimmed", "\teth1", "\teth1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        AppConfig::GetInstance()->SetBindInterface(c.value);
        EXPECT_EQ(c.stored, AppConfig::GetInstance()->GetBindInterface());
        EXPECT_TRUE(log.Contains({"info", std::string("\tbind_interface:") + c.stored})) << log.All();
    }
}

} // namespace ferrow
