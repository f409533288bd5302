// The built agent keeping unsent log-service data across a restart: a file pipeline
// into "flusher_zaq" while the fake service answers 503 to everything; at SIGTERM the
// queued items go to one encrypted buffer file, and the next run, with the service
// healthy, resends every record and deletes the file. Without a buffer key what the
// exit cannot send is counted in an alarm that reaches the alarm output, and read again
// after the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test/support/AgentRun.h"
#include "test/support/FakeZaqService.h"
#include "test/support/ScopedEnv.h"

namespace ferrow {
namespace {

using test::AgentRun;
using test::FakeZaqService;
using test::WaitUntil;
using test::ZaqAnswer;

constexpr int kEvents = 2000;

std::string Line(int i) {
    return "event-" + std::to_string(i);
}

// The log lines of every request the service saw, accepted or not.
class LineCounter {
public:
    void Add(const test::ZaqRequest& request) {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& group : request.groups) {
            for (const auto& log : group.logs()) {
                for (const auto& content : log.contents()) {
                    if (content.key() == "content") {
                        mLines.insert(content.value());
                    }
                }
            }
        }
    }
    size_t Size() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines.size();
    }

private:
    mutable std::mutex mMutex;
    std::set<std::string> mLines;
};

// How often each log line arrived in the records the service accepted.
std::map<std::string, int> ArrivedLines(const FakeZaqService& service) {
    std::map<std::string, int> arrived;
    for (const auto& record : service.Records()) {
        for (const auto& log : record.group.logs()) {
            for (const auto& content : log.contents()) {
                if (content.key() == "content") {
                    ++arrived[content.value()];
                }
            }
        }
    }
    return arrived;
}

// The buffer files in the compatibility layout's buffer directory beside the executable.
std::vector<std::string> BufferFiles(const std::string& dir) {
    std::vector<std::string> files;
    for (const std::string& name : test::FilesIn(dir + "/checkpoint")) {
        if (name.find("_buffer_file_") != std::string::npos) {
            files.push_back(name);
        }
    }
    return files;
}

class DiskBufferRestartTest : public ::testing::Test {
protected:
    void WriteConfiguration() {
        const std::string agentConfig = mAgent.Dir().Write(
            "quenlo_config.json", R"({"ferrow_sys_conf_dir": ")" + mAgent.Dir().File("sys") + R"("})");
        chmod(agentConfig.c_str(), 0600);
        mAgent.Dir().Write("sys/config/local/app.json",
                           R"({"inputs": [{"Type": "input_file", "FilePaths": [")" + mAgent.Dir().File("logs/*.log")
                               + R"("]}],
            "flushers": [{"Type": "flusher_zaq", "Project": "proj", "Logstore": "app", "Endpoint": "zaq.test"}]})");
    }
    // Open batches are flushed on every pass of the processing thread, not after a 3 s
    // batch time-out: the first run waits until every line was refused once.
    std::vector<std::string> Args(bool withKey = true) const {
        std::vector<std::string> args{"--ferrow_mode=true", "--batch_send_interval=0",
                                      "--default_flush_merged_buffer_interval=0",
                                      std::string("--default_access_key_id=") + test::kFakeZaqAccessKeyId,
                                      std::string("--default_access_key=") + test::kFakeZaqAccessKeySecret};
        if (withKey) {
            args.push_back(std::string("--file_encryption_key=") + AgentRun::kFileEncryptionKey);
        }
        return args;
    }
    // A run while the service refuses everything, stopped with SIGTERM once every line
    // was refused once; `extra` are further flags.
    void RunThroughAnOutage(bool withKey, const std::vector<std::string>& extra = {}) {
        FakeZaqService down;
        LineCounter seen;
        down.SetHandler([&](const test::ZaqRequest& request) {
            seen.Add(request);
            return ZaqAnswer::Error(503, "ServerBusy", "down");
        });
        std::vector<std::string> args = Args(withKey);
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(mAgent.Start(args));
        std::string text;
        for (int i = 0; i < kEvents; ++i) {
            text += Line(i) + "\n";
        }
        mAgent.Dir().Write("logs/app.log", text);
        ASSERT_TRUE(WaitUntil([&] { return seen.Size() == static_cast<size_t>(kEvents); }, AgentRun::kTimeout))
            << seen.Size() << "\n" << mAgent.Log();
        const int status = mAgent.Stop(SIGTERM);
        ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << mAgent.Log();
        EXPECT_EQ(0, WEXITSTATUS(status));
        EXPECT_EQ(0U, down.RecordCount());
    }

    AgentRun mAgent{"harvane.LOG"};
};

} // namespace

TEST_F(DiskBufferRestartTest, QueuedDataSurvivesTheRestartAndArrivesOnce) {
    WriteConfiguration();
    ASSERT_NO_FATAL_FAILURE(RunThroughAnOutage(true));
    ASSERT_EQ(1U, BufferFiles(mAgent.Dir().Path()).size()) << mAgent.Log();

    FakeZaqService healthy;
    ASSERT_TRUE(mAgent.Start(Args()));
    // The service records a request once its answer is out, and the agent may delete
    // the file before that: the wait is for both.
    const auto resent = [&] {
        return BufferFiles(mAgent.Dir().Path()).empty()
            && ArrivedLines(healthy).size() == static_cast<size_t>(kEvents);
    };
    ASSERT_TRUE(WaitUntil(resent, AgentRun::kTimeout)) << ArrivedLines(healthy).size() << "\n" << mAgent.Log();
    const int status = mAgent.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::map<std::string, int> arrived = ArrivedLines(healthy);
    EXPECT_EQ(static_cast<size_t>(kEvents), arrived.size());
    for (const auto& [line, count] : arrived) {
        EXPECT_EQ(1, count) << line;
    }
    // Read once the agent has ended: it logs the deletion after the file is gone.
    EXPECT_NE(std::string::npos, mAgent.Log().find("send buffer file success, delete buffer file"));
}

// Without a key no buffer takes the data: the exit sends what is queued, as full drain
// mode does, until its time runs out. What it could not send is counted in the discard
// alarm, raised before the self-monitor's last pass, which the repository's alarm
// pipeline still writes to its file; and the checkpoint written at exit does not cover
// it: the next start reads it again, and every line arrives once.
struct ExitMode {
    const char* name;
    std::vector<std::string> flags;
};

void PrintTo(const ExitMode& mode, std::ostream* out) {
    *out << mode.name;
}

class DiskBufferDiscardAtExitTest : public DiskBufferRestartTest, public ::testing::WithParamInterface<ExitMode> {};

TEST_P(DiskBufferDiscardAtExitTest, WithoutAKeyWhatTheExitCannotSendIsCountedAndReadAgainAfterTheStart) {
    WriteConfiguration();
    test::ScopedEnv env;
    env.Set("QUENLO_WORK_DIR", mAgent.Dir().Path());
    std::filesystem::create_directories(mAgent.Dir().File("data"));
    std::filesystem::copy_file(QUENLO_SOURCE_DIR "/scripts/pipelines/self_alarms.json",
                               mAgent.Dir().File("sys/config/local/self_alarms.json"));
    ASSERT_NO_FATAL_FAILURE(RunThroughAnOutage(false, GetParam().flags));
    EXPECT_TRUE(BufferFiles(mAgent.Dir().Path()).empty());

    // The amount the error line gives is the one the alarm carries.
    const std::string log = mAgent.Log();
    std::smatch amount;
    ASSERT_TRUE(std::regex_search(log, amount, std::regex(R"(data left at exit:(\d+) items queued \((\d+) raw bytes\))")))
        << log;
    EXPECT_NE("0", amount[1].str());
    EXPECT_NE(std::string::npos, log.find("data lost at exit is read again after the next start")) << log;
    const std::string alarms = test::ReadAll(mAgent.Dir().File("data/self_alarms.json"));
    const std::string message
        = "data left at exit: " + amount[1].str() + " items queued (" + amount[2].str() + " raw bytes)";
    EXPECT_NE(std::string::npos, alarms.find(R"("alarm_type":"DISCARD_DATA_ALARM")")) << alarms;
    EXPECT_NE(std::string::npos, alarms.find(message)) << message << "\n" << alarms;

    FakeZaqService healthy;
    ASSERT_TRUE(mAgent.Start(Args(false)));
    ASSERT_TRUE(WaitUntil([&] { return ArrivedLines(healthy).size() == static_cast<size_t>(kEvents); },
                          AgentRun::kTimeout))
        << ArrivedLines(healthy).size() << "\n" << mAgent.Log();
    const int status = mAgent.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const auto& [line, count] : ArrivedLines(healthy)) {
        EXPECT_EQ(1, count) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes,
    DiskBufferDiscardAtExitTest,
    ::testing::Values(ExitMode{"Default", {"--flusher_runner_exit_timeout_sec=1"}},
                      ExitMode{"FullDrain", {"--enable_full_drain_mode=true", "--flusher_runner_exit_timeout_sec=1"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace ferrow
