/*
 * Exercises the time helpers against the real clock, fixed instants and files written to a
 * temporary directory. Readings of the moving clock are bracketed by two time() calls and checked
 * as ranges, while formatting and zone parsing run from tables of fixed cases. Process-wide state
 * matters here: the time zone is switched per scope, the numeric locale is put back by hand, and
 * the server time delta keeps its last value between calls. The boot time tests hand in their own
 * uptime and utmp paths, which lets a source be missing, malformed or empty.
 */
#include "common/TimeUtil.h"

#include <gtest/gtest.h>
#include <utmp.h>

#include <clocale>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test/support/LogCapture.h"
#include "test/support/ScopedTimeZone.h"
#include "test/support/TempDir.h"

namespace ferrow {

using test::kTestZones;
using test::ScopedTimeZone;

TEST(TimeUtilTest, ClocksAgreeOnUnitsAndEpoch) {
    int64_t before = time(nullptr);
    int64_t ms = GetCurrentTimeInMilliSeconds();
    TimeSpec spec = GetCurrentTimeSpec();
    int64_t us = GetCurrentTimeInMicroSeconds();
    int64_t ns = GetCurrentTimeInNanoSeconds();
    int64_t after = time(nullptr);

    EXPECT_GE(spec.tv_nsec, 0);
    EXPECT_LT(spec.tv_nsec, 1000000000);
    // Each reading is taken after the previous one, in ever finer units.
    EXPECT_LE(ms, spec.tv_sec * 1000 + spec.tv_nsec / 1000000);
    // The coarser value stays on the smaller side, so truncation cannot upset the order: 5 s and
    // 1999 ns becomes 5000001 us, and a later microsecond reading is at least that.
    EXPECT_LE(spec.tv_sec * 1000000 + spec.tv_nsec / 1000, us);
    EXPECT_LE(us, ns / 1000);
    EXPECT_GE(ms / 1000, before);
    // time() may read the coarse clock, which lags the precise one by up to a tick.
    EXPECT_LE(ns / 1000000000, after + 1);
}

TEST(TimeUtilTest, LocalZoneOffset) {
    for (const auto& zone : kTestZones) {
        SCOPED_TRACE(zone.tz);
        ScopedTimeZone tz(zone.tz);
        // The offset counts seconds east of UTC, so a zone eight hours ahead gives +28800.
        EXPECT_EQ(zone.offsetSeconds, GetLocalTimeZoneOffsetSecond());
    }
}

TEST(TimeUtilTest, FormatLocalTime) {
    // The table keeps only the pointer from c_str(), so this string has to outlive it. The 300
    // literal characters make a result too long to return, which comes back empty rather than cut
    // short.
    const std::string tooLong(300, 'x');
    struct Case {
        const char* name;
        int64_t seconds;
        // A format of exactly "%s" has its own rule: it prints positive seconds and gives an empty
        // string for zero or less. One extra blank, as in "%s ", already leaves that path.
        const char* format;
        // POSIX zone strings count hours west of UTC, so CST-8 lies eight hours east: 22:13:20 on
        // the 14th reads 06:13:20 on the 15th.
        std::string utc; // under UTC0
        std::string cst; // under CST-8
    } cases[] = {
        {"epoch seconds alone", 1700000000, "%s", "1700000000", "1700000000"},
        {"epoch seconds of zero", 0, "%s", "", ""},
        {"negative epoch seconds", -5, "%s", "", ""},
        {"%s with a blank goes through strftime", 1700000000, "%s ", "1700000000 ", "1700000000 "},
        {"start-up format", 1700000000, "%Y-%m-%d %H:%M:%S", "2023-11-14 22:13:20", "2023-11-15 06:13:20"},
        {"before the epoch", -5, "%Y-%m-%d %H:%M:%S", "1969-12-31 23:59:55", "1970-01-01 07:59:55"},
        {"after 2038", 4102444800, "%Y-%m-%d %H:%M:%S", "2100-01-01 00:00:00", "2100-01-01 08:00:00"},
        {"empty result", 1700000000, "", "", ""},
        {"result does not fit", 1700000000, tooLong.c_str(), "", ""},
        {"time out of range", std::numeric_limits<int64_t>::max(), "%Y", "", ""},
        {"null format", 1700000000, nullptr, "", ""},
    };
    for (const auto& zone : kTestZones) {
        ScopedTimeZone tz(zone.tz);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(zone.tz) + ": " + c.name);
            // Any nonzero offset is held to the CST-8 column, so adding a test zone with another
            // offset needs a further column here.
            const std::string& want = zone.offsetSeconds == 0 ? c.utc : c.cst;
            EXPECT_EQ(want, FormatLocalTime(c.seconds, c.format));
            EXPECT_EQ(want, FormatLocalTime(&c.seconds, c.format));
        }
    }
    // A null time pointer gives an empty string, as a null format does.
    EXPECT_EQ("", FormatLocalTime(static_cast<const int64_t*>(nullptr), "%Y"));
}

// The result has exactly the requested width: short numbers are padded with zeros on the left and
// long ones lose their leading digits, so 1234567890 at width 9 becomes 234567890. Width 255 is
// the largest a uint8_t holds and gives 245 zeros before the ten digits.
TEST(TimeUtilTest, NumberToFixedWidthString) {
    struct Case {
        uint32_t value;
        uint8_t width;
        std::string out;
    } cases[] = {
        {5, 9, "000000005"},
        {123456789, 9, "123456789"},
        {1234567890, 9, "234567890"},
        {7, 0, ""},
        {0, 1, "0"},
        {4294967295U, 255, std::string(245, '0') + "4294967295"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " width " + std::to_string(c.width));
        EXPECT_EQ(c.out, NumberToFixedWidthString(c.value, c.width));
    }
}

TEST(TimeUtilTest, ParseTimeZoneOffsetSecond) {
    // No accepted row yields 777, so finding it afterwards shows that a refused text left the
    // output alone.
    constexpr int32_t kUntouched = 777;
    // The offset is hours times 3600 plus minutes times 60, with the sign applied to both:
    // GMT-03:30 gives -(10800 + 1800) = -12600, and GMT+99:99 gives 356400 + 5940 = 362340. The
    // text must be exactly nine characters long.
    struct Case {
        const char* text;
        bool ok;
        int32_t offset;
    } cases[] = {
        {"GMT+08:00", true, 28800},
        {"GMT-03:30", true, -12600},
        {"GMT+00:00", true, 0},
        {"GMT++8:00", true, 28800},    // a sign inside a pair is accepted
        {"GMT+-8:00", true, -28800},
        {"GMT+99:99", true, 362340},   // no range check
        {"GMT+8:00", false, kUntouched}, // 8 characters
        {"GMT+08:00 ", false, kUntouched},
        {"UTC+08:00", false, kUntouched},
        {"gmt+08:00", false, kUntouched},
        {"GMT 08:00", false, kUntouched},
        {"GMT+08-00", false, kUntouched},
        {"GMT+0a:00", false, kUntouched},
        {"GMT+ 8:00", false, kUntouched},
        {"GMT+08:-", false, kUntouched},
        {"", false, kUntouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t offset = kUntouched;
        EXPECT_EQ(c.ok, ParseTimeZoneOffsetSecond(c.text, offset));
        EXPECT_EQ(c.offset, offset);
    }
}

TEST(TimeUtilTest, ParseTimeZoneAdjustmentIsZoneMinusLocal) {
    for (const auto& zone : kTestZones) {
        SCOPED_TRACE(zone.tz);
        ScopedTimeZone tz(zone.tz);
        int32_t adjustment = 5;
        // An empty zone counts as success but writes nothing, so the caller's initial value
        // stands. A malformed zone also writes nothing and returns false.
        EXPECT_TRUE(ParseTimeZoneAdjustment("", adjustment));
        EXPECT_EQ(5, adjustment);
        EXPECT_FALSE(ParseTimeZoneAdjustment("GMT+8", adjustment));
        EXPECT_EQ(5, adjustment);
        EXPECT_TRUE(ParseTimeZoneAdjustment("GMT+08:00", adjustment));
        // With a local offset of 28800 this is 0, and the GMT-03:30 case below is -12600 - 28800 =
        // -41400. Under UTC both equal the parsed offset.
        EXPECT_EQ(28800 - zone.offsetSeconds, adjustment);
        EXPECT_TRUE(ParseTimeZoneAdjustment("GMT-03:30", adjustment));
        EXPECT_EQ(-12600 - zone.offsetSeconds, adjustment);
    }
}

TEST(TimeUtilTest, TimeDeltaIsSharedAcrossThreadsAndLogged) {
    // Holds only while nothing else in the process has set the delta. The test itself leaves it at
    // the lowest int32_t value.
    EXPECT_EQ(0, GetTimeDelta());
    test::LogCapture logs;

    // Written on one thread, read on another; the bracket absorbs a second tick.
    int64_t before = time(nullptr);
    // The delta is server time minus local time. Joining before the reader thread starts
    // guarantees that the write comes first.
    std::thread([before] { UpdateTimeDelta(before + 30); }).join();
    int64_t after = time(nullptr);
    int32_t seen = 0;
    std::thread([&seen] { seen = GetTimeDelta(); }).join();
    EXPECT_LE(seen, 30);
    // If the clock moves on one second between taking `before` and the update, the delta is 29, so
    // the lower bound gives way by the length of the bracket.
    EXPECT_GE(seen, 30 - (after - before));
    EXPECT_TRUE(logs.Contains({"update time delta by server time:" + std::to_string(before + 30),
                               "delta:" + std::to_string(seen)}));

    before = time(nullptr);
    UpdateTimeDelta(before);
    after = time(nullptr);
    // A server time equal to the earlier local reading gives 0, or a small negative number when a
    // second has passed in between.
    EXPECT_LE(GetTimeDelta(), 0);
    EXPECT_GE(GetTimeDelta(), -(after - before));

    // Server times beyond 32 bits saturate instead of wrapping to the opposite sign.
    UpdateTimeDelta(std::numeric_limits<int64_t>::max());
    EXPECT_EQ(std::numeric_limits<int32_t>::max(), GetTimeDelta());
    UpdateTimeDelta(std::numeric_limits<int64_t>::min());
    EXPECT_EQ(std::numeric_limits<int32_t>::min(), GetTimeDelta());
}

namespace {

struct utmp Record(short type, int64_t seconds) {
    // The empty braces zero every other field, so the records differ only in type and time.
    struct utmp record {};
    record.ut_type = type;
    // On some platforms this field is narrower than int64_t; the times used in these tests fit in
    // 32 bits.
    record.ut_tv.tv_sec = static_cast<decltype(record.ut_tv.tv_sec)>(seconds);
    return record;
}

// Lays the records out as raw structures one after another, the form a utmp file has on disk. A
// trailer shorter than one record imitates a write that was cut off.
std::string UtmpBytes(const std::vector<struct utmp>& records, const std::string& trailer = "") {
    return std::string(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(struct utmp)) + trailer;
}

} // namespace

TEST(TimeUtilTest, BootTimeFromUptimeFile) {
    test::TempDir dir;
    std::string uptime = dir.Write("uptime", "12345.67 54321.00\n");
    test::LogCapture logs;
    int64_t before = time(nullptr);
    // The utmp path is never created, so the answer can only come from the uptime file. The
    // fraction of 12345.67 is dropped, which is why both bounds subtract 12345.
    int64_t boot = GetSystemBootTime(uptime, dir.File("no-utmp"));
    int64_t after = time(nullptr);
    EXPECT_GE(boot, before - 12345);
    EXPECT_LE(boot, after - 12345);
    // The logged source name is fixed text and does not follow the path passed in.
    EXPECT_TRUE(logs.Contains({"get system boot time from /proc/uptime:" + std::to_string(boot)}));
}

TEST(TimeUtilTest, BootTimeFallsBackToUtmp) {
    // Earlier records of other types and a second BOOT_TIME record make wrong choices visible:
    // ignoring the type would give 1500000000, and taking the last boot record 1700000000.
    const std::vector<struct utmp> withBoot = {
        Record(RUN_LVL, 1500000000), Record(USER_PROCESS, 1550000000),
        Record(BOOT_TIME, 1600000000), Record(BOOT_TIME, 1700000000)};
    const std::vector<struct utmp> withoutBoot = {Record(RUN_LVL, 1500000000), Record(USER_PROCESS, 1550000000)};
    struct Case {
        const char* name;
        std::optional<std::string> uptime; // none: the file is missing
        std::optional<std::string> utmp;
        // Zero means that neither source gave a boot time.
        int64_t boot;
        std::vector<std::string> log; // a line holding all of these, when not empty
    } cases[] = {
        {"no uptime file: first BOOT_TIME record", std::nullopt, UtmpBytes(withBoot), 1600000000,
         {"get system boot time from /var/run/utmp:1600000000"}},
        {"uptime below one second", "0.50 1.00\n", UtmpBytes({Record(BOOT_TIME, 1650000000)}), 1650000000,
         {"get system boot time from /var/run/utmp:1650000000"}},
        {"malformed uptime", "abc 1.00\n", UtmpBytes(withBoot), 1600000000, {"failed to /proc/uptime:"}},
        {"infinite uptime", "inf 1.00\n", UtmpBytes(withBoot), 1600000000, {"failed to /proc/uptime:"}},
        {"partial trailing record ignored", std::nullopt, UtmpBytes(withBoot, "0123456789"), 1600000000, {}},
        {"empty uptime file, no BOOT_TIME record", "", UtmpBytes(withoutBoot), 0, {}},
        {"shorter than one record", std::nullopt, std::string(10, 'x'), 0, {}},
        {"boot record of time zero", std::nullopt, UtmpBytes({Record(BOOT_TIME, 0)}), 0, {}},
        {"no utmp file", std::nullopt, std::nullopt, 0, {"failed to read utmp file:"}},
        {"empty utmp file", std::nullopt, std::string(), 0, {"failed to read utmp file:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each row keeps the files of one row from standing in for a source
        // that the next row leaves out.
        test::TempDir dir;
        if (c.uptime) {
            dir.Write("uptime", *c.uptime);
        }
        if (c.utmp) {
            dir.Write("utmp", *c.utmp);
        }
        test::LogCapture logs;
        EXPECT_EQ(c.boot, GetSystemBootTime(dir.File("uptime"), dir.File("utmp")));
        if (!c.log.empty()) {
            EXPECT_TRUE(logs.Contains(c.log)) << logs.All();
        }
        // A boot time of zero must not be announced as found, even when a BOOT_TIME record holding
        // zero was read.
        if (c.boot == 0) {
            EXPECT_FALSE(logs.Contains({"get system boot time"})) << logs.All();
        }
    }
}

TEST(TimeUtilTest, ReadingUptimeKeepsTheProcessLocale) {
    // The name differs from the default "C", so a reader that switched to "C" and did not switch
    // back would be caught. The host must have this locale installed.
    ASSERT_NE(nullptr, setlocale(LC_NUMERIC, "C.utf8"));
    test::TempDir dir;
    std::string uptime = dir.Write("uptime", "100.75 200.00\n");
    int64_t before = time(nullptr);
    int64_t boot = GetSystemBootTime(uptime, dir.File("utmp"));
    EXPECT_GE(boot, before - 100);
    // Passing nullptr only queries the current locale and changes nothing.
    EXPECT_STREQ("C.utf8", setlocale(LC_NUMERIC, nullptr));
    setlocale(LC_NUMERIC, "C");
}

TEST(TimeUtilTest, BootTimeOfThisHost) {
    int64_t boot = GetSystemBootTime();
    EXPECT_GT(boot, 0);
    EXPECT_LE(boot, static_cast<int64_t>(time(nullptr)));
}

} // namespace ferrow
