// The "process_entity" host collector: every collection walks the process directory,
// reads each process's stat file, ranks the processes by the CPU they used since the
// previous collection and reports the busiest as entity records, each followed by the
// relation that links the process to its host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/WallClock.h"
#include "host_monitor/collector/BaseCollector.h"
#include "models/StringView.h"

namespace ferrow {

struct InstanceIdentity;

// One reading of one process; shared between the previous readings, the ranking and
// the result. Tick counts as the stat file gives them; cpu* in milliseconds.
struct ProcessStat {
    int32_t pid = 0;
    uint64_t vSize = 0;
    uint64_t rss = 0;
    uint64_t minFlt = 0;
    uint64_t majFlt = 0;
    int32_t parentPid = 0;
    int32_t tty = 0;
    int32_t priority = 0;
    int32_t nice = 0;
    int32_t numThreads = 0;
    // Nanoseconds since the epoch, with whole milliseconds.
    int64_t startTime = 0;
    // Steady clock in nanoseconds when the reading was taken; 0 until then.
    int64_t lastTime = 0;
    uint64_t utime = 0;
    uint64_t stime = 0;
    uint64_t cutime = 0;
    uint64_t cstime = 0;
    uint64_t cpuUser = 0;
    uint64_t cpuSys = 0;
    uint64_t cpuTotal = 0;
    // CPU time used since the previous reading over the wall time between the two.
    double cpuRatio = 0;
    std::string name;
    char state = '\0';
    int32_t processor = 0;
};

class ProcessEntityCollector : public BaseCollector {
public:
    // Steady clock in nanoseconds: the reuse of young readings and the ratio.
    using SteadyClock = std::function<int64_t()>;
    // Calendar time in whole seconds: event times and the fallback boot time.
    using CalendarClock = std::function<int64_t()>;

    static const std::string sName;

    // Empty callables take the system's clocks and a real sleep. The pacing count is
    // the flag's value now.
    explicit ProcessEntityCollector(SteadyClock steadyClock = nullptr,
                                    CalendarClock calendarClock = nullptr,
                                    Sleeper sleeper = nullptr);
    ~ProcessEntityCollector() override;

    // Up to 20 processes, busiest first, two events each. False only without a group.
    bool Collect(const HostMonitorTimerEvent::CollectConfig& collectConfig, PipelineEventGroup* group) override;
    const std::string& Name() const override { return sName; }

    // Replaces `result` with the `limit` readings of the highest ratio, in descending
    // ratio; processes seen for the first time are not ranked. The readings of this
    // walk become the previous ones.
    void GetSortedProcess(std::vector<std::shared_ptr<ProcessStat>>& result, size_t limit);
    // Calls `callback` with the name of every all-digit entry of `root`. False, with
    // one ERROR per outage, when root is missing or not a directory. A listing that
    // fails part-way ends the walk with an ERROR; the names visited so far stand.
    bool WalkAllProcess(const std::filesystem::path& root, const std::function<void(const std::string&)>& callback);
    // The reading of `pid` with its ratio against the previous one (the previous one
    // itself when younger than a second); null when it cannot be read or parsed.
    // `isFirstCollect` tells whether there was no usable previous reading.
    std::shared_ptr<ProcessStat> GetProcessStat(int32_t pid, bool& isFirstCollect);
    std::shared_ptr<ProcessStat> ReadProcessStat(int32_t pid);
    // Parses one stat line; `line` is left holding the text after the command name.
    // Null, with an ERROR, for a line of the wrong shape or with a field that does not
    // parse. Never throws on any input.
    std::shared_ptr<ProcessStat> ParseProcessStat(int32_t pid, std::string& line);
    // The host's domain and entity types; `hostEntityID` views the current host id
    // and stays valid until the next call.
    void FetchDomainInfo(std::string& domain,
                         std::string& entityType,
                         std::string& hostEntityType,
                         StringView& hostEntityID);
    // Lower-case MD5 of host id, pid and start seconds run together.
    static std::string GetProcessEntityID(StringView pid, StringView startTime, StringView hostEntityID);
    // "btime" of the system statistics file, cached once read; the current time
    // (not cached) with a WARNING while it cannot be read.
    int64_t GetSystemBootSeconds();

private:
    using Ranked = std::pair<std::shared_ptr<ProcessStat>, double>;

    // Reads the process's stat file into mContent; false, with an ERROR, when it fails.
    bool ReadStatFile(int32_t pid);

    SteadyClock mSteadyClock;
    CalendarClock mCalendarClock;
    Sleeper mSleeper;

    bool mRootValid = true;
    std::unordered_map<int32_t, std::shared_ptr<ProcessStat>> mPrevProcessStat;
    int32_t mSilentCount;
    int64_t mBootSeconds = 0;

    // Kept between collections so that their buffers are reused.
    std::unordered_map<int32_t, std::shared_ptr<ProcessStat>> mNewProcessStat;
    std::vector<Ranked> mHeap;
    std::vector<std::shared_ptr<ProcessStat>> mSorted;
    std::vector<std::string> mStatLines;
    std::string mPath;
    std::string mContent;
    std::shared_ptr<const InstanceIdentity> mIdentity;
};

} // namespace ferrow
