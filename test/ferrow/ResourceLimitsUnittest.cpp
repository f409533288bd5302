/*
 * Checks how the open file and core dump limits are set, and what is reported when the system
 * refuses. Most tests fill a FakeLimits with starting values, pass it to the function under test,
 * and then compare the limits left in it, the attempts it recorded and the captured log. One test
 * uses SystemResourceLimits() instead and works on the real limits of the test process. A
 * LogCapture has to exist before the call whose messages it is to check.
 */
#include "ferrow/ResourceLimits.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <map>
#include <vector>

#include "test/support/LogCapture.h"

namespace ferrow {

namespace {

// Plays the kernel's rules for an unprivileged process: the soft limit stays within
// the hard one, and the hard one can only go down.
class FakeLimits : public ResourceLimitAccess {
public:
    // Failures come back as the error number itself. A resource that was never filled in reads as
    // {0, 0}, because operator[] creates it.
    int Get(int resource, rlimit& limit) override {
        if (getFails) {
            return EINVAL;
        }
        limit = current[resource];
        return 0;
    }
    int Set(int resource, const rlimit& limit) override {
        // Recorded before the rules are applied, so refused attempts are listed too and sets[0] is
        // what was asked for first.
        sets.push_back(limit);
        const rlimit& now = current[resource];
        // With {1024, 4096} in force, {4096, 4096} is accepted, while {131072, 131072} is refused
        // because its hard value exceeds 4096.
        if (refuseAll || limit.rlim_cur > limit.rlim_max || limit.rlim_max > now.rlim_max) {
            return EPERM;
        }
        current[resource] = limit;
        return 0;
    }

    std::map<int, rlimit> current;
    std::vector<rlimit> sets;
    // Affects Get() only; Set() goes on judging requests by the stored values.
    bool getFails = false;
    bool refuseAll = false;
};

} // namespace

TEST(ResourceLimitsTest, OpenFileLimitAndItsFallbacks) {
    struct Case {
        const char* name;
        rlimit before;
        bool getFails;
        bool refuseAll;
        int32_t requested;
        bool adjusted;
        int32_t maxOpenFiles;
        // Compared only if adjusted is true, so the 0 in the accepted case states no expectation.
        int32_t maxReaderOpenFiles;
        rlim_t softAfter;
    };
    // The reader limit is 0.8 of the open file limit with the fraction dropped: 4096 gives 3276.8
    // and so 3276, 50 gives 40, 1024 gives 819, 8192 gives 6553.
    const Case cases[] = {
        {"accepted: the settings keep their values", {1024, 200000}, false, false, 131072, false, 131072, 0, 131072},
        {"refused: soft raised to the hard limit, readers 0.8 of it", {1024, 4096}, false, false, 131072, true, 4096,
         3276, 4096},
        {"refused below the old floor of 100: the limit in force counts", {20, 50}, false, false, 131072, true, 50, 40,
         50},
        {"refused and the raise refused too: the soft limit in force", {1024, 4096}, false, true, 131072, true, 1024,
         819, 1024},
        {"the limit cannot be read", {1024, 4096}, true, false, 131072, true, 1024, 819, 1024},
        {"negative request: refused, the hard limit in force", {256, 8192}, false, false, -1, true, 8192, 6553, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLimits limits;
        limits.current[RLIMIT_NOFILE] = c.before;
        limits.getFails = c.getFails;
        limits.refuseAll = c.refuseAll;
        test::LogCapture log;

        OpenFileLimits result = SetOpenFileLimit(limits, c.requested);

        EXPECT_EQ(c.adjusted, result.adjusted);
        EXPECT_EQ(c.maxOpenFiles, result.maxOpenFiles);
        if (c.adjusted) {
            EXPECT_EQ(c.maxReaderOpenFiles, result.maxReaderOpenFiles);
            // The reason is the EPERM from Set(), even in the case where Get() fails with EINVAL.
            EXPECT_TRUE(log.Contains({"error\t", "set resource limit error, open file limit:" + std::to_string(c.requested),
                                      "reason:Operation not permitted"}))
                << log.All();
        } else {
            EXPECT_EQ("", log.All());
        }
        EXPECT_EQ(c.softAfter, limits.current[RLIMIT_NOFILE].rlim_cur);
        ASSERT_FALSE(limits.sets.empty());
        // The request is widened with its sign before it becomes unsigned, so with a 64-bit rlim_t
        // -1 turns into the largest value, which is above the hard limit of 8192 and is refused.
        const rlim_t want = static_cast<rlim_t>(static_cast<int64_t>(c.requested));
        EXPECT_EQ(want, limits.sets[0].rlim_cur);
        EXPECT_EQ(want, limits.sets[0].rlim_max);
    }
}

TEST(ResourceLimitsTest, OpenFileLimitLogLines) {
    {
        FakeLimits limits;
        limits.current[RLIMIT_NOFILE] = {1024, 4096};
        test::LogCapture log;
        SetOpenFileLimit(limits, 131072);
        EXPECT_TRUE(log.Contains({"error\t", "this process's resource limit :1024\tmax:4096"})) << log.All();
        EXPECT_TRUE(log.Contains({"info\t", "raise soft open file limit to:4096"})) << log.All();
    }
    {
        FakeLimits limits;
        limits.current[RLIMIT_NOFILE] = {1024, 4096};
        limits.getFails = true;
        test::LogCapture log;
        SetOpenFileLimit(limits, 131072);
        // "Invalid argument" is the text for the EINVAL that the fake's Get() returns.
        EXPECT_TRUE(log.Contains({"error\t", "get resource limit error, set max open files to 800:Invalid argument"}))
            << log.All();
    }
}

TEST(ResourceLimitsTest, RefusedOpenFileLimitOnThisSystem) {
    // Beyond the kernel's ceiling every process is refused, privileged or not.
    rlimit original{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &original));
    // Half the hard limit, so that a soft limit equal to the hard one afterwards can only come
    // from the raise.
    rlimit lowered{original.rlim_max / 2, original.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
    test::LogCapture log;

    OpenFileLimits result = SetOpenFileLimit(SystemResourceLimits(), std::numeric_limits<int32_t>::max());

    rlimit after{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &after));
    EXPECT_TRUE(result.adjusted);
    EXPECT_EQ(original.rlim_max, after.rlim_cur) << "the soft limit is raised to what the system allows";
    EXPECT_EQ(static_cast<int32_t>(after.rlim_cur), result.maxOpenFiles);
    // Same conversion as in the table above: a limit of 1048576 gives 838860.8 and so 838860.
    EXPECT_EQ(static_cast<int32_t>(static_cast<double>(after.rlim_cur) * 0.8), result.maxReaderOpenFiles);
}

TEST(ResourceLimitsTest, CoreDumpLimit) {
    struct Case {
        const char* name;
        bool enable;
        rlimit before;
        bool getFails;
        rlimit expected;
        size_t setCalls;
    };
    // In the refused case the hard limit of 4096 rules out the larger value. Two calls are
    // expected there, with the former limits in force at the end. When the limit cannot be read,
    // nothing may be set at all.
    const Case cases[] = {
        {"disabled", false, {4096, RLIM_INFINITY}, false, {0, 0}, 1},
        {"enabled: 1 GiB", true, {0, RLIM_INFINITY}, false, {kEnabledCoreDumpLimit, kEnabledCoreDumpLimit}, 1},
        {"enabled but refused: the previous limit stays", true, {0, 4096}, false, {0, 4096}, 2},
        {"enabled but unreadable: untouched", true, {7, 4096}, true, {7, 4096}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLimits limits;
        limits.current[RLIMIT_CORE] = c.before;
        limits.getFails = c.getFails;
        test::LogCapture log;
        if (c.enable) {
            EnableCoreDump(limits);
        } else {
            DisableCoreDump(limits);
        }
        EXPECT_EQ(c.expected.rlim_cur, limits.current[RLIMIT_CORE].rlim_cur);
        EXPECT_EQ(c.expected.rlim_max, limits.current[RLIMIT_CORE].rlim_max);
        // A refused call leaves the stored limits as they were, so only the count reveals it.
        EXPECT_EQ(c.setCalls, limits.sets.size());
        EXPECT_EQ("", log.All()) << "nothing is logged";
    }
}

} // namespace ferrow
