// What the host collectors share: where the process file system is, how its tick
// counts convert to seconds, and the reader of the system statistics file.
#pragma once

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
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

// The text without a leading "+" that a digit follows; the conversions of the
// statistics files accept that sign besides "-".
inline std::string_view StripPlusSign(std::string_view text) {
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') {
        text.remove_prefix(1);
    }
    return text;
}

// A decimal integer of the type with an optional leading sign; false unless the whole
// text is one. Never throws.
template <typename T>
bool ParseDecimal(std::string_view text, T& value) {
    text = StripPlusSign(text);
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    return !text.empty() && ec == std::errc() && ptr == end;
}

} // namespace ferrow
