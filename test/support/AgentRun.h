// One copy of the built agent in a directory of its own, started from another
// directory so that everything it creates must be placed beside the executable, for the
// tests that run the agent as a whole. `logFile` is where the agent's layout puts its
// log ("harvane.LOG" beside the executable with --ferrow_mode, the compatibility
// layout). Header-only: the executables that include it depend on the `quenlo` target.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test/support/AgentLog.h"
#include "test/support/ChildProcess.h"
#include "test/support/TempDir.h"

namespace ferrow::test {

class AgentRun {
public:
    // Generous: a slow or loaded machine must not fail a test; only a hang does.
    static constexpr std::chrono::seconds kTimeout{60};
    static constexpr char kReadyLine[] = "Harvane monitor:started";
    // A valid key for the agent's buffer-file encryption (--file_encryption_key).
    static constexpr char kFileEncryptionKey[] = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

    // QUENLO_AGENT_BINARY names another build of the agent to run (a campaign comparing
    // two builds); by default the one built beside the tests.
    explicit AgentRun(std::string logFile = "log/harvane.LOG")
        : mExe(mDir.File("quenlo")), mLogFile(std::move(logFile)) {
        const char* other = std::getenv("QUENLO_AGENT_BINARY");
        std::filesystem::copy_file(other != nullptr && other[0] != '\0' ? other : QUENLO_BINARY_DIR "/src/ferrow/quenlo",
                                   mExe);
        std::filesystem::create_directories(mDir.File("elsewhere"));
    }

    const TempDir& Dir() const { return mDir; }
    pid_t Pid() const { return mAgent.Pid(); }

    // From the next Start on, standard error goes to a file of its own (ErrorOutput).
    void SeparateErrorOutput() { mErrorFile = mDir.File("error.txt"); }
    // From the next Start on, the agent runs under `ulimit -n limit`; 0: as it is.
    void SetDescriptorLimit(uint64_t limit) { mAgent.SetDescriptorLimit(limit); }

    // Starts the agent and waits until its main loop is about to run.
    ::testing::AssertionResult Start(const std::vector<std::string>& args = {}) {
        mLogSizeAtStart = FileSize(mDir.File(mLogFile));
        if (!mAgent.Start(mExe, args, mDir.File("elsewhere"), mDir.File("output.txt"), mErrorFile)) {
            return ::testing::AssertionFailure() << "cannot start " << mExe;
        }
        if (!WaitUntil([&] { return LoggedBy(LogSinceStart(), Pid(), kReadyLine); }, kTimeout)) {
            return ::testing::AssertionFailure() << "not ready; log:\n" << Log() << "\noutput:\n" << Output();
        }
        return ::testing::AssertionSuccess();
    }

    // Sends `signal`; the wait status of the exit, or -1 when the agent hung.
    int Stop(int signal) {
        int status = -1;
        if (!mAgent.Signal(signal) || !mAgent.WaitExit(kTimeout, status)) {
            return -1;
        }
        return status;
    }

    // Waits for the agent to end by itself; the wait status, or -1 when it hung.
    int WaitExit() {
        int status = -1;
        return mAgent.WaitExit(kTimeout, status) ? status : -1;
    }
    // Sends `signal` without waiting for anything.
    bool Signal(int signal) { return mAgent.Signal(signal); }
    // Whether the agent still runs (it has not ended, whether or not it was waited for).
    bool Running() const {
        const std::string stat = ReadAll("/proc/" + std::to_string(Pid()) + "/stat");
        const size_t close = stat.rfind(')');
        return Pid() > 0 && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }

    std::string Log() const { return ReadAll(mDir.File(mLogFile)); }
    // What the log got since the last Start, also when it was rotated since.
    std::string LogSinceStart() const { return LogSince(mDir.File(mLogFile), mLogSizeAtStart); }
    // Standard output, and standard error unless SeparateErrorOutput was called.
    std::string Output() const { return ReadAll(mDir.File("output.txt")); }
    std::string ErrorOutput() const { return mErrorFile.empty() ? Output() : ReadAll(mErrorFile); }

private:
    TempDir mDir;
    std::string mExe;
    std::string mLogFile;
    std::string mErrorFile;
    ChildProcess mAgent;
    uint64_t mLogSizeAtStart = 0;
};

// How often `part` stands in `text` (an agent's log), without overlaps.
inline size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) {
        ++count;
    }
    return count;
}

} // namespace ferrow::test
