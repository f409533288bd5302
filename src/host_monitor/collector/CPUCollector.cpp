/*
 * Turns the host's CPU statistics lines into metric events: GetHostSystemCPUStat fetches the
 * lines, ParseCPUStatLines makes one CPUStat of each usable CPU line, and Collect emits one event
 * per row of kRows for each single CPU. The lines, tokens and stats live in members reused from
 * call to call, so calls must not overlap; the runner's table lock sees to that.
 */
#include "host_monitor/collector/CPUCollector.h"

#include <charconv>
#include <ctime>
#include <system_error>

#include "host_monitor/collector/HostSystemStat.h"
#include "logger/Logger.h"
#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"

namespace ferrow {

const std::string CPUCollector::sName = "cpu";

namespace {

constexpr StringView kCpuTagKey = "cpu";
constexpr StringView kModeTagKey = "mode";
const std::string kSecondsTotal = "node_cpu_seconds_total";
const std::string kGuestSecondsTotal = "node_cpu_guest_seconds_total";

struct MetricRow {
    const std::string& name;
    StringView mode;
    double CPUStat::*field;
};

// One event per row and CPU. The guest columns go out under their own metric name, reusing the
// modes "user" and "nice".
const MetricRow kRows[] = {
    {kSecondsTotal, "user", &CPUStat::user},
    {kSecondsTotal, "nice", &CPUStat::nice},
    {kSecondsTotal, "system", &CPUStat::system},
    {kSecondsTotal, "idle", &CPUStat::idle},
    {kSecondsTotal, "iowait", &CPUStat::iowait},
    {kSecondsTotal, "irq", &CPUStat::irq},
    {kSecondsTotal, "softirq", &CPUStat::softirq},
    {kSecondsTotal, "steal", &CPUStat::steal},
    {kGuestSecondsTotal, "user", &CPUStat::guest},
    {kGuestSecondsTotal, "nice", &CPUStat::guestNice},
};

// In the order of the columns in a line. Token 0 is the label, so entry 0 reads token 1: "cpu0 10
// 20" gives user 10, nice 20 and 0 for the rest.
double CPUStat::*const kColumns[] = {&CPUStat::user,    &CPUStat::nice,  &CPUStat::system, &CPUStat::idle,
                                     &CPUStat::iowait,  &CPUStat::irq,   &CPUStat::softirq, &CPUStat::steal,
                                     &CPUStat::guest,   &CPUStat::guestNice};

// Pieces between runs of spaces; no empty pieces.
void SplitAtSpaces(std::string_view line, std::vector<std::string_view>& tokens) {
    // The tokens are views into the line, valid only while it stays unchanged.
    tokens.clear();
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') {
            ++pos;
        }
        const size_t start = pos;
        while (pos < line.size() && line[pos] != ' ') {
            ++pos;
        }
        if (pos > start) {
            tokens.push_back(line.substr(start, pos - start));
        }
    }
}

int64_t SystemNow() {
    return static_cast<int64_t>(time(nullptr));
}

} // namespace

CPUCollector::CPUCollector(Clock clock) : mClock(clock ? std::move(clock) : Clock(&SystemNow)) {
}

// A missing, empty, malformed or out-of-range token counts as 0, so a line with fewer columns
// still gives a full CPUStat. The whole token must parse: "12x" gives 0, not 12.
double CPUCollector::ParseTokenAsDouble(const std::vector<std::string_view>& tokens, size_t index) {
    if (index >= tokens.size()) {
        return 0;
    }
    const std::string_view text = StripPlusSign(tokens[index]);
    if (text.empty()) {
        return 0;
    }
    const char* end = text.data() + text.size();
    double value = 0;
    // Decimal only (no hexadecimal form); "inf", "infinity" and "nan(...)" in any case.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (ec != std::errc() || ptr != end) {
        return 0;
    }
    return value;
}

bool CPUCollector::GetHostSystemCPUStat(std::vector<CPUStat>& stats) {
    std::string errorMessage;
    if (!GetHostSystemStat(mLines, errorMessage)) {
        // Logs only the first of a run of failures; a success sets mValid again, so the next
        // failure is logged anew.
        if (mValid) {
            LOG_WARNING(sLogger, ("failed to get system cpu", "invalid CPU collector")("error msg", errorMessage));
            mValid = false;
        }
        return false;
    }
    mValid = true;
    ParseCPUStatLines(mLines, stats);
    return true;
}

void CPUCollector::ParseCPUStatLines(const std::vector<std::string>& lines, std::vector<CPUStat>& stats) {
    stats.clear();
    stats.reserve(lines.size());
    for (const std::string& line : lines) {
        SplitAtSpaces(line, mTokens);
        if (mTokens.empty() || mTokens[0].substr(0, 3) != "cpu") {
            continue;
        }
        CPUStat stat;
        // A bare "cpu" is the line for all CPUs together and gets index -1, which Collect leaves
        // out; "cpu7" gets 7, and a label such as "cpufreq" is logged and skipped.
        if (mTokens[0].size() == 3) {
            stat.index = -1;
        } else if (!ParseDecimal(mTokens[0].substr(3), stat.index)) {
            LOG_ERROR(sLogger, ("failed to parse cpu index", "skip")("wrong cpu index", mTokens[0]));
            continue;
        }
        for (size_t column = 0; column < std::size(kColumns); ++column) {
            stat.*kColumns[column] = ParseTokenAsDouble(mTokens, column + 1);
        }
        stats.push_back(stat);
    }
}

bool CPUCollector::Collect(const HostMonitorTimerEvent::CollectConfig&, PipelineEventGroup* group) {
    if (group == nullptr) {
        return false;
    }
    if (!GetHostSystemCPUStat(mStats)) {
        return false;
    }
    // Read once, so all events of a collection carry the same second.
    const int64_t now = mClock();
    const double ticks = static_cast<double>(GetHostSystemSettings().clockTicksPerSecond);
    char indexText[16];
    for (const CPUStat& stat : mStats) {
        if (stat.index == -1) {
            continue;
        }
        const auto [indexEnd, ec] = std::to_chars(indexText, indexText + sizeof(indexText), stat.index);
        const StringView index(indexText, static_cast<size_t>(indexEnd - indexText));
        for (const MetricRow& row : kRows) {
            MetricEvent* event = group->AddMetricEvent(true);
            if (event == nullptr) {
                continue;
            }
            event->SetName(row.name);
            event->SetTimestamp(now, 0);
            // Converts ticks to seconds: 250 ticks at 100 per second give 2.5.
            event->SetValue(UntypedSingleValue{stat.*row.field / ticks});
            event->SetTag(kCpuTagKey, index);
            // The mode views a string literal, which lives as long as the program; indexText is
            // overwritten for the next CPU, so its view could not be kept this way.
            event->SetTagNoCopy(kModeTagKey, row.mode);
        }
    }
    return true;
}

} // namespace ferrow
