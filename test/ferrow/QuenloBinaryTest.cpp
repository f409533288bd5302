// Runs a copy of the built agent in a temporary directory: what it leaves on disk,
// the limits it runs with, and how it ends on a signal.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "application/BuildInfo.h"
#include "ferrow/StartUp.h"
#include "test/support/AgentRun.h"
#include "test/support/ChildProcess.h"
#include "test/support/ScopedEnv.h"
#include "test/support/TempDir.h"

namespace ferrow {

namespace {

using test::AgentRun;
using test::ChildProcess;
using test::CountOf;
using test::ReadAll;
using test::TempDir;
using test::WaitUntil;


// Soft and hard value of one line of /proc/<pid>/limits ("unlimited" as RLIM_INFINITY).
bool ReadProcessLimit(pid_t pid, const std::string& name, rlim_t& soft, rlim_t& hard) {
    // The limit names contain spaces, so the name is cut off by its length before the rest is
    // split on blanks: from "Max open files  1024  4096  files" the stream sees "1024  4096
    // files" and yields soft 1024 and hard 4096. The match is anchored at the start of the line.
    // If no line begins with the name, the result is false and soft and hard keep the caller's
    // values.
    std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size(), name) != 0) {
            continue;
        }
        std::istringstream fields(line.substr(name.size()));
        std::string s, h;
        fields >> s >> h;
        soft = s == "unlimited" ? RLIM_INFINITY : std::stoull(s);
        hard = h == "unlimited" ? RLIM_INFINITY : std::stoull(h);
        return true;
    }
    return false;
}

// Turns "YYYY-MM-DD HH:MM:SS" in this process's time zone into seconds since the epoch. Text that
// does not fit gives -1, which lies below any present-day lower bound, so the caller's range check
// fails instead of passing by accident.
time_t ParseLocalTime(const std::string& text) {
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    if (in.fail()) {
        return -1;
    }
    // -1 lets mktime work out whether daylight saving time applies to that date. The 0 left by the
    // initialiser would mean standard time and put summer timestamps an hour off.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

} // namespace

TEST(QuenloBinaryTest, StartsWithItsDirectoriesAndApplicationInfo) {
    AgentRun agent;
    // The two clock readings bracket the start. Both timestamps in the file have one-second
    // resolution, so the bounds are inclusive: a start within a single second gives before ==
    // after, and the stamps must equal both.
    const time_t before = time(nullptr);
    ASSERT_TRUE(agent.Start());
    const time_t after = time(nullptr);

    for (const char* dir : {"conf", "log", "data", "run", "thirdparty"}) {
        EXPECT_TRUE(std::filesystem::is_directory(agent.Dir().File(dir))) << dir;
    }

    Json::Value info;
    std::string errors;
    const std::string text = ReadAll(agent.Dir().File("run/app_info.json"));
    std::istringstream in(text);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &info, &errors)) << text;
    // getMemberNames() returns the keys in byte order, so this list has to stay sorted the same
    // way, with the capitals of "UUID" ahead of the lower-case names. Comparing whole lists means
    // an additional key fails the test just as a missing one does.
    const std::vector<std::string> keys = {"UUID", "build_date", "compiler", "git_hash", "harvane_version",
                                           "hostname", "instance_id", "ip", "os", "update_time"};
    EXPECT_EQ(keys, info.getMemberNames());
    for (const std::string& key : keys) {
        EXPECT_TRUE(info[key].isString()) << key;
    }

    const std::string uuidForm = "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}";
    EXPECT_TRUE(std::regex_match(info["UUID"].asString(), std::regex(uuidForm))) << info["UUID"];
    // The match results hold iterators into the matched string, so the id is kept in a named
    // variable that outlives them.
    std::smatch parts;
    const std::string instanceId = info["instance_id"].asString();
    // An instance id reads <uuid>_<ip>_<start time in seconds>. The groups give parts[1], parts[2]
    // and parts[3], and the last one admits no leading zero. This is an ASSERT because the groups
    // are used below and would be empty without a match.
    ASSERT_TRUE(std::regex_match(instanceId, parts, std::regex("(" + uuidForm + ")_(.*)_([1-9][0-9]*)")))
        << instanceId;
    EXPECT_NE(info["UUID"].asString(), parts[1].str()) << "the instance id has a UUID of its own";
    EXPECT_EQ(info["ip"].asString(), parts[2].str());
    const time_t startTime = std::stoll(parts[3].str());
    EXPECT_LE(before, startTime);
    EXPECT_GE(after, startTime);

    // The time is written as local time without a zone. The comparison works because the agent, as
    // a child of this process, formats it in the same zone in which it is parsed here.
    const time_t updated = ParseLocalTime(info["update_time"].asString());
    EXPECT_LE(before, updated) << info["update_time"];
    EXPECT_GE(after, updated) << info["update_time"];

    EXPECT_EQ(std::string(QUENLO_VERSION) + " " + QUENLO_EDITION, info["harvane_version"].asString());
    EXPECT_TRUE(std::regex_match(info["git_hash"].asString(), std::regex("[0-9a-f]{40}"))) << info["git_hash"];
    EXPECT_TRUE(std::regex_match(info["build_date"].asString(), std::regex("[0-9]{12}"))) << info["build_date"];
    EXPECT_FALSE(info["compiler"].asString().empty());
    EXPECT_FALSE(info["hostname"].asString().empty());
    EXPECT_FALSE(info["os"].asString().empty());
    // Only the first half of the file's text is looked for, so a difference towards its end, such
    // as a closing newline, does not matter.
    EXPECT_NE(std::string::npos, agent.Log().find("app info:" + text.substr(0, text.size() / 2)));

    // Stop() hands back a wait status, not an exit code. Comparing it with 0 covers both
    // conditions at once: the agent exited by itself, and with code 0.
    EXPECT_EQ(0, agent.Stop(SIGTERM));
}

TEST(QuenloBinaryTest, ReportedAddressAndHostNameFromTheSettings) {
    setenv("CORVEX_FERROW_WORKING_IP", "198.51.100.7", 1); // inherited by the agent
    setenv("CORVEX_FERROW_WORKING_HOSTNAME", "probe-host", 1);
    AgentRun agent;
    ASSERT_TRUE(agent.Start());
    Json::Value info;
    std::istringstream in(ReadAll(agent.Dir().File("run/app_info.json")));
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &info, &errors));
    EXPECT_EQ("198.51.100.7", info["ip"].asString());
    EXPECT_EQ("probe-host", info["hostname"].asString());
    // The underscores on both sides tie the address to the middle field of the instance id, so the
    // setting must reach the id as well as the "ip" entry.
    EXPECT_NE(std::string::npos, info["instance_id"].asString().find("_198.51.100.7_")) << info["instance_id"];
    EXPECT_EQ(0, agent.Stop(SIGTERM));
}

// An access key given on the command line still reaches the agent, but does not stay
// readable by other local users in the process's command line, nor in its log.
TEST(QuenloBinaryTest, AccessKeyOnTheCommandLineIsHidden) {
    const std::string secret = "Secret-Access-Key-1234";
    AgentRun agent;
    ASSERT_TRUE(agent.Start({"--default_access_key=" + secret, "--default_access_key_id=key-id"}));
    // The kernel separates the arguments with NUL bytes. The program path is taken up to the first
    // of them, which has to happen before the next step turns them into spaces for searching and
    // printing.
    std::string cmdline = ReadAll("/proc/" + std::to_string(agent.Pid()) + "/cmdline");
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // 7 is the length of "/quenlo". The size is tested first because the subtraction is unsigned:
    // a shorter path would wrap round to a huge position, and compare() would throw.
    if (program.size() < 7 || program.compare(program.size() - 7, 7, "/quenlo") != 0) {
        // An emulator runs the agent: the kernel shows the emulator's own arguments,
        // which the agent cannot reach.
        EXPECT_EQ(0, agent.Stop(SIGTERM));
        // GTEST_SKIP returns from the test at once, so the agent is stopped before it.
        GTEST_SKIP() << "the agent runs under " << program << ": " << cmdline;
    }
    EXPECT_EQ(std::string::npos, cmdline.find(secret)) << cmdline;
    // The mask is as long as the key, here 22 asterisks for 22 characters, so the argument keeps
    // its length.
    EXPECT_NE(std::string::npos, cmdline.find("--default_access_key=" + std::string(secret.size(), '*'))) << cmdline;
    // The name of the secret flag is a prefix of this flag's name. The id must stay readable,
    // which shows that the hiding goes by the whole flag name.
    EXPECT_NE(std::string::npos, cmdline.find("--default_access_key_id=key-id")) << cmdline;
    const std::string log = agent.Log();
    // The log may name the flag that carried the secret, but not its value.
    EXPECT_NE(std::string::npos, log.find("secret given on the command line:default_access_key")) << log;
    EXPECT_EQ(std::string::npos, log.find(secret));
    EXPECT_EQ(0, agent.Stop(SIGTERM));
}

TEST(QuenloBinaryTest, WorkingDirectoryIsTheVersionDirectoryWhenPresent) {
    for (bool withVersionDir : {false, true}) {
        SCOPED_TRACE(withVersionDir ? "version directory present" : "no version directory");
        AgentRun agent;
        // Without a version directory the expected path ends in a slash; with one it ends in the
        // version and has no slash after it.
        std::string expected = agent.Dir().Path() + "/";
        if (withVersionDir) {
            std::filesystem::create_directories(agent.Dir().File(QUENLO_VERSION));
            expected += QUENLO_VERSION;
        }
        ASSERT_TRUE(agent.Start());
        // The newline marks the end of the path. Without it the shorter path of the first round
        // would also match a log line that goes on into the version directory.
        EXPECT_NE(std::string::npos, agent.Log().find("working dir:" + expected + "\n")) << agent.Log();
        EXPECT_EQ(0, agent.Stop(SIGTERM));
    }
}

// The agent configuration file is read in the compatibility layout.
TEST(QuenloBinaryTest, LoadsProcessorLibrariesBesideTheExecutable) {
    AgentRun agent("harvane.LOG");
    const std::string library = "plugins/libquenlo_test_processor.so";
    std::filesystem::create_directories(agent.Dir().File("plugins"));
    // The same relative path serves below the build tree and below the agent's directory. The copy
    // and the configuration must both be in place before Start().
    std::filesystem::copy_file(QUENLO_BINARY_DIR "/test/plugin/" + library, agent.Dir().File(library));
    agent.Dir().Write("quenlo_config.json", R"({"dynamic_plugins": ["quenlo_test_processor"]})");
    ASSERT_TRUE(agent.Start({"--ferrow_mode=true"}));
    const std::string maps = "/proc/" + std::to_string(agent.Pid()) + "/maps";
    // The memory map names the file that was really loaded, so finding the path of the copy proves
    // that the library came from the agent's own directory and not from the build tree. The map is
    // read afresh on each try, since loading may finish after Start() has returned.
    EXPECT_TRUE(WaitUntil([&] { return ReadAll(maps).find(agent.Dir().File(library)) != std::string::npos; },
                          AgentRun::kTimeout))
        << agent.Log();

    const int status = agent.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << agent.Log();
    EXPECT_EQ(0, WEXITSTATUS(status));
    const std::string log = agent.Log();
    EXPECT_NE(std::string::npos, log.find("exit:bye!")) << log;
    // The log is read after the agent has ended, so a message written as late as the shutdown
    // would be noticed too.
    EXPECT_EQ(std::string::npos, log.find("open plugin")) << log;
}

TEST(QuenloBinaryTest, MissingPluginHostIsLoggedAndTheAgentRunsOn) {
    test::ScopedEnv env;
    // Set before Start(), because a child receives its environment when it is launched.
    env.Set("MARROWBY_LOG_DOCKER_ENV_CONFIG", "true");
    AgentRun agent;
    ASSERT_TRUE(agent.Start());
    // The message is awaited before the signal is sent. Otherwise the agent could be told to stop
    // before it had tried to open the library, and the test would say nothing about running on.
    EXPECT_TRUE(WaitUntil([&] { return agent.Log().find("open adapter lib error, Message:") != std::string::npos; },
                          AgentRun::kTimeout))
        << agent.Log();

    const int status = agent.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << agent.Log();
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos, agent.Log().find("exit:bye!")) << agent.Log();
}

// The parameter is the number of the signal sent to the agent. The expected log is the same for
// each value: after SIGINT, too, the agent must report "received signal:SIGTERM".
class QuenloSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(QuenloSignalTest, SignalEndsTheAgentInOrder) {
    AgentRun agent;
    ASSERT_TRUE(agent.Start());

    const int status = agent.Stop(GetParam());
    // -1 means there is no wait status at all. It is ruled out first because the macros below
    // would decode it as if it were one and name a meaningless signal.
    ASSERT_NE(-1, status) << "the agent did not end; log:\n" << agent.Log();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "; log:\n" << agent.Log();
    EXPECT_EQ(0, WEXITSTATUS(status));

    const std::string log = agent.Log();
    EXPECT_EQ(1u, CountOf(log, "received signal:SIGTERM")) << log;
    // Each search starts where the previous line was found, so the loop checks the order as well
    // as the presence. The search position is not moved past the match; that is enough as long as
    // no entry is a prefix of the one after it.
    size_t pos = 0;
    for (const char* line : {"received signal:SIGTERM", "received SIGTERM signal:exit process",
                             "Harvane monitor:stopped successfully", "flusher runner:stopped successfully",
                             "http sink:stopped successfully", "exit:bye!"}) {
        SCOPED_TRACE(line);
        pos = log.find(line, pos);
        ASSERT_NE(std::string::npos, pos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, QuenloSignalTest, ::testing::Values(SIGTERM, SIGINT));

TEST(QuenloBinaryTest, ProcessingThreadsStopBeforeTheAgentEnds) {
    AgentRun agent;
    ASSERT_TRUE(agent.Start({"--process_thread_count=2"}));
    const int status = agent.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << agent.Log();
    EXPECT_EQ(0, WEXITSTATUS(status));

    const std::string log = agent.Log();
    // One start message per requested thread: exactly two, so neither a default count nor a thread
    // started twice would pass.
    EXPECT_EQ(2u, CountOf(log, "processor runner:started")) << log;
    size_t pos = 0;
    // Both threads have to report their end between the start and the success of stopping the
    // pipelines, thread 0 ahead of thread 1. The tab belongs to the log format, and a space in its
    // place would not match.
    for (const char* line : {"stop all pipelines:starts", "processor runner:stopped successfully\tthreadNo:0",
                             "processor runner:stopped successfully\tthreadNo:1", "stop all pipelines:succeeded",
                             "exit:bye!"}) {
        SCOPED_TRACE(line);
        pos = log.find(line, pos);
        ASSERT_NE(std::string::npos, pos) << log;
    }
    EXPECT_EQ(std::string::npos, log.find("forced to stopped")) << log;
}

// Each long-running thread carries the name of its role, so that per-thread figures
// (top, the end-to-end benchmarks) tell them apart.
TEST(QuenloBinaryTest, ThreadsAreNamedAfterTheirRoles) {
    AgentRun agent;
    ASSERT_TRUE(agent.Start({"--process_thread_count=2"}));
    // Linux keeps at most 15 characters of a thread name. The longest here, "flusher_runner", has
    // 14; a longer role would show up cut short and never match.
    const std::vector<std::string> roles
        = {"processor/0", "processor/1", "flusher_runner", "http_sink", "logger", "resource_mon", "self_monitor"};
    std::vector<std::string> names;
    // Takes a new snapshot on each try, since threads may still be starting or may not yet have
    // set their names. Clearing the list first leaves only the latest snapshot for the failure
    // message.
    auto readNames = [&] {
        names.clear();
        // With the error code, a task directory that cannot be opened gives an empty range instead
        // of an exception, and the try simply counts as not yet fulfilled.
        std::error_code ec;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(agent.Pid()) + "/task", ec)) {
            std::string name = ReadAll(task.path().string() + "/comm");
            names.push_back(name.substr(0, name.find('\n')));
        }
        // Each role must be present, while further threads with other names are accepted.
        return std::all_of(roles.begin(), roles.end(), [&](const std::string& role) {
            return std::find(names.begin(), names.end(), role) != names.end();
        });
    };
    std::string seen;
    // The message is built by a lambda called on the spot. The macro evaluates it only on failure,
    // after the last try, so it lists the names seen last.
    EXPECT_TRUE(WaitUntil(readNames, AgentRun::kTimeout)) << [&] {
        for (const std::string& name : names) {
            seen += name + " ";
        }
        return seen;
    }();
    EXPECT_EQ(0, WEXITSTATUS(agent.Stop(SIGTERM)));
}

TEST(QuenloBinaryTest, OpenFileLimit) {
    rlimit own{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &own));
    {
        SCOPED_TRACE("within what the system allows: taken as asked");
        // A process without privileges cannot go above its hard limit, so the request is capped by
        // it: a hard limit of 1024 asks for 1024, one of 1048576 asks for 4000.
        const rlim_t asked = std::min<rlim_t>(own.rlim_max, 4000);
        AgentRun agent;
        ASSERT_TRUE(agent.Start({"--max_open_files_limit=" + std::to_string(asked)}));
        rlim_t soft = 0, hard = 0;
        ASSERT_TRUE(ReadProcessLimit(agent.Pid(), "Max open files", soft, hard));
        // Both values are compared because the agent sets the hard limit along with the soft one,
        // lowering it to the number asked for.
        EXPECT_EQ(asked, soft);
        EXPECT_EQ(asked, hard);
        EXPECT_EQ(std::string::npos, agent.Log().find("set resource limit error")) << agent.Log();
        EXPECT_EQ(0, agent.Stop(SIGTERM));
    }
    {
        SCOPED_TRACE("beyond the kernel's ceiling: refused, soft limit raised to the hard one");
        const std::string asked = std::to_string(std::numeric_limits<int32_t>::max());
        // The soft limit is halved so that the raise can be seen: with a hard limit of 4096 the
        // agent starts at 2048 and must end at 4096. Were the two equal from the start, the check
        // would pass without any raise.
        const rlimit lowered{own.rlim_max / 2, own.rlim_max};
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered)); // inherited by the agent
        AgentRun agent;
        ASSERT_TRUE(agent.Start({"--max_open_files_limit=" + asked}));
        // The agent has its own copy of the limits by now, so the test process can take back its
        // former ones.
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &own));
        rlim_t soft = 0, hard = 0;
        ASSERT_TRUE(ReadProcessLimit(agent.Pid(), "Max open files", soft, hard));
        EXPECT_EQ(own.rlim_max, soft);
        EXPECT_EQ(own.rlim_max, hard);
        EXPECT_NE(std::string::npos, agent.Log().find("set resource limit error, open file limit:" + asked))
            << agent.Log();
        EXPECT_EQ(0, agent.Stop(SIGTERM));
    }
}

TEST(QuenloBinaryTest, CoreDumpLimit) {
    rlimit own{};
    ASSERT_EQ(0, getrlimit(RLIMIT_CORE, &own));
    {
        SCOPED_TRACE("disabled by default");
        AgentRun agent;
        ASSERT_TRUE(agent.Start());
        // Starting from 1 makes sure that the zeros compared below were read from the agent's
        // limits.
        rlim_t soft = 1, hard = 1;
        ASSERT_TRUE(ReadProcessLimit(agent.Pid(), "Max core file size", soft, hard));
        EXPECT_EQ(0u, soft);
        EXPECT_EQ(0u, hard);
        EXPECT_EQ(0, agent.Stop(SIGTERM));
    }
    // Without privileges a hard limit cannot be raised, so 1 GiB is out of reach below this value.
    // RLIM_INFINITY is the largest rlim_t and passes the comparison. The default case above has
    // been checked by the time the rest is skipped.
    if (own.rlim_max < 1073741824) {
        GTEST_SKIP() << "the hard core limit here is below 1 GiB";
    }
    {
        SCOPED_TRACE("enabled: 1 GiB");
        AgentRun agent;
        ASSERT_TRUE(agent.Start({"--quenlo_disable_core=false"}));
        rlim_t soft = 0, hard = 0;
        ASSERT_TRUE(ReadProcessLimit(agent.Pid(), "Max core file size", soft, hard));
        EXPECT_EQ(1073741824u, soft);
        EXPECT_EQ(1073741824u, hard);
        EXPECT_EQ(0, agent.Stop(SIGTERM));
    }
}

TEST(QuenloBinaryTest, AllocatorIsTcmallocUnlessSanitized) {
    AgentRun agent;
    ASSERT_TRUE(agent.Start());
    // A shared library appears in the memory map under its file name, whereas code linked into the
    // executable does not. The build flags therefore decide whether the name must be present or
    // absent.
    const std::string maps = ReadAll("/proc/" + std::to_string(agent.Pid()) + "/maps");
#if QUENLO_WITH_TCMALLOC && !QUENLO_STATIC_LINK
    EXPECT_NE(std::string::npos, maps.find("libtcmalloc"));
#else
    // The shipped build has tcmalloc in the executable itself (quenlo_release_link
    // checks its symbols), so no second copy may be loaded.
    EXPECT_EQ(std::string::npos, maps.find("libtcmalloc"));
#endif
    // The allocator's batch size is set before it starts, in this image: the process was
    // not run again with the variable in the environment the kernel keeps for it
    // (StartUpTest checks that the size reaches the allocator).
    if (getenv("TCMALLOC_TRANSFER_NUM_OBJ") == nullptr) {
        // This file shows the environment handed over when the program was executed, so the
        // variable would appear here if the agent had executed itself again with it. If the test's
        // own environment holds the variable, the agent inherits it and its presence proves
        // nothing, hence the condition.
        const std::string environment = ReadAll("/proc/" + std::to_string(agent.Pid()) + "/environ");
        EXPECT_EQ(std::string::npos, environment.find("TCMALLOC_TRANSFER_NUM_OBJ=")) << environment;
    }
    EXPECT_EQ(0, agent.Stop(SIGTERM));
}

} // namespace ferrow

namespace ferrow {

TEST(QuenloBinaryTest, AnInvalidPipelineFileIsReportedAndTheAgentRunsOn) {
    AgentRun agent;
    // The JSON is well formed, so the refusal is due to what the pipeline says and not to its
    // syntax.
    agent.Dir().Write("conf/continuous_pipeline_config/local/bad.json", R"({"inputs": []})");
    ASSERT_TRUE(agent.Start());
    EXPECT_TRUE(
        WaitUntil([&] { return agent.Log().find("failed to parse config") != std::string::npos; }, AgentRun::kTimeout))
        << agent.Log();
    // Logged after the parse failure: waited for too.
    EXPECT_TRUE(WaitUntil(
        [&] { return agent.Log().find("new config found but invalid:skip current object") != std::string::npos; },
        AgentRun::kTimeout))
        << agent.Log();

    const int status = agent.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << agent.Log();
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The closing message shows that the agent went through its regular shutdown in spite of the
    // refused file.
    EXPECT_NE(std::string::npos, agent.Log().find("exit:bye!")) << agent.Log();
}

// The repository's default pipeline in the local pipeline directory: the first scan
// builds it; at SIGTERM the self-monitor's final metrics pass, after the inputs stopped
// and before the processing threads end, reaches its file without waiting for the
// first regular pass.
TEST(QuenloBinaryTest, DefaultPipelineGetsTheFinalMetricsAtExit) {
    AgentRun agent;
    test::ScopedEnv env;
    // The value is the agent's own directory, so the AgentRun must exist before the variable can
    // be set, and the variable must be set before Start() for the child to inherit it.
    env.Set("QUENLO_WORK_DIR", agent.Dir().Path());
    const std::string localDir = agent.Dir().File("conf/continuous_pipeline_config/local");
    // copy_file() does not create missing directories, so the target directory has to be made
    // first.
    std::filesystem::create_directories(localDir);
    std::filesystem::copy_file(QUENLO_SOURCE_DIR "/scripts/pipelines/self_metrics.json", localDir + "/self_metrics.json");
    ASSERT_TRUE(agent.Start());
    // The pipeline must be running before the signal is sent. A stop ahead of the first scan would
    // leave no pipeline for the final metrics to pass through.
    ASSERT_TRUE(WaitUntil([&] { return agent.Log().find("pipeline start:succeeded\tconfig:self_metrics") != std::string::npos; },
                          AgentRun::kTimeout))
        << agent.Log();
    EXPECT_EQ(0, agent.Stop(SIGTERM));

    const std::string log = agent.Log();
    size_t pos = 0;
    // The self-monitor must finish before the processing threads do, since its last records still
    // have to be processed on their way to the file.
    for (const char* line : {"stop all pipelines:starts", "self-monitor:stopped successfully",
                             "processor runner:stopped successfully", "exit:bye!"}) {
        SCOPED_TRACE(line);
        pos = log.find(line, pos);
        ASSERT_NE(std::string::npos, pos) << log;
    }
    const std::string metrics = ReadAll(agent.Dir().File("data/self_metrics.json"));
    EXPECT_NE(std::string::npos, metrics.find(R"("__name__":"agent")")) << metrics;
    // A record ends in a brace and a newline; the second newline is the empty line.
    EXPECT_NE(std::string::npos, metrics.find("}\n\n")) << "each record followed by an empty line: " << metrics;
}

} // namespace ferrow
