// stop_fault_run: one run of an operator's everyday stop against the built agent
// collecting one log file into the fake log service (test/support/FileRoad.h). A writer
// appends numbered lines at a steady rate to "app.log"; at --signal_at seconds the agent
// gets --signal (TERM or HUP). A stopped agent is started again --restart_after seconds
// later; one that goes on after a SIGHUP runs to the end. With --buffer=key the agent
// has a buffer key; with --buffer=unusable it has one but its buffer directory is a
// tmpfs it cannot write (mounted read-only, or filled to the last byte). The service
// answers 503 from --outage_from for --outage_for seconds. With --rotate_at the writer
// renames app.log to app.log.1 at that second, as logrotate does, and writes on into a
// new app.log; the result says whether the renamed file was read to its end by the
// stop (its reader pooled) or only partly (still the front of its queue). Once writing ends and every line arrived (or
// none came for --quiet_for seconds) the agent is stopped with SIGTERM and one JSON line
// is printed: lines written, accepted by the service, lost and doubled, and what the
// agent's log and alarms said. Enters an isolated network itself (needs root);
// bench/end_to_end/stop_faults.sh runs the campaigns.
#include <fcntl.h>
#include <gflags/gflags.h>
#include <json/json.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "test/support/FakeZaqService.h"
#include "test/support/FileRoad.h"
#include "test/support/NumberedLogWriter.h"

DEFINE_string(scenario, "", "a name carried into the results");
DEFINE_string(signal, "TERM", "the signal mid-stream: TERM or HUP");
DEFINE_string(buffer, "none", "none (no file_encryption_key), key (one) or unusable (a key, a directory it cannot write)");
DEFINE_string(unusable, "readonly", "how the buffer directory cannot be used: readonly or full");
DEFINE_double(write_seconds, 20, "how long the writer appends");
DEFINE_uint64(rate, 20000, "lines a second");
DEFINE_uint64(padding, 132, "padding bytes of a record (about 150 bytes a record)");
DEFINE_double(signal_at, 8, "second of writing at which the signal is sent");
DEFINE_double(restart_after, 2, "seconds after a stop ended at which the agent starts again");
DEFINE_double(rotate_at, -1, "second of writing at which app.log is renamed to app.log.1; <0: never");
DEFINE_double(outage_from, -1, "second of writing at which the service starts answering 503; <0: none");
DEFINE_double(outage_for, 0, "seconds of the outage");
DEFINE_int32(exit_timeout, 0, "the agent's flusher_runner_exit_timeout_sec; 0: its default");
DEFINE_double(quiet_for, 30, "seconds without any arrival after which the run stops waiting");
DEFINE_string(agent, "", "an agent executable to run in place of the built one (an earlier build, for comparison)");

namespace ferrow {
namespace {

using Clock = std::chrono::steady_clock;
using test::Delivery;
using test::FakeZaqService;
using test::FileRoadAgent;
using test::NumberedLogWriter;
using test::Weather;

constexpr char kFile[] = "app.log";
constexpr auto kTick = std::chrono::milliseconds(10);
// Longer than the agent's default exit time-out and the threads' ends after it.
constexpr int kStopWaitSeconds = 180;

constexpr auto Seconds = test::FractionalSeconds;
constexpr auto Ending = test::MessageEnding;

// How often `part` stands in `text`.
size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// The writer's thread: appends at a steady rate; the run's thread reads the count.
class SteadyWriter {
public:
    explicit SteadyWriter(const std::string& dir) : mWriter(dir, {kFile}, FLAGS_padding) {}

    void Run() {
        const auto start = Clock::now();
        const auto end = start + Seconds(FLAGS_write_seconds);
        bool rotated = FLAGS_rotate_at < 0;
        for (auto tick = start; tick < end; tick += kTick) {
            std::this_thread::sleep_until(tick);
            AppendDue(start, Clock::now());
            if (!rotated && Clock::now() >= start + Seconds(FLAGS_rotate_at)) {
                rotated = true;
                std::lock_guard<std::mutex> lock(mMutex);
                mRotatedDevInode = DevInodeOf(mWriter.Path(0));
                mWriter.RotateByRename(0, std::string(kFile) + ".1");
            }
        }
        AppendDue(start, end);
    }
    // The device and inode of the renamed file; 0 and 0 before the rename.
    std::pair<uint64_t, uint64_t> Rotated() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRotatedDevInode;
    }
    uint64_t Written() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWriter.Written(0);
    }
    // Only once Run returned.
    const NumberedLogWriter& Writer() const { return mWriter; }

private:
    void AppendDue(Clock::time_point start, Clock::time_point now) {
        std::lock_guard<std::mutex> lock(mMutex);
        const double elapsed = std::chrono::duration<double>(now - start).count();
        const auto due = static_cast<uint64_t>(elapsed * static_cast<double>(FLAGS_rate));
        if (due > mWriter.Written(0)) {
            mWriter.Append(0, due - mWriter.Written(0));
        }
    }

    static std::pair<uint64_t, uint64_t> DevInodeOf(const std::string& path) {
        struct stat info {};
        return stat(path.c_str(), &info) == 0 ? std::pair<uint64_t, uint64_t>(info.st_dev, info.st_ino)
                                              : std::pair<uint64_t, uint64_t>(0, 0);
    }

    mutable std::mutex mMutex;
    NumberedLogWriter mWriter;
    std::pair<uint64_t, uint64_t> mRotatedDevInode{0, 0};
};

class StopRun {
public:
    StopRun() {
        FakeZaqService::Options options;
        options.keepRequests = false;
        mZaq = std::make_unique<FakeZaqService>(options);
        std::shared_ptr<Weather> weather = mWeather;
        mZaq->SetHandler([weather](const test::ZaqRequest&) { return weather->Answer(); });
        mRoad.multiline = false;
        mRoad.parse = false;
        mRoad.padding = FLAGS_padding;
        mRoad.encryptionKey = FLAGS_buffer != "none";
        if (FLAGS_exit_timeout > 0) {
            mRoad.agentExtra += ", \"flusher_runner_exit_timeout_sec\": " + std::to_string(FLAGS_exit_timeout);
        }
        mDelivery = std::make_unique<Delivery>(*mZaq, mRoad, true);
    }

    bool Run() {
        if (FLAGS_buffer == "unusable" && !MountUnusableBufferDir()) {
            return false;
        }
        mAgent.WriteConfiguration(mRoad);
        if (!FLAGS_agent.empty()) {
            std::filesystem::copy_file(FLAGS_agent, mAgent.Dir().File("quenlo"),
                                       std::filesystem::copy_options::overwrite_existing);
        }
        // The repository's alarm pipeline beside the data's: the alarms an operator reads.
        setenv("QUENLO_WORK_DIR", mAgent.Dir().Path().c_str(), 1);
        std::filesystem::create_directories(mAgent.Dir().File("data"));
        std::filesystem::copy_file(QUENLO_SOURCE_DIR "/scripts/pipelines/self_alarms.json",
                                   mAgent.Dir().File("sys/config/local/self_alarms.json"));
        if (!Start()) {
            return false;
        }
        SteadyWriter writer(mAgent.Logs());
        std::atomic<bool> writing{true};
        std::thread thread([&] {
            writer.Run();
            writing = false;
        });
        const bool drove = Drive(writing, writer);
        thread.join();
        if (!drove) {
            return false;
        }
        Settle(writer);
        const ::testing::AssertionResult stopped = mAgent.StopCleanly();
        mFinalStopOk = static_cast<bool>(stopped);
        if (!stopped) {
            std::cerr << "final stop: " << Ending(stopped.message()) << std::endl;
        }
        Report(writer);
        if (!mBufferDir.empty()) {
            umount2(mBufferDir.c_str(), MNT_DETACH);
        }
        return true;
    }

private:
    // A tmpfs of the agent's user only, read-only or full to the last byte, as the
    // agent's "buffer_file_path". The run's mount namespace is its own.
    bool MountUnusableBufferDir() {
        mBufferDir = mAgent.Dir().File("buffer");
        std::filesystem::create_directories(mBufferDir);
        const bool readOnly = FLAGS_unusable == "readonly";
        if (mount("tmpfs", mBufferDir.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, "size=64k,mode=0700") != 0) {
            std::cerr << "cannot mount a tmpfs on " << mBufferDir << ": " << std::strerror(errno) << std::endl;
            return false;
        }
        if (!readOnly) {
            FILE* filler = std::fopen((mBufferDir + "/filler").c_str(), "w");
            const std::string block(4096, 'f');
            while (filler != nullptr && std::fwrite(block.data(), 1, block.size(), filler) == block.size()
                   && std::fflush(filler) == 0) {
            }
            if (filler != nullptr) {
                std::fclose(filler);
            }
            // What stdio kept back of the last block: down to the byte.
            const int fd = ::open((mBufferDir + "/filler").c_str(), O_WRONLY | O_APPEND);
            while (fd >= 0 && ::write(fd, "f", 1) == 1) {
            }
            if (fd >= 0) {
                ::close(fd);
            }
        }
        mRoad.agentExtra += ", \"buffer_file_path\": \"" + mBufferDir + "\"";
        return true;
    }

    // With the agent's own batching and timeouts, unlike the road tests' shortened ones:
    // at a stop its batches are still open.
    ::testing::AssertionResult StartWithDefaults() {
        ::testing::AssertionResult started = mAgent.Start({"--ferrow_mode=true"});
        if (!started) {
            return started;
        }
        if (!test::WaitUntil([&] { return test::LoggedBy(mAgent.LogSinceStart(), mAgent.Pid(), "file server:started"); },
                             test::kRoadTimeout)) {
            return ::testing::AssertionFailure() << "no file server; log:\n" << mAgent.Log();
        }
        return ::testing::AssertionSuccess();
    }

    bool Start() {
        const ::testing::AssertionResult started = StartWithDefaults();
        if (!started) {
            const std::string message = started.message();
            std::cerr << "cannot start the agent: " << message.substr(0, message.find('\n')) << "\n"
                      << Ending(message) << "\noutput:\n" << Ending(mAgent.Output()) << std::endl;
            return false;
        }
        ++mStarts;
        return true;
    }

    // The signal mid-stream, the stop and the start after it, the outage.
    bool Drive(const std::atomic<bool>& writing, const SteadyWriter& writer) {
        const auto start = Clock::now();
        const bool outage = FLAGS_outage_from >= 0 && FLAGS_outage_for > 0;
        const auto outageStart = start + Seconds(FLAGS_outage_from);
        const auto outageEnd = outageStart + Seconds(FLAGS_outage_for);
        const auto signalAt = start + Seconds(FLAGS_signal_at);
        bool signalled = false;
        bool down = false;
        Clock::time_point restartAt = Clock::time_point::max();
        while (writing || down || restartAt != Clock::time_point::max()) {
            const auto now = Clock::now();
            const bool inOutage = outage && now >= outageStart && now < outageEnd;
            mWeather->kind = inOutage ? Weather::Kind::Down : Weather::Kind::Fine;
            if (!signalled && now >= signalAt) {
                signalled = true;
                if (!SendSignal()) {
                    return false;
                }
                NoteRotatedAtStop(writer);
                if (!mAgent.Running()) {
                    down = true;
                    restartAt = Clock::now() + Seconds(FLAGS_restart_after);
                }
            }
            if (down && now >= restartAt && (!inOutage || now >= outageEnd)) {
                down = false;
                restartAt = Clock::time_point::max();
                if (!Start()) {
                    return false;
                }
            }
            mDelivery->Sync();
            mZaq->WaitForRecords(mZaq->RecordCount() + 1, std::chrono::milliseconds(100));
        }
        mWeather->kind = Weather::Kind::Fine;
        return true;
    }

    bool SendSignal() {
        mFirstLog = mAgent.Log();
        if (FLAGS_signal == "HUP") {
            mAgent.Signal(SIGHUP);
            // The main loop logs it within a pass; a killed agent ends at once.
            test::WaitUntil([&] { return !mAgent.Running() || mAgent.Log().find("received signal:SIGHUP") != std::string::npos; },
                            std::chrono::seconds(10));
            mHupSurvived = mAgent.Running();
            if (!mHupSurvived) {
                mSignalStatus = mAgent.WaitExit();
            }
            return true;
        }
        // The agent's own exit time-out (60 s by default) may pass before it ends: the
        // stop waits out more than that, so that the default settings can be run.
        mAgent.Signal(SIGTERM);
        test::WaitUntil([&] { return !mAgent.Running(); }, std::chrono::seconds(kStopWaitSeconds));
        mSignalStatus = mAgent.WaitExit();
        mStopOk = WIFEXITED(mSignalStatus) && WEXITSTATUS(mSignalStatus) == 0;
        if (!mStopOk) {
            std::cerr << "SIGTERM: status " << mSignalStatus << "\n" << Ending(mAgent.Log()) << std::endl;
        }
        mFirstLog = mAgent.Log();
        // Before the next start writes the file anew.
        mFirstAlarms = test::ReadAll(mAgent.Dir().File("data/self_alarms.json"));
        return mSignalStatus != -1;
    }

    // Where the stop's checkpoint left the renamed file's reader: "pooled" (read to its
    // end), "queued" (still to be read on), "none" (no entry); empty without a rename.
    void NoteRotatedAtStop(const SteadyWriter& writer) {
        const auto [dev, inode] = writer.Rotated();
        if (inode == 0) {
            return;
        }
        mRotatedAtStop = "none";
        Json::Value root;
        std::istringstream in(test::ReadAll(mAgent.CheckpointFile()));
        std::string error;
        if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &error)) {
            return;
        }
        for (const Json::Value& entry : root["check_point"]) {
            if (entry["inode"].asUInt64() == inode && entry["dev"].asUInt64() == dev) {
                mRotatedAtStop = entry["idx_in_reader_array"].asInt() == -2 ? "pooled" : "queued";
            }
        }
    }

    // Until every line arrived, or none came for a while.
    void Settle(const SteadyWriter& writer) {
        auto lastArrival = Clock::now();
        size_t seen = 0;
        while (!mDelivery->Complete(writer.Writer(), 0)) {
            const size_t now = mZaq->RecordCount();
            if (now != seen) {
                seen = now;
                lastArrival = Clock::now();
            } else if (Clock::now() - lastArrival > Seconds(FLAGS_quiet_for)) {
                break;
            }
            mZaq->WaitForRecords(now + 1, std::chrono::milliseconds(200));
        }
    }

    void Report(const SteadyWriter& writer) {
        const test::LineLedger::FileCounts counts = mDelivery->Count(writer.Writer(), 0);
        const std::string log = mAgent.Log();
        const std::string& alarms = mFirstAlarms;
        // What the first life said at its start and at the stop.
        const bool startError
            = !mBufferDir.empty() && mFirstLog.find("disk buffer directory cannot be used:" + mBufferDir) != std::string::npos;
        const bool startAlarm = !mBufferDir.empty()
            && alarms.find("disk buffer directory cannot be used: " + mBufferDir) != std::string::npos;
        uint64_t leftItems = 0;
        uint64_t leftBytes = 0;
        const std::regex left(R"(data left at exit(?:, read again after the next start)?:(\d+) items queued \((\d+) raw bytes\), (\d+) items still being sent)");
        for (auto it = std::sregex_iterator(mFirstLog.begin(), mFirstLog.end(), left); it != std::sregex_iterator();
             ++it) {
            leftItems += std::stoull((*it)[1].str()) + std::stoull((*it)[3].str());
            leftBytes += std::stoull((*it)[2].str());
        }
        std::ostringstream json;
        json << "{\"scenario\":\"" << FLAGS_scenario << "\",\"signal\":\"" << FLAGS_signal << "\",\"buffer\":\""
             << FLAGS_buffer << (FLAGS_buffer == "unusable" ? "-" + FLAGS_unusable : std::string()) << "\""
             << ",\"written\":" << writer.Written() << ",\"accepted\":" << counts.received << ",\"lost\":"
             << counts.missing << ",\"doubled\":" << counts.doubled << ",\"starts\":" << mStarts
             << ",\"stop_ok\":" << (FLAGS_signal == "TERM" ? (mStopOk ? "true" : "false") : "null")
             << ",\"hup_survived\":" << (FLAGS_signal == "HUP" ? (mHupSurvived ? "true" : "false") : "null")
             << ",\"signal_status\":" << mSignalStatus << ",\"final_stop_ok\":" << (mFinalStopOk ? "true" : "false")
             << ",\"buffer_error_at_start\":" << (startError ? "true" : "false")
             << ",\"buffer_alarm_at_start\":" << (startAlarm ? "true" : "false")
             << ",\"left_at_exit_items\":" << leftItems << ",\"left_at_exit_raw_bytes\":" << leftBytes
             << ",\"left_at_exit_alarm\":"
             << (alarms.find("data left at exit: ") != std::string::npos ? "true" : "false")
             << ",\"files_read_again\":" << Occurrences(mFirstLog, "data lost at exit is read again after the next start")
             << ",\"rotated_at_stop\":" << (mRotatedAtStop.empty() ? "null" : "\"" + mRotatedAtStop + "\"")
             << ",\"corrupted\":" << mDelivery->Corrupted() << "}";
        std::cout << json.str() << std::endl;
    }

    std::shared_ptr<Weather> mWeather = std::make_shared<Weather>();
    test::Road mRoad;
    std::unique_ptr<FakeZaqService> mZaq;
    std::unique_ptr<Delivery> mDelivery;
    std::string mBufferDir;
    std::string mFirstLog;
    std::string mFirstAlarms;
    std::string mRotatedAtStop;
    uint64_t mStarts = 0;
    int mSignalStatus = 0;
    bool mStopOk = false;
    bool mHupSurvived = false;
    bool mFinalStopOk = false;
    // Last: the agent ends before the service it talks to.
    FileRoadAgent mAgent;
};

} // namespace
} // namespace ferrow

int main(int argc, char** argv) {
    gflags::SetUsageMessage("one stop of the built agent mid-stream; prints one JSON line");
    gflags::ParseCommandLineFlags(&argc, &argv, true);
    if ((FLAGS_signal != "TERM" && FLAGS_signal != "HUP")
        || (FLAGS_buffer != "none" && FLAGS_buffer != "key" && FLAGS_buffer != "unusable")
        || (FLAGS_unusable != "readonly" && FLAGS_unusable != "full")) {
        std::cerr << "--signal is TERM or HUP, --buffer none, key or unusable, --unusable readonly or full" << std::endl;
        return 2;
    }
    if (!ferrow::test::EnterFakeZaqNetwork()) {
        return 1;
    }
    ferrow::StopRun run;
    return run.Run() ? 0 : 1;
}
