// Small stateless helpers of the Prometheus scraping code: the duration and size
// texts of scrape jobs and target labels, the sample-line test of the stream scraper,
// the hashed start offset that spreads first runs over their interval, the names
// under which scrape outcomes are counted, and percent-encoding of a path segment.
// Pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ferrow {

// The longest interval or time-out a job or target may ask for: a day. Anything
// longer is a mistake, and the schedulers' time arithmetic stays far from overflow.
inline constexpr int64_t kMaxDurationSeconds = 86400;

// A duration as Prometheus writes it: "0", or numbers each followed by a unit, the
// units y (365 days), w, d, h, m, s and ms each at most once and in that order, as in
// "1h30m" or "90s" or "500ms". The value in milliseconds; false for any other text,
// a value beyond 64 bits included.
bool ParseDurationMs(std::string_view text, int64_t& ms);
// ParseDurationMs in whole seconds, a fraction of a second rounded up ("1500ms" is
// 2): the schedulers count in seconds. False for a text ParseDurationMs refuses and
// for more than kMaxDurationSeconds.
bool ParseDuration(std::string_view text, int64_t& seconds);
// ParseDuration's seconds, 0 for a text it refuses.
int64_t ParseDurationSeconds(std::string_view text);

// Digits followed by one of the upper-case units K, M, G, T, P, E (powers of 1024),
// written bare, with "B" or with "iB", or digits followed by "B" alone: "10MiB",
// "10M" and "10MB" are 10 * 2^20, "512B" 512. 0 for any other text, a bare number
// included, and for a number or product beyond 64 bits.
int64_t ParseByteSize(std::string_view text);

// False for a line that is empty, holds only blanks and tabs, or whose first other
// character is '#'.
bool IsSampleLine(std::string_view line);

// Milliseconds from `nowMs` (wall clock) to the next point of the key's fixed slot
// within each period of `intervalSeconds`; the slot is placed by XXH64 of the key.
// The result lies in [0, period]; 0 for an interval of 0.
uint64_t HashedStartDelayMs(std::string_view key, uint64_t intervalSeconds, uint64_t nowMs);

// "OK" for 200, "ERR_HTTP_UNKNOWN" above 1000, "ERR_HTTP_<code>" otherwise.
std::string HttpStatusName(uint64_t code);

// Name of a network status class of the HTTP client (0 "OK" ... 9 "ERR_UNKNOWN");
// "ERR_UNKNOWN" for a class outside the table.
const std::string& NetworkStatusName(uint32_t statusClass);

// A whole text of decimal digits as a number, the form in which the stream scraper
// writes its counts and times into group metadata. False for an empty text, any
// other character, or a value beyond 64 bits.
bool ParseDecimalUint64(std::string_view text, uint64_t& value);

// Keeps ASCII letters, digits and "-._~"; every other byte becomes "%" and two
// lower-case hex digits.
std::string PercentEncode(std::string_view text);

} // namespace ferrow
