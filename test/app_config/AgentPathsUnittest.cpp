/*
 * Checks which directories and file names the agent uses in its standard and compatibility
 * layouts, and how it creates the directories. The tests work on process-wide state: flags,
 * environment variables, cached paths and the AppConfig singleton. The fixture resets the mode
 * flag, the variables and the caches, but not the directory flags, so a test that depends on one
 * of those must set it before calling the path functions. Paths to be created lie mostly in a
 * temporary directory.
 */
#include "app_config/AgentPaths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "app_config/AppConfig.h"
#include "common/FerrowCommonFlags.h"
#include "common/FileSystemUtil.h"
#include "test/support/FlagTable.h"
#include "test/support/TempDir.h"

namespace ferrow {

using test::TempDir;

// Puts each test in the standard layout with no cached paths. Caches are dropped before and after
// a test, because a path remembered from one temporary directory would be wrong for the next test.
class AgentPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetAgentPathCachesForTest();
        // Clears what the calling shell or an earlier test left set. A test of this fixture can
        // therefore set these variables without undoing it for the next one.
        for (const char* env : {"FERROW_MODE", "ZEPT_CONF_DIR", "ZEPT_LOGS_DIR", "ZEPT_DATA_DIR", "ZEPT_RUN_DIR",
                                "ZEPT_THIRD_PARTY_DIR", "CORVEX_FERROW_CONFIG"}) {
            unsetenv(env);
        }
        FLAGS_ferrow_mode = false;
    }
    void TearDown() override {
        ResetAgentPathCachesForTest();
        FLAGS_ferrow_mode = false;
    }
};

// Each row gives a flag's name, type, default value and description, so changing any of them in
// the agent also means changing the row.
TEST_F(AgentPathsTest, FlagsOfTheDirectoryFunctions) {
    test::ExpectFlags({
        {"ferrow_mode", "bool", "false", "ferrow mode"},
        {"quenlo_config_env_name", "string", "CORVEX_FERROW_CONFIG", "config file path"},
        {"ferrow_sys_conf_dir", "string", "/etc/quenlo/", "store machine-unique-id, user-defined-id, tessuid"},
        {"app_info_file", "string", "app_info.json", ""},
        {"crash_stack_file_name", "string", "backtrace.dat", "crash stack back trace file name"},
        {"local_event_data_file_name", "string", "local_event.json", "local event data file name"},
        {"inotify_watcher_dirs_dump_filename", "string", "inotify_watcher_dirs", ""},
        {"quenlo_docker_file_path_config", "string", "docker_path_config.json", "quenlo docker path config file"},
        {"adhoc_check_point_file_dir", "string", "/tmp/ferrow_adhoc_checkpoint", ""},
        {"check_point_filename", "string", "/tmp/ferrow_check_point", ""},
    });
}

// Shows how the variables and flags combine. With no variable the flag's path stays, as for the
// conf directory; a variable with a value replaces the flag, so run becomes zrun; an empty one
// selects the executable's directory, so "ignored" is dropped.
TEST_F(AgentPathsTest, CreateAgentDirsInStandardLayout) {
    TempDir tmp;
    std::string exeDir = GetProcessExecutionDir();
    FLAGS_conf_dir = tmp.File("c/conf");
    FLAGS_logs_dir = "ignored";
    FLAGS_data_dir = tmp.File("data");
    FLAGS_run_dir = tmp.File("run");
    FLAGS_third_party_dir = tmp.File("tp");
    setenv("ZEPT_LOGS_DIR", "", 1); // empty: the executable's directory
    setenv("ZEPT_RUN_DIR", tmp.File("zrun").c_str(), 1);
    setenv("FERROW_MODE", "TRUE", 1); // only the exact "true" selects the older layout

    // Creation is announced on standard output, which is captured so that the message can be
    // compared below.
    testing::internal::CaptureStdout();
    CreateAgentDirs();
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_FALSE(FLAGS_ferrow_mode);
    EXPECT_EQ(tmp.File("c/conf"), FLAGS_conf_dir);
    EXPECT_EQ(exeDir, FLAGS_logs_dir);
    EXPECT_EQ(tmp.File("zrun"), FLAGS_run_dir);
    // The logs directory is left out, since it is the executable's own directory here. The path
    // c/conf also shows that missing parents are created.
    for (const std::string& d : {FLAGS_conf_dir, FLAGS_data_dir, FLAGS_run_dir, FLAGS_third_party_dir}) {
        EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
    }
    EXPECT_NE(std::string::npos, out.find(tmp.File("c/conf") + " dir is not existing, create done\n")) << out;
    EXPECT_EQ(tmp.File("c/conf") + "/", GetAgentConfDir());
    // The getter adds a slash to the flag's value as it stands, whatever that value ends with.
    EXPECT_EQ(exeDir + "/", GetAgentLogDir());
}

TEST_F(AgentPathsTest, RelativeBaseDirIsBesideTheExecutable) {
    TempDir tmp;
    // The process id keeps the name apart from that of another test process running from the same
    // directory. The other four flags get an existing absolute path, so only this one is relative.
    FLAGS_conf_dir = "conf-rel-" + std::to_string(getpid());
    for (std::string* f : {&FLAGS_logs_dir, &FLAGS_data_dir, &FLAGS_run_dir, &FLAGS_third_party_dir}) {
        *f = tmp.Path();
    }
    testing::internal::CaptureStdout();
    CreateAgentDirs();
    testing::internal::GetCapturedStdout();
    // The relative name is appended straight to the execution directory, with no separator between
    // them.
    std::string expected = GetProcessExecutionDir() + "conf-rel-" + std::to_string(getpid());
    EXPECT_EQ(expected, FLAGS_conf_dir);
    EXPECT_TRUE(std::filesystem::is_directory(expected));
    // This directory lies outside the temporary one, so it is removed by hand. The checks above
    // are non-fatal, so this line is reached even when one of them fails.
    std::filesystem::remove(expected);
}

TEST_F(AgentPathsTest, UncreatableBaseDirEndsTheProcessWithAFailureOnStandardError) {
    TempDir tmp;
    // A plain file in the place of a parent directory makes creation fail with "Not a directory",
    // whatever rights the test runs with.
    std::string file = tmp.Write("file", "x");
    FLAGS_conf_dir = file + "/conf";
    // The call runs in a child process, so its exit does not end the test run. Both the exit
    // status and the text on standard error must match.
    EXPECT_EXIT(CreateAgentDirs(), testing::ExitedWithCode(kAgentDirUnusableStatus),
                "/file/conf dir is not existing, create failed: Not a directory");
}

TEST_F(AgentPathsTest, StandardLayoutNames) {
    TempDir tmp;
    FLAGS_conf_dir = tmp.File("conf");
    FLAGS_logs_dir = tmp.File("log");
    FLAGS_data_dir = tmp.File("data");
    FLAGS_run_dir = tmp.File("run");
    FLAGS_third_party_dir = tmp.File("tp");
    // Set to another name to show that the standard layout keeps backtrace.dat; the compatibility
    // layout test expects the default value of this flag.
    FLAGS_crash_stack_file_name = "other.dat";
    AppConfig::GetInstance()->SetFerrowSysConfDir(tmp.File("conf"));
    std::string data = tmp.File("data") + "/";

    // The getters run while this array is being filled, so the flags above must be set first; the
    // loop afterwards only compares the stored strings.
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    } cases[] = {
        {"conf", GetAgentConfDir(), tmp.File("conf") + "/"},
        {"log", GetAgentLogDir(), tmp.File("log") + "/"},
        {"run", GetAgentRunDir(), tmp.File("run") + "/"},
        {"data", GetAgentDataDir(), data},
        {"third party", GetAgentThirdPartyDir(), tmp.File("tp") + "/"},
        {"send buffer", GetAgentSendBufferDir(), data},
        {"history", GetAgentHistoryCheckpointDir(), data},
        {"go log conf", GetAgentGoLogConfDir(), tmp.File("conf") + "/"},
        {"go checkpoint", GetAgentGoCheckpointDir(), data},
        {"exactly once", GetExactlyOnceCheckpointDir(), data + "exactly_once_checkpoint"},
        {"config file", GetAgentConfigFile(), "harvane_config.json"},
        {"app info", GetAgentAppInfoFile(), tmp.File("run") + "/app_info.json"},
        {"docker", GetAgentDockerPathConfig(), data + "docker_path_config.json"},
        {"checkpoint", GetCheckPointFilePath(), data + "file_check_point"},
        {"adhoc", GetAdhocCheckpointDirPath(), data + "adhoc_checkpoint"},
        {"crash stack ignores the flag", GetCrashStackFilePath(), data + "backtrace.dat"},
        {"local event", GetLocalEventDataFilePath(), tmp.File("conf") + "/local_event.json"},
        {"inotify dump", GetInotifyWatcherDirsDumpFileName(), tmp.File("run") + "/inotify_watcher_dirs"},
        {"logger name", GetAgentLoggerName(), "/ondral/harvane"},
        {"log name", GetAgentLogName(), "harvane.LOG"},
        {"plugin log", GetPluginLogName(), "go_plugin.LOG"},
        {"version tag", GetVersionTag(), "harvane_version"},
        {"monitor info", GetMonitorInfoFileName(), "harvane_monitor_info"},
        {"buffer prefix", GetSendBufferFileNamePrefix(), "send_buffer_file_"},
        {"pipeline dir", GetContinuousPipelineConfigDir(), "continuous_pipeline_config"},
        {"go checkpoint name", GetGoPluginCheckpoint(), "go_plugin_checkpoint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, c.got);
    }
    EXPECT_TRUE(std::filesystem::is_directory(data)); // created on first use
    // TearDown does not restore this flag, so it is put back here for later tests.
    FLAGS_crash_stack_file_name = "backtrace.dat";
}

// The older layout spreads its files over the executable's directory, the system configuration
// directory and fixed names under /tmp. The directory flags are not set here, because the expected
// paths do not come from them.
TEST_F(AgentPathsTest, CompatibilityLayoutNames) {
    TempDir tmp;
    FLAGS_ferrow_mode = true;
    // The rows for data, third party, go checkpoint and exactly once expect paths in or below this
    // directory.
    AppConfig::GetInstance()->SetFerrowSysConfDir(tmp.File("sys"));
    std::string exe = GetProcessExecutionDir();
    std::string sys = tmp.File("sys") + "/";

    setenv("CORVEX_FERROW_CONFIG", "", 1); // empty is ignored
    EXPECT_EQ("quenlo_config.json", GetAgentConfigFile());
    // The new value shows in the next call without a cache reset in between, and the path is
    // returned whole, with no directory put before it.
    setenv("CORVEX_FERROW_CONFIG", "/x/agent.json", 1);
    EXPECT_EQ("/x/agent.json", GetAgentConfigFile());

    struct Case {
        const char* name;
        std::string got;
        std::string want;
    } cases[] = {
        {"conf", GetAgentConfDir(), exe},
        {"log", GetAgentLogDir(), exe},
        {"run", GetAgentRunDir(), exe},
        {"data", GetAgentDataDir(), sys + "checkpoint/"},
        {"third party", GetAgentThirdPartyDir(), sys},
        {"send buffer", GetAgentSendBufferDir(), exe},
        {"go checkpoint", GetAgentGoCheckpointDir(), sys},
        {"exactly once", GetExactlyOnceCheckpointDir(), sys + "checkpoint_v2"},
        {"app info", GetAgentAppInfoFile(), exe + "app_info.json"},
        {"docker", GetAgentDockerPathConfig(), exe + "docker_path_config.json"},
        {"checkpoint", GetCheckPointFilePath(), "/tmp/ferrow_check_point"},
        {"adhoc", GetAdhocCheckpointDirPath(), "/tmp/ferrow_adhoc_checkpoint"},
        {"crash stack", GetCrashStackFilePath(), exe + "backtrace.dat"},
        {"local event", GetLocalEventDataFilePath(), "local_event.json"},
        {"logger name", GetAgentLoggerName(), "/ondral/zaq/quenlo"},
        {"buffer prefix", GetSendBufferFileNamePrefix(), "ferrow_buffer_file_"},
        {"pipeline dir", GetContinuousPipelineConfigDir(), "config"},
        {"go checkpoint name", GetGoPluginCheckpoint(), "checkpoint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, c.got);
    }
}

// The lower-case value switches the flag on, while "TRUE" in the standard layout test leaves it
// off. The flag changes only when CreateAgentDirs reads the variable.
TEST_F(AgentPathsTest, FerrowModeFromEnvironment) {
    setenv("FERROW_MODE", "true", 1);
    CreateAgentDirs();
    EXPECT_TRUE(FLAGS_ferrow_mode);
}

// Exactly one slash joins the two parts, whether the first part ends with one, the second begins
// with one, or neither has it. An empty first part adds none, so a relative name stays relative.
TEST_F(AgentPathsTest, JoinPath) {
    EXPECT_EQ("/x/data/exactly_once_checkpoint", JoinPath("/x/data/", "exactly_once_checkpoint"));
    EXPECT_EQ("/x/a", JoinPath("/x", "a"));
    EXPECT_EQ("/x/a", JoinPath("/x", "/a"));
    EXPECT_EQ("a", JoinPath("", "a"));
}

TEST_F(AgentPathsTest, CreateDirAndCheckWritable) {
    TempDir tmp;
    std::string err;
    // The first half runs in the compatibility layout, where the directory argument and the
    // configuration text are used.
    FLAGS_ferrow_mode = true;
    // Existing directory: nothing written.
    EXPECT_TRUE(CreateDirAndCheckWritable("{}", err, tmp.Path() + "/"));
    EXPECT_FALSE(PathExists(tmp.File("quenlo_config.json")));
    // New directory: the configuration is written, owner-only.
    std::string fresh = tmp.File("fresh") + "/";
    EXPECT_TRUE(CreateDirAndCheckWritable("{\"a\":1}", err, fresh));
    EXPECT_EQ("{\"a\":1}", test::ReadAll(fresh + "quenlo_config.json"));
    struct stat st;
    ASSERT_EQ(0, stat((fresh + "quenlo_config.json").c_str(), &st));
    // The mask drops the file type and keeps the permission bits: 0600 is read and write for the
    // owner and nothing for others.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // Parent missing.
    EXPECT_FALSE(CreateDirAndCheckWritable("{}", err, tmp.File("a/b") + "/"));
    // Error 2 is ENOENT: only the last level is created in this layout, so b cannot be made while
    // a is missing.
    EXPECT_EQ("create execution dir failed, errno is 2", err);

    FLAGS_ferrow_mode = false;
    // In the standard layout the directory comes from this flag, not from the arguments. Both
    // missing levels, d1 and d2, are created, unlike a/b above.
    FLAGS_data_dir = tmp.File("d1/d2");
    err.clear();
    EXPECT_TRUE(CreateDirAndCheckWritable("ignored", err, ""));
    EXPECT_TRUE(std::filesystem::is_directory(tmp.File("d1/d2")));
    EXPECT_TRUE(err.empty());
}

// A directory that cannot be used is replaced by the conf directory, while one that is merely
// missing is created and kept. Either way the getter's answer ends with a slash.
TEST_F(AgentPathsTest, SysConfDirFallsBackWhenUnusable) {
    TempDir tmp;
    FLAGS_conf_dir = tmp.File("conf");
    std::string file = tmp.Write("plain", "x");
    AppConfig::GetInstance()->SetFerrowSysConfDir(file); // ENOTDIR
    EXPECT_EQ(tmp.File("conf") + "/", AppConfig::GetInstance()->GetFerrowSysConfDir());
    AppConfig::GetInstance()->SetFerrowSysConfDir(tmp.File("newsys"));
    EXPECT_EQ(tmp.File("newsys") + "/", AppConfig::GetInstance()->GetFerrowSysConfDir());
    EXPECT_TRUE(std::filesystem::is_directory(tmp.File("newsys")));
}

} // namespace ferrow
