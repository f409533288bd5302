/*
 * Reads the wall clock, formats and parses times and zone offsets, and works out when the host
 * booted. Most functions are independent conversions over the system clock or the C library's
 * local time. The one piece of shared state is the server-time offset, an atomic that
 * UpdateTimeDelta writes and GetTimeDelta reads. The boot time is tried first as the current time
 * minus the uptime, and the login-accounting records are read only when that gives nothing usable.
 */
#include "common/TimeUtil.h"

#include <sys/stat.h>
#include <utmp.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

#include "common/StringTools.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

constexpr const char* kProcUptimePath = "/proc/uptime";
constexpr const char* kUtmpPath = "/var/run/utmp";

std::atomic<int32_t> sTimeDelta{0};

template <typename Unit>
int64_t SystemClockSinceEpoch() {
    return std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Space and the codes 9 to 13, which is what isspace accepts in the C locale, tested here without
// consulting any locale.
bool IsBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Two characters, each a digit, the first possibly a sign instead.
bool ParseSignedPair(const char* p, int32_t& value) {
    if (IsDigit(p[0]) && IsDigit(p[1])) {
        value = (p[0] - '0') * 10 + (p[1] - '0');
        return true;
    }
    if ((p[0] == '+' || p[0] == '-') && IsDigit(p[1])) {
        value = p[0] == '-' ? -(p[1] - '0') : p[1] - '0';
        return true;
    }
    return false;
}

// Whole seconds of uptime from the first field of an uptime file, 0 on failure.
// Parsed without the C library's locale, so neither a host locale with a decimal
// comma nor this process's own locale setting is involved.
int64_t ReadProcUptime(const std::string& path) {
    // The "e" flag opens the file close-on-exec, so a program started by this process does not
    // inherit the descriptor.
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) {
        return 0;
    }
    char line[8192];
    bool gotLine = fgets(line, sizeof(line), file) != nullptr;
    fclose(file);
    if (!gotLine) {
        return 0;
    }
    const char* p = line;
    // from_chars does not skip leading blanks itself, so they are passed over here.
    while (IsBlank(*p)) {
        ++p;
    }
    const char* end = p;
    while (*end != '\0') {
        ++end;
    }
    double uptime = 0;
    // Parsing stops at the first character that is not part of the number: "35.72 120.50" reads as
    // 35.72, which is returned as 35.
    auto [stop, ec] = std::from_chars(p, end, uptime);
    // The range check keeps the conversion to whole seconds defined.
    if (ec != std::errc() || stop == p || !std::isfinite(uptime) || std::fabs(uptime) >= 9.0e18) {
        LOG_ERROR(sLogger, ("failed to /proc/uptime", ""));
        return 0;
    }
    return static_cast<int64_t>(uptime);
}

// Reads the whole login-accounting file as records of the platform's own layout; a
// trailing partial record is ignored.
bool ReadUtmpRecords(const std::string& path, std::vector<struct utmp>& records) {
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) {
        return false;
    }
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || st.st_size <= 0) {
        fclose(file);
        return false;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // Rounded up so that the buffer holds every byte of the file, even a partial last record. With
    // 384-byte records, a file of 1000 bytes gets room for 3 records here and is cut to the 2
    // complete ones after the read.
    records.resize((size + sizeof(struct utmp) - 1) / sizeof(struct utmp));
    // A file that shrank after fstat gives a short read, which counts as a failure; the records
    // are then cleared rather than returned half filled.
    bool ok = fread(records.data(), 1, size, file) == size && ferror(file) == 0;
    if (fclose(file) != 0) {
        ok = false;
    }
    if (!ok) {
        records.clear();
        return false;
    }
    records.resize(size / sizeof(struct utmp));
    return true;
}

// Boot time from the first BOOT_TIME record, -1 when there is none.
int64_t GetBootTimeFromUtmp(const std::string& path) {
    std::vector<struct utmp> records;
    if (!ReadUtmpRecords(path, records)) {
        LOG_ERROR(sLogger, ("failed to read utmp file", ""));
        return -1;
    }
    for (const struct utmp& record : records) {
        if (record.ut_type == BOOT_TIME) {
            return static_cast<int64_t>(record.ut_tv.tv_sec);
        }
    }
    return -1;
}

} // namespace

int64_t GetCurrentTimeInMilliSeconds() {
    return SystemClockSinceEpoch<std::chrono::milliseconds>();
}

int64_t GetCurrentTimeInMicroSeconds() {
    return SystemClockSinceEpoch<std::chrono::microseconds>();
}

int64_t GetCurrentTimeInNanoSeconds() {
    return SystemClockSinceEpoch<std::chrono::nanoseconds>();
}

TimeSpec GetCurrentTimeSpec() {
    // Both fields come from a single reading. Two separate readings could fall on either side of a
    // second boundary and give a time almost a second off.
    int64_t ns = GetCurrentTimeInNanoSeconds();
    return TimeSpec{ns / 1000000000, ns % 1000000000};
}

int32_t GetLocalTimeZoneOffsetSecond() {
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) {
        return 0;
    }
    return static_cast<int32_t>(local.tm_gmtoff);
}

std::string FormatLocalTime(int64_t seconds, const char* format) {
    if (format == nullptr) {
        return std::string();
    }
    // Only the exact text "%s" takes this shortcut, which needs no zone conversion; a longer
    // format that contains it goes through strftime.
    if (format[0] == '%' && format[1] == 's' && format[2] == '\0') {
        return seconds > 0 ? std::to_string(seconds) : std::string();
    }
    time_t t = static_cast<time_t>(seconds);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr) {
        return std::string();
    }
    char buffer[256];
    // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so the
    // string is built from the returned size and not up to a terminator.
    size_t size = strftime(buffer, sizeof(buffer), format, &local);
    return std::string(buffer, size);
}

std::string FormatLocalTime(const int64_t* seconds, const char* format) {
    return seconds == nullptr ? std::string() : FormatLocalTime(*seconds, format);
}

std::string FormatDurationMs(std::chrono::system_clock::duration duration) {
    // The cast drops the fraction towards zero: 1999 microseconds become "1ms".
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) + "ms";
}

std::string NumberToFixedWidthString(uint32_t value, uint8_t width) {
    // The largest 32-bit value has 10 digits, so to_chars cannot run out of room.
    char digits[16];
    char* end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    size_t size = static_cast<size_t>(end - digits);
    // With width 3, 12345 keeps its last three digits, "345", and 7 is padded to "007". A width of
    // 0 gives the empty text.
    if (size >= width) {
        return std::string(end - width, width);
    }
    std::string out(width - size, '0');
    out.append(digits, size);
    return out;
}

bool ParseTimeZoneOffsetSecond(const std::string& text, int32_t& offset) {
    // The length is tested first, which keeps the fixed positions below, and the pairs read at 4
    // and 7, inside the text.
    if (text.size() != 9 || text.compare(0, 3, "GMT") != 0 || (text[3] != '+' && text[3] != '-')
        || text[6] != ':') {
        return false;
    }
    int32_t hours = 0;
    int32_t minutes = 0;
    if (!ParseSignedPair(text.data() + 4, hours) || !ParseSignedPair(text.data() + 7, minutes)) {
        return false;
    }
    // The sign applies to hours and minutes together: "GMT-03:30" gives 3 * 3600 + 30 * 60 =
    // 12600, then -12600.
    int32_t value = hours * 3600 + minutes * 60;
    offset = text[3] == '-' ? -value : value;
    return true;
}

bool ParseTimeZoneAdjustment(const std::string& text, int32_t& adjustment) {
    if (text.empty()) {
        return true;
    }
    int32_t offset = 0;
    if (!ParseTimeZoneOffsetSecond(text, offset)) {
        return false;
    }
    // On a host one hour east of UTC, "GMT+08:00" gives 28800 - 3600 = 25200. The local offset is
    // the one in force now, so the result can differ after a daylight-saving change.
    adjustment = offset - GetLocalTimeZoneOffsetSecond();
    return true;
}

void UpdateTimeDelta(int64_t serverTime) {
    int64_t delta = 0;
    // An extreme server time can overflow even 64 bits. The sign of the server time then tells
    // which end to saturate to, and the range check below narrows that to 32 bits.
    if (__builtin_sub_overflow(serverTime, static_cast<int64_t>(time(nullptr)), &delta)) {
        delta = serverTime < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    if (delta > std::numeric_limits<int32_t>::max()) {
        delta = std::numeric_limits<int32_t>::max();
    } else if (delta < std::numeric_limits<int32_t>::min()) {
        delta = std::numeric_limits<int32_t>::min();
    }
    sTimeDelta.store(static_cast<int32_t>(delta), std::memory_order_release);
    LOG_INFO(sLogger, ("update time delta by server time", serverTime)("delta", delta));
}

int32_t GetTimeDelta() {
    return sTimeDelta.load(std::memory_order_acquire);
}

int64_t GetSystemBootTime() {
    return GetSystemBootTime(kProcUptimePath, kUtmpPath);
}

int64_t GetSystemBootTime(const std::string& uptimePath, const std::string& utmpPath) {
    int64_t uptime = ReadProcUptime(uptimePath);
    // 0 stands for a failed read and also for an uptime below one second; both go on to the
    // accounting file.
    if (uptime >= 1) {
        int64_t boot = static_cast<int64_t>(time(nullptr)) - uptime;
        LOG_INFO(sLogger, ("get system boot time from /proc/uptime", boot));
        return boot;
    }
    int64_t boot = GetBootTimeFromUtmp(utmpPath);
    // Covers the -1 of a missing record as well as a recorded time of 0 or less.
    if (boot < 1) {
        return 0;
    }
    LOG_INFO(sLogger, ("get system boot time from /var/run/utmp", boot));
    return boot;
}

} // namespace ferrow
