#include "common/CrashBackTrace.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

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

    EXPECT_EQ(record, GetCrashBackTrace(path));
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
