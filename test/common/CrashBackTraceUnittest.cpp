#include "common/CrashBackTrace.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "test/support/ChildProcess.h"
#include "test/support/TempDir.h"

namespace ferrow {

using test::ReadAll;
using test::TempDir;

namespace {
// Runs `body` in a forked child and returns its exit status (-1 when it did not exit).
template <typename F>
int RunInChild(F body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace

TEST(CrashBackTraceTest, AbortLeavesARecordReadOnce) {
    TempDir tmp;
    std::string path = tmp.File("backtrace.dat");
    int status = RunInChild([&] {
        InitCrashBackTrace(path);
        abort();
    });
    EXPECT_EQ(10, status);
    std::string record = ReadAll(path);
    ASSERT_EQ(0u, record.rfind("signal : 6 \n0x", 0)) << record;
    EXPECT_NE(std::string::npos, record.find("\nmodules:\n")) << record;

    // Read back, the frames carry their procedure names.
    std::string named = GetCrashBackTrace(path);
    EXPECT_EQ(0u, named.rfind("signal : 6 \n0x", 0)) << named;
    EXPECT_NE(std::string::npos, named.find(":  (abort+0x")) << named;
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ("", GetCrashBackTrace(path));
}

TEST(CrashBackTraceTest, SegfaultIsRecorded) {
    TempDir tmp;
    std::string path = tmp.File("backtrace.dat");
    int status = RunInChild([&] {
        InitCrashBackTrace(path);
        raise(SIGSEGV);
    });
    EXPECT_EQ(10, status);
    EXPECT_EQ(0u, ReadAll(path).rfind("signal : 11 \n", 0));
}

// The handler must finish where the crashed code leaves locks held: with another
// thread holding the allocator's lock, and on a thread whose stack is used up. Both
// children end with 10 and leave a record whose frames reach the crashing function.
TEST(CrashBackTraceTest, RecordsCrashesInHostileStates) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the crashing child replaces the allocator, which a sanitizer owns";
#endif
    struct Case {
        const char* scenario;
        const char* signalLine;
        const char* frame;
    } cases[] = {
        {"allocator-held", "signal : 11 \n", ":  (CrashWhileAllocatorIsHeld+0x"},
        {"stack-overflow", "signal : 11 \n", ":  (OverflowTheStack+0x"},
    };
    const std::string child = std::string(QUENLO_BINARY_DIR) + "/test/common/crash/crash_child";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        TempDir tmp;
        std::string path = tmp.File("backtrace.dat");
        test::ChildProcess process;
        ASSERT_TRUE(process.Start(child, {c.scenario, path}, tmp.Path(), tmp.File("output")));
        int status = 0;
        ASSERT_TRUE(process.WaitExit(std::chrono::seconds(60), status));
        ASSERT_TRUE(WIFEXITED(status)) << status << " " << ReadAll(tmp.File("output"));
        EXPECT_EQ(10, WEXITSTATUS(status));
        std::string record = GetCrashBackTrace(path);
        EXPECT_EQ(0u, record.rfind(c.signalLine, 0)) << record;
        EXPECT_NE(std::string::npos, record.find(c.frame)) << record;
    }
}

TEST(CrashBackTraceTest, PreviousRecordSurvivesTheNextInit) {
    TempDir tmp;
    std::string path = tmp.Write("backtrace.dat", "signal : 6 \nold record");
    InitCrashBackTrace(path);
    EXPECT_EQ("signal : 6 \nold record", GetCrashBackTrace(path));
    EXPECT_EQ("", GetCrashBackTrace(path));
    EXPECT_TRUE(std::filesystem::exists(path)); // the new, still empty record file
}

TEST(CrashBackTraceTest, RecordIsCappedAndStillRemoved) {
    TempDir tmp;
    std::string big(20000, 'x');
    big[5] = '\0';
    std::string path = tmp.Write("backtrace.dat", big);
    std::string got = GetCrashBackTrace(path);
    EXPECT_EQ(10240u, got.size());
    EXPECT_EQ(big.substr(0, 10240), got);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CrashBackTraceTest, UnopenableFileInstallsNothing) {
    TempDir tmp;
    int status = RunInChild([&] {
        InitCrashBackTrace(tmp.File("no/such/dir/backtrace.dat"));
        abort();
    });
    EXPECT_EQ(-1, status); // killed by the signal, not ended by the handler
}

} // namespace ferrow
