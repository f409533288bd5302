/*
 * Parses date text under a strptime-style format into a tm, epoch seconds and nanoseconds, and
 * builds single-number timestamps in a chosen unit. Strptime hands a zeroed tm to StrptimeNs,
 * which sends a lone "%s" to ParseEpoch and everything else to a FormatParser; Strptime then
 * supplies a missing year and calls mktime. The readers take a position and return the one after
 * what they consumed, or null when the input does not fit, and that null travels up unchanged.
 * Input and format must be NUL-terminated. Fields are written as they are read, so conversions
 * that build on earlier ones depend on format order.
 */
#include "common/Strptime.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/StringTools.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

// tm_year of a text that gave no year.
constexpr int kNoYear = std::numeric_limits<int>::min();

// A table entry. `size` must equal the length of `text`, since it both bounds the comparison and
// sets how far the parse moves after a match.
struct Name {
    const char* text;
    size_t size;
};

// The position in the table is the tm_wday value, Sunday being 0. kShortDays must keep the same
// order and count, because MatchNames walks both tables with one index.
constexpr Name kFullDays[] = {{"Sunday", 6}, {"Monday", 6}, {"Tuesday", 7}, {"Wednesday", 9},
                              {"Thursday", 8}, {"Friday", 6}, {"Saturday", 8}};
constexpr Name kShortDays[] = {{"Sun", 3}, {"Mon", 3}, {"Tue", 3}, {"Wed", 3}, {"Thu", 3}, {"Fri", 3}, {"Sat", 3}};
// The position is the tm_mon value, January being 0, and kShortMonths must stay parallel to it.
constexpr Name kFullMonths[] = {{"January", 7}, {"February", 8}, {"March", 5},     {"April", 5},
                                {"May", 3},     {"June", 4},     {"July", 4},      {"August", 6},
                                {"September", 9}, {"October", 7}, {"November", 8}, {"December", 8}};
constexpr Name kShortMonths[] = {{"Jan", 3}, {"Feb", 3}, {"Mar", 3}, {"Apr", 3}, {"May", 3}, {"Jun", 3},
                                 {"Jul", 3}, {"Aug", 3}, {"Sep", 3}, {"Oct", 3}, {"Nov", 3}, {"Dec", 3}};

// Each `text` must have three letters: ConvertZone compares three and skips three.
struct ZoneName {
    const char* text;
    bool daylight;
};

constexpr ZoneName kZoneNames[] = {{"EST", false}, {"CST", false}, {"MST", false}, {"PST", false},
                                   {"EDT", true},  {"CDT", true},  {"MDT", true},  {"PDT", true}};

// Modifiers between '%' and the conversion letter, and the sets a conversion allows.
constexpr unsigned kModE = 1;
constexpr unsigned kModO = 2;
constexpr unsigned kAllowNone = 0;
constexpr unsigned kAllowAny = kModE | kModO;

// Indexed by the number of missing digits, 0 to 9, when a fraction is padded on the right. The
// largest entry still fits in 32 bits.
constexpr uint32_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// C-locale classification: the parse must not depend on the process locale.
inline bool IsSpace(char c) {
    // The codes from '\t' to '\r' are contiguous and also cover newline, vertical tab and form
    // feed. NUL is not among them, which is what ends SkipSpaces at the end of the input.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline const char* SkipSpaces(const char* p) {
    while (IsSpace(*p)) {
        ++p;
    }
    return p;
}

inline bool MatchesName(const char* p, const Name& name) {
    // The first-letter test spares most comparisons; the comparison stops at the
    // input's terminator, so a short input never reads past its end.
    return AsciiLower(*p) == AsciiLower(name.text[0]) && CaseInsensitiveCompareN(p, name.text, name.size) == 0;
}

// Matches one of `count` names, full before short; sets `index` and returns the
// position after the name, null when none matches.
const char* MatchNames(const char* p, const Name* full, const Name* shortNames, int count, int& index) {
    for (int i = 0; i < count; ++i) {
        // The full name must be tried first: "Mon" is also the start of "Monday", and taking it
        // there would leave "day" to break the rest of the format. A partly written name such as
        // "Mond" matches the short form and leaves the "d".
        if (MatchesName(p, full[i])) {
            index = i;
            return p + full[i].size;
        }
        if (MatchesName(p, shortNames[i])) {
            index = i;
            return p + shortNames[i].size;
        }
    }
    return nullptr;
}

// Takes digits while the value times ten stays within `maxValue` and fewer digits
// than `maxValue` has were taken, so "023" as an hour reads 2; then range-checks.
inline const char* ReadNumber(const char* p, int& out, int minValue, int maxValue) {
    // Blanks and signs are not skipped here, so a blank before a number has to be matched by the
    // format.
    if (!IsDigit(*p)) {
        return nullptr;
    }
    int value = 0;
    int room = maxValue;
    // With a maximum of 23, "23" takes both digits, since 2 * 10 is within 23. "30" stops after
    // the 3, since 30 is above 23, and leaves the 0 for the next conversion. `room` goes 23, 2, 0
    // and so caps the count at two digits even when leading zeros keep the value small.
    do {
        value = value * 10 + (*p - '0');
        room /= 10;
        ++p;
    } while (value * 10 <= maxValue && room != 0 && IsDigit(*p));
    // Still needed after the loop: "24" as an hour passes the loop's test on its first digit and
    // is refused here, as is "00" for a day. `out` is left untouched on failure.
    if (value < minValue || value > maxValue) {
        return nullptr;
    }
    out = value;
    return p;
}

// Reads the run of digits at `p` as a fraction of a second. Digits beyond the ninth
// are consumed but do not count, so the value never leaves the nanosecond range.
inline const char* ReadFraction(const char* p, uint64_t& nanoseconds, int32_t& fractionLength) {
    uint32_t value = 0;
    int32_t kept = 0;
    for (; IsDigit(*p); ++p) {
        if (kept < 9) {
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            ++kept;
        }
    }
    // Scales the digits kept up to nanoseconds: "5" gives 5 * 10^8 and "123" gives 123 * 10^6.
    // `kept` is at most 9, so the index stays within the table, and nine digits fit in the 32-bit
    // `value`.
    nanoseconds = static_cast<uint64_t>(value) * kPow10[9 - kept];
    fractionLength = kept;
    return p;
}

// Whole-format "%s": epoch seconds in at most ten characters, further digits being
// the fraction (texts in milli-, micro- and nanoseconds all give the seconds).
const char* ParseEpoch(const char* input, struct tm& tm, uint64_t& nanoseconds, int32_t& fractionLength) {
    char* endPtr = nullptr;
    // strtoll sets errno only on an error, so a stale ERANGE from an earlier call would make a
    // good value look out of range.
    errno = 0;
    long long value = strtoll(input, &endPtr, 10);
    const char* end = endPtr;
    // A value beyond 64 bits is no timestamp in any unit; strtoll would clamp it.
    if (value == 0 || errno == ERANGE) {
        return nullptr;
    }
    // A minus sign uses up one of the ten characters, so a negative value keeps at most nine
    // digits as seconds.
    int textSize = value < 0 ? 1 : 0;
    for (long long rest = value; rest != 0; rest /= 10) {
        ++textSize;
    }
    int keep = textSize < 10 ? textSize : 10;
    // Drops the digits past the tenth character. "1700000000123" has 13, so three divisions leave
    // 1700000000 and the "123" is read below as 123000000 nanoseconds.
    for (int i = keep; i < textSize; ++i) {
        value /= 10;
    }
    time_t seconds = static_cast<time_t>(value);
    // Fills `tm` with local time, including its daylight flag, so that mktime in Strptime leads
    // back to the same seconds.
    if (localtime_r(&seconds, &tm) == nullptr) {
        return nullptr;
    }
    // A text with no digits beyond the seconds reports a zero fraction of length 0.
    nanoseconds = 0;
    fractionLength = 0;
    // The fraction follows the digits kept as seconds, counted from the number's first
    // significant digit, whatever blanks, sign or zeros came before it.
    const char* digits = end;
    // Walks back from the end of the number to its first digit, then forward over leading zeros,
    // which were not counted in textSize. The zero loop stops inside the number because a value of
    // 0 was refused earlier.
    while (digits > input && IsDigit(digits[-1])) {
        --digits;
    }
    while (*digits == '0') {
        ++digits;
    }
    const char* fraction = digits + (value < 0 ? keep - 1 : keep);
    // When all digits were kept as seconds, `fraction` equals `end` and there is nothing to read.
    if (fraction < end && IsDigit(*fraction)) {
        ReadFraction(fraction, nanoseconds, fractionLength);
    }
    return end;
}

// One parse of a format; composite conversions recurse with the same state, so a
// century and a two-digit year combine across them.
class FormatParser {
public:
    FormatParser(struct tm& tm, uint64_t& nanoseconds, int32_t& fractionLength)
        : mTm(tm), mNanoseconds(nanoseconds), mFractionLength(fractionLength) {}

    // Walks the format once and returns the position after the matched part. Trailing input is not
    // an error here; a caller that wants the whole text consumed must check that the returned
    // position is at the terminator.
    const char* Parse(const char* p, const char* format) {
        for (;;) {
            char c = *format++;
            if (c == '\0') {
                return p;
            }
            if (IsSpace(c)) {
                // Blanks in the format match any number of blanks in the input, including none.
                p = SkipSpaces(p);
                continue;
            }
            if (c != '%') {
                // Other characters must match exactly, case included. At the end of the input the
                // comparison with NUL fails, so `p` does not move past the terminator.
                if (*p != c) {
                    return nullptr;
                }
                ++p;
                continue;
            }
            unsigned modifier = 0;
            // If the format ends here, `c` becomes NUL and Convert returns null, so the loop does
            // not read beyond the format's terminator. The same holds after a modifier.
            c = *format++;
            if (c == 'E' || c == 'O') {
                modifier = c == 'E' ? kModE : kModO;
                c = *format++;
            }
            p = Convert(p, c, modifier);
            if (p == nullptr) {
                return nullptr;
            }
        }
    }

private:
    // Handles one conversion at `p`. Where a condition both tests the modifier and assigns `p`,
    // the modifier comes first, so a refused modifier consumes no input.
    const char* Convert(const char* p, char conversion, unsigned modifier) {
        int value = 0;
        switch (conversion) {
            case '%':
                if (!Allows(modifier, kAllowNone) || *p != '%') {
                    return nullptr;
                }
                return p + 1;
            case 'a':
            case 'A':
                if (!Allows(modifier, kAllowNone) || (p = MatchNames(p, kFullDays, kShortDays, 7, value)) == nullptr) {
                    return nullptr;
                }
                mTm.tm_wday = value;
                return p;
            case 'b':
            case 'B':
            case 'h':
                if (!Allows(modifier, kAllowNone)
                    || (p = MatchNames(p, kFullMonths, kShortMonths, 12, value)) == nullptr) {
                    return nullptr;
                }
                mTm.tm_mon = value;
                return p;
            case 'C':
                if (!Allows(modifier, kModE) || (p = ReadNumber(p, value, 0, 99)) == nullptr) {
                    return nullptr;
                }
                mCentury = value;
                // Works in either order with "%y". "%C%y" on "1924" stores 0 here and 24 when the
                // year is read; "%y%C" on "2419" first gives 2024 by the pivot, then 1924 here.
                mTm.tm_year = value * 100 + (mTwoDigitYear < 0 ? 0 : mTwoDigitYear) - 1900;
                return p;
            case 'c':
                return Expand(p, modifier, kModE, "%a %b %d %H:%M:%S %Y");
            case 'D':
                return Expand(p, modifier, kAllowNone, "%m/%d/%y");
            case 'd':
            case 'e':
                return ReadField(p, modifier, kModO, 1, 31, mTm.tm_mday);
            case 'F':
                return Expand(p, modifier, kAllowNone, "%Y-%m-%d");
            case 'f':
                if (!Allows(modifier, kModO) || !IsDigit(*p)) {
                    return nullptr;
                }
                return ReadFraction(p, mNanoseconds, mFractionLength);
            case 'G':
                // At the end of the input there is no character to skip.
                if (*p == '\0') {
                    return nullptr;
                }
                ++p;
                while (IsDigit(*p)) {
                    ++p;
                }
                return p;
            case 'g':
                // Week numbers and the two-digit week-based year are range-checked and consumed,
                // but the value is dropped and `tm` does not change.
                return ReadNumber(p, value, 0, 99);
            case 'H':
                return ReadField(p, modifier, kModO, 0, 23, mTm.tm_hour);
            case 'k':
                return ReadField(p, modifier, kAllowNone, 0, 23, mTm.tm_hour);
            case 'I':
            case 'l':
                if (!Allows(modifier, conversion == 'I' ? kModO : kAllowNone)
                    || (p = ReadNumber(p, value, 1, 12)) == nullptr) {
                    return nullptr;
                }
                // Stores 12 as 0 so that "%p" only has to add 12 for the afternoon: "12 AM" stays
                // 0 and "12 PM" becomes 12.
                mTm.tm_hour = value == 12 ? 0 : value;
                return p;
            case 'j':
                // The text counts days from 1 and tm_yday from 0, hence the bias; months below
                // work the same way.
                return ReadField(p, modifier, kAllowNone, 1, 366, mTm.tm_yday, -1);
            case 'M':
                return ReadField(p, modifier, kModO, 0, 59, mTm.tm_min);
            case 'm':
                return ReadField(p, modifier, kModO, 1, 12, mTm.tm_mon, -1);
            case 'n':
            case 't':
                return Allows(modifier, kAllowNone) ? SkipSpaces(p) : nullptr;
            case 'p':
                return ConvertAmPm(p, modifier);
            case 'R':
                return Expand(p, modifier, kAllowNone, "%H:%M");
            case 'r':
                return Expand(p, modifier, kAllowNone, "%I:%M:%S %p");
            case 'S':
                // The range goes past 59 to admit leap seconds; mktime carries the excess into the
                // next minute.
                return ReadField(p, modifier, kModO, 0, 61, mTm.tm_sec);
            case 'T':
                return Expand(p, modifier, kAllowNone, "%H:%M:%S");
            case 'X':
                return Expand(p, modifier, kModE, "%H:%M:%S");
            case 'U':
            case 'W':
                return Allows(modifier, kModO) ? ReadNumber(p, value, 0, 53) : nullptr;
            case 'u':
                if (!Allows(modifier, kModO) || (p = ReadNumber(p, value, 1, 7)) == nullptr) {
                    return nullptr;
                }
                // Monday is 1 and Sunday 7 in the text, while tm_wday has Sunday as 0; the
                // remainder maps 7 to 0 and keeps the others.
                mTm.tm_wday = value % 7;
                return p;
            case 'V':
                return ReadNumber(p, value, 0, 53);
            case 'w':
                return ReadField(p, modifier, kModO, 0, 6, mTm.tm_wday);
            case 'x':
                return Expand(p, modifier, kModE, "%m/%d/%y");
            case 'Y':
                return ReadField(p, modifier, kModE, 0, 9999, mTm.tm_year, -1900);
            case 'y':
                return ConvertTwoDigitYear(p);
            case 'Z':
                if (CaseInsensitiveCompareN(p, "GMT", 3) == 0 || CaseInsensitiveCompareN(p, "UTC", 3) == 0) {
                    mTm.tm_isdst = 0;
                    return p + 3;
                }
                // An unrecognised zone name is not a failure: nothing is consumed, and the rest of
                // the format must cope with the text.
                return p;
            case 'z':
                return ConvertZone(p);
            default:
                // Includes "%s" inside a longer format, a second modifier and a format
                // that ends after '%'.
                return nullptr;
        }
    }

    // True when each modifier bit given is also in the allowed set. No modifier is 0 and passes
    // for any set.
    static bool Allows(unsigned modifier, unsigned allowed) { return (modifier & ~allowed) == 0; }

    // Runs a composite conversion as a format of its own. The expansions used contain only simple
    // conversions, so the recursion goes one level deep.
    const char* Expand(const char* p, unsigned modifier, unsigned allowed, const char* expansion) {
        return Allows(modifier, allowed) ? Parse(p, expansion) : nullptr;
    }

    // A number stored plus `bias`, for the conversions that allow `allowed`.
    static const char* ReadField(const char* p,
                                 unsigned modifier,
                                 unsigned allowed,
                                 int minValue,
                                 int maxValue,
                                 int& field,
                                 int bias = 0) {
        int value = 0;
        if (!Allows(modifier, allowed) || (p = ReadNumber(p, value, minValue, maxValue)) == nullptr) {
            return nullptr;
        }
        field = value + bias;
        return p;
    }

    // Adjusts the hour already in `tm`, so the hour must come before "%p" in the format; an hour
    // read afterwards overwrites the adjustment.
    const char* ConvertAmPm(const char* p, unsigned modifier) {
        if (!Allows(modifier, kAllowNone)) {
            return nullptr;
        }
        bool pm = false;
        if (CaseInsensitiveCompareN(p, "PM", 2) == 0) {
            pm = true;
        } else if (CaseInsensitiveCompareN(p, "AM", 2) != 0) {
            return nullptr;
        }
        // An hour past 11 was read in 24-hour form and cannot take a half-day.
        if (mTm.tm_hour > 11) {
            return nullptr;
        }
        if (pm) {
            mTm.tm_hour += 12;
        }
        return p + 2;
    }

    const char* ConvertTwoDigitYear(const char* p) {
        int value = 0;
        if ((p = ReadNumber(p, value, 0, 99)) == nullptr) {
            return nullptr;
        }
        // The pivot puts 00 to 68 in the 2000s and 69 to 99 in the 1900s: "68" is 2068, stored as
        // 168, and "69" is 1969, stored as 69. A century already read takes precedence.
        if (mCentury < 0) {
            mCentury = value <= 68 ? 20 : 19;
        }
        mTwoDigitYear = value;
        mTm.tm_year = mCentury * 100 + value - 1900;
        return p;
    }

    // The zone only tells daylight saving; its offset does not move the result.
    const char* ConvertZone(const char* p) {
        p = SkipSpaces(p);
        if (p[0] == 'G' && p[1] == 'M' && p[2] == 'T') {
            mTm.tm_isdst = 0;
            return p + 3;
        }
        if (p[0] == 'U' && p[1] == 'T') {
            mTm.tm_isdst = 0;
            return p + 2;
        }
        if (p[0] == 'Z') {
            mTm.tm_isdst = 0;
            return p + 1;
        }
        if (p[0] == '+' || p[0] == '-') {
            // Accepts "+08", "+0800" and "+08:00". Each digit is tested before the next is looked
            // at, so a short text fails at its terminator. The hours have no range check, while
            // the minutes must not exceed 59.
            if (!IsDigit(p[1]) || !IsDigit(p[2])) {
                return nullptr;
            }
            p += 3;
            if (*p == ':' || IsDigit(*p)) {
                if (*p == ':') {
                    ++p;
                }
                if (!IsDigit(p[0]) || !IsDigit(p[1]) || (p[0] - '0') * 10 + (p[1] - '0') > 59) {
                    return nullptr;
                }
                p += 2;
            }
            mTm.tm_isdst = 0;
            return p;
        }
        // The names must be tried before the single letters below, or "EST" would be taken as the
        // zone "E" and leave "ST". Names of standard time do not touch tm_isdst.
        for (const ZoneName& zone : kZoneNames) {
            if (CaseInsensitiveCompareN(p, zone.text, 3) == 0) {
                if (zone.daylight) {
                    mTm.tm_isdst = 1;
                }
                return p + 3;
            }
        }
        // Military zones; 'J' is the observer's local time and 'Z' was taken above.
        if ((p[0] >= 'A' && p[0] <= 'I') || (p[0] >= 'L' && p[0] <= 'Y')) {
            return p + 1;
        }
        return nullptr;
    }

    // References to the caller's objects, written during the parse; the parser must not outlive
    // them.
    struct tm& mTm;
    uint64_t& mNanoseconds;
    int32_t& mFractionLength;
    // Set by "%C", or by the first "%y" from its pivot; -1 until then.
    int mCentury = -1;
    // Last two-digit year read, or -1, kept so that a later "%C" can combine with it.
    int mTwoDigitYear = -1;
};

// Seconds and values outside the enumeration give 1, which GetPreciseTimestamp also takes to mean
// that no fraction applies.
uint64_t UnitsPerSecond(TimeStampUnit unit) {
    switch (unit) {
        case TimeStampUnit::kMilliSecond:
            return 1000;
        case TimeStampUnit::kMicroSecond:
            return 1000000;
        case TimeStampUnit::kNanoSecond:
            return 1000000000;
        default:
            return 1;
    }
}

} // namespace

// Fields the format does not mention keep the caller's values, and "%p" reads the hour, so `tm`
// should be initialised before the call.
const char* StrptimeNs(const char* input,
                       const char* format,
                       struct tm& tm,
                       uint64_t& nanoseconds,
                       int32_t& fractionLength) {
    if (input == nullptr || format == nullptr) {
        return nullptr;
    }
    if (format[0] == '%' && format[1] == 's' && format[2] == '\0') {
        return ParseEpoch(input, tm, nanoseconds, fractionLength);
    }
    // Cleared here because only "%f" writes it; without this a format without a fraction would
    // report the caller's old value.
    nanoseconds = 0;
    return FormatParser(tm, nanoseconds, fractionLength).Parse(input, format);
}

int InferYear(const struct tm& parsed, const struct tm& now) {
    // tm_mon counts from 0, so 11 is December. Reading "Dec 31" on 1 January 2025 gives 124, that
    // is 2024. Only this pair of adjacent days shifts the year; other dates take the current one.
    if (parsed.tm_mon == 11 && parsed.tm_mday == 31 && now.tm_mon == 0 && now.tm_mday == 1) {
        return now.tm_year - 1;
    }
    if (parsed.tm_mon == 0 && parsed.tm_mday == 1 && now.tm_mon == 11 && now.tm_mday == 31) {
        return now.tm_year + 1;
    }
    return now.tm_year;
}

const char* Strptime(const char* input, const char* format, TimeSpec& time, int32_t& fractionLength, int32_t year) {
    struct tm tm {};
    // A parsed year lies between -1900 and 8099 as tm_year, so the marker cannot be confused with
    // one. A plain 0 would mean 1900.
    tm.tm_year = kNoYear;
    uint64_t nanoseconds = 0;
    const char* result = StrptimeNs(input, format, tm, nanoseconds, fractionLength);
    time.tv_nsec = static_cast<int64_t>(nanoseconds);
    // With "%f" alone there is no date to convert, so tv_sec is left as the caller had it.
    if (format != nullptr && strcmp(format, "%f") == 0) {
        return result;
    }
    if (year >= 0 && tm.tm_year == kNoYear) {
        if (year > 0) {
            tm.tm_year = year - 1900;
        } else {
            // The `::` is required because the parameter `time` hides the library function.
            time_t now = ::time(nullptr);
            struct tm local;
            if (localtime_r(&now, &local) == nullptr) {
                LOG_WARNING(sLogger, ("Call localtime failed, errno", errno));
                return result;
            }
            tm.tm_year = InferYear(tm, local);
        }
    }
    time.tv_sec = static_cast<int64_t>(mktime(&tm));
    return result;
}

// ".5" in milliseconds takes one digit of three, so 5 * 100 = 500 is added to seconds * 1000.
// Digits beyond the unit are cut, not rounded: ".1239" adds 123.
uint64_t GetPreciseTimestamp(int64_t seconds, const char* fraction, TimeStampUnit unit) {
    uint64_t perSecond = UnitsPerSecond(unit);
    uint64_t base = static_cast<uint64_t>(seconds) * perSecond;
    // The terminator tests run left to right, so fraction[1] is read only when fraction[0] is not
    // the end of the text. A missing or malformed fraction yields the whole seconds in the unit.
    if (perSecond == 1 || fraction == nullptr || fraction[0] == '\0' || fraction[1] == '\0') {
        return base;
    }
    char separator = fraction[0];
    if ((separator != '.' && separator != ',' && separator != ':' && separator != ' ') || !IsDigit(fraction[1])) {
        return base;
    }
    int wanted = perSecond == 1000 ? 3 : (perSecond == 1000000 ? 6 : 9);
    uint64_t value = 0;
    int taken = 0;
    for (const char* p = fraction + 1; taken < wanted && IsDigit(*p); ++p, ++taken) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    return base + value * kPow10[wanted - taken];
}

// Division truncates: 1999999 nanoseconds count as 1 millisecond. `nanoseconds` must not be
// negative, since it is made unsigned before the division. For seconds it is ignored.
uint64_t GetPreciseTimestampFromTimeSpec(int64_t seconds, int64_t nanoseconds, TimeStampUnit unit) {
    uint64_t s = static_cast<uint64_t>(seconds);
    uint64_t ns = static_cast<uint64_t>(nanoseconds);
    switch (unit) {
        case TimeStampUnit::kMilliSecond:
            return s * 1000 + ns / 1000000;
        case TimeStampUnit::kMicroSecond:
            return s * 1000000 + ns / 1000;
        case TimeStampUnit::kNanoSecond:
            return s * 1000000000 + ns;
        default:
            return s;
    }
}

} // namespace ferrow
