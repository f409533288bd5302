// The built agent sending to a log service it cannot reach: the warning says why, and
// the failure that persists raises the send-failure alarm, in the alarms an operator
// reads. In the isolated network only the test's host names resolve, to 127.0.0.1,
// where nothing listens.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test/support/AgentRun.h"
#include "test/support/FakeZaqService.h"
#include "test/support/ScopedEnv.h"

namespace ferrow {
namespace {

using test::AgentRun;
using test::ReadAll;
using test::WaitUntil;

} // namespace

TEST(SendFailureTest, TheWarningNamesTheReasonAndAPersistentFailureRaisesTheAlarm) {
    struct Case {
        const char* name;
        const char* endpoint;
        std::string reason;
    };
    const Case cases[] = {
        {"a name that does not resolve", "nowhere.test", "Couldn't resolve host name: name not resolved"},
        {"nothing listening", "zaq.test", "Couldn't connect to server: connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRun agent("harvane.LOG");
        test::ScopedEnv env;
        env.Set("QUENLO_WORK_DIR", agent.Dir().Path());
        const std::string config = agent.Dir().Write(
            "quenlo_config.json", R"({"ferrow_sys_conf_dir": ")" + agent.Dir().File("sys") + R"("})");
        chmod(config.c_str(), 0600);
        agent.Dir().Write("sys/config/local/app.json",
                          R"({"inputs": [{"Type": "input_file", "FilePaths": [")" + agent.Dir().File("logs/*.log")
                              + R"("]}], "flushers": [{"Type": "flusher_zaq", "Project": "proj", "Logstore": "app",
                                 "Endpoint": ")" + c.endpoint + R"("}]})");
        std::filesystem::copy_file(QUENLO_SOURCE_DIR "/scripts/pipelines/self_alarms.json",
                                   agent.Dir().File("sys/config/local/self_alarms.json"));
        agent.Dir().Write("logs/app.log", "one line\n");
        ASSERT_TRUE(agent.Start({"--ferrow_mode=true", "--batch_send_interval=0",
                                 "--default_flush_merged_buffer_interval=0", "--ferrow_alarm_interval=0",
                                 // The stop tries to send what is queued for as long as this.
                                 "--flusher_runner_exit_timeout_sec=1",
                                 std::string("--default_access_key_id=") + test::kFakeZaqAccessKeyId,
                                 std::string("--default_access_key=") + test::kFakeZaqAccessKeySecret}));

        const std::string warning = "failed to send request:network error\toperation:retry later";
        const std::string why = "invalid response body; no answer: " + c.reason;
        EXPECT_TRUE(WaitUntil(
            [&] {
                const std::string log = agent.Log();
                const size_t at = log.find(warning);
                return at != std::string::npos && log.find("errMsg:" + why, at) != std::string::npos;
            },
            AgentRun::kTimeout))
            << agent.Log();
        // The retry fails too, a second or so later.
        const std::string alarm = "\"alarm_type\":\"SEND_DATA_FAIL_ALARM\"";
        EXPECT_TRUE(WaitUntil(
            [&] {
                const std::string alarms = ReadAll(agent.Dir().File("data/self_alarms.json"));
                return alarms.find(alarm) != std::string::npos && alarms.find(why) != std::string::npos;
            },
            AgentRun::kTimeout))
            << ReadAll(agent.Dir().File("data/self_alarms.json"));
        EXPECT_EQ(0, agent.Stop(SIGTERM));
    }
}

} // namespace ferrow
