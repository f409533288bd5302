/*
 * Checks how the agent's resource monitor measures CPU and memory, acts on limits, scales its CPU
 * limit and watches the host address and the reading of events. The fixture feeds it through
 * Seams: crafted /proc files, two fake clocks, and recorders in place of sleeping and ending the
 * process. Cases that need exact cycles call Prepared and then Step, which runs RunCycle on the
 * test's own thread. Others call Init, which starts the monitor's thread, and replace its wait so
 * that waiting moves the clocks. AppConfig, HarvaneMonitor and the flags are shared by the
 * process, so the fixture puts what it uses back to known values.
 */
#include "monitor/FerrowMonitor.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app_config/AgentPaths.h"
#include "app_config/AppConfig.h"
#include "common/FerrowCommonFlags.h"
#include "monitor/AlarmManager.h"
#include "monitor/Monitor.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ChildProcess.h"
#include "test/support/FakeClock.h"
#include "test/support/FakeSleeper.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

DECLARE_string(logs_dir);

namespace ferrow {

namespace {

using test::FakeClock;
using test::LogCapture;
using test::TempDir;

// Clock ticks per second, the unit of the CPU times in /proc; read from the system so that the
// cases hold whatever its value.
const long kHz = sysconf(_SC_CLK_TCK);
// Page size in kB, usually 4: /proc/self/statm counts pages, not bytes.
const int64_t kPageKb = sysconf(_SC_PAGESIZE) / 1024;

// Builds a /proc/self/stat line whose 14th and 15th fields are the user and system ticks. The
// command stands in parentheses as the second field and may itself hold blanks or a parenthesis,
// which is why it is a parameter.
std::string StatLine(const std::string& command, uint64_t utime, uint64_t stime) {
    return "4321 (" + command + ") S 1 4321 4321 0 -1 4194560 1200 0 3 0 " + std::to_string(utime) + " "
        + std::to_string(stime) + " 0 0 20 0 12 0 555 123456 789 18446744073709551615\n";
}

// statm text whose resident pages make `rssMb` MB.
std::string StatmFor(int64_t rssMb) {
    // With 4 kB pages, 20 MB is 20 * 1024 / 4 = 5120 resident pages, the second number; the first,
    // the total size, is twice that, so reading the wrong field would show.
    return std::to_string(rssMb * 1024 / kPageKb * 2) + " " + std::to_string(rssMb * 1024 / kPageKb) + " 100 10 0 50 0\n";
}

// Ticks are totals since boot, so a caller that wants the usage of a period must pass growing
// sums. The second half is taken as busy - busy / 2, so an odd number keeps its full sum.
std::string ProcStat(int cores, uint64_t busy, uint64_t idle) {
    // user nice system idle iowait irq softirq: busy split over user and system.
    std::string text = "cpu  " + std::to_string(busy / 2) + " 0 " + std::to_string(busy - busy / 2) + " "
        + std::to_string(idle) + " 0 0 0 0 0 0\n";
    for (int i = 0; i < cores; ++i) {
        text += "cpu" + std::to_string(i) + " 1 0 1 10 0 0 0 0 0 0\n";
    }
    return text + "intr 12345 0 0\nctxt 999\n";
}

// A fake second: lets go of the run mutex so that Stop can take it, for a moment only.
void ReleaseBriefly(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    const std::function<bool()>& stopped) {
    cv.wait_for(lock, std::chrono::milliseconds(1), stopped);
}

class FerrowMonitorTest : public ::testing::Test {
protected:
    // AppConfig outlives the cases, so each limit is set afresh: 1 core and 100 MB, no scaling or
    // flow control, a machine threshold of 0.4 and a read timeout of 7200 s. Later expectations
    // are worked out from these.
    void SetUp() override {
        WriteStat(0, 0);
        WriteMem(20);
        WriteMachine(4, 0, 0);
        AppConfig* config = AppConfig::GetInstance();
        config->SetCpuUsageUpLimitForTest(1.0f);
        config->SetMemUsageUpLimitForTest(100);
        config->SetResourceAutoScaleForTest(false);
        config->SetInputFlowControlForTest(false);
        config->SetScaledCpuUsageUpLimitForTest(1.0f);
        config->SetMachineCpuUsageThresholdForTest(0.4f);
        config->SetForceQuitReadTimeoutForTest(7200);
        config->SetWorkingIpForTest("");
        HarvaneMonitor::GetInstance(); // its creation takes the host's real address
        HarvaneMonitor::SetIpAddr("192.0.2.1");
        mHostIp = "192.0.2.1";
    }

    void WriteStat(uint64_t utime, uint64_t stime, const std::string& command = "quenlo") {
        test::ReplaceFile(mDir.File("stat"), StatLine(command, utime, stime));
    }
    void WriteMem(int64_t rssMb) { test::ReplaceFile(mDir.File("statm"), StatmFor(rssMb)); }
    void WriteMachine(int cores, uint64_t busy, uint64_t idle) {
        test::ReplaceFile(mDir.File("procstat"), ProcStat(cores, busy, idle));
    }

    // The functions capture this and write into the fixture, so a monitor must not outlive it.
    // Sleeping and ending the process only leave a note, so the code behind them runs on and the
    // test process survives.
    FerrowMonitor::Seams MakeSeams() {
        FerrowMonitor::Seams seams;
        seams.procSelfStat = mDir.File("stat");
        seams.procSelfStatm = mDir.File("statm");
        seams.procStat = mDir.File("procstat");
        seams.nowMs = mMs.AsFunction();
        seams.nowSec = mSec.AsFunction();
        seams.sleepSeconds = [this](int seconds) { mSleeps.push_back(seconds); };
        seams.endProcess = [this](int code) { mEnds.push_back(code); };
        seams.currentHostIp = [this] { return mHostIp; };
        seams.toConsole = [this](const std::string& line) { mConsole.push_back(line); };
        seams.logWriteFailures = [this] { return mLogFailures; };
        return seams;
    }

    // A monitor prepared for cycles driven by hand at the clocks' current time.
    std::unique_ptr<FerrowMonitor> Prepared() {
        auto monitor = std::make_unique<FerrowMonitor>(MakeSeams());
        // Prepare takes the first machine sample, so files and configuration must be in place
        // before this call. No thread is started. The three callbacks give the last read time,
        // count requests to release memory and count requests to exit.
        monitor->Prepare({[this] { return mLastRead.load(); }, [this] { ++mReleaseRequests; },
                          [this] { ++mExitRequests; }});
        return monitor;
    }

    // Moves both clocks by `seconds` during which the agent used `cores` and holds
    // `rssMb`, then runs one cycle; its result.
    bool Step(FerrowMonitor& monitor, int64_t seconds, double cores, int64_t rssMb) {
        // The file shows ticks since the process started, so they add up over steps. With 100
        // ticks a second, half a core for 5 s adds 250; the 0.5 rounds to the nearest tick, since
        // the cast would cut off the fraction.
        mTicks += static_cast<uint64_t>(cores * static_cast<double>(kHz) * static_cast<double>(seconds) + 0.5);
        WriteStat(mTicks, 0);
        WriteMem(rssMb);
        // The millisecond clock measures the time between CPU samples and the second clock decides
        // which checks are due, so both move before the cycle runs.
        mMs.Advance(seconds * 1000);
        mSec.Advance(seconds);
        return monitor.RunCycle(mSec.Now());
    }

    TempDir mDir;
    FakeClock mMs{1'700'000'000'000};
    FakeClock mSec{1'700'000'000};
    uint64_t mTicks = 0;
    std::vector<int> mSleeps;
    std::vector<int> mEnds;
    std::string mHostIp;
    std::vector<std::string> mConsole; // the lines the monitor wrote on standard error
    LogWriteFailures mLogFailures; // what the agent's log files could not take
    std::atomic<int32_t> mLastRead{0};
    int mReleaseRequests = 0;
    int mExitRequests = 0;
    // Restores the flags when the fixture goes, so a case may change them without touching the
    // next one.
    gflags::FlagSaver mFlags;
};

TEST_F(FerrowMonitorTest, CpuUsageFromTwoSamples) {
    struct Case {
        const char* name;
        std::string command;
        uint64_t ticks; // used between the samples
        int64_t apartMs;
        float expected;
    };
    // Usage is ticks / ticks per second / seconds: one second's worth of ticks over 2000 ms gives
    // 0.5. With no time between the samples there is nothing to divide by, so the preset 0.25
    // stays.
    const Case cases[] = {
        {"one core for a second", "quenlo", static_cast<uint64_t>(kHz), 1000, 1.0f},
        {"half a core over two seconds", "quenlo", static_cast<uint64_t>(kHz), 2000, 0.5f},
        {"command with blanks and parentheses", "my agent) x", static_cast<uint64_t>(2 * kHz), 1000, 2.0f},
        {"same millisecond leaves the usage", "quenlo", static_cast<uint64_t>(kHz), 0, 0.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FerrowMonitor monitor(MakeSeams());
        CpuStat stat;
        stat.mUsage = 0.25f;
        WriteStat(kHz * 3, kHz, c.command);
        ASSERT_TRUE(monitor.GetCpuStat(stat));
        EXPECT_EQ(static_cast<uint64_t>(kHz * 3), stat.mUserTicks);
        EXPECT_EQ(static_cast<uint64_t>(kHz), stat.mSysTicks);
        CpuStat sample;
        // The used ticks are split between user and system time, so a usage that leaves one of
        // them out comes out too low.
        WriteStat(kHz * 3 + c.ticks / 2, kHz + (c.ticks - c.ticks / 2), c.command);
        mMs.Advance(c.apartMs);
        ASSERT_TRUE(monitor.GetCpuStat(sample));
        stat.Update(sample, kHz);
        EXPECT_FLOAT_EQ(c.expected, stat.mUsage);
    }
}

TEST_F(FerrowMonitorTest, FirstUpdateSpreadsTheCpuSinceStartOverTheTimeSinceInit) {
    HarvaneMonitor::GetInstance()->Init("instance", "uuid");
    WriteStat(3 * kHz, kHz); // 4 s of CPU before Init
    auto monitor = Prepared();
    // The two clocks part on purpose: 4 s of CPU over 2 s gives 2.0 cores, while 5 s on the second
    // clock make the memory check due, which writes the gauges.
    mMs.Advance(2000);
    mSec.Advance(5);
    ASSERT_TRUE(monitor->RunCycle(mSec.Now()));
    EXPECT_FLOAT_EQ(2.0f, monitor->CurrentCpuStat().mUsage);
    EXPECT_DOUBLE_EQ(2.0, HarvaneMonitor::GetInstance()->GetCpuGauge()->GetValue());
    EXPECT_EQ(20u, HarvaneMonitor::GetInstance()->GetMemoryGauge()->GetValue());
}

TEST_F(FerrowMonitorTest, MemoryMachineUsageAndCores) {
    WriteMachine(6, 300, 700);
    WriteMem(1234);
    auto monitor = Prepared();
    EXPECT_EQ(6, monitor->GetMachineCpuCores());
    EXPECT_FLOAT_EQ(0.3f, monitor->CurrentOsCpuStat().mUsage) << "average since boot";
    ASSERT_TRUE(monitor->GetMemStat());
    EXPECT_EQ(1234, monitor->CurrentMemStat().mRss);

    // Usage counts only the ticks since the previous sample: 90 busy of 100 new ones is 0.9, where
    // the first sample gave 300 of 1000.
    WriteMachine(6, 300 + 90, 700 + 10);
    EXPECT_TRUE(monitor->CalOsCpuStat());
    EXPECT_FLOAT_EQ(0.9f, monitor->CurrentOsCpuStat().mUsage);
    EXPECT_FALSE(monitor->CalOsCpuStat()) << "no ticks passed: the usage stays";
    EXPECT_FLOAT_EQ(0.9f, monitor->CurrentOsCpuStat().mUsage);

    LogCapture log;
    std::filesystem::remove(mDir.File("procstat"));
    EXPECT_FALSE(monitor->CalOsCpuStat());
    // An unreadable file does not keep the last figure but sets the usage to 0.5.
    EXPECT_FLOAT_EQ(0.5f, monitor->CurrentOsCpuStat().mUsage);
    EXPECT_EQ(1u, log.Count({"error\t", "CalOsCpuStat fail, can't open file:" + mDir.File("procstat")})) << log.All();
}

TEST_F(FerrowMonitorTest, CoreCountFallsBackToOne) {
    struct Case {
        const char* name;
        std::string content; // empty: no file
        int32_t cores;
        std::string line;
    };
    // The total line starts with cpu too but has no number and is not a core, so a file with that
    // line alone counts as unparsable and gives one core.
    const Case cases[] = {
        {"one line per core", ProcStat(3, 1, 1), 3, "info\t\tmachine cpu cores:3"},
        {"only the total line", "cpu  1 0 1 10 0 0 0\nintr 1\n", 1,
         "error\t\tget count of cpu cores fail, can't parse file:"},
        {"no file", "", 1, "error\t\tget count of cpu cores fail, can't open file:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content.empty()) {
            std::filesystem::remove(mDir.File("procstat"));
        } else {
            test::ReplaceFile(mDir.File("procstat"), c.content);
        }
        LogCapture log;
        FerrowMonitor monitor(MakeSeams());
        monitor.InitCpuCores();
        EXPECT_EQ(c.cores, monitor.GetMachineCpuCores());
        bool found = false;
        for (const std::string& line : log.LinesWithoutLocation()) {
            found = found || line.rfind(c.line, 0) == 0;
        }
        EXPECT_TRUE(found) << log.All();
    }
}

TEST_F(FerrowMonitorTest, UnreadableFilesKeepThePreviousFigures) {
    WriteStat(7, 5);
    WriteMem(42);
    auto monitor = Prepared();
    CpuStat sample;
    ASSERT_TRUE(monitor->GetCpuStat(sample));
    ASSERT_TRUE(monitor->GetMemStat());
    std::filesystem::remove(mDir.File("stat"));
    std::filesystem::remove(mDir.File("statm"));
    LogCapture log;
    mMs.Advance(1000);
    EXPECT_FALSE(monitor->GetCpuStat(sample));
    // A failed read leaves the sample as it was, so the caller still holds the earlier ticks.
    EXPECT_EQ(7u, sample.mUserTicks);
    EXPECT_EQ(5u, sample.mSysTicks);
    EXPECT_EQ(1u, log.Count({"error\t", "open stat error:"}));
    EXPECT_FALSE(monitor->GetMemStat());
    EXPECT_EQ(42, monitor->CurrentMemStat().mRss);
    // The count runs over the whole capture: one line from stat and one from statm, which share
    // their wording.
    EXPECT_EQ(2u, log.Count({"error\t", "open stat error:"})) << log.All();
}

TEST_F(FerrowMonitorTest, TheCpuSampleIsReadOnlyInTheSecondsThatUseIt) {
    // A sample reads the clock twice around its read of /proc/self/stat.
    struct Case {
        const char* name;
        bool flowControl;
        bool autoScale;
        int samples; // in ten one-second cycles, memory checked every 5 s
    };
    const Case cases[] = {
        {"neither the flow control nor the scaling: the memory checks only", false, false, 2},
        {"the reader's flow control: every second", true, false, 10},
        {"the scaled limit: every second", false, true, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig::GetInstance()->SetInputFlowControlForTest(c.flowControl);
        AppConfig::GetInstance()->SetResourceAutoScaleForTest(c.autoScale);
        int reads = 0;
        FerrowMonitor::Seams seams = MakeSeams();
        seams.nowMs = [this, &reads] {
            ++reads;
            return mMs.Now();
        };
        FerrowMonitor monitor(std::move(seams));
        monitor.Prepare({[this] { return mLastRead.load(); }, [] {}, [] {}});
        reads = 0;
        for (int second = 0; second < 10; ++second) {
            ASSERT_TRUE(Step(monitor, 1, 0, 20));
        }
        // Two clock reads per sample: with memory checks alone, seconds 5 and 10 take a sample,
        // which makes 4 reads; otherwise all ten seconds do, which makes 20.
        EXPECT_EQ(2 * c.samples, reads);
    }
    AppConfig::GetInstance()->SetInputFlowControlForTest(false);
    AppConfig::GetInstance()->SetResourceAutoScaleForTest(false);
}

TEST_F(FerrowMonitorTest, MemoryCheckIntervalIsFixedAtItsFirstComputation) {
    // The expected values fit a sixth of the monitor interval, but at least 5 s: 90 gives 15, and
    // 10 would give 1, raised to 5.
    const struct {
        int32_t monitorInterval;
        int64_t expected;
    } cases[] = {{10, 5}, {30, 5}, {60, 10}, {90, 15}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.monitorInterval);
        FLAGS_monitor_interval = c.monitorInterval;
        auto monitor = Prepared();
        ASSERT_TRUE(Step(*monitor, 1, 0, 20));
        EXPECT_EQ(c.expected, monitor->GetMemCheckInterval());
        // The same rule would now give 100, so an unchanged figure shows that the monitor computed
        // it once; each case has a new monitor and computes anew.
        FLAGS_monitor_interval = 600;
        ASSERT_TRUE(Step(*monitor, 1, 0, 20));
        EXPECT_EQ(c.expected, monitor->GetMemCheckInterval());
    }
}

// Each step is one monitor cycle (monitor_interval 5, memory checked every 5 s) during
// which the agent used `cores` and held `rss` MB; limits 1 core and 100 MB.
TEST_F(FerrowMonitorTest, ViolationsCountConsecutiveCyclesOverTheLimits) {
    // The count vectors may be shorter than the steps; steps past their end are not checked.
    // restartAt counts steps from 1.
    struct Case {
        const char* name;
        std::vector<std::pair<double, int64_t>> steps;
        std::vector<int32_t> cpuCounts; // after each step
        std::vector<int32_t> memCounts;
        size_t restartAt; // the step that decides the restart, 0 for none
        const char* line;
        // What the ERROR, the alarm and the console say of the limit that ends the agent.
        const char* limit = nullptr;
    };
    const std::pair<double, int64_t> hot{1.5, 20}, full{0.2, 101};
    // Being at a limit is allowed; only more counts. Ten cycles in a row over a limit are
    // tolerated and the eleventh ends the agent, whereas more than five times the memory limit,
    // 501 MB against 500, does so at the first check.
    const Case cases[] = {
        {"exactly at both limits is no violation", {{1.0, 100}, {1.0, 100}}, {0, 0}, {0, 0}, 0, nullptr},
        {"a cycle below resets the counts",
         {{1.5, 150}, {1.5, 150}, {0.5, 50}},
         {1, 2, 0},
         {1, 2, 0},
         0,
         nullptr},
        {"11th cycle over the CPU limit", std::vector(11, hot), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}, 11,
         "Resource used by program exceeds upper limit for some time:prepare restart Ferrow\tcpu_usage:1.5\tmem_rss:20",
         "cpu_usage_limit of 1 cores exceeded: 1.5 cores used for 11 monitor cycles of 5 s"},
        {"11th cycle over the memory limit", std::vector(11, full), {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 11,
         "Resource used by program exceeds upper limit for some time:prepare restart Ferrow\tcpu_usage:0.2\tmem_rss:101",
         "mem_usage_limit of 100 MB exceeded: 101 MB resident for 11 monitor cycles of 5 s"},
        {"five times the memory limit at the first memory check", {{0.1, 501}}, {}, {}, 1,
         "Resource used by program exceeds hard limit:prepare restart Ferrow\tmem_rss:501",
         "five times mem_usage_limit of 100 MB exceeded: 501 MB resident"},
        {"just at five times the memory limit", {{0.1, 500}}, {0}, {1}, 0, nullptr},
    };
    FLAGS_monitor_interval = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row's monitor starts from a process with no CPU used, so the total and the file
        // both go back to 0 before Prepare runs.
        mTicks = 0;
        WriteStat(0, 0);
        LogCapture log;
        auto monitor = Prepared();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i + 1);
            const bool goesOn = Step(*monitor, 5, c.steps[i].first, c.steps[i].second);
            EXPECT_EQ(i + 1 != c.restartAt, goesOn);
            EXPECT_EQ(i + 1 == c.restartAt, monitor->IsRestartDecided());
            if (i < c.cpuCounts.size()) {
                EXPECT_EQ(c.cpuCounts[i], monitor->CurrentCpuStat().mViolateNum);
            }
            if (i < c.memCounts.size()) {
                EXPECT_EQ(c.memCounts[i], monitor->CurrentMemStat().mViolateNum);
            }
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(log.Contains({"error\t", c.line})) << log.All();
        } else {
            EXPECT_FALSE(log.Contains({"prepare restart Ferrow"})) << log.All();
        }
        // The agent ends for its supervisor to start it again: said before it ends.
        std::vector<std::string> ending;
        for (const test::RaisedAlarm& alarm : test::TakeAlarms()) {
            if (alarm.type == "FERROW_CRASH_ALARM") {
                ending.push_back(alarm.message);
            }
        }
        if (c.limit != nullptr) {
            // The same text must reach the log, the alarm and the console, where the program name
            // goes before it.
            const std::string text
                = std::string(c.limit) + "; the agent ends with exit status 1 for its supervisor to restart it";
            EXPECT_TRUE(log.Contains({"error\t", "resource limit exceeded:" + text})) << log.All();
            EXPECT_EQ(std::vector<std::string>{text}, ending);
            EXPECT_EQ(std::vector<std::string>{"quenlo: " + text}, mConsole);
        } else {
            EXPECT_TRUE(ending.empty());
            EXPECT_TRUE(mConsole.empty());
        }
        // The recorder belongs to the fixture and not to the row, so it is emptied by hand.
        mConsole.clear();
    }
}

// A log on a full disk cannot tell of itself: each monitor cycle in which lines were
// lost raises one alarm with their count.
TEST_F(FerrowMonitorTest, LostLogLinesAreAlarmedOncePerCycleThatLostSome) {
    FLAGS_monitor_interval = 5;
    struct Cycle {
        uint64_t lostSoFar;
        const char* alarm; // null: none
    };
    // The counter passed in is a running total. The alarm gives the growth since the previous
    // cycle and the total: from 3 to 10 it says 7, and an unchanged 3 raises nothing.
    const Cycle cycles[] = {
        {0, nullptr},
        {3, "agent log lines lost: 3 could not be written (3 since the start): Failed writing: No space left"},
        {3, nullptr},
        {10, "agent log lines lost: 7 could not be written (10 since the start): Failed writing: No space left"},
    };
    auto monitor = Prepared();
    // Drops alarms raised before the first cycle, which would otherwise be taken for its own.
    test::TakeAlarms();
    for (const Cycle& cycle : cycles) {
        SCOPED_TRACE(cycle.lostSoFar);
        mLogFailures = {cycle.lostSoFar, cycle.lostSoFar == 0 ? "" : "Failed writing: No space left"};
        ASSERT_TRUE(Step(*monitor, 5, 0.1, 20));
        std::vector<std::string> raised;
        for (const test::RaisedAlarm& alarm : test::TakeAlarms()) {
            EXPECT_EQ("SECONDARY_READ_WRITE_ALARM", alarm.type);
            raised.push_back(alarm.message);
        }
        EXPECT_EQ(cycle.alarm == nullptr ? std::vector<std::string>{} : std::vector<std::string>{cycle.alarm},
                  raised);
    }
}

TEST_F(FerrowMonitorTest, AutoScaleTestsTheConfiguredScaledLimit) {
    FLAGS_monitor_interval = 5;
    AppConfig::GetInstance()->SetResourceAutoScaleForTest(true);
    AppConfig::GetInstance()->SetScaledCpuUsageUpLimitForTest(3.0f);
    auto monitor = Prepared();
    // Two limits are at work: the moving one starts at the floor of 1 core, and the configured one
    // of 3 cores decides violations while scaling is on. So 2 cores pass and 3.5 count.
    ASSERT_FLOAT_EQ(1.0f, monitor->GetScaledCpuUsageUpLimit());
    ASSERT_TRUE(Step(*monitor, 5, 2.0, 20));
    EXPECT_EQ(0, monitor->CurrentCpuStat().mViolateNum) << "2 cores are within 3, though above the moving limit";
    ASSERT_TRUE(Step(*monitor, 5, 3.5, 20));
    EXPECT_EQ(1, monitor->CurrentCpuStat().mViolateNum);
}

TEST_F(FerrowMonitorTest, MemoryReleaseIsRequestedOnceAfterTheFirstViolation) {
    FLAGS_monitor_interval = 5;
    auto monitor = Prepared();
    // 150 MB is over the limit of 100 but under the hard limit of 500. The first cycle only counts
    // the violation, the second asks for the release, and later ones do not ask again.
    const int expected[] = {0, 1, 1, 1};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(Step(*monitor, 5, 0.1, 150));
        EXPECT_EQ(expected[i], mReleaseRequests) << "after cycle " << i + 1;
    }
}

TEST_F(FerrowMonitorTest, GaugesAreWrittenAtEachMemoryCheck) {
    HarvaneMonitor::GetInstance()->Init("instance", "uuid");
    const auto& memory = HarvaneMonitor::GetInstance()->GetMemoryGauge();
    const auto& cpu = HarvaneMonitor::GetInstance()->GetCpuGauge();
    auto monitor = Prepared();
    // After 4 s the memory check, due every 5 s, has not run yet; the next second brings it, and
    // both gauges are written in that cycle.
    ASSERT_TRUE(Step(*monitor, 4, 0.5, 30));
    EXPECT_EQ(0u, memory->GetValue()) << "before the first memory check";
    ASSERT_TRUE(Step(*monitor, 1, 0.5, 30));
    EXPECT_EQ(30u, memory->GetValue());
    EXPECT_DOUBLE_EQ(0.5, cpu->GetValue());
    ASSERT_TRUE(Step(*monitor, 5, 0.25, 40));
    EXPECT_EQ(40u, memory->GetValue());
    EXPECT_DOUBLE_EQ(0.25, cpu->GetValue());
}

// One second per row: the machine's busy share and the agent's cores in that second,
// and the scaled limit after it. 8 cores, threshold 0.4, floor 1.0 core.
TEST_F(FerrowMonitorTest, ScaledLimitFollowsTheMachineLoad) {
    AppConfig::GetInstance()->SetResourceAutoScaleForTest(true);
    WriteMachine(8, 0, 0);
    struct Row {
        const char* name;
        double machine;
        double cores;
        float limit;
    };
    // The rows build on each other, as one monitor carries the limit and the cycle number through
    // them. A change is 0.1 core: growth needs an even cycle, a machine below 0.4 and a busy
    // agent, while a machine at 0.4 or more shrinks the limit in odd and even cycles alike, down
    // to 1.0.
    const Row rows[] = {
        {"odd cycle: no growth", 0.2, 0.8, 1.0f},
        {"even cycle, quiet machine, busy agent: grows", 0.2, 0.8, 1.1f},
        {"odd cycle", 0.2, 0.8, 1.1f},
        {"even cycle: grows again", 0.2, 0.8, 1.2f},
        {"odd cycle", 0.2, 0.1, 1.2f},
        {"even cycle, idle agent: stays", 0.2, 0.1, 1.2f},
        {"busy machine: shrinks", 0.5, 0.8, 1.1f},
        {"busy machine: shrinks to the floor", 0.4, 0.8, 1.0f},
        {"never below the floor", 0.9, 0.8, 1.0f},
    };
    auto monitor = Prepared();
    uint64_t busy = 0, idle = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        busy += static_cast<uint64_t>(row.machine * 1000);
        idle += static_cast<uint64_t>((1 - row.machine) * 1000);
        WriteMachine(8, busy, idle);
        ASSERT_TRUE(Step(*monitor, 1, row.cores, 20));
        // Repeated steps of 0.1 do not add up exactly in float, hence the tolerance.
        EXPECT_NEAR(row.limit, monitor->GetScaledCpuUsageUpLimit(), 1e-5);
    }
}

TEST_F(FerrowMonitorTest, FlowControlFiguresAreReadWhileTheThreadWritesThem) {
    AppConfig* config = AppConfig::GetInstance();
    config->SetResourceAutoScaleForTest(true);
    config->SetInputFlowControlForTest(true);
    WriteMachine(8, 0, 0);
    std::atomic<int> waits{0};
    FerrowMonitor::Seams seams = MakeSeams();
    // Each wait moves the clocks a second and burns CPU in the crafted file.
    seams.wait = [&](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t,
                     const std::function<bool()>& stopped) {
        ReleaseBriefly(cv, lock, stopped);
        // The wait runs on the monitor's thread, so clocks and files are all in place before its
        // next cycle reads them. By wait n the agent has used n seconds of CPU, a steady one core,
        // which equals the limit and so is no violation.
        const int n = ++waits;
        mMs.Advance(1000);
        mSec.Advance(1);
        test::ReplaceFile(mDir.File("stat"), StatLine("quenlo", static_cast<uint64_t>(n) * kHz, 0));
        test::ReplaceFile(mDir.File("procstat"), ProcStat(8, static_cast<uint64_t>(n) * 100, static_cast<uint64_t>(n) * 900));
    };
    FerrowMonitor monitor(std::move(seams));
    LogCapture log;
    monitor.Init({});
    std::atomic_bool done{false};
    float seenUsage = 0;
    std::thread reader([&] {
        while (!done.load()) {
            // The usage may still be 0 before the first sample, so the highest value seen is kept;
            // nothing above 1.0 may turn up either.
            seenUsage = std::max(seenUsage, monitor.GetFlowControlCpuUsage());
            EXPECT_GE(monitor.GetScaledCpuUsageUpLimit(), 1.0f);
        }
    });
    EXPECT_TRUE(test::WaitUntil([&] { return waits.load() > 50; }, std::chrono::seconds(60)));
    // Stop comes first so that the reader keeps reading until the monitor's thread is done;
    // seenUsage is read only after the join, so it needs no atomic.
    monitor.Stop();
    done.store(true);
    reader.join();
    EXPECT_FLOAT_EQ(1.0f, seenUsage);
    EXPECT_GT(monitor.GetScaledCpuUsageUpLimit(), 1.0f) << "one core of eight on a quiet machine lets it grow";
    EXPECT_TRUE(log.Contains({"info\t", "profiling:started"})) << log.All();
    EXPECT_TRUE(log.Contains({"info\t", "profiling:stopped successfully"})) << log.All();
}

// The thread's waits with the clocks moved by each: one second while a per-second
// sample is used, else until the next memory check (5 s) or monitor cycle (12 s). The
// agent burns half a core throughout; the published usage is the same either way. The
// last wait has no end but the stop.
TEST_F(FerrowMonitorTest, TheThreadWaitsForItsNextDueWork) {
    struct Case {
        const char* name;
        bool flowControl;
        bool autoScale;
        std::vector<int64_t> waits;
    };
    // With memory checks every 5 s and monitor cycles every 12 s, work falls due at 5, 10, 12, 15,
    // 20, 24 and 25 s; the gaps are the waits of the first row.
    const Case cases[] = {
        {"neither the flow control nor the scaling", false, false, {5, 5, 2, 3, 5, 4, 1}},
        {"the reader's flow control", true, false, {1, 1, 1, 1, 1, 1, 1}},
        {"the scaled limit", false, true, {1, 1, 1, 1, 1, 1, 1}},
    };
    FLAGS_monitor_interval = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig::GetInstance()->SetInputFlowControlForTest(c.flowControl);
        AppConfig::GetInstance()->SetResourceAutoScaleForTest(c.autoScale);
        WriteStat(0, 0);
        std::mutex mutex;
        std::vector<int64_t> waits;
        std::atomic<size_t> entered{0};
        int64_t elapsed = 0;
        FerrowMonitor::Seams seams = MakeSeams();
        seams.wait = [&](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t seconds,
                         const std::function<bool()>& stopped) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                waits.push_back(seconds);
            }
            // Once the listed waits are used up, the next one moves no clock and ends only with
            // the stop, so the record has one more entry, removed before the comparison.
            if (++entered > c.waits.size()) {
                cv.wait(lock, stopped);
                return;
            }
            ReleaseBriefly(cv, lock, stopped);
            elapsed += seconds;
            mMs.Advance(seconds * 1000);
            mSec.Advance(seconds);
            // Half a core since the start: after 12 s at 100 ticks a second the file shows 600,
            // however the time was cut into waits.
            WriteStat(static_cast<uint64_t>(elapsed * kHz / 2), 0);
        };
        LogCapture log;
        FerrowMonitor monitor(std::move(seams));
        monitor.Init({});
        ASSERT_TRUE(test::WaitUntil([&] { return entered.load() > c.waits.size(); }, std::chrono::seconds(60)));
        monitor.Stop();
        EXPECT_TRUE(log.Contains({"info\t", "profiling:stopped successfully"})) << log.All();
        std::lock_guard<std::mutex> guard(mutex);
        waits.pop_back();
        EXPECT_EQ(c.waits, waits);
        EXPECT_FLOAT_EQ(0.5f, monitor.CurrentCpuStat().mUsage);
    }
    AppConfig::GetInstance()->SetInputFlowControlForTest(false);
    AppConfig::GetInstance()->SetResourceAutoScaleForTest(false);
}

TEST_F(FerrowMonitorTest, ReadEventWatchdog) {
    struct Case {
        const char* name;
        int32_t lastRead; // seconds before now; 0: nothing read yet
        std::vector<bool> forced; // the calls
        std::vector<int> ends; // recorded after them
    };
    // The timeout is 7200 s and must be exceeded: 7200 is still accepted, 7201 is stale. Of the
    // unforced calls the first does nothing and the second acts, while a forced call acts whatever
    // its turn.
    const Case cases[] = {
        {"nothing read yet", 0, {false, false, true}, {}},
        {"read recently", 7200, {false, false, true}, {}},
        {"stale: the odd call skips, the even call ends the agent", 7201, {false, false}, {1}},
        {"stale: a forced call acts at once", 7201, {true}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mSleeps.clear();
        mEnds.clear();
        test::TakeAlarms();
        // A value other than 0, so that the later check for 0 shows the watchdog itself forced the
        // sending.
        FLAGS_ferrow_alarm_interval = 3;
        const int32_t last = c.lastRead == 0 ? 0 : static_cast<int32_t>(mSec.Now() - c.lastRead);
        mLastRead = last;
        LogCapture log;
        auto monitor = Prepared();
        for (size_t i = 0; i < c.forced.size(); ++i) {
            monitor->CheckLastReadEventTime(c.forced[i]);
            if (i + 1 < c.forced.size()) {
                EXPECT_TRUE(mEnds.empty()) << "call " << i + 1;
            }
        }
        EXPECT_EQ(c.ends, mEnds);
        if (c.ends.empty()) {
            EXPECT_TRUE(mSleeps.empty());
            EXPECT_TRUE(test::TakeAlarms().empty());
            continue;
        }
        EXPECT_EQ(std::vector<int>{10}, mSleeps);
        EXPECT_EQ(0, FLAGS_ferrow_alarm_interval) << "the alarm is sent at once";
        const std::string message = "last read event time is too old: " + std::to_string(last) + " force exit";
        EXPECT_EQ((std::vector<test::RaisedAlarm>{{"FERROW_CRASH_ALARM", message, "", "", "", "", 1}}), test::TakeAlarms());
        EXPECT_TRUE(log.Contains(
            {"error\t", "last read event time is too old:" + std::to_string(last) + "\tprepare force exit:"}))
            << log.All();
    }
}

TEST_F(FerrowMonitorTest, RestartAsksForTheExitThenEndsWithOne) {
    auto monitor = Prepared();
    monitor->RestartAgent();
    EXPECT_EQ(1, mExitRequests);
    EXPECT_EQ(std::vector<int>{60}, mSleeps);
    EXPECT_EQ(std::vector<int>{1}, mEnds);
}

TEST_F(FerrowMonitorTest, StopDuringTheRestartSleep) {
    WriteMem(501); // over five times the 100 MB limit
    test::FakeSleeper sleeper;
    std::stop_source release;
    std::atomic<int> ended{0};
    FerrowMonitor::Seams seams = MakeSeams();
    seams.wait = [&](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t seconds,
                     const std::function<bool()>& stopped) {
        ReleaseBriefly(cv, lock, stopped);
        mSec.Advance(seconds);
    };
    // The sleep really blocks here, until the stop source is triggered, which holds the monitor's
    // thread inside its restart while the test calls Stop.
    seams.sleepSeconds = [&](int seconds) { sleeper.AsFunction()(std::chrono::seconds(seconds), release.get_token()); };
    seams.endProcess = [&](int code) { ended = code; };
    std::atomic<int> exitRequests{0};
    LogCapture log;
    {
        // The scope makes the monitor's destructor run before the last checks. The end must have
        // been recorded by then, so destruction has to wait for the thread that Stop left asleep.
        FerrowMonitor monitor(std::move(seams));
        monitor.Init({nullptr, nullptr, [&] { ++exitRequests; }});
        ASSERT_TRUE(sleeper.WaitEntered(1, std::chrono::seconds(60)));
        EXPECT_EQ(std::chrono::seconds(60), sleeper.LastPeriod());
        EXPECT_EQ(1, exitRequests.load());
        monitor.Stop();
        EXPECT_TRUE(log.Contains({"info\t", "profiling:stopped successfully"})) << log.All();
        EXPECT_EQ(0, ended.load()) << "still asleep";
        // Must come before the scope closes: the thread stays in its sleep until then, and the
        // destructor would wait for it.
        release.request_stop();
    }
    EXPECT_EQ(1, ended.load());
    EXPECT_TRUE(log.Contains({"error\t", "Resource used by program exceeds hard limit"})) << log.All();
}

TEST_F(FerrowMonitorTest, StopWithoutInitReturnsAtOnce) {
    LogCapture log;
    FerrowMonitor monitor(MakeSeams());
    monitor.Stop();
    EXPECT_FALSE(log.Contains({"profiling"})) << log.All();
}

TEST_F(FerrowMonitorTest, MonitorInfoLines) {
    FLAGS_monitor_interval = 5;
    FLAGS_ferrow_dump_monitor_info = true;
    FLAGS_logs_dir = mDir.File("log");
    // The agent's paths are cached, so the cache is dropped after the flag changes, or an earlier
    // directory could stay in use.
    ResetAgentPathCachesForTest();
    LogCapture log;
    auto monitor = Prepared();
    ASSERT_TRUE(Step(*monitor, 5, 0.5, 30));
    EXPECT_EQ(1u, log.Count({"error\t", "Fail to dump monitor info:"})) << "no log directory yet";
    ASSERT_TRUE(Step(*monitor, 5, 0.5, 30));
    EXPECT_EQ(2u, log.Count({"error\t", "Fail to dump monitor info:"})) << "retried every cycle";

    std::filesystem::create_directories(mDir.File("log"));
    ASSERT_TRUE(Step(*monitor, 5, 0.5, 30));
    ASSERT_TRUE(Step(*monitor, 5, 0.25, 31));
    const int64_t t = mSec.Now();
    // Just two lines, for the cycles at t - 5 and t: figures of the two failed cycles are not
    // written later, and each new line is appended.
    EXPECT_EQ("time:" + std::to_string(t - 5) + "\tcpu_usage:0.5\tmem_rss:30\n" + "time:" + std::to_string(t)
                  + "\tcpu_usage:0.25\tmem_rss:31\n",
              test::ReadAll(mDir.File("log/harvane_monitor_info")));
    EXPECT_EQ(2u, log.Count({"Fail to dump monitor info"}));
}

TEST_F(FerrowMonitorTest, ChangedHostAddressIsAdoptedWithoutRestart) {
    FLAGS_monitor_interval = 5;
    struct Case {
        const char* name;
        std::string workingIp;
        std::string reported; // afterwards
    };
    const Case cases[] = {
        {"changed address adopted", "", "198.51.100.9"},
        {"working_ip set: nothing checked", "203.0.113.5", "192.0.2.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row before may have adopted the other address, so the start is set again.
        HarvaneMonitor::SetIpAddr("192.0.2.1");
        AppConfig::GetInstance()->SetWorkingIpForTest(c.workingIp);
        mHostIp = "198.51.100.9";
        LogCapture log;
        auto monitor = Prepared();
        // The logged text speaks of a restart, but the new address is only taken over: the cycle
        // returns true and no restart is decided.
        EXPECT_TRUE(Step(*monitor, 5, 0.1, 20));
        EXPECT_FALSE(monitor->IsRestartDecided());
        EXPECT_EQ(c.reported, HarvaneMonitor::GetIpAddr());
        EXPECT_EQ(c.workingIp.empty(),
                  log.Contains({"error\t", "error:host ip changed during running, prepare to restart Ferrow\toriginal "
                                           "ip:192.0.2.1\tcurrent ip:198.51.100.9"}))
            << log.All();
    }
}

TEST_F(FerrowMonitorTest, FailedAddressLookupKeepsTheHostAddress) {
    FLAGS_monitor_interval = 5;
    HarvaneMonitor::SetIpAddr("192.0.2.1");
    LogCapture log;
    auto monitor = Prepared();
    // Two failed lookups, then the address again, then another failure.
    const char* lookups[] = {"", "", "192.0.2.1", ""};
    for (const char* lookup : lookups) {
        mHostIp = lookup;
        EXPECT_TRUE(Step(*monitor, 5, 0.1, 20));
        EXPECT_EQ("192.0.2.1", HarvaneMonitor::GetIpAddr());
    }
    EXPECT_FALSE(monitor->IsRestartDecided());
    EXPECT_EQ(0u, log.Count({"host ip changed during running"})) << log.All();
    // Three lookups fail, yet two lines are logged: one for the first two together, and another
    // for the last, as the good lookup between them ended the first run of failures.
    EXPECT_EQ(2u, log.Count({"host ip lookup found no address"})) << log.All();
}

TEST(HarvaneMonitorAddressTest, ReadersSeeAWholeAddressWhileItChanges) {
    // The two differ in length and content, so a text mixed from both would equal neither.
    const std::string a = "192.0.2.1";
    const std::string b = "2001:db8:ffff:ffff:ffff:ffff:ffff:fffe";
    HarvaneMonitor::SetIpAddr(a);
    std::atomic_bool done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            HarvaneMonitor::SetIpAddr(i % 2 == 0 ? b : a);
        }
        done.store(true);
    });
    size_t torn = 0;
    while (!done.load()) {
        const std::string ip = HarvaneMonitor::GetIpAddr();
        torn += ip != a && ip != b ? 1 : 0;
    }
    writer.join();
    EXPECT_EQ(0u, torn);
}

} // namespace

} // namespace ferrow
