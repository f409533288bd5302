/*
 * Checks how a host's CPU architecture, kernel release, BTF file and OS release file decide which
 * plugin types are accepted. An EnvProbe holds those four inputs, an EnvManager built on it
 * examines them in InitEnvInfo, and IsSupportedEnv then answers per type. The tests compare its
 * answers with a separately written rule, first over faked hosts and then over the real one.
 * InitEnvInfo has to run before the first question, otherwise the answer is a refusal.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "ebpf/eBPFServer.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow::ebpf {

using holvet::PluginType;
using test::LogCapture;
using test::TempDir;

namespace {

// Includes -1, 1, 2 and 6, which Expected refuses on any host, so the refusal path is exercised
// even where everything is supported.
const int kTypeNumbers[] = {-1, 0, 1, 2, 3, 4, 5, 6};

// The warning must match character for character, tabs and the doubled colon included; flags print
// as 1 or 0.
std::string RefusalLine(int type, bool arch, bool btf, bool support310) {
    return "\truntime env not supported, plugin type: :" + std::to_string(type) + "\tarch support is :"
        + (arch ? "1" : "0") + "\tbtf support is :" + (btf ? "1" : "0") + "\t310 support is :"
        + (support310 ? "1" : "0");
}

// Type 0 has two routes, BTF or the 3.10 case, while 3, 4 and 5 need BTF. On a CentOS 3.10 x86_64
// host without BTF, type 0 passes and type 3 is refused.
bool Expected(int type, bool arch, bool btf, bool support310) {
    if (type == 0) {
        return arch && (btf || support310);
    }
    return (type == 3 || type == 4 || type == 5) && arch && btf;
}

} // namespace

// The number is major * 10^9 + minor * 10^6 + patch * 1000 + build, so 6.1.0-18 gives 6001000018,
// which needs 64 bits. A build above 999 carries into the patch digits: 3.10.0-1160 ends in
// 001160. Missing parts count as 0, and unparsable text gives 0.
TEST(EnvManagerTest, KernelVersionNumbers) {
    struct Case {
        const char* release;
        int64_t number;
    };
    const Case cases[] = {
        {"4.18.20", 4018020000},
        {"4.19.0", 4019000000},
        {"6.1.0-18-amd64", 6001000018},
        {"3.10.0-1160.el7.x86_64", 3010001160},
        {"5.15", 5015000000},
        {"", 0},
        {"garbage", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.release);
        EXPECT_EQ(c.number, EnvManager::KernelVersionNumber(c.release));
    }
}

TEST(EnvManagerTest, SupportTable) {
    TempDir dir;
    const std::string btf = dir.Write("vmlinux", "btf");
    const std::string centos = dir.Write("centos-release", "NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\n");
    const std::string debian = dir.Write("debian-release", "NAME=\"Debian GNU/Linux\"\n");
    struct Kernel {
        const char* release;
        bool atLeast419;
        bool is310;
    };
    const Kernel kernels[] = {
        {"4.18.20", false, false},
        {"4.19.0", true, false},
        {"6.1.0", true, false},
        {"3.10.0-1160", false, true},
    };
    for (bool arch : {true, false}) {
        for (bool btfPresent : {true, false}) {
            for (const Kernel& kernel : kernels) {
                for (bool isCentos : {true, false}) {
                    SCOPED_TRACE(std::string("arch ") + (arch ? "on" : "off") + ", btf file "
                                 + (btfPresent ? "present" : "absent") + ", kernel " + kernel.release
                                 + (isCentos ? ", CentOS" : ""));
                    EnvProbe probe;
                    probe.mArch = arch ? "x86_64" : "aarch64";
                    // The init-capture gives the lambda its own string, so it does not depend on
                    // the loop's row.
                    probe.mKernelRelease = [release = std::string(kernel.release)] { return release; };
                    probe.mBtfPath = btfPresent ? btf : dir.File("absent");
                    probe.mOsReleasePath = isCentos ? centos : debian;
                    LogCapture log;
                    EnvManager env(probe);
                    env.InitEnvInfo();
                    EXPECT_EQ(arch ? 0U : 1U, log.Count({"\taarch64:not supported"}));
                    // Without the architecture both flags are expected as 0, even when the BTF
                    // file and kernel would qualify.
                    const bool btfSupport = arch && btfPresent && kernel.atLeast419;
                    const bool support310 = arch && kernel.is310 && isCentos;
                    for (int type : kTypeNumbers) {
                        SCOPED_TRACE(type);
                        // Clearing per type makes the count below refer to this one question.
                        log.Clear();
                        const bool expected = Expected(type, arch, btfSupport, support310);
                        EXPECT_EQ(expected, env.IsSupportedEnv(static_cast<PluginType>(type)));
                        EXPECT_EQ(expected ? 0U : 1U, log.Count({"warning", RefusalLine(type, arch, btfSupport, support310)}))
                            << log.All();
                    }
                }
            }
        }
    }
}

TEST(EnvManagerTest, ExaminedOnceAndRefusedBeforeExamination) {
    int reads = 0;
    EnvProbe probe;
    probe.mArch = "x86_64";
    // Capturing by reference makes copies of the lambda add to the same counter.
    probe.mKernelRelease = [&reads] {
        ++reads;
        return std::string("6.1.0");
    };
    TempDir dir;
    probe.mBtfPath = dir.Write("vmlinux", "btf");
    EnvManager env(probe);

    LogCapture log;
    EXPECT_FALSE(env.IsSupportedEnv(PluginType::FILE_SECURITY));
    EXPECT_EQ(1U, log.Count({"error", "\tenv manager not inited ...:"}));
    EXPECT_EQ(0, reads);

    for (int round = 0; round < 3; ++round) {
        env.InitEnvInfo();
        for (int type : kTypeNumbers) {
            env.IsSupportedEnv(static_cast<PluginType>(type));
        }
    }
    EXPECT_EQ(1, reads);
    // What was examined stays, whatever the host does later.
    unlink(probe.mBtfPath.c_str());
    env.InitEnvInfo();
    EXPECT_TRUE(env.IsSupportedEnv(PluginType::FILE_SECURITY));
    EXPECT_EQ(1, reads);
}

TEST(EnvManagerTest, AgreesWithThisHost) {
    struct utsname name {};
    ASSERT_EQ(0, uname(&name));
    const int64_t version = EnvManager::KernelVersionNumber(name.release);
    const bool btfFile = access("/sys/kernel/btf/vmlinux", R_OK) == 0;
    std::ifstream osRelease("/etc/os-release");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. An unreadable file yields an empty string, hence no CentOS match.
    const std::string os((std::istreambuf_iterator<char>(osRelease)), std::istreambuf_iterator<char>());
#if defined(__x86_64__)
    const bool arch = true;
#else
    const bool arch = false;
#endif
    const bool btf = arch && btfFile && version >= 4019000000;
    // Dividing by 1000000 drops patch and build: 3010001160 becomes 3010.
    const bool support310 = arch && version / 1000000 == 3010 && os.find("CentOS") != std::string::npos;

    EnvManager env;
    env.InitEnvInfo();
    for (int type : kTypeNumbers) {
        SCOPED_TRACE(type);
        EXPECT_EQ(Expected(type, arch, btf, support310), env.IsSupportedEnv(static_cast<PluginType>(type)));
    }
}

} // namespace ferrow::ebpf
