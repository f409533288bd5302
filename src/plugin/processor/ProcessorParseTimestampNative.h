// Sets each log event's time from a time text in one of its fields, read with the
// agent's strptime by a configured format, and drops events whose time lies too far in
// the past. Within a group, a text that repeats the previous one up to its fraction is
// not parsed again. Shared by the processing threads: read-only after Init.
#pragma once

#include <cstdint>
#include <string>

#include "collection_pipeline/plugin/interface/Processor.h"
#include "common/WallClock.h"
#include "models/StringView.h"
#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

struct ParamTable;

struct TimeSpec;

class ProcessorParseTimestampNative : public Processor {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value& config) override;
    bool IsSupportedEvent(const PipelineEventPtr& event) const override;
    using Processor::Process;
    void Process(PipelineEventGroup& logGroup) override;

    // Replaces the wall clock against which outdated events are told (read once per
    // group); empty restores the system clock. Set before the processor runs.
    void SetClock(WallClock clock);

private:
    // How the format lets a text that starts like the last fully parsed one be read.
    enum class Shortcut {
        kNone, // "%f" inside the format: every text is parsed in full
        kFraction, // "%f" ends the format: only the digits after the prefix are read
        kEpoch, // the format is "%s": digits after a ten-digit prefix are the fraction
        kWhole, // no fraction: a text equal up to a non-digit has the same time
    };
    struct GroupState;

    // Reads `text` into `time`; false when it does not match the format.
    bool ParseTime(StringView text, GroupState& state, TimeSpec& time) const;
    bool FullParse(StringView text, GroupState& state, TimeSpec& time) const;
    void ReportParseFailure(StringView text, StringView file) const;
    void ReportOutdated(int64_t logTime, int64_t now, StringView file) const;

    std::string mSourceKey;
    std::string mSourceFormat;
    std::string mSourceTimezone;
    int32_t mSourceYear = -1;
    // Zone offset of the texts minus the host's, taken once at Init.
    int32_t mLogTimeZoneOffsetSecond = 0;
    Shortcut mShortcut = Shortcut::kNone;
    WallClock mClock = OrSystemClock(nullptr);

    CounterPtr mDiscardedEventsTotal;
    CounterPtr mOutFailedEventsTotal;
    CounterPtr mOutKeyNotFoundEventsTotal;
    CounterPtr mOutSuccessfulEventsTotal;
    CounterPtr mHistoryFailureTotal;
};

} // namespace ferrow
