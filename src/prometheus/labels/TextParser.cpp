/*
 * Reads one line of Prometheus text into a metric event: a name, an optional label list, a value
 * and a timestamp. ParseLine resets the cursor mPos and the state, then starts a chain of handlers
 * in which one calls the next as soon as its own part is consumed. The chain ends with mState at
 * DONE or ERROR, and helpers report failure through that state or a false result. Cursor, state
 * and work strings are members, so a parser object handles one line at a time and must not be used
 * by two threads at once.
 */
#include "prometheus/labels/TextParser.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdlib>

#include "common/StringTools.h"
#include "models/MetricEvent.h"

namespace ferrow {

namespace {

inline bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
inline bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool IsMetricNameChar(char c) {
    return IsLetter(c) || IsDigit(c) || c == '_' || c == ':';
}
inline bool IsLabelNameChar(char c) {
    return IsLetter(c) || IsDigit(c) || c == '_';
}

// Characters a sample value or timestamp is scanned over: digits, signs, the
// exponent and hexadecimal markers, and the letters of inf, infinity and nan.
inline bool IsNumberChar(char c) {
    // Built once, on first use. The unsigned char casts keep bytes above 127 from becoming
    // negative indexes.
    static const std::array<bool, 256> sTable = [] {
        std::array<bool, 256> table{};
        for (const char* p = "0123456789.-+eEINFTYinftyXxNnAa"; *p != '\0'; ++p) {
            table[static_cast<unsigned char>(*p)] = true;
        }
        return table;
    }();
    return sTable[static_cast<unsigned char>(c)];
}

} // namespace

// The event is filled while the line is read, so after false it may already hold the name, some
// tags or the value. mError is not cleared here and says something about this line only when the
// result is false.
bool TextParser::ParseLine(StringView line, MetricEvent& event) {
    mLine = line;
    mPos = 0;
    mState = State::RUNNING;
    mLabelName = StringView();
    HandleStart(event);
    return mState == State::DONE;
}

void TextParser::SkipBlanks() {
    while (mPos < mLine.size() && IsBlank(mLine[mPos])) {
        ++mPos;
    }
}

void TextParser::HandleStart(MetricEvent& event) {
    SkipBlanks();
    if (AtEnd()) {
        HandleError("expected metric name");
        return;
    }
    const char c = mLine[mPos];
    // A digit may follow in a name but not begin it. This check also guarantees that
    // HandleMetricName finds at least one character.
    if (!IsLetter(c) && c != '_' && c != ':') {
        HandleError("expected metric name");
        return;
    }
    HandleMetricName(event);
}

void TextParser::HandleMetricName(MetricEvent& event) {
    const size_t begin = mPos;
    while (mPos < mLine.size() && IsMetricNameChar(mLine[mPos])) {
        ++mPos;
    }
    // The event gets a view into the line, not a copy, so the line's buffer must outlive that use.
    event.SetNameNoCopy(mLine.substr(begin, mPos - begin));
    SkipBlanks();
    if (AtEnd()) {
        HandleError("error end of metric name");
        return;
    }
    if (mLine[mPos] == '{') {
        ++mPos;
        SkipBlanks();
        HandleLabelName(event);
        return;
    }
    HandleSampleValue(event);
}

void TextParser::HandleLabelName(MetricEvent& event) {
    // Each round reads one label; the loop stands in for the return to this state.
    while (mState == State::RUNNING) {
        if (AtEnd()) {
            HandleError("invalid character in label name");
            return;
        }
        const char c = mLine[mPos];
        // Tested at the top of each round, so both an empty list "{}" and a trailing comma as in
        // {a="1",} are accepted.
        if (c == '}') {
            ++mPos;
            SkipBlanks();
            HandleSampleValue(event);
            return;
        }
        if (!IsLetter(c) && c != '_') {
            HandleError("invalid character in label name");
            return;
        }
        const size_t begin = mPos;
        while (mPos < mLine.size() && IsLabelNameChar(mLine[mPos])) {
            ++mPos;
        }
        // Handed to HandleLabelValue through the member, which sets the tag once the value is
        // complete.
        mLabelName = mLine.substr(begin, mPos - begin);
        SkipBlanks();
        if (AtEnd() || mLine[mPos] != '=') {
            HandleError("expected '=' after label name");
            return;
        }
        ++mPos;
        SkipBlanks();
        if (AtEnd() || mLine[mPos] != '"') {
            HandleError("expected '\"' after '='");
            return;
        }
        ++mPos;
        // On success the cursor stands just after the closing quote; a failure shows only in
        // mState.
        HandleLabelValue(event);
        if (mState != State::RUNNING) {
            return;
        }
        // After the closing quote: another label, or the end of the list.
        SkipBlanks();
        if (AtEnd()) {
            HandleError("unexpected end of input in label value");
            return;
        }
        if (mLine[mPos] == ',') {
            ++mPos;
            SkipBlanks();
            continue;
        }
        if (mLine[mPos] == '}') {
            ++mPos;
            SkipBlanks();
            HandleSampleValue(event);
            return;
        }
        HandleError("unexpected end of input in label value");
    }
}

void TextParser::HandleLabelValue(MetricEvent& event) {
    const size_t begin = mPos;
    // Fast path: no backslash before the closing quote, the value stays a view.
    while (mPos < mLine.size()) {
        const char c = mLine[mPos];
        if (c == '"') {
            event.SetTagNoCopy(mLabelName, mLine.substr(begin, mPos - begin));
            ++mPos;
            return;
        }
        if (c == '\\') {
            break;
        }
        ++mPos;
    }
    if (AtEnd()) {
        HandleError("unexpected end of input in label value");
        return;
    }
    // Slow path from the first backslash on: the part already scanned is copied, and the cursor
    // still stands on the backslash. For a\"b the buffer starts as a, then receives the quote and
    // b.
    mEscapedValue.assign(mLine.data() + begin, mPos - begin);
    while (mPos < mLine.size()) {
        const char c = mLine[mPos];
        if (c == '"') {
            // mEscapedValue is overwritten by the next escaped value, so the no-copy setter used
            // above would leave this tag pointing at changed text.
            event.SetTag(mLabelName, mEscapedValue);
            ++mPos;
            return;
        }
        if (c != '\\') {
            mEscapedValue.push_back(c);
            ++mPos;
            continue;
        }
        // A backslash as the last character has nothing to escape, and the value is unterminated
        // anyway.
        if (mPos + 1 >= mLine.size()) {
            break;
        }
        const char next = mLine[mPos + 1];
        switch (next) {
            case '\\':
            case '"':
                mEscapedValue.push_back(next);
                break;
            case 'n':
                mEscapedValue.push_back('\n');
                break;
            default:
                // An unknown escape is kept as written: \d stays a backslash and a d.
                mEscapedValue.push_back('\\');
                mEscapedValue.push_back(next);
                break;
        }
        // Steps over both characters, so an escaped quote does not end the value.
        mPos += 2;
    }
    HandleError("unexpected end of input in label value");
}

// Takes the longest run of number characters, which must stop at a blank, a '#' or the end of the
// line; "12z" fails with the caller's message. The run may be empty or malformed, which the caller
// has to refuse.
bool TextParser::ReadNumberRun(const char* endError, StringView& run) {
    const size_t begin = mPos;
    while (mPos < mLine.size() && IsNumberChar(mLine[mPos])) {
        ++mPos;
    }
    if (!AtEnd() && !IsBlank(mLine[mPos]) && mLine[mPos] != '#') {
        HandleError(endError);
        return false;
    }
    run = mLine.substr(begin, mPos - begin);
    return true;
}

bool TextParser::ReadDecimal(StringView run, double& value, bool& outOfRange) {
    // strtod needs a terminated text; the work string keeps its capacity. The whole run
    // must be the number ("12-3" is none), and hexadecimal is no number of the format.
    mNumberText.assign(run.data(), run.size());
    const char* text = mNumberText.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise be taken for this number's.
    errno = 0;
    value = std::strtod(text, &end);
    outOfRange = errno == ERANGE;
    bool hexadecimal = false;
    for (char c : run) {
        hexadecimal |= c == 'x' || c == 'X';
    }
    // An empty run fails on the first test, since strtod then leaves end at the start.
    return end != text && end == text + mNumberText.size() && !hexadecimal;
}

void TextParser::HandleSampleValue(MetricEvent& event) {
    StringView run;
    if (!ReadNumberRun("unexpected end of input in sample value", run)) {
        return;
    }
    double value = 0;
    bool outOfRange = false;
    if (!ReadDecimal(run, value, outOfRange) || outOfRange) {
        HandleError("invalid sample value");
        return;
    }
    event.SetValue(UntypedSingleValue{value});
    SkipBlanks();
    if (!AtEnd() && mLine[mPos] != '#' && mHonorTimestamps) {
        HandleTimestamp(event);
        return;
    }
    // Used when the line ends after the value, when a '#' follows, or when timestamps are not
    // honoured; in that last case the rest of the line is not examined.
    event.SetTimestamp(mDefaultSeconds, mDefaultNanoseconds);
    mState = State::DONE;
}

void TextParser::HandleTimestamp(MetricEvent& event) {
    StringView run;
    if (!ReadNumberRun("unexpected end of input in sample timestamp", run)) {
        return;
    }
    if (mOpenMetrics) {
        HandleSecondsTimestamp(event, run);
        return;
    }
    // Milliseconds since the epoch, a decimal integer as Prometheus reads it; before
    // the epoch is refused, as the agent's times are not negative.
    const char* begin = run.data();
    const char* const end = begin + run.size();
    // from_chars accepts a minus sign but no plus, so a leading plus is skipped by hand.
    if (begin != end && *begin == '+') {
        ++begin;
    }
    int64_t ms = 0;
    const auto [stop, ec] = std::from_chars(begin, end, ms);
    if (ec == std::errc::result_out_of_range) {
        HandleError("timestamp overflow");
        return;
    }
    // "12.5" stops before the end and is refused; the test for '-' also catches "-0", which ms < 0
    // would let through.
    if (ec != std::errc() || stop != end || begin == end || *begin == '-' || ms < 0) {
        HandleError("invalid timestamp");
        return;
    }
    // 1700000000123 becomes 1700000000 seconds and 123000000 nanoseconds.
    event.SetTimestamp(ms / 1000, static_cast<uint32_t>(ms % 1000) * 1000000U);
    mState = State::DONE;
}

void TextParser::HandleSecondsTimestamp(MetricEvent& event, StringView run) {
    // A decimal number of seconds ("1700000000", "1700000000.123", "1.7e9"), as the
    // value is read; before the epoch is refused, as in the text format.
    double seconds = 0;
    bool outOfRange = false;
    if (!ReadDecimal(run, seconds, outOfRange) || std::isnan(seconds) || seconds < 0) {
        HandleError("invalid timestamp");
        return;
    }
    const double ms = seconds * 1000.0;
    // The bound is 2^63, the first value an int64_t cannot hold; converting it or anything larger
    // would be undefined. "inf" also ends here.
    if (outOfRange || std::isinf(ms) || ms >= 9223372036854775808.0) {
        HandleError("timestamp overflow");
        return;
    }
    // Fractions of a millisecond are cut off. 1700000000.5 gives 1700000000500, hence 1700000000
    // seconds and 500000000 nanoseconds.
    const auto whole = static_cast<int64_t>(ms);
    event.SetTimestamp(whole / 1000, static_cast<uint32_t>(whole % 1000) * 1000000U);
    mState = State::DONE;
}

// Does not unwind the handlers, so a caller must return right after it or test mState.
void TextParser::HandleError(const char* error) {
    mError = error;
    mState = State::ERROR;
}

} // namespace ferrow
