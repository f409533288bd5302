// The resource monitor: one thread that samples the agent's own CPU time and resident
// memory, publishes them as the agent gauges, and ends the agent for a restart by its
// supervisor when a limit stays broken or the file input stops reading. It also keeps
// the CPU limit that follows the machine load for the file input's flow control and
// watches the host address. A process-wide singleton started by the application.
#pragma once

#include <gflags/gflags_declare.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "logger/Logger.h"

DECLARE_bool(ferrow_dump_monitor_info);

namespace ferrow {

// CPU time of the agent process at one moment.
struct CpuStat {
    int64_t mSampleTime = 0; // milliseconds since the epoch
    uint64_t mSysTicks = 0;
    uint64_t mUserTicks = 0;
    int32_t mViolateNum = 0; // consecutive monitor cycles above the CPU limit
    float mUsage = 0; // cores used between the previous sample and this one

    void Reset(int64_t nowMs) { *this = CpuStat{nowMs}; }
    // Takes the usage since the stored sample and stores `sample`; a sample of the same
    // millisecond changes nothing.
    void Update(const CpuStat& sample, long ticksPerSecond);
};

struct MemStat {
    int64_t mRss = 0; // MB
    int32_t mViolateNum = 0;
};

// CPU use of the whole machine.
struct OsCpuStat {
    int64_t mNoIdle = 0;
    int64_t mTotal = 0;
    float mUsage = 0; // 0..1
};

class FerrowMonitor {
public:
    // What the monitor needs of the layers above it, handed over by the application.
    struct Hooks {
        std::function<int32_t()> lastReadEventTime; // the file input's, seconds; 0 before any read
        std::function<void()> requestMemoryRelease; // the file input's memory-release request
        std::function<void()> requestExit; // raises the application's exit flag
    };

    // Where the monitor meets the system; production uses the real ones.
    struct Seams {
        std::string procSelfStat = "/proc/self/stat";
        std::string procSelfStatm = "/proc/self/statm";
        std::string procStat = "/proc/stat";
        std::function<int64_t()> nowMs; // milliseconds since the epoch
        std::function<int64_t()> nowSec; // seconds since the epoch
        // Waits up to `seconds` on `cv` with `lock` held between wake-ups; returns
        // early once `stopped` holds.
        std::function<void(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t seconds,
                           const std::function<bool()>& stopped)>
            wait;
        std::function<void(int seconds)> sleepSeconds; // the 10 s and 60 s sleeps
        std::function<void(int code)> endProcess; // ends at once, no exit handlers
        std::function<std::string()> currentHostIp; // the address the host has now
        std::function<void(const std::string& line)> toConsole; // one line on standard error
        std::function<LogWriteFailures()> logWriteFailures; // what the agent's own log files lost
    };

    static FerrowMonitor* GetInstance();

    FerrowMonitor();
    explicit FerrowMonitor(Seams seams);
    ~FerrowMonitor();
    FerrowMonitor(const FerrowMonitor&) = delete;
    FerrowMonitor& operator=(const FerrowMonitor&) = delete;

    // Resets the statistics and starts the thread; once per process. Always true.
    bool Init(Hooks hooks);
    // Like Init without the thread, for driving cycles by hand.
    void Prepare(Hooks hooks);
    // Clears the run flag and waits at most one second for the thread.
    void Stop();

    // One pass of the monitor loop at `now` (seconds); false once a restart is decided.
    bool RunCycle(int64_t now);
    // Seconds from `now` to the next pass that has work: 1 while the flow control or
    // the scaled limit samples every second, else the next memory check or monitor
    // cycle.
    int64_t SecondsToNextCycle(int64_t now);
    // Asks for the orderly exit, sleeps 60 s and ends the process with 1.
    void RestartAgent();

    // Read by the file input's flow control from its own threads.
    float GetFlowControlCpuUsage() const { return mFlowControlCpuUsage.load(std::memory_order_relaxed); }
    float GetScaledCpuUsageUpLimit() const { return mScaledCpuUsageUpLimit.load(std::memory_order_relaxed); }
    // True once the monitor decided to restart the agent: the exit then ends with 1.
    bool IsRestartDecided() const { return mShouldRestart.load(); }

    const CpuStat& CurrentCpuStat() const { return mCpuStat; }
    const MemStat& CurrentMemStat() const { return mMemStat; }
    const OsCpuStat& CurrentOsCpuStat() const { return mOsCpuStatForScale; }
    int32_t GetMachineCpuCores() const { return mMachineCpuCores; }
    int64_t GetMemCheckInterval() const { return mMemCheckInterval; }

    // Fills `stat` from the process stat file; false (figures kept) when unreadable.
    bool GetCpuStat(CpuStat& stat);
    // Updates the RSS from the statm file; false (RSS kept) when unreadable.
    bool GetMemStat();
    // Updates the machine usage; false when it is unchanged or the file unreadable
    // (the usage is then 0.5).
    bool CalOsCpuStat();
    void InitCpuCores();
    void CheckScaledCpuUsageUpLimit();
    // Adopts a changed address, keeps it when the lookup finds none; reports no
    // change, so the agent runs on.
    bool IsHostIpChanged();
    // Ends the process when the file input has not read for too long; unforced calls
    // act on every second call only.
    void CheckLastReadEventTime(bool force);
    bool DumpMonitorInfo(int64_t now);

private:
    void MonitorLoop();
    int64_t MemCheckInterval();
    // Says which limit ends the agent, with the figure that broke it, in an ERROR, a
    // FERROW_CRASH_ALARM and a line on standard error: nothing restarts the agent but
    // its supervisor.
    void AnnounceLimitExit(const std::string& limit, const std::string& measured);
    // One SECONDARY_READ_WRITE_ALARM for the log lines lost since the last one: a log
    // on a full disk cannot tell of itself.
    void ReportLostLogLines();

    Seams mSeams;
    Hooks mHooks;
    long mTicksPerSecond;
    std::future<void> mThreadResult;
    std::mutex mRunMutex;
    bool mRunning = true;
    std::atomic_bool mShouldRestart{false};
    std::condition_variable mStopCondition;
    int32_t mReadCheckCount = 0;
    uint64_t mLogLinesLostReported = 0;
    bool mHostIpLookupFailed = false;

    CpuStat mSample; // the latest per-second sample; kept when the file is unreadable
    CpuStat mFlowControlCpuStat;
    std::atomic<float> mFlowControlCpuUsage{0};
    CpuStat mCpuStat;
    MemStat mMemStat;
    std::atomic<float> mScaledCpuUsageUpLimit{0};
    int32_t mMachineCpuCores = 0;
    CpuStat mCpuStatForScale;
    OsCpuStat mOsCpuStatForScale;
    float mCpuUsageHistory[2] = {0, 0};
    float mOsCpuUsageHistory[2] = {0, 0};
    int32_t mScaleCycle = 0;
    float mScaleStep = 0.1f;

    int64_t mMemCheckInterval = 0; // fixed at its first computation
    int64_t mLastMemCheckTime = 0;
    int64_t mLastMonitorTime = 0;
};

} // namespace ferrow
