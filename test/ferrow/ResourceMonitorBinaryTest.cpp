// Runs a copy of the built agent to see the resource monitor end it for a restart, and
// leave it running within its limits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "test/support/AgentRun.h"
#include "test/support/ChildProcess.h"
#include "test/support/TempDir.h"

namespace ferrow {

namespace {

using test::AgentRun;
using test::ReadAll;
using test::WaitUntil;

size_t LineCount(const std::string& text) {
    size_t count = 0;
    for (char c : text) {
        count += c == '\n' ? 1 : 0;
    }
    return count;
}

} // namespace

TEST(ResourceMonitorBinaryTest, OverTheHardMemoryLimitTheAgentEndsWithOneAfterTheOrderlyExit) {
    AgentRun agent;
    // 1 MB: the hard limit of 5 MB is below any real resident size.
    agent.Dir().Write("conf/instance_config/local/limits.json", R"({"mem_usage_limit": 1})");
    ASSERT_TRUE(agent.Start());

    const int status = agent.WaitExit();
    ASSERT_NE(-1, status) << "the agent did not end; log:\n" << agent.Log();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "; log:\n" << agent.Log();
    EXPECT_EQ(1, WEXITSTATUS(status));
    const std::string log = agent.Log();
    size_t pos = 0;
    for (const char* line : {"Resource used by program exceeds hard limit:prepare restart Ferrow",
                             "received SIGTERM signal:exit process", "profiling:stopped successfully",
                             "exit:bye!"}) {
        SCOPED_TRACE(line);
        pos = log.find(line, pos);
        ASSERT_NE(std::string::npos, pos) << log;
    }
}

TEST(ResourceMonitorBinaryTest, WithinTheLimitsTheAgentRunsOnAndEndsWithZero) {
    AgentRun agent;
    ASSERT_TRUE(agent.Start({"--monitor_interval=5", "--ferrow_dump_monitor_info=true"}));
    // Two monitor cycles, the second memory check among them: at least 10 s.
    const std::string info = agent.Dir().File("log/harvane_monitor_info");
    EXPECT_TRUE(WaitUntil([&] { return LineCount(ReadAll(info)) >= 2; }, AgentRun::kTimeout)) << agent.Log();

    const int status = agent.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << agent.Log();
    EXPECT_EQ(0, WEXITSTATUS(status));
    const std::string log = agent.Log();
    EXPECT_EQ(std::string::npos, log.find("prepare restart Ferrow")) << log;
    EXPECT_NE(std::string::npos, log.find("profiling:stopped successfully")) << log;
}

} // namespace ferrow
