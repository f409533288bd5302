/*
 * Checks the text and number helpers of the Prometheus code against tables of inputs and expected
 * results: durations, byte sizes, sample lines, status names, percent encoding and the start delay
 * hashed from a key. The table loops name their row with SCOPED_TRACE and use EXPECT, so one wrong
 * row does not hide the others. The start delay is also checked with random keys, where ASSERT
 * stops the test at the first bad draw.
 */
#include "prometheus/Utils.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

namespace ferrow {

// Durations as Prometheus writes them, and the whole seconds of at most a day that the
// schedulers take of them.
TEST(PrometheusUtilsTest, ParseDurationSeconds) {
    // The long rows are sums in this unit: in "1y2w3d4h5m6s7ms" the two weeks and three days make
    // the 17 days added to the 365 of the year.
    constexpr int64_t kDayMs = 86400000;
    struct Case {
        const char* text;
        int64_t ms; // -1: no duration
        int64_t seconds; // -1: refused
    } cases[] = {
        {"15s", 15000, 15},
        {"60s", 60000, 60},
        {"2m", 120000, 120},
        {"007s", 7000, 7},
        {"0s", 0, 0},
        {"0", 0, 0},
        {"1h", 3600000, 3600},
        {"1h30m", 5400000, 5400},
        {"1m30s", 90000, 90},
        {"1d", kDayMs, 86400},
        {"23h59m59s999ms", kDayMs - 1, 86400}, // a fraction of a second rounds up
        {"1500ms", 1500, 2},
        {"10ms", 10, 1},
        {"1440m", kDayMs, 86400},
        {"86400s", kDayMs, 86400}, // a day, the longest
        {"1w", 7 * kDayMs, -1},
        {"1y", 365 * kDayMs, -1},
        {"1y2w3d4h5m6s7ms", 365 * kDayMs + 17 * kDayMs + 4 * 3600000 + 5 * 60000 + 6 * 1000 + 7, -1},
        {"86401s", 86401000, -1},
        {"1441m", 1441 * 60000, -1},
        {"30m1h", -1, -1}, // units in order only
        {"1h1h", -1, -1},
        {"1s1ms1s", -1, -1},
        {"1h ", -1, -1},
        {"-5s", -1, -1},
        {"+5s", -1, -1},
        {"5S", -1, -1},
        {"1mss", -1, -1},
        {"1x", -1, -1},
        {" 5s", -1, -1},
        {"5 s", -1, -1},
        {"1.5s", -1, -1},
        {"s", -1, -1},
        {"h1", -1, -1},
        {"5", -1, -1},
        {"00", -1, -1},
        {"", -1, -1},
        {"9223372036854775807ms", 9223372036854775807, -1},
        {"9223372036854775807s", -1, -1},
        {"18446744073709551616ms", -1, -1}, // 20 digits, beyond 64 bits
        {"292y", 292 * 365 * kDayMs, -1},
        {"293000000y", -1, -1},
        {"9223372036854775s9223372036854775ms", -1, -1}, // the sum passes 64 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from -1 lets the check after the call cover refusals too: a refused text has to
        // leave the output as it was.
        int64_t ms = -1;
        // The sign of the expected value gives the expected return, so "0s" counts as a success
        // with value 0, apart from a refusal.
        EXPECT_EQ(c.ms >= 0, ParseDurationMs(c.text, ms));
        EXPECT_EQ(c.ms, ms);
        int64_t seconds = -1;
        // Stricter than the millisecond form: "1w" parses above as 604800000 ms but is refused
        // here for passing a day. The limit holds after rounding up, so 86399999 ms becomes 86400
        // s and is still accepted.
        EXPECT_EQ(c.seconds >= 0, ParseDuration(c.text, seconds));
        EXPECT_EQ(c.seconds, seconds);
        // 0 stands for both "0s" and a refused text.
        EXPECT_EQ(std::max<int64_t>(c.seconds, 0), ParseDurationSeconds(c.text));
    }
}

// Units are powers of 1024 with or without the "i", so "10M", "10MB" and "10MiB" all give
// 10485760. A refused text gives 0, the same as "0MiB", so a caller cannot tell the two apart. A
// number without a unit is refused.
TEST(PrometheusUtilsTest, ParseByteSize) {
    struct Case {
        const char* text;
        int64_t bytes;
    } cases[] = {
        {"1KiB", 1024},
        {"10MiB", 10 << 20},
        {"10M", 10 << 20},
        {"10MB", 10 << 20},
        {"2GiB", int64_t{2} << 30},
        {"3T", int64_t{3} << 40},
        {"1PB", int64_t{1} << 50},
        {"7EiB", int64_t{7} << 60},
        {"512B", 512},
        {"1KKB", 1024}, // the number ends at the first K
        {"B", 0},
        {"KiB", 0},
        {"1kB", 0},
        {"0MiB", 0},
        {"1.5MiB", 0},
        {"10mb", 0},
        {"1024", 0},
        {"", 0},
        {"8EiB", 0},                     // 2^63 does not fit
        {"99999999999999999999B", 0},    // 20 digits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.bytes, ParseByteSize(c.text));
    }
}

// Blanks and tabs at the start do not count: what follows them decides, and a '#' or nothing at
// all means the line holds no sample.
TEST(PrometheusUtilsTest, IsSampleLine) {
    struct Case {
        const char* line;
        bool sample;
    } cases[] = {
        {"up 1", true},
        {"  up{job=\"x\"} 1", true},
        {"\t # HELP up the target is up", false},
        {"# TYPE up gauge", false},
        {" \t ", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.sample, IsSampleLine(c.line));
    }
}

TEST(PrometheusUtilsTest, OutcomeNames) {
    struct HttpCase {
        uint64_t code;
        const char* name;
    } httpCases[] = {
        {200, "OK"},
        {0, "ERR_HTTP_0"},
        {404, "ERR_HTTP_404"},
        {1000, "ERR_HTTP_1000"},
        {1001, "ERR_HTTP_UNKNOWN"},
    };
    for (const auto& c : httpCases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.name, HttpStatusName(c.code));
    }

    const char* networkNames[] = {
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
        "ERR_UNKNOWN", // 10 is outside the table
    };
    // The index is the status code itself, so the order of the names is what is tested; moving an
    // entry would change its expected code.
    for (uint32_t i = 0; i < std::size(networkNames); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(networkNames[i], NetworkStatusName(i));
    }
}

TEST(PrometheusUtilsTest, PercentEncode) {
    struct Case {
        // A std::string rather than a char pointer, so that the row with a zero byte keeps all
        // three of its bytes.
        std::string text;
        const char* encoded;
    } cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"job/1", "job%2f1"},
        {"\xC3\xA9", "%c3%a9"},
        {std::string("a\0b", 3), "a%00b"},
        {"%", "%25"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The encoded form is traced because it is plain ASCII even where the text holds a zero
        // byte or bytes above 0x7F. Each byte is escaped by itself, with lower-case hex digits.
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(c.encoded, PercentEncode(c.text));
    }
}

TEST(PrometheusUtilsTest, HashedStartDelayKeepsEachKeyOnItsSlot) {
    // The library's reference vector; the empty key's slot follows from it:
    // ceil(1000 s * 1000 * 0xEF46DB3751D8E999 / 2^64) = 934675 ms.
    EXPECT_EQ(0xEF46DB3751D8E999ULL, XXH64("", 0, 0));
    // The interval is in seconds, the clock and the result in milliseconds. With the slot at
    // 934675, a clock at 675 waits 934000 ms; a clock at 934775 has missed the slot by 100 ms and
    // waits for the next one, 999900 ms away.
    EXPECT_EQ(934675u, HashedStartDelayMs("", 1000, 0));
    EXPECT_EQ(934675u - 675, HashedStartDelayMs("", 1000, 675));
    EXPECT_EQ(934675u + 1000000 - 934775, HashedStartDelayMs("", 1000, 934775));

    const std::string key = "job_a";
    constexpr uint64_t kInterval = 30;
    constexpr uint64_t kPeriod = kInterval * 1000;
    const uint64_t now = 1700000000123ULL;
    const uint64_t delay = HashedStartDelayMs(key, kInterval, now);
    // A whole period later the wait is the same, and at the slot itself it is 0, not a full
    // period.
    EXPECT_EQ(delay, HashedStartDelayMs(key, kInterval, now + kPeriod));
    EXPECT_EQ(0u, HashedStartDelayMs(key, kInterval, now + delay));

    // An interval of 0 has no period to spread over and must give no delay.
    EXPECT_EQ(0u, HashedStartDelayMs(key, 0, now));

    // The fixed seed makes the same keys, intervals and times come up in each run, so a failure
    // can be repeated.
    std::mt19937_64 random(57);
    for (int i = 0; i < 10000; ++i) {
        const std::string randomKey = std::to_string(random());
        const uint64_t interval = 1 + random() % 3600;
        const uint64_t time = random() % (uint64_t{1} << 44);
        const uint64_t result = HashedStartDelayMs(randomKey, interval, time);
        // Equality is allowed: a slot rounded up to a whole millisecond can reach the end of the
        // period, which is the same point as 0. The check below therefore takes both sides modulo
        // the period.
        ASSERT_LE(result, interval * 1000) << randomKey << " " << interval << " " << time;
        // Every start of the key lands on the same point of the period.
        ASSERT_EQ((time + result) % (interval * 1000), HashedStartDelayMs(randomKey, interval, 0) % (interval * 1000));
    }
}

} // namespace ferrow
