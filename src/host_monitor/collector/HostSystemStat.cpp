/*
 * Keeps one process-wide settings object, built on first use, and reads the system statistics file
 * through it. The path is put together from the settings on each call, so a replaced directory or
 * file name takes effect at the next read.
 */
#include "host_monitor/collector/HostSystemStat.h"

#include <unistd.h>

#include "common/FileSystemUtil.h"

namespace ferrow {

namespace {

HostSystemSettings SystemDefaults() {
    HostSystemSettings settings;
    const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks > 0) {
        settings.clockTicksPerSecond = ticks;
    }
    return settings;
}

HostSystemSettings& Current() {
    static HostSystemSettings sSettings = SystemDefaults();
    return sSettings;
}

} // namespace

const HostSystemSettings& GetHostSystemSettings() {
    return Current();
}

void SetHostSystemSettings(const HostSystemSettings& settings) {
    Current() = settings;
}

std::filesystem::path HostSystemStatPath() {
    const HostSystemSettings& settings = GetHostSystemSettings();
    return settings.processDir / settings.statFileName;
}

bool GetHostSystemStat(std::vector<std::string>& lines, std::string& errorMessage) {
    errorMessage.clear();
    const std::filesystem::path path = HostSystemStatPath();
    if (!PathExists(path.string())) {
        errorMessage = "file does not exist: " + path.string();
        return false;
    }
    // The strings of an earlier read are overwritten, not reallocated: a collector that
    // keeps its list reads the file without an allocation per line.
    size_t count = 0;
    const int result = ReadFileByLine(
        path, true,
        [&](const std::string& line) {
            if (count < lines.size()) {
                lines[count].assign(line);
            } else {
                lines.push_back(line);
            }
            ++count;
        },
        &errorMessage);
    // Drops the strings left over from a longer earlier read: with 12 lines held and 9 read, the
    // last 3 go. A failed read passes here too, so the lines it delivered stay in the list
    // although the result is false.
    lines.resize(count);
    return result == 0 && !lines.empty();
}

} // namespace ferrow
