/*
 * Stateless helpers that read durations, byte sizes and decimal numbers, spread start times by
 * hash, name statuses and percent-encode text. The duration and size readers build on ParseDigits
 * and Scaled, which refuse a value too large for 64 signed bits instead of wrapping. Failure is
 * told in two ways: the readers returning bool give false, while ParseDurationSeconds and
 * ParseByteSize give 0, which a real zero gives as well.
 */
#include "prometheus/Utils.h"

#include <xxhash.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/StringTools.h"

namespace ferrow {

namespace {

// Reads a non-empty run of decimal digits; false for anything else or a value above
// the signed 64-bit range.
bool ParseDigits(std::string_view digits, int64_t& out) {
    if (digits.empty()) {
        return false;
    }
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    for (char c : digits) {
        if (!IsDigit(c)) {
            return false;
        }
        const int64_t digit = c - '0';
        // Tested before multiplying, since signed overflow is undefined. With 922337203685477580
        // read so far, a next digit 7 just fits and an 8 is refused.
        if (value > (kMax - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// number * multiplier, 0 when the product leaves the signed 64-bit range.
int64_t Scaled(int64_t number, int64_t multiplier) {
    // Needs a number that is not negative and a positive multiplier, which both callers guarantee.
    if (number > std::numeric_limits<int64_t>::max() / multiplier) {
        return 0;
    }
    return number * multiplier;
}

} // namespace

// Adds up number and unit pairs: "1h30m" gives 3600000 + 1800000 = 5400000. A bare "0" is the one
// text accepted without a unit. `ms` is written only on success.
bool ParseDurationMs(std::string_view text, int64_t& ms) {
    if (text == "0") {
        ms = 0;
        return true;
    }
    // Largest unit first; each may come once, in this order.
    struct Unit {
        std::string_view name;
        int64_t ms;
    };
    static constexpr std::array<Unit, 7> kUnits = {{{"y", 365LL * 86400000},
                                                    {"w", 7LL * 86400000},
                                                    {"d", 86400000},
                                                    {"h", 3600000},
                                                    {"m", 60000},
                                                    {"s", 1000},
                                                    {"ms", 1}}};
    if (text.empty()) {
        return false;
    }
    int64_t total = 0;
    size_t next = 0; // the first unit still allowed
    while (!text.empty()) {
        const size_t digits = text.find_first_not_of("0123456789");
        // The unit runs up to the next digit; for the last pair there is none, and substr cuts the
        // length at the end of the text.
        const size_t unitEnd = digits == std::string_view::npos ? text.size() : text.find_first_of("0123456789", digits);
        int64_t number = 0;
        if (digits == 0 || digits == std::string_view::npos || !ParseDigits(text.substr(0, digits), number)) {
            return false;
        }
        const std::string_view unit = text.substr(digits, unitEnd - digits);
        // Starting after the last unit used enforces the order: in "1m1h" the search for "h"
        // begins at "s" and finds nothing.
        size_t u = next;
        while (u < kUnits.size() && kUnits[u].name != unit) {
            ++u;
        }
        if (u == kUnits.size()) {
            return false; // unknown, repeated or out of order
        }
        const int64_t part = Scaled(number, kUnits[u].ms);
        // Scaled returns 0 on overflow, so a zero part is an error unless the number itself was 0,
        // as in "0h5m".
        if ((part == 0 && number != 0) || part > std::numeric_limits<int64_t>::max() - total) {
            return false;
        }
        total += part;
        next = u + 1;
        text.remove_prefix(unitEnd == std::string_view::npos ? text.size() : unitEnd);
    }
    ms = total;
    return true;
}

bool ParseDuration(std::string_view text, int64_t& seconds) {
    int64_t ms = 0;
    if (!ParseDurationMs(text, ms) || ms > kMaxDurationSeconds * 1000) {
        return false;
    }
    // Rounds up, so a short duration never becomes zero: "1ms" gives 1 and "1500ms" gives 2. The
    // limit was tested in milliseconds, so rounding cannot pass it.
    seconds = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
    return true;
}

int64_t ParseDurationSeconds(std::string_view text) {
    int64_t seconds = 0;
    return ParseDuration(text, seconds) ? seconds : 0;
}

int64_t ParseByteSize(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    static constexpr std::array<char, 6> kUnits = {'K', 'M', 'G', 'T', 'P', 'E'};
    for (size_t i = 0; i < kUnits.size(); ++i) {
        const char unit = kUnits[i];
        const char iB[] = {unit, 'i', 'B'};
        const char b[] = {unit, 'B'};
        // Accepts three spellings per unit, such as "4K", "4KB" and "4KiB", all with the same
        // binary factor.
        if (!text.ends_with(std::string_view(iB, 3)) && text.back() != unit && !text.ends_with(std::string_view(b, 2))) {
            continue;
        }
        // The first matching unit decides, also when its number is malformed.
        int64_t number = 0;
        if (!ParseDigits(text.substr(0, text.find(unit)), number)) {
            return 0;
        }
        // The shift is 10 bits per step: "2M" gives 2 * 1048576 = 2097152. "8E" would be 2^63, one
        // above the range, and gives 0.
        return Scaled(number, int64_t{1} << (10 * (i + 1)));
    }
    if (text.back() == 'B') {
        int64_t number = 0;
        return ParseDigits(text.substr(0, text.find('B')), number) ? number : 0;
    }
    return 0;
}

bool IsSampleLine(std::string_view line) {
    const size_t first = line.find_first_not_of(" \t");
    return first != std::string_view::npos && line[first] != '#';
}

// Each key gets a fixed offset within the period, and the result is the wait until that offset
// next comes round. With 15 s, an offset of 4000 and a clock 1000 ms into the period, the wait is
// 3000; at 9000 ms it is 4000 + 15000 - 9000 = 10000.
uint64_t HashedStartDelayMs(std::string_view key, uint64_t intervalSeconds, uint64_t nowMs) {
    if (intervalSeconds == 0) {
        return 0;
    }
    constexpr uint64_t kMaxSeconds = std::numeric_limits<uint64_t>::max() / 1000;
    const uint64_t period = intervalSeconds > kMaxSeconds ? kMaxSeconds * 1000 : intervalSeconds * 1000;
    const uint64_t h = XXH64(key.data(), key.size(), 0);
    // Scales the 64-bit hash to a fraction from 0 to 1; a hash near the top can round to exactly
    // 1.
    const double fraction = static_cast<double>(h) * 0x1p-64;
    const double slot = std::ceil(static_cast<double>(intervalSeconds) * 1000.0 * fraction);
    // Rounding of the double may reach the period itself, never more.
    const uint64_t offset = slot >= static_cast<double>(period) ? period : static_cast<uint64_t>(slot);
    const uint64_t phase = nowMs % period;
    // The period is added before the phase is taken off, so the unsigned result cannot wrap.
    return offset >= phase ? offset - phase : offset + period - phase;
}

std::string HttpStatusName(uint64_t code) {
    if (code > 1000) {
        return "ERR_HTTP_UNKNOWN";
    }
    if (code == 200) {
        return "OK";
    }
    return "ERR_HTTP_" + std::to_string(code);
}

const std::string& NetworkStatusName(uint32_t statusClass) {
    static const std::array<std::string, 10> sNames = {
        "OK",
        "ERR_CONN_FAILED",
        "ERR_ACCESS_DENIED",
        "ERR_SSL_CONN_ERR",
        "ERR_SSL_CERT_ERR",
        "ERR_SSL_OTHER_PROBLEM",
        "ERR_SEND_DATA_FAILED",
        "ERR_RECV_DATA_FAILED",
        "ERR_TIMEOUT",
        "ERR_UNKNOWN",
    };
    // A class beyond the table gets the last name, "ERR_UNKNOWN".
    return statusClass < sNames.size() ? sNames[statusClass] : sNames.back();
}

bool ParseDecimalUint64(std::string_view text, uint64_t& value) {
    if (text.empty() || !IsDigit(text.front())) {
        return false;
    }
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    // The whole text must be used up, so "12a" fails; `value` may already hold 12 then and must be
    // ignored on false.
    return ec == std::errc() && stop == end;
}

std::string PercentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Without the unsigned conversion, a byte above 0x7f could be negative and index outside
        // kHex. A space becomes "%20" and a slash "%2f".
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.'
            || b == '_' || b == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0f]);
        }
    }
    return out;
}

} // namespace ferrow
