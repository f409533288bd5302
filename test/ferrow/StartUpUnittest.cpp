/*
 * Calls the start-up helpers one by one and checks what they leave behind in the gflags variables,
 * the resource limits, the allocator, the signal dispositions and the argument buffers. Limits go
 * through RefusingLimits, a map in memory, so those tests change no limit of the test process.
 * Flags and the exit flag are process-wide, so tests that judge a changed value set its starting
 * point first. The death test raises its signals in child processes, where one that killed the
 * process would show as a failed exit code.
 */
#include "ferrow/StartUp.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#if QUENLO_WITH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "app_config/AppConfig.h"
#include "application/Application.h"
#include "test/support/FlagTable.h"
#include "test/support/LogCapture.h"

// Declared here so that a test can compare the parsed value after the argument that carried it has
// been overwritten.
DECLARE_string(default_access_key);

namespace ferrow {

namespace {

// Refuses every change, like a system that grants nothing beyond the current limits.
class RefusingLimits : public ResourceLimitAccess {
public:
    // Answers from the map. A resource the test did not set up gets a zeroed entry from
    // operator[], so both its limits read as 0.
    int Get(int resource, rlimit& limit) override {
        limit = current[resource];
        return 0;
    }
    int Set(int resource, const rlimit& limit) override {
        attempts[resource].push_back(limit);
        // The error is the return value itself, not errno. When granted, the comma expression
        // stores the limit and yields 0; when refused, current keeps its old value.
        return refuse ? EPERM : (current[resource] = limit, 0);
    }
    std::map<int, rlimit> current;
    std::map<int, std::vector<rlimit>> attempts;
    bool refuse = true;
};

// Takes the strings by value because gflags wants writable char pointers; they point into this
// copy and are valid until the return. The last argument makes gflags remove the flags it
// recognised from argv, which is why it needs the addresses of argc and argvPtr.
void ParseCommandLine(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    int argc = static_cast<int>(argv.size());
    char** argvPtr = argv.data();
    gflags::ParseCommandLineFlags(&argc, &argvPtr, true);
}

} // namespace

TEST(StartUpTest, FlagsOfTheApplicationModule) {
    test::ExpectFlags({
        {"quenlo_disable_core", "bool", "true", "disable core in worker process"},
        {"file_tags_update_interval", "int32", "60", "second"},
        {"config_scan_interval", "int32", "10", "seconds"},
        {"tcmalloc_release_memory_interval", "int32", "300", "force release memory held by tcmalloc, seconds"},
        {"exit_flushout_duration", "int32", "20000", "exit process flushout duration"},
        {"queue_check_gc_interval_sec", "int32", "30", "30s"},
    });
}

TEST(StartUpTest, ForcedFlagsReplaceTheCommandLine) {
    ParseCommandLine({"quenlo", "--data_server_port=80", "--metrics_report_method=remote",
                      "--check_point_filename=/var/cp", "--enable_env_ref_in_config=false"});
    // Proves that the command line took effect, so the 443 below can only come from
    // ApplyForcedFlags.
    ASSERT_EQ(80, FLAGS_data_server_port);

    ApplyForcedFlags();

    EXPECT_EQ(443, FLAGS_data_server_port);
    EXPECT_EQ("", FLAGS_metrics_report_method);
    EXPECT_EQ("/var/cp", FLAGS_check_point_filename) << "paths stay in the standard layout";
    // Configuration parsing comes with the pipeline framework, so its flag is registered.
    std::string envRef;
    // Read by name, without a DECLARE; the call returns false for a flag that no linked module
    // registers.
    ASSERT_TRUE(gflags::GetCommandLineOption("enable_env_ref_in_config", &envRef));
    EXPECT_EQ("true", envRef);
    // The plug-in host bridge defines its flag; the start-up forces it by name.
    std::string zaqMetricsFormat;
    ASSERT_TRUE(gflags::GetCommandLineOption("enable_zaq_metrics_format", &zaqMetricsFormat));
    EXPECT_EQ("false", zaqMetricsFormat);
}

TEST(StartUpTest, CompatibilityLayoutKeepsStateBesideTheExecutable) {
    // The mode must be set before the call, since ApplyForcedFlags picks the paths from it.
    FLAGS_ferrow_mode = true;
    ApplyForcedFlags();
    EXPECT_EQ(".", FLAGS_ferrow_sys_conf_dir);
    EXPECT_EQ("checkpoint/ferrow_check_point", FLAGS_check_point_filename);
    EXPECT_EQ("checkpoint", FLAGS_default_buffer_file_path);
    EXPECT_EQ("checkpoint/docker_path_config.json", FLAGS_quenlo_docker_file_path_config);
}

// Success needs both a registered name and a value that parses. "eighty" is no int32, so the call
// fails and the 8080 set before it stays.
TEST(StartUpTest, SetFlagIfRegistered) {
    EXPECT_TRUE(SetFlagIfRegistered("data_server_port", "8080"));
    EXPECT_EQ(8080, FLAGS_data_server_port);
    EXPECT_FALSE(SetFlagIfRegistered("data_server_port", "eighty"));
    EXPECT_EQ(8080, FLAGS_data_server_port);
    EXPECT_FALSE(SetFlagIfRegistered("no_such_flag_anywhere", "1"));
}

TEST(StartUpTest, RefusedOpenFileLimitAdjustsTheSetting) {
    RefusingLimits limits;
    // Soft limit 1024, hard limit 4096. The 131072 asked for is above both, and with every change
    // refused the setting falls to the soft limit, not to the hard one.
    limits.current[RLIMIT_NOFILE] = {1024, 4096};
    FLAGS_max_open_files_limit = 131072;
    test::LogCapture log;

    ApplyOpenFileLimit(limits);

    EXPECT_EQ(1024, FLAGS_max_open_files_limit) << "the limit in force, as nothing could be raised";

    // Now changes are granted. 2000 lies between the two old limits, and both end at it: the soft
    // limit rises from 1024 and the hard limit falls from 4096.
    limits.refuse = false;
    FLAGS_max_open_files_limit = 2000;
    ApplyOpenFileLimit(limits);
    EXPECT_EQ(2000, FLAGS_max_open_files_limit);
    EXPECT_EQ(2000u, limits.current[RLIMIT_NOFILE].rlim_cur);
    EXPECT_EQ(2000u, limits.current[RLIMIT_NOFILE].rlim_max);
}

TEST(StartUpTest, CoreDumpLimitFollowsTheFlag) {
    RefusingLimits limits;
    limits.refuse = false;
    // The soft limit starts at 0 with an unlimited hard limit, so a raised soft limit can only
    // come from the call.
    limits.current[RLIMIT_CORE] = {0, RLIM_INFINITY};

    FLAGS_quenlo_disable_core = false;
    SetCoreDumpLimit(limits);
    EXPECT_EQ(kEnabledCoreDumpLimit, limits.current[RLIMIT_CORE].rlim_cur);

    FLAGS_quenlo_disable_core = true;
    SetCoreDumpLimit(limits);
    EXPECT_EQ(0u, limits.current[RLIMIT_CORE].rlim_cur);
    // The hard limit goes to 0 too; without it an unprivileged process could raise its soft limit
    // again.
    EXPECT_EQ(0u, limits.current[RLIMIT_CORE].rlim_max);
}

// This executable carries the agent's allocator start: its allocator hands freed blocks
// on in batches of two. A thread that only frees keeps up to one batch of a block size
// before it hands it on (with the allocator's own 32, up to 32 blocks).
TEST(StartUpTest, TheAllocatorStartedWithBatchesOfTwo) {
#if QUENLO_WITH_TCMALLOC
    if (getenv("TCMALLOC_TRANSFER_NUM_OBJ") != nullptr) {
        GTEST_SKIP() << "the environment sets the batch size";
    }
    // Static, so the lambda can use it without a capture, even where make_pair binds a reference
    // to it.
    static constexpr size_t kSize = 1000;
    // The free bytes of every thread's cache of kSize blocks, and the block size.
    const auto cached = [] {
        std::vector<MallocExtension::FreeListInfo> lists;
        MallocExtension::instance()->GetFreeListSizes(&lists);
        for (const MallocExtension::FreeListInfo& list : lists) {
            // Matches the size class that holds blocks of 1000 bytes. Its upper bound is returned
            // as the block size, as a block takes up the size of its class and not the size
            // requested.
            if (std::string_view(list.type) == "tcmalloc.thread" && list.min_object_size <= kSize
                && kSize <= list.max_object_size) {
                return std::make_pair(list.total_bytes_free, list.max_object_size);
            }
        }
        return std::make_pair(size_t{0}, kSize);
    };
    std::vector<void*> blocks;
    // The blocks are allocated in a thread of their own, joined before the next one starts. The
    // freeing thread therefore begins with no cached blocks of its own, and the vector is never
    // used by two threads at once.
    std::thread([&] {
        for (int i = 0; i < 2000; ++i) {
            blocks.push_back(malloc(kSize));
        }
    }).join();
    size_t most = 0;
    size_t blockSize = kSize;
    std::thread([&] {
        // What the other threads' caches (this test's main thread, after the tests
        // before it) hold of that size stays as it is while this thread frees.
        const size_t before = cached().first;
        for (void* block : blocks) {
            free(block);
            const auto [bytes, size] = cached();
            // Taking off the smaller of the two values keeps the unsigned difference from
            // wrapping: with 3000 before and 2000 now it gives 0, not a huge number.
            most = std::max(most, bytes - std::min(bytes, before));
            blockSize = size;
        }
    }).join();
    // Allows two batches of two. With blocks of 1024 bytes the bound is 4096, so a peak of five
    // blocks, 5120 bytes, would fail.
    EXPECT_LE(most, 4 * blockSize) << most / blockSize << " blocks";
#else
    GTEST_SKIP() << "no tcmalloc in this build";
#endif
}

TEST(StartUpTest, AllocatorReleaseRate) {
    // The last argument replaces a value already set, so the test always starts from 1.0 and shows
    // that the call overrides the environment.
    setenv("TCMALLOC_RELEASE_RATE", "1.0", 1);
    ASSERT_TRUE(SetAllocatorReleaseRate());
    EXPECT_STREQ("10.0", getenv("TCMALLOC_RELEASE_RATE"));
#if QUENLO_WITH_TCMALLOC
    EXPECT_DOUBLE_EQ(10.0, MallocExtension::instance()->GetMemoryReleaseRate());
#endif
}

TEST(StartUpTest, BothSignalsOnlyRaiseTheExitFlag) {
    ASSERT_TRUE(InstallSignalHandlers());
    Application* app = Application::GetInstance();
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        struct sigaction installed {};
        ASSERT_EQ(0, sigaction(sig, nullptr, &installed));
        EXPECT_TRUE(installed.sa_flags & SA_SIGINFO);

        // Cleared for each signal, or SIGINT would pass on the flag that SIGTERM raised.
        app->SetSigTermSignalFlag(false);
        ASSERT_EQ(0, raise(sig)); // the process survives: the handler only sets the flag
        EXPECT_TRUE(app->IsExiting());
    }
}

// No signal whose default action would end the agent does so without its exit: the
// stop signals raise the exit flag; those an operator sends by habit (a closed terminal,
// a rotation script's "kill -HUP", a reload) or by mistake leave the agent running; a
// pipe whose reader went away or a file over its size limit only fail the call.
TEST(StartUpDeathTest, NoSignalEndsTheAgentWithoutItsExit) {
    const struct {
        const char* name;
        int signal;
        bool exits;
    } cases[] = {
        {"a stop", SIGTERM, true},
        {"a terminal's interrupt", SIGINT, true},
        {"a terminal's quit key", SIGQUIT, true},
        {"a soft CPU limit", SIGXCPU, true},
        {"a power warning", SIGPWR, true},
        {"a closed terminal or a reload", SIGHUP, false},
        {"user signal 1", SIGUSR1, false},
        {"user signal 2", SIGUSR2, false},
        {"a pipe whose reader went away", SIGPIPE, false},
        {"a file over its size limit", SIGXFSZ, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process, so neither the handlers nor the flag reach this
        // one. The child exits with 10 when the flag is up and 11 when it merely survived; 2 means
        // that the handlers were not installed.
        EXPECT_EXIT(
            {
                if (!InstallSignalHandlers()) {
                    _exit(2);
                }
                Application* app = Application::GetInstance();
                app->SetSigTermSignalFlag(false);
                raise(c.signal);
                _exit(app->IsExiting() ? 10 : 11);
            },
            ::testing::ExitedWithCode(c.exits ? 10 : 11),
            "");
    }
}

TEST(StartUpTest, SecretArgumentsAreOverwrittenAfterParsing) {
    // The mask has one star per character of the value. The first = ends the flag's name and later
    // ones belong to the value, so "S3cr=t" gives six stars. The hidden names carry no dashes.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> after;
        std::vector<std::string> hidden;
    } cases[] = {
        {"with =", {"quenlo", "--default_access_key=S3cr=t"}, {"quenlo", "--default_access_key=******"},
         {"default_access_key"}},
        {"one dash", {"quenlo", "-default_access_key=abc"}, {"quenlo", "-default_access_key=***"},
         {"default_access_key"}},
        {"value in the next argument", {"quenlo", "--default_access_key", "abc", "--x=1"},
         {"quenlo", "--default_access_key", "***", "--x=1"}, {"default_access_key"}},
        {"empty value: nothing to hide", {"quenlo", "--default_access_key="}, {"quenlo", "--default_access_key="}, {}},
        {"the key id is no secret", {"quenlo", "--default_access_key_id=id"}, {"quenlo", "--default_access_key_id=id"},
         {}},
        {"not after --", {"quenlo", "--", "--default_access_key=abc"}, {"quenlo", "--", "--default_access_key=abc"},
         {}},
        {"plain arguments stay", {"quenlo", "default_access_key=abc"}, {"quenlo", "default_access_key=abc"}, {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char*> argv;
        // By reference: the pointers must lead into c.args itself, as the arguments are
        // overwritten in place.
        for (std::string& arg : c.args) {
            argv.push_back(arg.data());
        }
        EXPECT_EQ(c.hidden, HideSecretArguments(argv));
        std::vector<std::string> after;
        for (char* arg : argv) {
            after.emplace_back(arg);
        }
        EXPECT_EQ(c.after, after);
    }
}

TEST(StartUpTest, HiddenSecretKeepsItsFlagValueAndIsWarnedAbout) {
    // Restores every flag at the end of the test, so the key does not stay set for later tests.
    gflags::FlagSaver saver;
    std::vector<std::string> args = {"quenlo", "--default_access_key", "TheKey"};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    // Copied before parsing, because gflags rearranges argv in place. The copied pointers still
    // lead to the buffers in args.
    const std::vector<char*> arguments = argv;
    int argc = static_cast<int>(argv.size());
    char** argvPtr = argv.data();
    gflags::ParseCommandLineFlags(&argc, &argvPtr, true);
    // Must follow the parsing; hidden earlier, the flag would receive the stars.
    HideSecretArguments(arguments);
    EXPECT_EQ("TheKey", FLAGS_default_access_key);
    EXPECT_EQ("******", args[2]);

    test::LogCapture log;
    // It is passed nothing, so the names it reports have to be kept from the hiding before it.
    WarnAboutHiddenSecretArguments();
    EXPECT_TRUE(
        log.Contains({"warning", "secret given on the command line:default_access_key", "visible to local users"}))
        << log.All();
    EXPECT_EQ(std::string::npos, log.All().find("TheKey"));
}

} // namespace ferrow
