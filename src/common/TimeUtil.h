// Wall-clock readings, local-time formatting, time-zone offsets, the offset between
// the agent's clock and the log service's, and the host's boot time. Everything
// runs on the caller's thread; only the server-time offset is state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ferrow {

// Seconds since the epoch and nanoseconds within that second (0 to 999,999,999);
// laid out like the POSIX timespec.
struct TimeSpec {
    int64_t tv_sec = 0;
    int64_t tv_nsec = 0;
};

// System (wall) clock readings since the epoch; one clock call each, no allocation.
int64_t GetCurrentTimeInMilliSeconds();
int64_t GetCurrentTimeInMicroSeconds();
int64_t GetCurrentTimeInNanoSeconds();
TimeSpec GetCurrentTimeSpec();

// The local zone's current offset east of UTC in seconds, daylight saving included.
int32_t GetLocalTimeZoneOffsetSecond();

// strftime of the local time into at most 255 characters; empty when the time cannot
// be converted or the text is empty or too long. The format "%s" alone gives the
// decimal seconds for a positive time and the empty text otherwise, in any zone.
std::string FormatLocalTime(int64_t seconds, const char* format);
// The same; a null pointer gives the empty text.
std::string FormatLocalTime(const int64_t* seconds, const char* format);

// A duration in whole milliseconds with its unit, as log lines show it: "1500ms".
std::string FormatDurationMs(std::chrono::system_clock::duration duration);

// `value` in decimal, left-padded with '0' to `width`; a longer text keeps only its
// last `width` characters.
std::string NumberToFixedWidthString(uint32_t value, uint8_t width);

// Parses exactly "GMT+hh:mm" or "GMT-hh:mm" into seconds east of UTC; false with
// `offset` untouched otherwise.
bool ParseTimeZoneOffsetSecond(const std::string& text, int32_t& offset);

// Sets `adjustment` to the named zone's offset minus the local zone's. An empty text
// keeps `adjustment` and succeeds; a malformed one fails and keeps it.
bool ParseTimeZoneAdjustment(const std::string& text, int32_t& adjustment);

// Records server time minus local time (saturated to 32 bits); visible to all threads.
void UpdateTimeDelta(int64_t serverTime);
// The last recorded server-time offset in seconds, 0 before the first update.
int32_t GetTimeDelta();

// The host's boot time in seconds since the epoch, from "/proc/uptime", else from the
// BOOT_TIME record of "/var/run/utmp"; 0 when neither gives it.
int64_t GetSystemBootTime();
// The same from the given uptime and login-accounting files.
int64_t GetSystemBootTime(const std::string& uptimePath, const std::string& utmpPath);

} // namespace ferrow
