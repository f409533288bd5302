#include "test/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace ferrow::test {

ChildProcess::~ChildProcess() {
    if (mPid > 0) {
        kill(mPid, SIGKILL);
        int status = 0;
        waitpid(mPid, &status, 0);
    }
}

bool ChildProcess::Start(const std::string& path,
                         const std::vector<std::string>& args,
                         const std::string& workDir,
                         const std::string& outputPath) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(out);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (chdir(workDir.c_str()) != 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0) {
            _exit(127);
        }
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(out);
    mPid = pid;
    return true;
}

bool ChildProcess::Signal(int signal) const {
    return mPid > 0 && kill(mPid, signal) == 0;
}

bool ChildProcess::WaitExit(std::chrono::milliseconds timeout, int& status) {
    if (mPid <= 0) {
        return false;
    }
    bool done = WaitUntil([&] { return waitpid(mPid, &status, WNOHANG) == mPid; }, timeout);
    if (!done) {
        kill(mPid, SIGKILL);
        int ignored = 0;
        waitpid(mPid, &ignored, 0);
    }
    mPid = -1;
    return done;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace ferrow::test
