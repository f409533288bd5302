// The "cpu" host collector: the time counters of every core from the system
// statistics file, as ten cumulative metric events per core in seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host_monitor/collector/BaseCollector.h"

namespace ferrow {

// One "cpu" line: its core (-1 for the line summing all cores) and its columns in
// clock ticks; a missing or unparsable column is 0.
struct CPUStat {
    int32_t index = 0;
    double user = 0;
    double nice = 0;
    double system = 0;
    double idle = 0;
    double iowait = 0;
    double irq = 0;
    double softirq = 0;
    double steal = 0;
    double guest = 0;
    double guestNice = 0;
};

class CPUCollector : public BaseCollector {
public:
    // Calendar time in whole seconds, the events' timestamp.
    using Clock = std::function<int64_t()>;

    static const std::string sName;

    // An empty clock reads the system's.
    explicit CPUCollector(Clock clock = nullptr);

    bool Collect(const HostMonitorTimerEvent::CollectConfig& collectConfig, PipelineEventGroup* group) override;
    const std::string& Name() const override { return sName; }

    // Reads and parses the "cpu" lines in file order. False, with `stats` untouched,
    // when the statistics file cannot be read (a WARNING once per outage).
    bool GetHostSystemCPUStat(std::vector<CPUStat>& stats);
    // Replaces `stats` with the records of the "cpu" lines among `lines`, in order;
    // a line whose core number does not parse is logged and skipped.
    void ParseCPUStatLines(const std::vector<std::string>& lines, std::vector<CPUStat>& stats);
    // Column `index` of the line's tokens as a strict decimal conversion gives it; 0
    // when absent or unparsable. Never throws.
    static double ParseTokenAsDouble(const std::vector<std::string_view>& tokens, size_t index);

private:
    Clock mClock;
    bool mValid = true;
    // Kept between collections so that their buffers are reused.
    std::vector<std::string> mLines;
    std::vector<std::string_view> mTokens;
    std::vector<CPUStat> mStats;
};

} // namespace ferrow
