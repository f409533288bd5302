/*
 * Starts programs with fork and exec, with everything the child needs prepared before the fork,
 * and tracks the child by its process id alone. A positive id means a child not yet reaped: Start
 * sets it, WaitExit reaps and clears it, and the destructor kills and reaps what is left.
 * RunForked instead runs a function in a fork and collects its report through a pipe. Waiting with
 * a time-out is polling, through WaitUntil.
 */
#include "test/support/ChildProcess.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "test/support/Emulation.h"

namespace ferrow::test {

namespace {

// The machine field of an ELF file's header, or 0 when it is none.
uint16_t ElfMachine(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    Elf64_Ehdr header{};
    // The machine field lies at the same offset in 32-bit and 64-bit headers, so the 64-bit struct
    // serves both. A file shorter than that struct counts as no ELF file.
    const bool read = ::read(fd, &header, sizeof(header)) == static_cast<ssize_t>(sizeof(header));
    close(fd);
    if (!read || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return 0;
    }
    return header.e_machine;
}

// In a cross build the tests themselves run under the emulator, and so must the
// programs of the build that they start: the kernel cannot run those directly. Host
// programs (a shell, a tool) are started as they are.
bool RunsUnderEmulator(const std::string& path) {
    if (!UnderEmulation()) {
        return false;
    }
    static const uint16_t sOwnMachine = ElfMachine("/proc/self/exe");
    return sOwnMachine != 0 && ElfMachine(path.c_str()) == sOwnMachine;
}

} // namespace

ChildProcess::~ChildProcess() {
    // The check matters: kill with -1 would signal every process the test may signal.
    if (mPid > 0) {
        kill(mPid, SIGKILL);
        int status = 0;
        waitpid(mPid, &status, 0);
    }
}

bool ChildProcess::Start(const std::string& path,
                         const std::vector<std::string>& args,
                         const std::string& workDir,
                         const std::string& outputPath,
                         const std::string& errorPath) {
    // The pointers refer to the caller's strings, which outlive the exec. With path "/t/quenlo"
    // and args {"-x"}, argv is {"/t/quenlo", "-x", null}; under the emulator its own words come
    // first and its first word is the program executed.
    std::vector<char*> argv;
    if (RunsUnderEmulator(path)) {
        for (const char* arg : EmulatorCommand()) {
            argv.push_back(const_cast<char*>(arg));
        }
    }
    const char* program = argv.empty() ? path.c_str() : argv[0];
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // Close-on-exec drops these descriptors in the child at exec, while the copies dup2 makes on 1
    // and 2 stay open.
    int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        return false;
    }
    int err = errorPath.empty() ? out : open(errorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (err < 0) {
        close(out);
        return false;
    }
    auto closeBoth = [&] {
        if (err != out) {
            close(err);
        }
        close(out);
    };
    const rlimit descriptors{static_cast<rlim_t>(mDescriptorLimit), static_cast<rlim_t>(mDescriptorLimit)};
    const bool limited = mDescriptorLimit > 0;
    pid_t pid = fork();
    if (pid < 0) {
        closeBoth();
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec (setrlimit is a plain system
        // call).
        if (chdir(workDir.c_str()) != 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0
            || (limited && setrlimit(RLIMIT_NOFILE, &descriptors) != 0)) {
            // Start has already returned true in the parent by then, so a failed setup or exec
            // shows only as exit status 127 from WaitExit.
            _exit(127);
        }
        execv(program, argv.data());
        _exit(127);
    }
    closeBoth();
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
        // Kept apart from `status`, so the caller doesn't get the status of this forced kill.
        int ignored = 0;
        waitpid(mPid, &ignored, 0);
    }
    // Once reaped, the id may be reused by another process; clearing it keeps Signal and the
    // destructor away from that one.
    mPid = -1;
    return done;
}

std::string RunForked(const std::function<void(int report)>& body, int& status) {
    int report[2];
    if (pipe(report) != 0) {
        return "pipe failed";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        body(report[1]);
        _exit(2);
    }
    // While the parent held a write end, the read loop below would never see the end of the pipe.
    close(report[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(report[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(report[0]);
    // Reaped only after the pipe is drained: a child blocked on a full pipe would never exit.
    waitpid(child, &status, 0);
    return text;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last check, as the condition may have come true since the previous one if this
            // thread was held up.
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

uint64_t ProcessStatusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            // Parsing skips the blanks and stops at the unit: "VmRSS:   1234 kB" gives 1234.
            return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return 0;
}

} // namespace ferrow::test
