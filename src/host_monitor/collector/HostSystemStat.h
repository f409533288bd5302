// What the host collectors share: where the process file system is, how its tick
// counts convert to seconds, and the reader of the system statistics file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ferrow {

struct HostSystemSettings {
    std::filesystem::path processDir = "/proc";
    // Joined to processDir for the system file, to processDir / pid for a process's.
    std::filesystem::path statFileName = "stat";
    // Ticks per second of every count read from the process file system.
    int64_t clockTicksPerSecond = 100;
};

// The values in use; the system's own (clock ticks from the system configuration)
// unless a test replaced them.
const HostSystemSettings& GetHostSystemSettings();
// For tests only, before any thread that reads the values runs.
void SetHostSystemSettings(const HostSystemSettings& settings);

// The system statistics file (process directory / statistics file name).
std::filesystem::path HostSystemStatPath();

// Replaces `lines` with those of the system statistics file, empty lines kept, reusing
// the strings `lines` holds. False with
// "file does not exist: <path>" when it is missing; false with an empty text when it
// cannot be read or is empty. Logs nothing of its own.
bool GetHostSystemStat(std::vector<std::string>& lines, std::string& errorMessage);

} // namespace ferrow
