// The agent's own strptime: the same on every host, English names only, epoch seconds
// with sub-second digits as a whole format, a fractional-second conversion "%f", and
// the fraction reported apart in nanoseconds. Used by the timestamp-parsing
// processors and by the log-service flusher for the "Date" header. Re-entrant, no
// allocation, nothing logged except by `Strptime` when the local time is unavailable.
#pragma once

#include <cstdint>
#include <ctime>

#include "common/TimeUtil.h"

namespace ferrow {

// Unit of the precise-timestamp helpers; any other value means seconds.
enum class TimeStampUnit : int {
    kSecond = 0,
    kMilliSecond = 1,
    kMicroSecond = 2,
    kNanoSecond = 3,
};

// Parses the NUL-terminated `input` by `format` into `tm` and the sub-second part into
// `nanoseconds` (a fraction longer than nine digits keeps nine). `fractionLength` is
// written only when a fraction is read. Returns the position after the parsed part,
// or null on failure with `tm` partly filled. The format "%s" alone reads epoch
// seconds, where digits beyond the tenth (milli-, micro-, nanoseconds) are the fraction.
const char* StrptimeNs(const char* input,
                       const char* format,
                       struct tm& tm,
                       uint64_t& nanoseconds,
                       int32_t& fractionLength);

// Parses with `StrptimeNs` and converts the local time to epoch seconds. A text
// without a year takes `year` when positive, or, when `year` is 0, the current year
// (moved across New Year for 31 December and 1 January, see `InferYear`); a negative
// `year` supplies none. The format "%f" alone fills only the nanoseconds. Test the
// returned position before using `time`; null means failure.
const char* Strptime(const char* input, const char* format, TimeSpec& time, int32_t& fractionLength, int32_t year);

// The `tm_year` for a date parsed without a year, given the current local time: the
// current year, minus one for 31 December read on 1 January, plus one for 1 January
// read on 31 December.
int InferYear(const struct tm& parsed, const struct tm& now);

// `seconds` in `unit` plus the digits of `fraction` (a separator '.', ',', ':' or ' ',
// then up to 3, 6 or 9 digits, right-padded with zeros).
uint64_t GetPreciseTimestamp(int64_t seconds, const char* fraction, TimeStampUnit unit);
uint64_t GetPreciseTimestampFromTimeSpec(int64_t seconds, int64_t nanoseconds, TimeStampUnit unit);

} // namespace ferrow
