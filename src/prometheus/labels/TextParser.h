// Turns one sample line of the Prometheus text exposition format (name, optional
// label list, value, optional timestamp) into a `MetricEvent` in a single pass.
// The name and every label without escapes stay views into the line, so the line
// must outlive the event; only escaped label values are copied into the group's
// buffer. A malformed line is refused, LastError saying why (the caller reports the
// refusals of a group at once). Values and timestamps are checked as Prometheus checks
// them: a value is a decimal float (or Inf, NaN) with nothing after it, a timestamp an
// integer of milliseconds (in OpenMetrics text a number of seconds). One parser serves many lines in turn on one thread; its
// work strings keep their capacity.
#pragma once

#include <cstdint>
#include <string>

#include "models/StringView.h"

namespace ferrow {

class MetricEvent;

class TextParser {
public:
    explicit TextParser(bool honorTimestamps) : mHonorTimestamps(honorTimestamps) {}

    // The time of samples without a timestamp, and of all samples when timestamps
    // are not honored.
    void SetDefaultTimestamp(int64_t seconds, uint32_t nanoseconds) {
        mDefaultSeconds = seconds;
        mDefaultNanoseconds = nanoseconds;
    }

    // Lines of OpenMetrics text: a timestamp is seconds since the epoch, with a
    // fraction or without (Prometheus keeps its milliseconds, cut toward zero).
    void SetOpenMetrics(bool openMetrics) { mOpenMetrics = openMetrics; }

    // True when the line is a well-formed sample; the event then has its name,
    // value, tags (in line order, a repeated label overwriting) and timestamp. On
    // false the event may be partly filled and is to be discarded.
    bool ParseLine(StringView line, MetricEvent& event);
    // Why the last line refused was refused; null until one is.
    const char* LastError() const { return mError; }

private:
    enum class State { RUNNING, DONE, ERROR };

    void HandleStart(MetricEvent& event);
    void HandleMetricName(MetricEvent& event);
    void HandleLabelName(MetricEvent& event);
    void HandleLabelValue(MetricEvent& event);
    void HandleSampleValue(MetricEvent& event);
    void HandleTimestamp(MetricEvent& event);
    void HandleSecondsTimestamp(MetricEvent& event, StringView run);
    void HandleError(const char* error);

    void SkipBlanks();
    bool AtEnd() const { return mPos >= mLine.size(); }
    // Takes the run of number characters at the current position; reports `endError`
    // when it is not followed by a blank, '#' or the end of the line.
    bool ReadNumberRun(const char* endError, StringView& run);
    // The run as a decimal number (Inf and NaN too); false when it is none.
    bool ReadDecimal(StringView run, double& value, bool& outOfRange);

    const bool mHonorTimestamps;
    bool mOpenMetrics = false;
    int64_t mDefaultSeconds = 0;
    uint32_t mDefaultNanoseconds = 0;

    StringView mLine;
    size_t mPos = 0;
    State mState = State::RUNNING;
    StringView mLabelName;
    std::string mEscapedValue;
    std::string mNumberText;
    const char* mError = nullptr;
};

} // namespace ferrow
