// Runs a program as a child process for tests that exercise a built executable: start
// it with arguments, send it signals, wait for its exit within a time-out. A child
// still running when the object goes away is killed and reaped. In a cross build a
// program of the build itself is started through the build's emulator.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ferrow::test {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `path` (also its argv[0]) with `args`, in the directory `workDir`, with
    // standard output and error appended to `outputPath` (standard error to
    // `errorPath` when one is given). False when it cannot start.
    bool Start(const std::string& path,
               const std::vector<std::string>& args,
               const std::string& workDir,
               const std::string& outputPath,
               const std::string& errorPath = "");
    // From the next Start on, the child runs with at most `limit` descriptors, as under
    // `ulimit -n`: soft and hard limit alike, so it cannot raise it; 0 (the default)
    // leaves the limits as they are.
    void SetDescriptorLimit(uint64_t limit) { mDescriptorLimit = limit; }
    pid_t Pid() const { return mPid; }
    bool Signal(int signal) const;
    // Waits at most `timeout` for the child to end and stores its wait status; false on
    // a time-out, after which the child is killed.
    bool WaitExit(std::chrono::milliseconds timeout, int& status);

private:
    pid_t mPid = -1;
    uint64_t mDescriptorLimit = 0;
};

// Runs `body` in a forked child, which reports through the descriptor it is given
// and ends itself; returns what it wrote and leaves its wait status in `status`.
std::string RunForked(const std::function<void(int report)>& body, int& status);

// Checks `condition` until it holds or `timeout` has passed; the result of the last check.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The bound of WaitUntil for a condition that holds almost at once: only a failing test
// waits it out.
inline constexpr std::chrono::seconds kWaitTimeout{30};
// The bound for a load that many threads work through, which a loaded machine slows down.
inline constexpr std::chrono::seconds kLoadWaitTimeout{120};

// A size field of /proc/<pid>/status ("VmRSS", "VmHWM", ...) in KiB; 0 when it cannot be
// read.
uint64_t ProcessStatusKiB(pid_t pid, const std::string& field);

} // namespace ferrow::test
