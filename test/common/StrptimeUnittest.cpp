/*
 * Tests a time parser at two levels and the helpers around it. StrptimeNs turns text into
 * broken-down fields plus a fraction, and Strptime turns the same text into an instant, reading
 * the fields as local time. RunTable feeds most tables through both and repeats them in each test
 * zone, so a result that wrongly depends on the zone shows up. Later tests cover whole-format
 * epoch seconds, years missing from the text, and the joining of seconds with a fraction in a
 * chosen unit.
 */
#include "common/Strptime.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "test/support/ScopedTimeZone.h"

namespace ferrow {

using test::kTestZones;
using test::ScopedTimeZone;

namespace {

// Marks a year that the text did not give. Zero cannot serve, since tm_year 0 is the year 1900.
constexpr int kNoYear = INT_MIN;
constexpr int64_t kNoUtc = INT64_MIN;
// Put into the output before a parse, so a row expecting 0 nanoseconds proves that a successful
// parse overwrites the old value.
constexpr uint64_t kStaleNanoseconds = 77;

// The broken-down fields a parse may write; defaults are those of a fresh parse.
struct Fields {
    // A row that leaves the year out thereby asserts that the parse left it unset.
    int year = kNoYear;
    int mon = 0;
    int mday = 0;
    int hour = 0;
    int min = 0;
    int sec = 0;
    int wday = 0;
    int yday = 0;
    int isdst = 0;
};

// The braces zero the whole struct, which matches the zero defaults in Fields; only the year
// starts from its marker.
struct tm FreshTm() {
    struct tm tm {};
    tm.tm_year = kNoYear;
    return tm;
}

// All nine fields are compared, so a row also catches a conversion that writes a field it should
// leave alone.
void ExpectFields(const Fields& want, const struct tm& tm) {
    EXPECT_EQ(want.year, tm.tm_year);
    EXPECT_EQ(want.mon, tm.tm_mon);
    EXPECT_EQ(want.mday, tm.tm_mday);
    EXPECT_EQ(want.hour, tm.tm_hour);
    EXPECT_EQ(want.min, tm.tm_min);
    EXPECT_EQ(want.sec, tm.tm_sec);
    EXPECT_EQ(want.wday, tm.tm_wday);
    EXPECT_EQ(want.yday, tm.tm_yday);
    EXPECT_EQ(want.isdst, tm.tm_isdst);
}

// UTC date and time as epoch seconds.
int64_t Utc(int year, int mon, int mday, int hour = 0, int min = 0, int sec = 0) {
    // timegm ignores the process time zone and normalises fields out of range, so this gives the
    // same instant whichever test zone is set. The arguments are a calendar year and a month from
    // 1 to 12, shifted here to the bases that struct tm uses.
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return static_cast<int64_t>(timegm(&tm));
}

// The trailing members have defaults, so a row spells out only what its format should produce.
struct Case {
    const char* name;
    const char* format;
    const char* input;
    int consumed; // -1: the parse fails
    Fields tm;
    uint64_t nanoseconds = 0;
    int32_t fractionLength = -1; // -1: not written
    int64_t utc = kNoUtc; // when set, `Strptime` must give this instant read as local time
};

// Runs each row in each test zone. StrptimeNs is checked first for the end position, the fields
// and the fraction; rows that carry an instant then go through Strptime as well.
void RunTable(const Case* cases, size_t count) {
    for (const auto& zone : kTestZones) {
        // Must live until the row loop ends, because Strptime reads the fields in the current
        // local zone.
        ScopedTimeZone tz(zone.tz);
        for (size_t i = 0; i < count; ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(std::string(zone.tz) + ": " + c.name + " [" + c.format + "] on [" + c.input + "]");
            struct tm tm = FreshTm();
            uint64_t nanoseconds = kStaleNanoseconds;
            int32_t length = -1;
            const char* end = StrptimeNs(c.input, c.format, tm, nanoseconds, length);
            // On failure only the null result is promised; the output arguments are not checked,
            // as a parse may have written some of them before it stopped.
            if (c.consumed < 0) {
                EXPECT_EQ(nullptr, end);
                continue;
            }
            // A fatal check, since the subtraction below needs a real pointer. It leaves RunTable,
            // so the remaining rows and zones are not run.
            ASSERT_NE(nullptr, end);
            EXPECT_EQ(c.consumed, end - c.input);
            ExpectFields(c.tm, tm);
            EXPECT_EQ(c.nanoseconds, nanoseconds);
            EXPECT_EQ(c.fractionLength, length);
            if (c.utc != kNoUtc) {
                TimeSpec time;
                length = -1;
                // Comparing with the first call's end makes sure both functions stop at the same
                // character. The year argument of -1 does not matter here, because rows with an
                // instant take their year from the text.
                ASSERT_EQ(end, Strptime(c.input, c.format, time, length, -1));
                // Local time in a zone ahead of UTC is an earlier instant, hence the subtraction.
                // With an offset of 28800 seconds, 03:04:05 on 2 January is 19:04:05 UTC on 1
                // January.
                EXPECT_EQ(c.utc - zone.offsetSeconds, time.tv_sec);
                EXPECT_EQ(static_cast<int64_t>(c.nanoseconds), time.tv_nsec);
            }
        }
    }
}

} // namespace

// Names match in any case, either in full or by their first three letters. "Thurs" is not a full
// name, so only "Thu" is consumed and "rs" is left for the rest of the format. Literals must match
// exactly, and white space in the format matches any amount, even none. A format that breaks off
// after a percent sign or a modifier fails.
TEST(StrptimeTest, NamesLiteralsAndWhiteSpace) {
    const Case cases[] = {
        {"percent", "%%", "%", 1, {}},
        {"percent mismatch", "%%", "x", -1, {}},
        {"full day name", "%a", "Sunday", 6, {.wday = 0}},
        {"short day, any case", "%a", "sun", 3, {.wday = 0}},
        {"upper-case full day", "%A", "THURSDAY", 8, {.wday = 4}},
        {"day prefix stops after the short name", "%a", "Thurs", 3, {.wday = 4}},
        {"unknown day", "%a", "Xyz", -1, {}},
        {"full month, lower case", "%b", "march", 5, {.mon = 2}},
        {"month prefix", "%B", "Sept", 3, {.mon = 8}},
        {"%h is a month", "%h", "DEC", 3, {.mon = 11}},
        {"unknown month", "%b", "Foo", -1, {}},
        {"day and month name", "%d %b", "03 march", 8, {.mon = 2, .mday = 3}},
        {"literal is case-sensitive", "T", "t", -1, {}},
        {"blank matches no white space", " ", "", 0, {}},
        {"blank matches any white space", " ", "\t\n ", 3, {}},
        {"%n and %t skip white space", "%H%n%M%t%S", "03 \t\n04 05", 10, {.hour = 3, .min = 4, .sec = 5}},
        {"%t matches none", "%H%t%M", "0304", 4, {.hour = 3, .min = 4}},
        {"trailing input is left", "%H", "03xyz", 2, {.hour = 3}},
        {"input ends before the format", "%H:%M", "03", -1, {}},
        {"unknown conversion", "%q", "1", -1, {}},
        {"format ends after %", "%H%", "03", -1, {}},
        {"format ends after a modifier", "%E", "03", -1, {}},
        {"%s inside a longer format", "%Y %s", "2024 1700000000", -1, {}},
    };
    RunTable(cases, std::size(cases));
}

// The results follow from reading another digit only while ten times the value so far stays within
// the limit. For minutes, 6 * 10 is above 59, so "60" yields 6 and leaves the "0" unread. For
// hours, 2 * 10 is within 23, so "24" is read whole and then rejected. Leading zeros use up digits
// too: "023" as an hour gives 2.
TEST(StrptimeTest, NumericConversions) {
    // Week numbers and the week-based years are consumed but set no field, so those rows expect
    // the defaults. Weeks are still range-checked, whereas %G takes its first character unseen and
    // then any digits, which is why "x12" passes.
    const Case cases[] = {
        {"hour reads at most what fits", "%H", "023", 2, {.hour = 2}},
        {"hour 23", "%H", "23", 2, {.hour = 23}},
        {"hour 24", "%H", "24", -1, {}},
        {"no digit", "%H", "x", -1, {}},
        {"%k", "%k", "7", 1, {.hour = 7}},
        {"%I 12 is hour 0", "%I", "12", 2, {.hour = 0}},
        {"%l 11", "%l", "11", 2, {.hour = 11}},
        {"%I 13", "%I", "13", -1, {}},
        {"%I 0", "%I", "0", -1, {}},
        {"day 31", "%d", "31", 2, {.mday = 31}},
        {"day 0", "%d", "0", -1, {}},
        {"day 32", "%d", "32", -1, {}},
        {"%e", "%e", "7", 1, {.mday = 7}},
        {"day of year 1", "%j", "001", 3, {.yday = 0}},
        {"day of year 366", "%j", "366", 3, {.yday = 365}},
        {"day of year 367", "%j", "367", -1, {}},
        {"minute 59", "%M", "59", 2, {.min = 59}},
        {"minute 60 reads 6", "%M", "60", 1, {.min = 6}},
        {"month 12", "%m", "12", 2, {.mon = 11}},
        {"month 13", "%m", "13", -1, {}},
        {"month 0", "%m", "0", -1, {}},
        {"leap second 61", "%S", "61", 2, {.sec = 61}},
        {"second 62", "%S", "62", -1, {}},
        {"week 53", "%U", "53", 2, {}},
        {"week 54", "%W", "54", -1, {}},
        {"ISO week", "%V", "53", 2, {}},
        {"%u 7 is Sunday", "%u", "7", 1, {.wday = 0}},
        {"%u 1", "%u", "1", 1, {.wday = 1}},
        {"%u 0", "%u", "0", -1, {}},
        {"%u 8", "%u", "8", -1, {}},
        {"%w 6", "%w", "6", 1, {.wday = 6}},
        {"%w 7", "%w", "7", -1, {}},
        {"%g", "%g", "99", 2, {}},
        {"%G skips a character and its digits", "%G", "2024", 4, {}},
        {"%G then week", "%GW%V", "2024W01", 7, {}},
        {"%G skips a non-digit too", "%G", "x12", 3, {}},
        {"%G at the end of the input", "%G", "", -1, {}},
    };
    RunTable(cases, std::size(cases));
}

// tm_year counts from 1900, so 2024 is stored as 124. A two-digit year up to 68 falls in the 2000s
// and from 69 on in the 1900s, unless a century is already known.
TEST(StrptimeTest, YearsAndCenturies) {
    // Century and year combine in either order. With "%y%C" on "2419", 24 first means 2024, then
    // the century 19 turns it into 1924, stored as 24. With "%y %y" on "69 05", 69 sets the
    // century to 19, so 05 becomes 1905, stored as 5. Days are checked only against 31, so 30
    // February 2024 passes the parse and becomes 1 March when the instant is computed.
    const Case cases[] = {
        {"four-digit year", "%Y", "2024", 4, {.year = 124}},
        {"year takes four digits at most", "%Y", "12345", 4, {.year = 1234 - 1900}},
        {"year 0", "%Y", "0", 1, {.year = -1900}},
        {"%y 68 is 2068", "%y", "68", 2, {.year = 168}},
        {"%y 69 is 1969", "%y", "69", 2, {.year = 69}},
        {"%y 00 is 2000", "%y", "00", 2, {.year = 100}},
        {"century alone", "%C", "20", 2, {.year = 100}},
        {"century then year", "%C%y", "2024", 4, {.year = 124}},
        {"year then century", "%y%C", "2419", 4, {.year = 24}},
        {"nineteenth century", "%C %y", "18 99", 5, {.year = -1}},
        {"second %y keeps the pivot's century", "%y %y", "69 05", 5, {.year = 5}},
        {"century with a date", "%C%y-%m-%d", "1999-12-31", 10, {.year = 99, .mon = 11, .mday = 31},
         0, -1, Utc(1999, 12, 31)},
        {"after 2038", "%Y-%m-%d %H:%M:%S", "2100-01-01 00:00:00", 19, {.year = 200, .mday = 1},
         0, -1, Utc(2100, 1, 1)},
        {"no calendar check, normalised later", "%Y-%m-%d %H:%M:%S", "2024-02-30 10:00:00", 19,
         {.year = 124, .mon = 1, .mday = 30, .hour = 10}, 0, -1, Utc(2024, 3, 1, 10)},
    };
    RunTable(cases, std::size(cases));
}

TEST(StrptimeTest, HalfDay) {
    const Case cases[] = {
        {"12 AM is midnight", "%I %p", "12 AM", 5, {.hour = 0}},
        {"12 PM is noon", "%I %p", "12 PM", 5, {.hour = 12}},
        {"lower-case pm", "%I %p", "01 pm", 5, {.hour = 13}},
        {"PM after a 24-hour hour", "%H %p", "13 PM", -1, {}},
        {"AM after a 24-hour hour", "%H %p", "13 AM", -1, {}},
        {"neither AM nor PM", "%I %p", "01 XM", -1, {}},
        {"%p at the end of the input", "%I %p", "01 ", -1, {}},
    };
    RunTable(cases, std::size(cases));
}

// The number of digits gives the scale: "5" is 500000000 ns, while "000123" is 123 * 1000 = 123000
// ns with length 6. Digits after the ninth are consumed but neither stored nor counted, so
// thirteen digits move the end by 13 and report length 9.
TEST(StrptimeTest, Fractions) {
    const Case cases[] = {
        {"one digit", "%f", "5", 1, {}, 500000000, 1},
        {"nine digits", "%f", "123456789", 9, {}, 123456789, 9},
        {"beyond nine digits keeps nine", "%f", "1234567891234", 13, {}, 123456789, 9},
        {"leading zeros", "%S.%f", "05.000123", 9, {.sec = 5}, 123000, 6},
        {"no digit", "%f", "x", -1, {}},
        {"empty", "%f", "", -1, {}},
        {"with a date", "%Y-%m-%d %H:%M:%S.%f", "2024-01-02 03:04:05.250", 23,
         {.year = 124, .mday = 2, .hour = 3, .min = 4, .sec = 5}, 250000000, 3, Utc(2024, 1, 2, 3, 4, 5)},
    };
    RunTable(cases, std::size(cases));
}

// A zone is checked and consumed, yet it does not shift the time; its only trace is the
// daylight-saving flag. An offset needs two hour digits, then either nothing more or two minute
// digits below 60, with an optional colon between them.
TEST(StrptimeTest, ZoneConversions) {
    // The two dated rows share these fields and this instant: "+0800" and "PST" must both leave
    // 03:04:05 to be read as local time.
    const Fields time = {.year = 124, .mday = 2, .hour = 3, .min = 4, .sec = 5};
    const int64_t utc = Utc(2024, 1, 2, 3, 4, 5);
    // %z stops at the first name it knows, so "UTC" is read as "UT" and the "C" stays. %Z knows
    // UTC and GMT and consumes nothing for other names: in "EDT CET" the parse ends after the
    // blank, at 4, and the flag set by EDT survives, while in "EDT GMT" it is cleared.
    const Case cases[] = {
        {"%Z UTC", "%Z", "UTC", 3, {}},
        {"%Z gmt", "%Z", "gmt", 3, {}},
        {"%Z other name left unread", "%Z", "CET", 0, {}},
        {"%Z clears daylight saving", "%z %Z", "EDT GMT", 7, {}},
        {"%Z other name keeps daylight saving", "%z %Z", "EDT CET", 4, {.isdst = 1}},
        {"hhmm", "%z", "+0800", 5, {}},
        {"hh:mm", "%z", "+08:00", 6, {}},
        {"hh at the end", "%z", "+08", 3, {}},
        {"hh before a letter", "%z", "+08a", 3, {}},
        {"negative", "%z", "-0330", 5, {}},
        {"leading blanks", "%z", "  +0800", 7, {}},
        {"minutes 60", "%z", "+0860", -1, {}},
        {"one minute digit", "%z", "+08:6", -1, {}},
        {"colon without minutes", "%z", "+08:", -1, {}},
        {"three digits", "%z", "+080", -1, {}},
        {"one hour digit", "%z", "+8", -1, {}},
        {"sign only", "%z", "+", -1, {}},
        {"UT", "%z", "UT", 2, {}},
        {"UTC reads as UT", "%z", "UTC", 2, {}},
        {"GMT", "%z", "GMT", 3, {}},
        {"Z", "%z", "Z", 1, {}},
        {"standard name", "%z", "EST", 3, {}},
        {"daylight name", "%z", "edt", 3, {.isdst = 1}},
        {"daylight name, mixed case", "%z", "Pdt", 3, {.isdst = 1}},
        {"military A", "%z", "A", 1, {}},
        {"military Y", "%z", "Y", 1, {}},
        {"J is no zone", "%z", "J", -1, {}},
        {"lower-case z", "%z", "z", -1, {}},
        {"nothing", "%z", "", -1, {}},
        {"offset does not move the result", "%Y-%m-%d %H:%M:%S %z", "2024-01-02 03:04:05 +0800", 25, time, 0, -1,
         utc},
        {"zone name does not move the result", "%Y-%m-%d %H:%M:%S %z", "2024-01-02 03:04:05 PST", 23, time, 0, -1,
         utc},
    };
    RunTable(cases, std::size(cases));
}

// Each composite behaves like the formats it stands for, so a failure within it fails the whole
// parse and state set earlier carries in. In "1901/02/24" the century 19 is read first, and the 24
// that ends the date then means 1924, not 2024.
TEST(StrptimeTest, CompositeConversions) {
    const Fields full = {.year = 124, .mday = 2, .hour = 3, .min = 4, .sec = 5, .wday = 2};
    const int64_t utc = Utc(2024, 1, 2, 3, 4, 5);
    // The last row's format stops before the zone name, so 25 of the 29 characters are consumed
    // and " GMT" is left to the caller.
    const Case cases[] = {
        {"%c", "%c", "Tue Jan  2 03:04:05 2024", 24, full, 0, -1, utc},
        {"%D", "%D", "01/02/24", 8, {.year = 124, .mday = 2}},
        {"%x", "%x", "12/31/99", 8, {.year = 99, .mon = 11, .mday = 31}},
        {"%F", "%F", "2024-01-02", 10, {.year = 124, .mday = 2}, 0, -1, Utc(2024, 1, 2)},
        {"%R", "%R", "03:04", 5, {.hour = 3, .min = 4}},
        {"%r", "%r", "03:04:05 PM", 11, {.hour = 15, .min = 4, .sec = 5}},
        {"%T", "%T", "03:04:05", 8, {.hour = 3, .min = 4, .sec = 5}},
        {"%X", "%X", "03:04:05", 8, {.hour = 3, .min = 4, .sec = 5}},
        {"failure inside an expansion", "%T", "03:04", -1, {}},
        {"century before %D", "%C%D", "1901/02/24", 10, {.year = 24, .mday = 2}},
        {"%F %T", "%F %T", "2024-01-02 03:04:05", 19, {.year = 124, .mday = 2, .hour = 3, .min = 4, .sec = 5}, 0,
         -1, utc},
        {"Date header", "%a, %d %b %Y %H:%M:%S", "Tue, 02 Jan 2024 03:04:05 GMT", 25, full, 0, -1, utc},
    };
    RunTable(cases, std::size(cases));
}

// E and O are accepted only in front of certain conversions, and not the same ones for both: %Of
// parses but %Ef does not. A second modifier fails. Only acceptance is tested here; the fields are
// covered by the tables above.
TEST(StrptimeTest, Modifiers) {
    struct Row {
        const char* format;
        const char* input;
        bool ok;
    } rows[] = {
        {"%EC", "20", true},  {"%Ec", "Tue Jan  2 03:04:05 2024", true},
        {"%Od", "02", true},  {"%Oe", "02", true},
        {"%Of", "5", true},   {"%EG", "2024", true},
        {"%OG", "2024", true}, {"%Eg", "24", true},
        {"%Og", "24", true},  {"%OH", "03", true},
        {"%OI", "03", true},  {"%OM", "04", true},
        {"%Om", "01", true},  {"%OS", "05", true},
        {"%EX", "03:04:05", true}, {"%OU", "01", true},
        {"%OW", "01", true},  {"%Ou", "1", true},
        {"%EV", "01", true},  {"%OV", "01", true},
        {"%Ow", "1", true},   {"%Ex", "01/02/24", true},
        {"%EY", "2024", true}, {"%Ey", "24", true},
        {"%Oy", "24", true},  {"%EZ", "UTC", true},
        {"%OZ", "UTC", true}, {"%Ez", "+0800", true},
        {"%Oz", "+0800", true},
        {"%E%", "%", false},  {"%Ea", "Tue", false},
        {"%OA", "Tue", false}, {"%Ob", "Jan", false},
        {"%EB", "Jan", false}, {"%Oh", "Jan", false},
        {"%OC", "20", false}, {"%Oc", "Tue Jan  2 03:04:05 2024", false},
        {"%ED", "01/02/24", false}, {"%Ed", "02", false},
        {"%EF", "2024-01-02", false}, {"%Ef", "5", false},
        {"%EH", "03", false}, {"%Ek", "3", false},
        {"%Ok", "3", false},  {"%EI", "03", false},
        {"%Ol", "3", false},  {"%Oj", "001", false},
        {"%EM", "04", false}, {"%Em", "01", false},
        {"%On", " ", false},  {"%Et", " ", false},
        {"%Ep", "AM", false}, {"%OR", "03:04", false},
        {"%Er", "03:04:05 AM", false}, {"%ES", "05", false},
        {"%OT", "03:04:05", false}, {"%OX", "03:04:05", false},
        {"%EU", "01", false}, {"%EW", "01", false},
        {"%Eu", "1", false},  {"%Ew", "1", false},
        {"%Ox", "01/02/24", false}, {"%OY", "2024", false},
        {"%Es", "1700000000", false},
        {"%EEY", "2024", false}, {"%EOy", "24", false},
        {"%OEy", "24", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.format);
        struct tm tm = FreshTm();
        uint64_t nanoseconds = 0;
        int32_t length = -1;
        const char* end = StrptimeNs(row.input, row.format, tm, nanoseconds, length);
        if (row.ok) {
            // Fatal because the next line reads through the pointer.
            ASSERT_NE(nullptr, end);
            // An accepted row must use up its whole input, so a conversion that matches only part
            // of the text does not pass.
            EXPECT_EQ('\0', *end);
        } else {
            EXPECT_EQ(nullptr, end);
        }
    }
}

// When %s is the whole format, the first ten digits are seconds and the digits after them are the
// fraction: "1700000000123" is 1700000000 s and 123 ms. Leading zeros are not counted among the
// ten. With fewer digits they are all seconds. Zero is treated as a failure, as is a number too
// large for a signed 64-bit integer.
TEST(StrptimeTest, WholeFormatEpochSeconds) {
    struct Row {
        const char* name;
        const char* input;
        int consumed; // -1: fails
        int64_t seconds;
        uint64_t nanoseconds;
        int32_t length;
    } rows[] = {
        {"seconds", "1700000000", 10, 1700000000, 0, 0},
        {"milliseconds", "1700000000123", 13, 1700000000, 123000000, 3},
        {"microseconds", "1700000000123456", 16, 1700000000, 123456000, 6},
        {"nanoseconds", "1700000000123456789", 19, 1700000000, 123456789, 9},
        {"leading blanks", "  1700000000123", 15, 1700000000, 123000000, 3},
        {"plus sign", "+1700000000123", 14, 1700000000, 123000000, 3},
        {"leading zeros", "0001700000000123", 16, 1700000000, 123000000, 3},
        {"fraction after a point is not read", "1700000000.5", 10, 1700000000, 0, 0},
        {"trailing text", "1700000000abc", 10, 1700000000, 0, 0},
        {"fewer than ten digits", "170000000", 9, 170000000, 0, 0},
        {"after 2038", "4102444800", 10, 4102444800, 0, 0},
        {"beyond 64 bits", "17000000001234567890", -1, 0, 0, 0},
        {"zero", "0", -1, 0, 0, 0},
        {"minus zero", "-0", -1, 0, 0, 0},
        {"not a number", "abc", -1, 0, 0, 0},
        {"empty", "", -1, 0, 0, 0},
    };
    for (const auto& zone : kTestZones) {
        ScopedTimeZone tz(zone.tz);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(zone.tz) + ": " + row.name);
            struct tm tm = FreshTm();
            uint64_t nanoseconds = kStaleNanoseconds;
            int32_t length = -1;
            // Unlike other formats without a fraction, which leave the length at -1, this one
            // writes it: a plain number of seconds gives 0.
            const char* end = StrptimeNs(row.input, "%s", tm, nanoseconds, length);
            if (row.consumed < 0) {
                EXPECT_EQ(nullptr, end);
                continue;
            }
            ASSERT_NE(nullptr, end);
            EXPECT_EQ(row.consumed, end - row.input);
            EXPECT_EQ(row.nanoseconds, nanoseconds);
            EXPECT_EQ(row.length, length);
            time_t seconds = static_cast<time_t>(row.seconds);
            struct tm local;
            // The expected fields come from the C library in the same zone, so the table needs
            // only the instant and no values per zone.
            ASSERT_NE(nullptr, localtime_r(&seconds, &local));
            EXPECT_EQ(local.tm_year, tm.tm_year);
            EXPECT_EQ(local.tm_yday, tm.tm_yday);
            EXPECT_EQ(local.tm_hour, tm.tm_hour);
            EXPECT_EQ(local.tm_min, tm.tm_min);
            EXPECT_EQ(local.tm_sec, tm.tm_sec);

            TimeSpec time;
            ASSERT_EQ(end, Strptime(row.input, "%s", time, length, 0));
            // Epoch seconds already name an instant, so no zone offset is subtracted here, unlike
            // in RunTable.
            EXPECT_EQ(row.seconds, time.tv_sec);
            EXPECT_EQ(static_cast<int64_t>(row.nanoseconds), time.tv_nsec);
        }
    }
}

// A format of %f alone has no date to convert, so the caller's seconds must survive. The 42 stays
// while the 9 ns are replaced by 500000000.
TEST(StrptimeTest, FractionOnlyLeavesTheSeconds) {
    TimeSpec time{42, 9};
    int32_t length = -1;
    const char* input = "5";
    EXPECT_EQ(input + 1, Strptime(input, "%f", time, length, -1));
    EXPECT_EQ(42, time.tv_sec);
    EXPECT_EQ(500000000, time.tv_nsec);
    EXPECT_EQ(1, length);
}

// The last argument supplies a year for text that has none. A year in the text takes precedence,
// and then even a negative argument does no harm.
TEST(StrptimeTest, SuppliedYear) {
    struct Row {
        const char* name;
        const char* format;
        const char* input;
        int32_t year;
        int64_t utc;
    } rows[] = {
        {"year from the caller", "%m-%d %H:%M:%S", "01-02 03:04:05", 2024, Utc(2024, 1, 2, 3, 4, 5)},
        {"the text's year wins", "%Y-%m-%d", "2023-01-02", 2024, Utc(2023, 1, 2)},
        {"negative year with a yearful format", "%Y-%m-%d", "2023-01-02", -1, Utc(2023, 1, 2)},
    };
    for (const auto& zone : kTestZones) {
        ScopedTimeZone tz(zone.tz);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(zone.tz) + ": " + row.name);
            TimeSpec time;
            int32_t length = -1;
            ASSERT_NE(nullptr, Strptime(row.input, row.format, time, length, row.year));
            // The expected instants are written as UTC, so the zone's offset is taken off as for
            // any local time.
            EXPECT_EQ(row.utc - zone.offsetSeconds, time.tv_sec);
        }
    }
}

// A year argument of 0 asks for the year to be worked out from the clock, so the expected values
// have to be computed at run time.
TEST(StrptimeTest, InferredYearFollowsTheCurrentYear) {
    for (const auto& zone : kTestZones) {
        SCOPED_TRACE(zone.tz);
        ScopedTimeZone tz(zone.tz);
        // Read before and after the parses, so that the clock value they use lies between the two.
        time_t before = time(nullptr);
        TimeSpec timeOnly;
        TimeSpec midYear;
        int32_t length = -1;
        ASSERT_NE(nullptr, Strptime("03:04:05", "%H:%M:%S", timeOnly, length, 0));
        // A date in June stays clear of New Year, where the neighbouring year may be chosen
        // instead.
        ASSERT_NE(nullptr, Strptime("Jun 15 03:04:05", "%b %d %H:%M:%S", midYear, length, 0));
        time_t after = time(nullptr);
        // Either year is right should New Year pass during the two parses.
        struct tm first;
        struct tm last;
        ASSERT_NE(nullptr, localtime_r(&before, &first));
        ASSERT_NE(nullptr, localtime_r(&after, &last));
        int years[] = {first.tm_year + 1900, last.tm_year + 1900};
        // A time-only text gets day 0 of January: 31 December of the previous year.
        bool timeOnlyOk = false;
        bool midYearOk = false;
        // Usually both entries are the same year; a match with either one is enough.
        for (int year : years) {
            timeOnlyOk |= timeOnly.tv_sec == Utc(year - 1, 12, 31, 3, 4, 5) - zone.offsetSeconds;
            midYearOk |= midYear.tv_sec == Utc(year, 6, 15, 3, 4, 5) - zone.offsetSeconds;
        }
        EXPECT_TRUE(timeOnlyOk) << timeOnly.tv_sec;
        EXPECT_TRUE(midYearOk) << midYear.tv_sec;
    }
}

// The year moves only when the two dates are neighbours across New Year, which allows for clocks
// or zones that differ by up to a day. On 1 January 2024, 31 December is taken as 2023 (123); one
// day later it counts as the coming December, 2024 (124). Years are in tm_year form.
TEST(StrptimeTest, InferYearAcrossNewYear) {
    struct Row {
        const char* name;
        int parsedMon;
        int parsedDay;
        int nowMon;
        int nowDay;
        int year;
    } rows[] = {
        {"31 Dec read on 1 Jan is last year", 11, 31, 0, 1, 123},
        {"31 Dec read on 2 Jan is this year", 11, 31, 0, 2, 124},
        {"1 Jan read on 31 Dec is next year", 0, 1, 11, 31, 125},
        {"1 Jan read on 30 Dec is this year", 0, 1, 11, 30, 124},
        {"31 Dec read on 31 Dec", 11, 31, 11, 31, 124},
        {"1 Jan read on 1 Jan", 0, 1, 0, 1, 124},
        {"mid-year", 5, 15, 0, 1, 124},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        struct tm parsed {};
        parsed.tm_mon = row.parsedMon;
        parsed.tm_mday = row.parsedDay;
        struct tm now {};
        now.tm_year = 124;
        now.tm_mon = row.nowMon;
        now.tm_mday = row.nowDay;
        EXPECT_EQ(row.year, InferYear(parsed, now));
    }
}

// A null text or a null format fails instead of being read, and this must hold for "%s" and "%f"
// on their own as well as for ordinary formats.
TEST(StrptimeTest, NullArgumentsFail) {
    struct tm tm = FreshTm();
    uint64_t nanoseconds = 0;
    int32_t length = -1;
    EXPECT_EQ(nullptr, StrptimeNs(nullptr, "%Y", tm, nanoseconds, length));
    EXPECT_EQ(nullptr, StrptimeNs(nullptr, "%s", tm, nanoseconds, length));
    EXPECT_EQ(nullptr, StrptimeNs("2024", nullptr, tm, nanoseconds, length));
    TimeSpec time;
    EXPECT_EQ(nullptr, Strptime(nullptr, "%f", time, length, -1));
    EXPECT_EQ(nullptr, Strptime("2024", nullptr, time, length, -1));
}

// The fraction text must start with a point, comma, colon or blank; otherwise it counts as zero.
// Digits are scaled to the unit: ".5" in milliseconds adds 500 to 1700000000 * 1000. Surplus
// digits are cut off without rounding, so ".1234" adds 123.
TEST(StrptimeTest, PreciseTimestamp) {
    constexpr int64_t kSec = 1700000000;
    struct Row {
        const char* name;
        const char* fraction;
        TimeStampUnit unit;
        uint64_t out;
    } rows[] = {
        {"point and one digit in ms", ".5", TimeStampUnit::kMilliSecond, 1700000000500ULL},
        {"comma in us", ",123456", TimeStampUnit::kMicroSecond, 1700000000123456ULL},
        {"colon in ns", ":1", TimeStampUnit::kNanoSecond, 1700000000100000000ULL},
        {"blank separator", " 12", TimeStampUnit::kMilliSecond, 1700000000120ULL},
        {"extra digits ignored", ".1234", TimeStampUnit::kMilliSecond, 1700000000123ULL},
        {"stops at a non-digit", ".12a4", TimeStampUnit::kMicroSecond, 1700000000120000ULL},
        {"no separator", "5", TimeStampUnit::kMilliSecond, 1700000000000ULL},
        {"other separator", "-5", TimeStampUnit::kMilliSecond, 1700000000000ULL},
        {"separator without digit", ".x", TimeStampUnit::kMilliSecond, 1700000000000ULL},
        {"separator only", ".", TimeStampUnit::kMicroSecond, 1700000000000000ULL},
        {"null text", nullptr, TimeStampUnit::kNanoSecond, 1700000000000000000ULL},
        {"seconds ignore the fraction", ".5", TimeStampUnit::kSecond, 1700000000ULL},
        {"unknown unit means seconds", ".5", static_cast<TimeStampUnit>(7), 1700000000ULL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.out, GetPreciseTimestamp(kSec, row.fraction, row.unit));
    }

    // Here the fraction is given in nanoseconds and divided down to the unit: 123456789 / 1000000
    // adds 123 milliseconds. A unit outside the enumeration falls back to seconds.
    struct FromTimeSpecRow {
        TimeStampUnit unit;
        uint64_t out;
    } fromTimeSpecRows[] = {
        {TimeStampUnit::kMilliSecond, 1700000000123ULL},
        {TimeStampUnit::kMicroSecond, 1700000000123456ULL},
        {TimeStampUnit::kNanoSecond, 1700000000123456789ULL},
        {TimeStampUnit::kSecond, 1700000000ULL},
        {static_cast<TimeStampUnit>(-1), 1700000000ULL},
    };
    for (const auto& row : fromTimeSpecRows) {
        // Traced as a number so that the value without an enumerator can be told apart too.
        SCOPED_TRACE(static_cast<int>(row.unit));
        EXPECT_EQ(row.out, GetPreciseTimestampFromTimeSpec(kSec, 123456789, row.unit));
    }
}

} // namespace ferrow
