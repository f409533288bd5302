// Runs a copy of the built agent to see the resource monitor end it for a restart, and
// leave it running within its limits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "test/support/AgentRun.h"
#include "test/support/ChildProcess.h"
#include "test/support/TempDir.h"

namespace ferrow {

namespace {

using test::AgentRun;
using test::ReadAll;
using test::WaitUntil;

// The lines of the monitor's dump that show a resident size, which only a memory check
// measures.
size_t MeasuredLines(const std::string& text) {
    size_t count = 0;
    for (size_t at = text.find("mem_rss:"); at != std::string::npos; at = text.find("mem_rss:", at + 1)) {
        count += std::strtoll(text.c_str() + at + 8, nullptr, 10) > 0 ? 1 : 0;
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
                             "resource limit exceeded:five times mem_usage_limit of 1 MB exceeded",
                             "received SIGTERM signal:exit process", "profiling:stopped successfully",
                             "exit:bye!"}) {
        SCOPED_TRACE(line);
        pos = log.find(line, pos);
        ASSERT_NE(std::string::npos, pos) << log;
    }
    // The console says it too: the agent ends for its supervisor to start it again.
    const std::string output = agent.Output();
    EXPECT_NE(std::string::npos, output.find("quenlo: five times mem_usage_limit of 1 MB exceeded: ")) << output;
    EXPECT_NE(std::string::npos,
              output.find("MB resident; the agent ends with exit status 1 for its supervisor to restart it\n"))
        << output;
}

TEST(ResourceMonitorBinaryTest, WithinTheLimitsTheAgentRunsOnAndEndsWithZero) {
    AgentRun agent;
    ASSERT_TRUE(agent.Start({"--monitor_interval=1", "--ferrow_dump_monitor_info=true"}));
    // A monitor cycle, and a line of the dump, every second. The memory is checked every
    // 5 s whatever the interval, first in the fifth cycle, ahead of its line: two lines
    // with the measured size, the limits judged on it twice, come after about 6 s.
    const std::string info = agent.Dir().File("log/harvane_monitor_info");
    EXPECT_TRUE(WaitUntil([&] { return MeasuredLines(ReadAll(info)) >= 2; }, AgentRun::kTimeout))
        << ReadAll(info) << agent.Log();

    const int status = agent.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << agent.Log();
    EXPECT_EQ(0, WEXITSTATUS(status));
    const std::string log = agent.Log();
    EXPECT_EQ(std::string::npos, log.find("prepare restart Ferrow")) << log;
    EXPECT_NE(std::string::npos, log.find("profiling:stopped successfully")) << log;
}

} // namespace ferrow
