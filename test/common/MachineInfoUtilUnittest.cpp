/*
 * Checks what the program learns about its machine: kernel version, host name, addresses, user and
 * process ids. Values that depend on the host are tested loosely or against each other. Address
 * lookups need a known network, so they run in a forked child with its own namespaces, which sends
 * its findings back as text for the parent to check; where the machine forbids this, the test is
 * skipped.
 */
#include "common/MachineInfoUtil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "test/support/LogCapture.h"

namespace ferrow {

TEST(MachineInfoUtilTest, KernelVersionNumbers) {
    struct Case {
        const char* release;
        int64_t version;
    } cases[] = {
        {"4.19.91-24.8.an8.aarch64", 4019091024},
        {"5.10.0-136.12", 5010000136},
        {"6.1.0", 6001000},
        {"5.15", 5015},
        {"", 0},
        {"abc", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        EXPECT_EQ(c.version, ParseKernelVersion(c.release));
    }
    std::string release;
    int64_t version = -1;
    ASSERT_TRUE(GetKernelInfo(release, version));
    EXPECT_EQ(ParseKernelVersion(release), version);
}

// A name is refused if it reads as an IPv4 address in one of the classic short or hex forms; 12345
// would mean 0.0.48.57. Five parts, a first part of 256, or 4294967296, one past 32 bits, cannot
// be addresses and pass as names.
TEST(MachineInfoUtilTest, HostnameValidity) {
    struct Case {
        const char* name;
        bool valid;
    } cases[] = {
        {"1.2.3.4", false}, {"10", false},       {"1.2.3", false}, {"0x7f.1", false}, {"12345", false},
        {"", false},        {"myhost", true},    {"1.2.3.4.5", true}, {"256.1", true}, {"1.", true},
        {"-1", true},       {"host-1.lan", true}, {"4294967296", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.valid, IsValidHostname(c.name));
    }
    EXPECT_FALSE(IsValidHostname(nullptr));
}

TEST(MachineInfoUtilTest, OsDetailAndIdentity) {
    std::string detail = GetOsDetail();
    size_t seps = 0;
    for (size_t pos = detail.find("; "); pos != std::string::npos; pos = detail.find("; ", pos + 2)) {
        ++seps;
    }
    EXPECT_GE(seps, 3u) << detail;
    EXPECT_EQ(0u, detail.rfind("Linux; ", 0)) << detail;
    EXPECT_FALSE(GetHostName().empty());
    EXPECT_EQ(getuid() == 0 ? "root" : GetUsername(), GetUsername());

    unsetenv("TEST_CASE_ID");
    EXPECT_EQ("unknown", GetTestCaseId());
    // A variable that is set but empty is returned as it is; "unknown" stands for an unset one.
    setenv("TEST_CASE_ID", "", 1);
    EXPECT_EQ("", GetTestCaseId());
    setenv("TEST_CASE_ID", "case-7", 1);
    EXPECT_EQ("case-7", GetTestCaseId());
}

namespace {

// Runs `body` in a child in fresh network and UTS namespaces with a dummy interface
// "eth0" (one end of a veth pair) carrying 10.0.0.5; returns what the child wrote, or "SKIP: ..." when the
// machine does not allow namespaces.
std::string RunInNamespace(const std::string& hostname, const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) {
        return "SKIP: pipe failed";
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        // The new namespaces apply to the child alone, so the host name and interfaces of the test
        // process stay as they are.
        if (unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) {
            out = "SKIP: network namespaces are not allowed here";
        } else if (sethostname(hostname.c_str(), hostname.size()) != 0
                   || system("ip link set lo up && ip link add eth0 type veth peer name quenlo-peer "
                             "&& ip addr add 10.0.0.5/24 dev eth0 "
                             "&& ip link set eth0 up") != 0) {
            out = "SKIP: cannot set up the test interface";
        } else {
            out = body();
        }
        (void)!write(fds[1], out.data(), out.size());
        // Ends the child at once, without running exit handlers or flushing buffers inherited from
        // the test process.
        _exit(0);
    }
    // The parent must give up its write end, or the read loop below would never see the end of the
    // pipe.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    // Waiting comes after reading: a child blocked on a full pipe would otherwise never exit.
    waitpid(pid, nullptr, 0);
    return out;
}

} // namespace

TEST(MachineInfoUtilTest, AddressesInsideANamespace) {
    std::string out = RunInNamespace("quenlo-unresolvable-host", [] {
        std::string r;
        auto ips = GetInterfaceIps();
        r += "ips=" + std::to_string(ips.size()) + (ips.count("10.0.0.5") ? ":10.0.0.5" : "") + "\n";
        r += "any=" + GetAnyAvailableIP() + "\n";
        // An empty interface name means eth0.
        r += "eth0=" + GetHostIpByInterface("") + "\n";
        r += "value=" + std::to_string(GetHostIpValueByInterface("eth0")) + "\n";
        r += "ens5=" + GetHostIpByInterface("ens5") + "\n";
        // The name is longer than the kernel allows for an interface, and the answer is an empty
        // address.
        r += "long=" + GetHostIpByInterface("eth0-with-a-very-long-name") + "\n";
        r += "host=" + GetHostIp("") + "\n";
        r += "host-ens5=" + GetHostIp("ens5") + "\n";
        return r;
    });
    if (out.rfind("SKIP", 0) == 0) {
        GTEST_SKIP() << out;
    }
    // One address is expected although lo is up as well, so loopback is left out.
    EXPECT_NE(std::string::npos, out.find("ips=1:10.0.0.5\n")) << out;
    EXPECT_NE(std::string::npos, out.find("any=10.0.0.5\n")) << out;
    EXPECT_NE(std::string::npos, out.find("eth0=10.0.0.5\n")) << out;
    // The bytes 0A 00 00 05 read as a little-endian number: 5 * 2^24 + 10 = 83886090.
    EXPECT_NE(std::string::npos, out.find("value=83886090\n")) << out; // 10.0.0.5 in network order
    EXPECT_NE(std::string::npos, out.find("ens5=\n")) << out;
    EXPECT_NE(std::string::npos, out.find("long=\n")) << out;
    EXPECT_NE(std::string::npos, out.find("host=10.0.0.5\n")) << out;
    EXPECT_NE(std::string::npos, out.find("host-ens5=\n")) << out; // a named interface is final
}

// A host name that resolves to loopback is of no use to other machines, so the lookup goes on to
// eth0.
TEST(MachineInfoUtilTest, LoopbackHostNameFallsBackToEth0) {
    std::string out = RunInNamespace("localhost", [] { return "host=" + GetHostIp("") + "\n"; });
    if (out.rfind("SKIP", 0) == 0) {
        GTEST_SKIP() << out;
    }
    EXPECT_NE(std::string::npos, out.find("host=10.0.0.5\n")) << out;
}

TEST(MachineInfoUtilTest, NumericHostNameIsRejected) {
    std::string out = RunInNamespace("12345", [] {
        // The capture has to live inside the body, since what the child logs is not visible in the
        // parent.
        test::LogCapture logs;
        std::string ip = GetHostIpByHostName();
        return "ip=" + ip + "\n" + (logs.Contains({"\tinvalid hostname:will use other methods to obtain ip", "\thostname:12345"}) ? "logged\n" : "");
    });
    if (out.rfind("SKIP", 0) == 0) {
        GTEST_SKIP() << out;
    }
    EXPECT_NE(std::string::npos, out.find("ip=\nlogged\n")) << out;
}

} // namespace ferrow

namespace ferrow {

TEST(MachineInfoUtilTest, AllPidsIncludeOurOwn) {
    // The impossible id -5 shows that the set is emptied before it is filled.
    std::unordered_set<int32_t> pids = {-5};
    GetAllPids(pids);
    EXPECT_EQ(0u, pids.count(-5));
    EXPECT_EQ(1u, pids.count(getpid()));
    EXPECT_EQ(1u, pids.count(1));
}

} // namespace ferrow
