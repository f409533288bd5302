// The built agent keeping unsent log-service data across a restart: a file pipeline
// into "flusher_zaq" while the fake service answers 503 to everything; at SIGTERM the
// queued items go to one encrypted buffer file, and the next run, with the service
// healthy, resends every record and deletes the file. Without a buffer key what the
// exit cannot send is counted in an alarm that reaches the alarm output, and read again
// after the next start.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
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
// mode does, until its time runs out. What it could not send is counted in a warning,
// and the checkpoint written at exit does not cover it: the next start reads it again,
// and every line arrives once. So no discard alarm is raised, which would page for a
// stop that lost nothing.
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

    const std::string log = mAgent.Log();
    std::smatch amount;
    ASSERT_TRUE(std::regex_search(
        log, amount, std::regex(R"(data left at exit, read again after the next start:(\d+) items queued)")))
        << log;
    EXPECT_NE("0", amount[1].str());
    EXPECT_EQ(std::string::npos, log.find("data left at exit:")) << log;
    EXPECT_NE(std::string::npos, log.find("data lost at exit is read again after the next start")) << log;
    // The alarm pipeline wrote the self-monitor's last pass, in which the alarm came before.
    const std::string alarms = test::ReadAll(mAgent.Dir().File("data/self_alarms.json"));
    EXPECT_EQ(std::string::npos, alarms.find("DISCARD_DATA_ALARM")) << alarms;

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

// Records kept for an endpoint no flusher names any more reach their project on the
// endpoint the mended configuration names for it: a misspelt endpoint, the stop, the
// spelling mended, the start, and every line arrives once.
TEST_F(DiskBufferRestartTest, RecordsForAMisspeltEndpointReachTheMendedOneOnce) {
    constexpr int kLines = 20;
    const std::string agentConfig = mAgent.Dir().Write(
        "quenlo_config.json", R"({"ferrow_sys_conf_dir": ")" + mAgent.Dir().File("sys") + R"("})");
    chmod(agentConfig.c_str(), 0600);
    const auto pipeline = [&](const std::string& endpoint) {
        mAgent.Dir().Write("sys/config/local/app.json",
                           R"({"inputs": [{"Type": "input_file", "FilePaths": [")" + mAgent.Dir().File("logs/*.log")
                               + R"("]}], "flushers": [{"Type": "flusher_zaq", "Project": "proj", "Logstore": "app",
                               "Endpoint": ")" + endpoint + R"("}]})");
    };
    pipeline("zaq.tset");
    FakeZaqService service;
    ASSERT_TRUE(mAgent.Start(Args()));
    std::string text;
    for (int i = 0; i < kLines; ++i) {
        text += Line(i) + "\n";
    }
    mAgent.Dir().Write("logs/app.log", text);
    // A host that does not resolve: the send fails and the item waits in its queue.
    ASSERT_TRUE(WaitUntil([&] { return mAgent.Log().find("failed to send request") != std::string::npos; },
                          AgentRun::kTimeout))
        << mAgent.Log();
    int status = mAgent.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << mAgent.Log();
    ASSERT_EQ(1U, BufferFiles(mAgent.Dir().Path()).size()) << mAgent.Log();
    EXPECT_EQ(0U, service.RecordCount());

    pipeline("zaq.test");
    ASSERT_TRUE(mAgent.Start(Args()));
    const auto delivered = [&] {
        return BufferFiles(mAgent.Dir().Path()).empty() && ArrivedLines(service).size() == static_cast<size_t>(kLines);
    };
    ASSERT_TRUE(WaitUntil(delivered, AgentRun::kTimeout)) << ArrivedLines(service).size() << "\n" << mAgent.Log();
    status = mAgent.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::map<std::string, int> arrived = ArrivedLines(service);
    EXPECT_EQ(static_cast<size_t>(kLines), arrived.size());
    for (const auto& [line, count] : arrived) {
        EXPECT_EQ(1, count) << line;
    }
    EXPECT_NE(std::string::npos, mAgent.Log().find("sent to their project's configured endpoint")) << mAgent.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Modes,
    DiskBufferDiscardAtExitTest,
    ::testing::Values(ExitMode{"Default", {"--flusher_runner_exit_timeout_sec=1"}},
                      ExitMode{"FullDrain", {"--enable_full_drain_mode=true", "--flusher_runner_exit_timeout_sec=1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A file renamed away (as logrotate does) before a stop in an outage, read to its end
// by then (its reader in the pool of finished rotated files) or only partly (still the
// front of its queue), or not renamed; with a buffer key the exit keeps what it could
// not send in a buffer file, without one it takes the saved positions back. Whichever:
// after a start with the service up every line arrives once. A pooled file taken back
// was restored into the pool, where nothing read it again.
enum class Rotation { kReadToItsEnd, kPartlyRead, kNone };

struct StopCase {
    const char* name;
    Rotation rotation;
    bool key;
};

void PrintTo(const StopCase& stop, std::ostream* out) {
    *out << stop.name;
}

class RotatedAtStopTest : public DiskBufferRestartTest, public ::testing::WithParamInterface<StopCase> {
protected:
    // The index in its queue the exit's checkpoint gives the reader of the file at
    // `path`; -3 when the checkpoint has no such entry.
    int IndexAtExit(const std::string& path) const {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) {
            return -3;
        }
        Json::Value root;
        std::istringstream in(test::ReadAll(mAgent.Dir().File("checkpoint/ferrow_check_point")));
        std::string error;
        if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &error)) {
            return -3;
        }
        for (const Json::Value& entry : root["check_point"]) {
            if (entry["inode"].asUInt64() == info.st_ino) {
                return entry["idx_in_reader_array"].asInt();
            }
        }
        return -3;
    }
};

TEST_P(RotatedAtStopTest, EveryLineArrivesOnceAfterTheStart) {
    const StopCase& stop = GetParam();
    // The agent holds two sender items and two process-queue items of 512 KiB at most:
    // a file of several MiB is read only partly while nothing is sent.
    const std::vector<std::string> small
        = {"--flusher_runner_exit_timeout_sec=1", "--sender_queue_capacity=2", "--bounded_process_queue_capacity=2"};
    const std::string padding(stop.rotation == Rotation::kPartlyRead ? 120 : 0, 'x');
    const int first = stop.rotation == Rotation::kPartlyRead ? 60000 : kEvents;
    auto text = [&](int from, int to) {
        std::string lines;
        for (int i = from; i < to; ++i) {
            lines += Line(i) + padding + "\n";
        }
        return lines;
    };
    WriteConfiguration();
    int written = first;
    {
        FakeZaqService down;
        LineCounter seen;
        down.SetHandler([&](const test::ZaqRequest& request) {
            seen.Add(request);
            return ZaqAnswer::Error(503, "ServerBusy", "down");
        });
        std::vector<std::string> args = Args(stop.key);
        args.insert(args.end(), small.begin(), small.end());
        // Watched from the start: a file found written when its directory is first
        // watched is read from its tail.
        std::filesystem::create_directories(mAgent.Dir().File("logs"));
        ASSERT_TRUE(mAgent.Start(args));
        ASSERT_TRUE(WaitUntil([&] { return test::LoggedBy(mAgent.LogSinceStart(), mAgent.Pid(), "file server:started"); },
                              AgentRun::kTimeout))
            << mAgent.Log();
        mAgent.Dir().Write("logs/app.log", text(0, first));
        if (stop.rotation == Rotation::kPartlyRead) {
            ASSERT_TRUE(WaitUntil([&] { return mAgent.Log().find("logprocess queue is full") != std::string::npos; },
                                  AgentRun::kTimeout))
                << mAgent.Log();
        } else {
            ASSERT_TRUE(WaitUntil([&] { return seen.Size() == static_cast<size_t>(first); }, AgentRun::kTimeout))
                << seen.Size() << "\n" << mAgent.Log();
        }
        if (stop.rotation != Rotation::kNone) {
            std::filesystem::rename(mAgent.Dir().File("logs/app.log"), mAgent.Dir().File("logs/app.log.1"));
            mAgent.Dir().Write("logs/app.log", text(first, first + kEvents));
            written += kEvents;
            if (stop.rotation == Rotation::kReadToItsEnd) {
                // The successor read: the renamed file was read to its end and pooled.
                ASSERT_TRUE(WaitUntil([&] { return seen.Size() == static_cast<size_t>(written); },
                                      AgentRun::kTimeout))
                    << seen.Size() << "\n" << mAgent.Log();
            }
        }
        const int status = mAgent.Stop(SIGTERM);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << mAgent.Log();
        EXPECT_EQ(0U, down.RecordCount());
    }
    if (stop.rotation != Rotation::kNone) {
        const int index = IndexAtExit(mAgent.Dir().File("logs/app.log.1"));
        if (stop.rotation == Rotation::kReadToItsEnd) {
            EXPECT_EQ(-2, index) << "pooled at the stop";
        } else {
            EXPECT_EQ(0, index) << "the front of its queue at the stop";
        }
    }

    FakeZaqService healthy;
    ASSERT_TRUE(mAgent.Start(Args(stop.key)));
    ASSERT_TRUE(WaitUntil([&] { return ArrivedLines(healthy).size() == static_cast<size_t>(written); },
                          AgentRun::kTimeout))
        << ArrivedLines(healthy).size() << " of " << written << "\n" << mAgent.Log();
    const int status = mAgent.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::map<std::string, int> arrived = ArrivedLines(healthy);
    EXPECT_EQ(static_cast<size_t>(written), arrived.size());
    for (const auto& [line, count] : arrived) {
        ASSERT_EQ(1, count) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stops,
    RotatedAtStopTest,
    ::testing::Values(StopCase{"RotatedAndReadToItsEndWithoutAKey", Rotation::kReadToItsEnd, false},
                      StopCase{"RotatedAndReadToItsEndWithAKey", Rotation::kReadToItsEnd, true},
                      StopCase{"RotatedAndPartlyReadWithoutAKey", Rotation::kPartlyRead, false},
                      StopCase{"RotatedAndPartlyReadWithAKey", Rotation::kPartlyRead, true},
                      StopCase{"NotRotatedWithoutAKey", Rotation::kNone, false},
                      StopCase{"NotRotatedWithAKey", Rotation::kNone, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace ferrow
