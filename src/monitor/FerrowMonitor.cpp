/*
 * Watches the agent's own CPU and memory use through /proc and ends the process when a limit stays
 * exceeded, memory passes five times its limit, or reads have stalled. Prepare sets the starting
 * state before Init launches the thread; MonitorLoop then alternates a wait with RunCycle, which
 * does whatever work is due at that moment. One CPU sample feeds separate CpuStat records, so flow
 * control, limit scaling and the limit check each measure usage over their own interval. The loop
 * holds mRunMutex except while waiting. When RunCycle asks for a restart, the loop ends, the mutex
 * is released, and RestartAgent requests an exit before forcing one.
 */
#include "monitor/FerrowMonitor.h"

#include <fcntl.h>
#include <gflags/gflags.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_config/AgentPaths.h"
#include "app_config/AppConfig.h"
#include "common/FerrowCommonFlags.h"
#include "common/MachineInfoUtil.h"
#include "common/ThreadEnd.h"
#include "common/ThreadName.h"
#include "common/TimeUtil.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"
#include "monitor/Monitor.h"
#include "monitor/metric_models/MetricTypes.h"

DEFINE_bool(ferrow_dump_monitor_info, false, "enable to dump Ferrow monitor info (CPU, mem)");

namespace ferrow {

namespace {

// Reads a small /proc file with plain system calls; the byte count, or -1 when it
// cannot be opened. The text is NUL-terminated.
ssize_t ReadSmallFile(const std::string& path, char* buffer, size_t capacity) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    size_t used = 0;
    // One byte stays reserved for the terminator, so the requested length is never zero here and a
    // result of 0 can only mean end of file. Looping covers short reads; text beyond capacity - 1
    // bytes is cut off.
    while (used + 1 < capacity) {
        const ssize_t n = read(fd, buffer + used, capacity - 1 - used);
        // A signal that interrupts the read is no failure, so the same read is tried again. Any
        // other error ends the loop, and what was read so far is returned as the result.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        used += static_cast<size_t>(n);
    }
    close(fd);
    buffer[used] = '\0';
    return static_cast<ssize_t>(used);
}

// Parses the next unsigned number after blanks; false when there is none.
bool NextNumber(const char*& pos, uint64_t& value) {
    while (*pos == ' ' || *pos == '\t') {
        ++pos;
    }
    // A newline is not skipped as a blank, so parsing cannot run on into the next line. On false
    // the caller's value is untouched, which CalOsCpuStat relies on for its zero defaults.
    if (*pos < '0' || *pos > '9') {
        return false;
    }
    uint64_t v = 0;
    for (; *pos >= '0' && *pos <= '9'; ++pos) {
        v = v * 10 + static_cast<uint64_t>(*pos - '0');
    }
    value = v;
    return true;
}

// Skips one blank-separated field.
void SkipField(const char*& pos) {
    while (*pos == ' ') {
        ++pos;
    }
    // Stops on the separator instead of passing it; the next SkipField or NextNumber call skips
    // the blanks itself. At a newline nothing moves, so repeated calls stay on the same line.
    while (*pos != '\0' && *pos != ' ' && *pos != '\n') {
        ++pos;
    }
}

// A configured bind interface decides which address is asked for. If that lookup, or the general
// one, gives nothing, any available address is taken; the result can still be empty, which
// IsHostIpChanged handles.
std::string HostIpNow() {
    const std::string& bindInterface = AppConfig::GetInstance()->GetBindInterface();
    std::string ip = bindInterface.empty() ? GetHostIp() : GetHostIp(bindInterface);
    if (ip.empty()) {
        ip = GetAnyAvailableIP();
    }
    return ip;
}

// A figure of the limit texts: "1.5", "2".
std::string FormatFigure(double value) {
    // A stream prints six significant digits without trailing zeros, so a float limit of 0.4 reads
    // "0.4", where std::to_string would give "0.400000".
    std::ostringstream text;
    text << value;
    return text.str();
}

} // namespace

// Turns the ticks used since the previous update into cores: 150 more ticks at 100 ticks per
// second over 1000 ms give 1.5, so values above 1 are normal for a multithreaded process. The
// sample then becomes the base of the next update, and mViolateNum is left alone because RunCycle
// counts it.
void CpuStat::Update(const CpuStat& sample, long ticksPerSecond) {
    // An equal sample time means no new sample, for example because a later GetCpuStat call
    // failed. The last usage is kept, and the division by a zero interval below is avoided.
    if (sample.mSampleTime == mSampleTime) {
        return;
    }
    const float elapsed = static_cast<float>(sample.mSampleTime - mSampleTime) / 1000.0f;
    const uint64_t ticks = (sample.mSysTicks + sample.mUserTicks) - (mSysTicks + mUserTicks);
    mUsage = static_cast<float>(static_cast<double>(ticks) / static_cast<double>(ticksPerSecond) / elapsed);
    mSampleTime = sample.mSampleTime;
    mSysTicks = sample.mSysTicks;
    mUserTicks = sample.mUserTicks;
}

FerrowMonitor* FerrowMonitor::GetInstance() {
    static FerrowMonitor sInstance;
    return &sInstance;
}

FerrowMonitor::FerrowMonitor() : FerrowMonitor(Seams{}) {
}

// Every seam left empty gets its real implementation, so the other methods call seams without
// testing them. The clock must be filled in before the Reset calls at the end, which use it.
FerrowMonitor::FerrowMonitor(Seams seams) : mSeams(std::move(seams)), mTicksPerSecond(sysconf(_SC_CLK_TCK)) {
    // sysconf returns -1 on failure, and the value is a divisor in CpuStat::Update.
    if (mTicksPerSecond <= 0) {
        mTicksPerSecond = 100;
    }
    if (!mSeams.nowMs) {
        mSeams.nowMs = [] { return GetCurrentTimeInMilliSeconds(); };
    }
    if (!mSeams.nowSec) {
        mSeams.nowSec = [] { return static_cast<int64_t>(time(nullptr)); };
    }
    if (!mSeams.wait) {
        // The steady clock keeps the wait's length independent of wall clock changes. The
        // predicate absorbs spurious wake-ups and ends the wait early on a stop; the lock is
        // released only while waiting.
        mSeams.wait = [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t seconds,
                         const std::function<bool()>& stopped) {
            cv.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(seconds), stopped);
        };
    }
    if (!mSeams.sleepSeconds) {
        mSeams.sleepSeconds = [](int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); };
    }
    if (!mSeams.endProcess) {
        // _exit skips atexit handlers and static destructors, so ending cannot hang on objects
        // that other threads still use.
        mSeams.endProcess = [](int code) { _exit(code); };
    }
    if (!mSeams.currentHostIp) {
        mSeams.currentHostIp = &HostIpNow;
    }
    if (!mSeams.logWriteFailures) {
        mSeams.logWriteFailures = &GetLogWriteFailures;
    }
    if (!mSeams.toConsole) {
        mSeams.toConsole = [](const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); };
    }
    const int64_t now = mSeams.nowMs();
    mFlowControlCpuStat.Reset(now);
    mCpuStat.Reset(now);
    mCpuStatForScale.Reset(now);
}

FerrowMonitor::~FerrowMonitor() {
    {
        // The flag changes under the mutex because the loop tests it under the same mutex.
        // Otherwise the notification could fall between the loop's test and its wait, and be lost.
        std::lock_guard<std::mutex> lock(mRunMutex);
        mRunning = false;
    }
    mStopCondition.notify_all();
    // The future's destructor waits for the thread.
}

// Runs on the caller's thread before the monitor thread exists, which is why the plain members can
// be set here without the mutex.
void FerrowMonitor::Prepare(Hooks hooks) {
    mHooks = std::move(hooks);
    const AppConfig* config = AppConfig::GetInstance();
    mScaledCpuUsageUpLimit.store(config->GetCpuUsageUpLimit(), std::memory_order_relaxed);
    mReadCheckCount = 0;
    mShouldRestart.store(false);
    const int64_t nowMs = mSeams.nowMs();
    mCpuStat.Reset(nowMs);
    mFlowControlCpuStat.Reset(nowMs);
    mFlowControlCpuUsage.store(0, std::memory_order_relaxed);
    mSample = CpuStat{};
    mMemStat = MemStat{};
    InitCpuCores();
    mScaleStep = 0.1f;
    mOsCpuStatForScale = OsCpuStat{};
    CalOsCpuStat();
    // The process history starts at zero, which fails the 60 percent test for raising the limit,
    // while the machine history starts from the reading just taken.
    mCpuUsageHistory[0] = mCpuUsageHistory[1] = 0;
    mOsCpuUsageHistory[0] = mOsCpuUsageHistory[1] = mOsCpuStatForScale.mUsage;
    mScaleCycle = 0;
    // Counting from now puts the first memory check and the first monitor pass a full interval
    // after the start.
    mLastMemCheckTime = mLastMonitorTime = mSeams.nowSec();
}

bool FerrowMonitor::Init(Hooks hooks) {
    Prepare(std::move(hooks));
    // std::launch::async forces a thread of its own; a deferred launch would run nothing until
    // someone waited on the future.
    mThreadResult = std::async(std::launch::async, &FerrowMonitor::MonitorLoop, this);
    return true;
}

void FerrowMonitor::Stop() {
    {
        // RunCycle runs with this mutex held, so a stop waits here for a cycle in progress before
        // the flag changes.
        std::lock_guard<std::mutex> lock(mRunMutex);
        mRunning = false;
    }
    mStopCondition.notify_all();
    // Without a started thread there is no future to wait for.
    if (!mThreadResult.valid()) {
        return;
    }
    const bool ended = WaitForThreadEnd(mThreadResult, std::chrono::seconds(1));
    // After a restart request the thread is in RestartAgent, which sleeps far longer than the one
    // second given here, so not having ended in time is expected and counts as stopped.
    if (ended || mShouldRestart.load()) {
        LOG_INFO(sLogger, ("profiling", "stopped successfully"));
    } else {
        LOG_WARNING(sLogger, ("profiling", "forced to stopped"));
    }
}

void FerrowMonitor::MonitorLoop() {
    SetThreadName("resource_mon");
    LOG_INFO(sLogger, ("profiling", "started"));
    {
        std::unique_lock<std::mutex> lock(mRunMutex);
        const std::function<bool()> stopped = [this] { return !mRunning; };
        while (mRunning) {
            mSeams.wait(mStopCondition, lock, SecondsToNextCycle(mSeams.nowSec()), stopped);
            // The wait returns on timeout as well as on a stop, so the flag tells the two apart
            // before a cycle is started.
            if (!mRunning) {
                break;
            }
            if (!RunCycle(mSeams.nowSec())) {
                break;
            }
        }
    }
    // Done after the lock's scope has closed: RestartAgent sleeps for a minute, and Stop must be
    // able to take the mutex meanwhile.
    if (mShouldRestart.load()) {
        RestartAgent();
    }
}

// Worked out on first use and then kept, so a later change of the flag does not move it. An
// interval of 30 s or less gives 5 s, 60 s gives 10 s, and 45 s gives 7 s by integer division.
int64_t FerrowMonitor::MemCheckInterval() {
    if (mMemCheckInterval == 0) {
        mMemCheckInterval = FLAGS_monitor_interval <= 30 ? 5 : FLAGS_monitor_interval / 6;
    }
    return mMemCheckInterval;
}

int64_t FerrowMonitor::SecondsToNextCycle(int64_t now) {
    const AppConfig* config = AppConfig::GetInstance();
    // Flow control and limit scaling both need a fresh CPU figure each second.
    if (config->GetInputFlowControl() || config->GetResourceAutoScale()) {
        return 1;
    }
    // Otherwise the CPU sample serves the memory check only: its usage over the
    // interval is the same from one sample at the check as from one each second. A
    // wall clock stepped back is looked at again after one memory-check interval.
    const int64_t interval = MemCheckInterval();
    const int64_t next = std::min({mLastMemCheckTime + interval,
                                   mLastMonitorTime + static_cast<int64_t>(FLAGS_monitor_interval), now + interval});
    // With both last times at 100, a memory check every 5 s and a monitor interval of 30 s, a call
    // at 103 gives 2. An overdue call at 107 would give -2; the floor of 1 keeps the loop from
    // spinning.
    return std::max<int64_t>(1, next - now);
}

// One pass of the monitor; false means the process has to end and makes MonitorLoop leave its
// loop. The memory check comes before the monitor pass, so when both fall due the limits are
// judged on figures just taken.
bool FerrowMonitor::RunCycle(int64_t now) {
    const AppConfig* config = AppConfig::GetInstance();
    const bool memCheckDue = now - mLastMemCheckTime >= MemCheckInterval();
    // Reading /proc/self/stat costs more than the wake-up itself: the sample is taken
    // only in the seconds that use it.
    if (config->GetInputFlowControl() || config->GetResourceAutoScale() || memCheckDue) {
        // The result may be ignored: a failed read leaves mSample as it was, and CpuStat::Update
        // skips a sample whose time it has already seen.
        GetCpuStat(mSample);
    }
    if (config->GetInputFlowControl()) {
        mFlowControlCpuStat.Update(mSample, mTicksPerSecond);
        mFlowControlCpuUsage.store(mFlowControlCpuStat.mUsage, std::memory_order_relaxed);
    }
    if (config->GetResourceAutoScale()) {
        mCpuStatForScale.Update(mSample, mTicksPerSecond);
        CalOsCpuStat();
        // The two slots hold the latest two samples in turn. The counter advances before the
        // scaling check, so an even count there means both slots have been rewritten since the
        // last even count.
        const int32_t slot = mScaleCycle % 2;
        mCpuUsageHistory[slot] = mCpuStatForScale.mUsage;
        mOsCpuUsageHistory[slot] = mOsCpuStatForScale.mUsage;
        ++mScaleCycle;
        CheckScaledCpuUsageUpLimit();
        LOG_DEBUG(sLogger,
                  ("mCpuStatForScale", mCpuStatForScale.mUsage)("mOsCpuStatForScale", mOsCpuStatForScale.mUsage));
    }

    // Only records the request; the sleeping and exiting happen in RestartAgent, once the mutex is
    // free.
    const auto restart = [this] {
        mShouldRestart.store(true);
        return false;
    };

    if (memCheckDue) {
        GetMemStat();
        HarvaneMonitor* agent = HarvaneMonitor::GetInstance();
        SetIntGauge(agent->GetMemoryGauge(), static_cast<uint64_t>(mMemStat.mRss));
        // Updated only at memory checks, so the usage tested against the CPU limit below covers
        // the latest check interval, 5 s for a monitor interval of 30 s, not the whole monitor
        // interval.
        mCpuStat.Update(mSample, mTicksPerSecond);
        SetDoubleGauge(agent->GetCpuGauge(), mCpuStat.mUsage);
        // The hard limit needs no repeated violations: with a limit of 2048 MB, a single reading
        // above 10240 MB ends the agent.
        if (mMemStat.mRss > 5 * config->GetMemUsageUpLimit()) {
            LOG_ERROR(sLogger,
                      ("Resource used by program exceeds hard limit", "prepare restart Ferrow")("mem_rss",
                                                                                                 mMemStat.mRss));
            AnnounceLimitExit("five times mem_usage_limit of " + std::to_string(config->GetMemUsageUpLimit()) + " MB",
                              std::to_string(mMemStat.mRss) + " MB resident");
            return restart();
        }
        mLastMemCheckTime = now;
    }

    if (now - mLastMonitorTime >= FLAGS_monitor_interval) {
        ReportLostLogLines();
        // The count still stands as the previous monitor pass left it. A release is therefore
        // requested one pass after memory first went over the limit, and not repeated while the
        // count climbs on.
        if (mMemStat.mViolateNum == 1) {
            LOG_DEBUG(sLogger, ("Memory is upper limit", "run gabbage collection."));
            if (mHooks.requestMemoryRelease) {
                mHooks.requestMemoryRelease();
            }
        }
        const float cpuLimit
            = config->GetResourceAutoScale() ? config->GetScaledCpuUsageUpLimit() : config->GetCpuUsageUpLimit();
        bool overCpuLimit = false;
        if (mCpuStat.mUsage > cpuLimit) {
            // Violations must be consecutive, since one pass within the limit resets the count.
            // The comparison is strict: with cpu_limit_num at 10, the eleventh pass in a row ends
            // the agent.
            overCpuLimit = ++mCpuStat.mViolateNum > FLAGS_cpu_limit_num;
        } else {
            mCpuStat.mViolateNum = 0;
        }
        bool overMemLimit = false;
        // Once CPU has decided the exit, memory is not judged, so the announcement names a single
        // cause.
        if (!overCpuLimit) {
            if (mMemStat.mRss > config->GetMemUsageUpLimit()) {
                overMemLimit = ++mMemStat.mViolateNum > FLAGS_mem_limit_num;
            } else {
                mMemStat.mViolateNum = 0;
            }
        }
        if (overCpuLimit || overMemLimit) {
            LOG_ERROR(sLogger,
                      ("Resource used by program exceeds upper limit for some time",
                       "prepare restart Ferrow")("cpu_usage", mCpuStat.mUsage)("mem_rss", mMemStat.mRss));
            const int32_t violations = overCpuLimit ? mCpuStat.mViolateNum : mMemStat.mViolateNum;
            const std::string cycles = " for " + std::to_string(violations) + " monitor cycles of "
                + std::to_string(FLAGS_monitor_interval) + " s";
            if (overCpuLimit) {
                const char* limitName = config->GetResourceAutoScale() ? "scaled_cpu_usage_limit" : "cpu_usage_limit";
                AnnounceLimitExit(std::string(limitName) + " of " + FormatFigure(cpuLimit) + " cores",
                                  FormatFigure(mCpuStat.mUsage) + " cores used" + cycles);
            } else {
                AnnounceLimitExit("mem_usage_limit of " + std::to_string(config->GetMemUsageUpLimit()) + " MB",
                                  std::to_string(mMemStat.mRss) + " MB resident" + cycles);
            }
            return restart();
        }
        if (IsHostIpChanged()) {
            return restart();
        }
        CheckLastReadEventTime(false);
        if (FLAGS_ferrow_dump_monitor_info && !DumpMonitorInfo(now)) {
            LOG_ERROR(sLogger, ("Fail to dump monitor info", ""));
        }
        mLastMonitorTime = now;
    }
    return true;
}

// Reads the process's user and system ticks. The stat argument is written only after both numbers
// have parsed, so a failure leaves the previous sample whole.
bool FerrowMonitor::GetCpuStat(CpuStat& stat) {
    char buffer[4096];
    const int64_t before = mSeams.nowMs();
    const ssize_t size = ReadSmallFile(mSeams.procSelfStat, buffer, sizeof(buffer));
    if (size < 0) {
        LOG_ERROR(sLogger, ("open stat error", ""));
        return false;
    }
    const int64_t after = mSeams.nowMs();
    // The command name may hold blanks and ")"; the fields start after its last ")".
    const char* pos = static_cast<const char*>(memrchr(buffer, ')', static_cast<size_t>(size)));
    if (pos == nullptr) {
        LOG_ERROR(sLogger, ("parse stat error", mSeams.procSelfStat));
        return false;
    }
    ++pos;
    // state, ppid, pgrp, session, tty_nr, tpgid, flags, minflt, cminflt, majflt, cmajflt
    for (int i = 0; i < 11; ++i) {
        SkipField(pos);
    }
    uint64_t utime = 0;
    uint64_t stime = 0;
    if (!NextNumber(pos, utime) || !NextNumber(pos, stime)) {
        LOG_ERROR(sLogger, ("parse stat error", mSeams.procSelfStat));
        return false;
    }
    stat.mUserTicks = utime;
    stat.mSysTicks = stime;
    // The ticks were read somewhere between the two clock readings, so the midpoint is used: 1000
    // and 1004 give 1002.
    stat.mSampleTime = (before + after) / 2;
    return true;
}

// Takes the second number of statm, the resident pages; on failure mRss keeps its last value.
bool FerrowMonitor::GetMemStat() {
    char buffer[256];
    const ssize_t size = ReadSmallFile(mSeams.procSelfStatm, buffer, sizeof(buffer));
    if (size < 0) {
        LOG_ERROR(sLogger, ("open stat error", ""));
        return false;
    }
    const char* pos = buffer;
    uint64_t pages = 0;
    uint64_t resident = 0;
    if (!NextNumber(pos, pages) || !NextNumber(pos, resident)) {
        LOG_ERROR(sLogger, ("parse stat error", mSeams.procSelfStatm));
        return false;
    }
    const int64_t pageKb = sysconf(_SC_PAGESIZE) / 1024;
    // Pages become whole megabytes, rounded down: 25600 pages of 4 KB are 102400 KB, or 100 MB.
    mMemStat.mRss = (pageKb * static_cast<int64_t>(resident)) / 1024;
    return true;
}

// Measures the busy share of the whole machine since the previous call, from 0 to 1, unlike
// CpuStat::mUsage, which is in cores. Going from 1000 busy of 4000 ticks to 1100 of 4400 gives 100
// / 400 = 0.25.
bool FerrowMonitor::CalOsCpuStat() {
    // The first line is the whole machine's; its length does not grow with the cores.
    char buffer[512];
    const ssize_t size = ReadSmallFile(mSeams.procStat, buffer, sizeof(buffer));
    if (size < 0) {
        LOG_ERROR(sLogger, ("CalOsCpuStat fail, can't open file", mSeams.procStat));
        // A neutral middle value stands in when the file cannot be opened, so the scaling check
        // still has a figure to compare.
        mOsCpuStatForScale.mUsage = 0.5f;
        return false;
    }
    const char* pos = buffer;
    SkipField(pos);
    uint64_t v[7] = {0, 0, 0, 0, 0, 0, 0};
    for (uint64_t& value : v) {
        if (!NextNumber(pos, value)) {
            // Fields that are absent stay zero, so a line with fewer columns still yields a usable
            // sum.
            break;
        }
    }
    const auto [user, nice, system, idle, iowait, irq, softirq] = v;
    const int64_t busy = static_cast<int64_t>(user + nice + system + irq + softirq);
    // Waiting for I/O counts as idle time, because the processors are free to do other work
    // meanwhile.
    const int64_t total = busy + static_cast<int64_t>(idle + iowait);
    LOG_DEBUG(sLogger,
              ("user", user)("nice", nice)("system", system)("idle", idle)("iowait", iowait)("irq", irq)("softirq",
                                                                                                     softirq));
    const int64_t deltaBusy = busy - mOsCpuStatForScale.mNoIdle;
    const int64_t deltaTotal = total - mOsCpuStatForScale.mTotal;
    // The new base is stored before the check below, so after an unusable difference the next call
    // measures from this reading, while mUsage keeps its last value.
    mOsCpuStatForScale.mNoIdle = busy;
    mOsCpuStatForScale.mTotal = total;
    if (deltaTotal < 1 || deltaBusy < 0) {
        return false;
    }
    mOsCpuStatForScale.mUsage
        = static_cast<float>(static_cast<double>(deltaBusy) / static_cast<double>(deltaTotal));
    return true;
}

// Counts the per-core lines at the top of the file: "cpu", "cpu0", "cpu1", "intr" gives 2, as the
// bare "cpu" line is the total and the first other word ends the count. The result is at least 1,
// since it is a factor in the ceiling for the scaled limit.
void FerrowMonitor::InitCpuCores() {
    std::ifstream in(mSeams.procStat);
    if (!in) {
        LOG_ERROR(sLogger, ("get count of cpu cores fail, can't open file", mSeams.procStat));
        mMachineCpuCores = 1;
        return;
    }
    int32_t cores = 0;
    std::string word;
    while (in >> word) {
        if (word.compare(0, 3, "cpu") != 0) {
            break;
        }
        if (word != "cpu") {
            ++cores;
        }
        in.ignore(2048, '\n');
    }
    if (cores < 1) {
        LOG_ERROR(sLogger, ("get count of cpu cores fail, can't parse file", mSeams.procStat));
        cores = 1;
    } else {
        LOG_INFO(sLogger, ("machine cpu cores", cores));
    }
    mMachineCpuCores = cores;
}

// Moves the scaled limit by mScaleStep at a time. It goes down on any cycle in which the machine
// is busy, but up at most every second cycle and only on the evidence of two samples, so it yields
// quickly and grows slowly.
void FerrowMonitor::CheckScaledCpuUsageUpLimit() {
    const AppConfig* config = AppConfig::GetInstance();
    const float base = config->GetCpuUsageUpLimit();
    const float threshold = config->GetMachineCpuUsageThreshold();
    const float machine = mOsCpuStatForScale.mUsage;
    const float limit = mScaledCpuUsageUpLimit.load(std::memory_order_relaxed);
    if (machine >= threshold) {
        // The configured limit is the floor: from 0.45 with a base of 0.4, a step of 0.1 ends at
        // 0.4.
        const float next = std::max(limit - mScaleStep, base);
        mScaledCpuUsageUpLimit.store(next, std::memory_order_relaxed);
        LOG_DEBUG(sLogger, ("os cpu usage", machine)("desc mScaledCpuUsageUpLimit to value", next));
        return;
    }
    if (mScaleCycle % 2 != 0) {
        return;
    }
    // Raising needs room below the machine's share, a machine clearly under its threshold, and an
    // agent that uses its present allowance, in both samples. With 8 cores, a threshold of 0.4 and
    // a limit of 0.4, the new 0.5 must stay under 3.2, machine usage under 0.38, and the agent
    // must have used at least 0.24 cores.
    if (limit + mScaleStep < static_cast<float>(mMachineCpuCores) * threshold
        && mOsCpuUsageHistory[0] / threshold < 0.95f && mCpuUsageHistory[0] / limit >= 0.6f
        && mOsCpuUsageHistory[1] / threshold < 0.95f && mCpuUsageHistory[1] / limit >= 0.6f) {
        const float next = limit + mScaleStep;
        mScaledCpuUsageUpLimit.store(next, std::memory_order_relaxed);
        LOG_DEBUG(sLogger, ("os cpu usage", machine)("inc mScaledCpuUsageUpLimit to value", next));
    }
}

bool FerrowMonitor::IsHostIpChanged() {
    // A configured working address is fixed, so no lookup is made.
    if (!AppConfig::GetInstance()->GetWorkingIp().empty()) {
        return false;
    }
    const std::string current = mSeams.currentHostIp();
    const std::string original = HarvaneMonitor::GetIpAddr();
    if (current.empty()) {
        // A lookup that found no address says nothing of the host's: the data keeps
        // the address it had. Warned once until a lookup succeeds again.
        if (!mHostIpLookupFailed && !original.empty()) {
            LOG_WARNING(sLogger, ("host ip lookup found no address", "keeping the host ip")("host ip", original));
        }
        mHostIpLookupFailed = true;
        return false;
    }
    mHostIpLookupFailed = false;
    if (current != original) {
        LOG_ERROR(sLogger,
                  ("error", "host ip changed during running, prepare to restart Ferrow")("original ip", original)(
                      "current ip", current));
        HarvaneMonitor::SetIpAddr(current);
    }
    // The agent runs on with the new address.
    return false;
}

// Ends the process when the last read event is older than the configured timeout. Unforced calls
// act only every second time, so with a 30 s monitor interval the age is tested about once a
// minute; RestartAgent forces the test.
void FerrowMonitor::CheckLastReadEventTime(bool force) {
    ++mReadCheckCount;
    if (!force && mReadCheckCount % 2 != 0) {
        return;
    }
    const int32_t last = mHooks.lastReadEventTime ? mHooks.lastReadEventTime() : 0;
    const int64_t now = mSeams.nowSec();
    // Zero or less, also the result without a hook, gives no time to measure from and never ends
    // the process.
    if (last <= 0 || now - last <= AppConfig::GetInstance()->GetForceQuitReadTimeout()) {
        return;
    }
    LOG_ERROR(sLogger, ("last read event time is too old", last)("prepare force exit", ""));
    AlarmManager::GetInstance()->SendAlarm(
        FERROW_CRASH_ALARM, "last read event time is too old: " + std::to_string(last) + " force exit", "", "", "", "");
    // Makes the alarm due at the next flush instead of after its interval; the ten seconds that
    // follow leave time for that flush before the process ends.
    AlarmManager::GetInstance()->ForceToSend();
    mSeams.sleepSeconds(10);
    mSeams.endProcess(1);
}

// Tells the log, the alarms and the console why the agent is about to end, for example
// "mem_usage_limit of 2048 MB exceeded: 2100 MB resident for 11 monitor cycles of 30 s". It ends
// nothing itself; the caller then returns restart().
void FerrowMonitor::AnnounceLimitExit(const std::string& limit, const std::string& measured) {
    const std::string text = limit + " exceeded: " + measured
        + "; the agent ends with exit status 1 for its supervisor to restart it";
    LOG_ERROR(sLogger, ("resource limit exceeded", text));
    AlarmManager::GetInstance()->SendAlarm(FERROW_CRASH_ALARM, text);
    mSeams.toConsole("quenlo: " + text);
}

void FerrowMonitor::ReportLostLogLines() {
    const LogWriteFailures failures = mSeams.logWriteFailures();
    // The counter is a running total, so only growth is reported: 55 after a reported 40 gives an
    // alarm for 15 lines, 55 since the start. Returning on a smaller total also keeps the unsigned
    // subtraction from wrapping.
    if (failures.lostLines <= mLogLinesLostReported) {
        return;
    }
    const uint64_t lost = failures.lostLines - mLogLinesLostReported;
    mLogLinesLostReported = failures.lostLines;
    AlarmManager::GetInstance()->SendAlarm(SECONDARY_READ_WRITE_ALARM,
                                           "agent log lines lost: " + std::to_string(lost) + " could not be written ("
                                               + std::to_string(failures.lostLines)
                                               + " since the start): " + failures.lastError);
}

// Runs on the monitor thread after its loop. The forced read check may itself end the process;
// otherwise an exit is requested, and a process still alive after 60 seconds is ended with status
// 1.
void FerrowMonitor::RestartAgent() {
    CheckLastReadEventTime(true);
    if (mHooks.requestExit) {
        mHooks.requestExit();
    }
    mSeams.sleepSeconds(60);
    mSeams.endProcess(1);
}

bool FerrowMonitor::DumpMonitorInfo(int64_t now) {
    // Append mode keeps the lines of earlier passes.
    std::ofstream out(GetAgentLogDir() + GetMonitorInfoFileName(), std::ios::app);
    if (!out) {
        return false;
    }
    out << "time:" << now << "\tcpu_usage:" << mCpuStat.mUsage << "\tmem_rss:" << mMemStat.mRss << "\n";
    // Flushing before the stream is tested lets a failed write show in the result instead of going
    // unnoticed in the destructor.
    return static_cast<bool>(out.flush());
}

} // namespace ferrow
