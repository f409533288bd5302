// The built agent with the four eBPF inputs: a copy of `quenlo` beside
// the scripted driver in a temporary directory, fed through a FIFO, its driver calls
// read back from the driver's call log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ebpf/eBPFServer.h"
#include "test/support/AgentRun.h"
#include "test/support/ChildProcess.h"
#include "test/support/JsonText.h"
#include "test/support/TempDir.h"
#include "test/support/ebpf_driver/ScriptedDriverLog.h"

namespace ferrow {
namespace {

using test::AgentRun;
using test::CountOf;
using test::ReadAll;
using test::WaitUntil;


// A singleton input stands alone in its pipeline: one pipeline file per input, each
// into a file flusher of its own.
struct PipelineFile {
    const char* name;
    const char* input;
};
constexpr PipelineFile kPipelines[] = {
    {"observer", R"({"Type": "input_network_observer",
                     "ProbeConfig": {"EnableLog": true, "EnableSpan": true, "EnableMetric": true}})"},
    {"process", R"({"Type": "input_process_security"})"},
    {"file", R"({"Type": "input_file_security", "ProbeConfig": {"FilePathFilter": ["/etc"]}})"},
    {"network", R"({"Type": "input_network_security"})"},
};

// One batch of each kind the driver delivers.
const std::vector<std::string> kFeed = {
    R"({"kind":"event","type":0,"batches":[{"tags":[["service","shop"]],"events":[{"tags":[["path","/cart"]],"time":1700000001000000000}]}]})",
    R"({"kind":"span","type":0,"batches":[{"spans":[{"tags":{"k":"v"},"trace_id":"t1","span_id":"s1","name":"GET /cart","kind":2,"start":1,"end":2}]}]})",
    R"({"kind":"measure","type":0,"timestamp":1700000002,"batches":[{"measures":[{"tags":{"service":"shop"},"type":0,"request_count":3}]}]})",
    R"({"kind":"security","type":3,"events":[{"tags":[["call_name","sys_enter_execve"]],"time":1700000003000000000}]})",
    R"({"kind":"security","type":4,"events":[{"tags":[["call_name","security_file_permission"]],"time":1700000004000000000}]})",
    R"({"kind":"security","type":5,"events":[{"tags":[["call_name","tcp_connect"]],"time":1700000005000000000}]})",
};

// A copy of the agent in a directory of its own with one pipeline file.
class eBPFAgent {
public:
    explicit eBPFAgent(bool withDriver) : mExe(mDir.File("quenlo")) {
        std::filesystem::copy_file(QUENLO_BINARY_DIR "/src/ferrow/quenlo", mExe);
        if (withDriver) {
            std::filesystem::copy_file(QUENLO_SCRIPTED_DRIVER, mDir.File("libnetwork_observer.so"));
        }
        for (const PipelineFile& file : kPipelines) {
            mDir.Write(std::string("conf/continuous_pipeline_config/local/") + file.name + ".json",
                       std::string(R"({"inputs": [)") + file.input
                           + R"(], "flushers": [{"Type": "flusher_file", "FilePath": ")" + Output(file.name)
                           + R"("}]})");
        }
        mkfifo(Feed().c_str(), 0600);
        // Inherited by the agent, read by the driver it loads.
        setenv("QUENLO_SCRIPTED_DRIVER_FEED", Feed().c_str(), 1);
        setenv("QUENLO_SCRIPTED_DRIVER_LOG", CallLog().c_str(), 1);
    }
    ~eBPFAgent() {
        if (mFeed >= 0) {
            close(mFeed);
        }
        unsetenv("QUENLO_SCRIPTED_DRIVER_FEED");
        unsetenv("QUENLO_SCRIPTED_DRIVER_LOG");
    }

    bool Start() { return mAgent.Start(mExe, {}, mDir.Path(), mDir.File("stdout.txt")); }
    // The wait status, or -1 when the agent hung.
    int Stop() {
        int status = -1;
        if (!mAgent.Signal(SIGTERM) || !mAgent.WaitExit(AgentRun::kTimeout, status)) {
            return -1;
        }
        return status;
    }
    pid_t Pid() const { return mAgent.Pid(); }

    // Writes one line to the FIFO; the driver keeps it open for reading and writing.
    bool Send(const std::string& line) {
        if (mFeed < 0) {
            mFeed = open(Feed().c_str(), O_RDWR | O_CLOEXEC);
        }
        const std::string text = line + "\n";
        return mFeed >= 0 && write(mFeed, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    std::string Log() const { return ReadAll(mDir.File("log/harvane.LOG")); }
    std::vector<test::DriverCall> Calls() const { return test::ReadDriverLog(CallLog()); }
    std::string Output(const std::string& pipeline) const { return mDir.File("out-" + pipeline + ".json"); }
    // The lines of every pipeline's output.
    std::vector<Json::Value> OutputLines() const {
        std::vector<Json::Value> lines;
        for (const PipelineFile& file : kPipelines) {
            for (Json::Value& line : test::CompleteJsonLines(ReadAll(Output(file.name)))) {
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }

private:
    std::string Feed() const { return mDir.File("feed.fifo"); }
    std::string CallLog() const { return mDir.File("driver_calls.jsonl"); }

    test::TempDir mDir;
    std::string mExe;
    test::ChildProcess mAgent;
    int mFeed = -1;
};

// The agent's own examination of this host, as the inputs will see it.
bool HostRunsEBPF() {
    ebpf::EnvManager env;
    env.InitEnvInfo();
    for (holvet::PluginType type : {holvet::PluginType::NETWORK_OBSERVE,
                                    holvet::PluginType::PROCESS_SECURITY,
                                    holvet::PluginType::FILE_SECURITY,
                                    holvet::PluginType::NETWORK_SECURITY}) {
        if (!env.IsSupportedEnv(type)) {
            return false;
        }
    }
    return true;
}

// The lines whose `key` is `value`.
size_t LinesWith(const std::vector<Json::Value>& lines, const std::string& key, const std::string& value) {
    size_t count = 0;
    for (const Json::Value& line : lines) {
        count += line[key].isString() && line[key].asString() == value ? 1 : 0;
    }
    return count;
}

TEST(eBPFAgentBinaryTest, FourInputsDeliverAndStopInTheDriver) {
    if (!HostRunsEBPF()) {
        GTEST_SKIP() << "this host's environment check refuses the eBPF types (architecture or BTF)";
    }
    eBPFAgent agent(true);
    ASSERT_TRUE(agent.Start());
    auto started = [&] {
        std::set<int> types;
        for (const test::DriverCall& call : agent.Calls()) {
            if (call.entry == "init") {
                types.insert(call.pluginType);
            }
        }
        return types == std::set<int>{0, 3, 4, 5};
    };
    ASSERT_TRUE(WaitUntil(started, AgentRun::kTimeout)) << agent.Log();

    for (const std::string& line : kFeed) {
        ASSERT_TRUE(agent.Send(line));
    }
    // Log, metric and three security lines; the span reaches the flusher, whose JSON
    // lines have no form for spans.
    std::vector<Json::Value> lines;
    ASSERT_TRUE(WaitUntil(
        [&] {
            lines = agent.OutputLines();
            return lines.size() >= 5 && agent.Log().find("span type is not supported") != std::string::npos;
        },
        AgentRun::kTimeout))
        << agent.Log();
    EXPECT_EQ(5U, lines.size());
    EXPECT_EQ(1U, LinesWith(lines, "path", "/cart"));
    EXPECT_EQ(1U, LinesWith(lines, "__name__", "service_requests_total"));
    EXPECT_EQ(1U, LinesWith(lines, "call_name", "sys_enter_execve"));
    EXPECT_EQ(1U, LinesWith(lines, "call_name", "security_file_permission"));
    EXPECT_EQ(1U, LinesWith(lines, "call_name", "tcp_connect"));
    for (const Json::Value& line : lines) {
        if (line["call_name"].asString() == "tcp_connect") {
            EXPECT_EQ(1700000005, line["__time__"].asInt64());
        }
    }

    const int status = agent.Stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos, agent.Log().find("bye!"));
    // Every running type removed, then the driver ended.
    const std::vector<test::DriverCall> calls = agent.Calls();
    ASSERT_GE(calls.size(), 5U);
    EXPECT_EQ("deinit", calls.back().entry);
    std::set<int> removed;
    for (size_t i = calls.size() - 5; i + 1 < calls.size(); ++i) {
        EXPECT_EQ("removep", calls[i].entry);
        EXPECT_EQ(3, calls[i].operation);
        removed.insert(calls[i].pluginType);
    }
    EXPECT_EQ((std::set<int>{0, 3, 4, 5}), removed);
}

TEST(eBPFAgentBinaryTest, WithoutTheDriverThePipelineIsBuiltAndTheAgentExits) {
    if (!HostRunsEBPF()) {
        GTEST_SKIP() << "this host's environment check refuses the eBPF types (architecture or BTF)";
    }
    eBPFAgent agent(false);
    ASSERT_TRUE(agent.Start());
    // One load attempt, and its ERROR, per input's Start; the pipelines are built anyway.
    // The repeats of the ERROR are folded into one line and a count, written at the exit.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string log = agent.Log();
            return CountOf(log, "failed to load ebpf dynamic library") >= 1
                && CountOf(log, "pipeline building for new config succeeded") >= 4;
        },
        AgentRun::kTimeout))
        << agent.Log();
    const int status = agent.Stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(2U, CountOf(agent.Log(), "failed to load ebpf dynamic library")) << agent.Log();
    EXPECT_EQ(1U, CountOf(agent.Log(), "repeated:3 more times in")) << agent.Log();
    EXPECT_NE(std::string::npos, agent.Log().find("bye!"));
}

} // namespace
} // namespace ferrow
