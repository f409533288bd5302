// "processor_parse_ondral_native": parses the ondral log line format, a bracketed
// time stamp (epoch digits or "%Y-%m-%d %H:%M:%S" with an optional fraction), up to
// nine further bracketed fields (level, thread, file:line) and tab-separated key:value
// pairs. Sets the event time, adds "__LEVEL__", "__THREAD__", "__FILE__", "__LINE__",
// the pairs and "microtime", all as views into the line. Lines older than the discard
// interval are removed; the embedded CommonParserOptions decide about the rest.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/processor/LineParserSupport.h"

namespace ferrow {

struct ParamTable;

class ProcessorParseOndralNative : public LineParser {
public:
    inline static const std::string sName = "processor_parse_ondral_native";
    static const ParamTable sParams; // the keys Init reads
    // In static storage, so an event may keep views of them after the parser is gone.
    static constexpr StringView kLevelKey = "__LEVEL__";
    static constexpr StringView kThreadKey = "__THREAD__";
    static constexpr StringView kFileKey = "__FILE__";
    static constexpr StringView kLineKey = "__LINE__";
    static constexpr StringView kMicrotimeKey = "microtime";

    const std::string& Name() const override { return sName; }
    // False, reported, when "SourceKey" is missing, mistyped or empty; a bad
    // "Timezone" is reported and ignored.
    bool Init(const Json::Value& config) override;
    using Processor::Process;
    // Parses every event in place and removes outdated events and those the options drop.
    void Process(PipelineEventGroup& group) override;

private:
    struct GroupState;

    // True to keep the event, whose source field holds `rawValue`.
    bool ParseEvent(GroupState& state, LogEvent& event, StringView rawValue) const;
    // The line's seconds (0 when it has no usable time) and microseconds.
    int64_t ParseTime(GroupState& state, StringView line, int64_t& microseconds) const;
    // The fraction digits after the seconds, which end at `secondsEnd` inside the time
    // text `text` (its last byte is the closing bracket); 0 with a warning when absent.
    int64_t ParseNanoseconds(StringView line, StringView text, size_t secondsEnd) const;
    void AddBracketFieldsAndPairs(LogEvent& event, StringView line, bool& sourceOverwritten) const;
    // A time warning of the line, within the low-level report budget.
    void WarnTime(const char* stage, StringView line, const char* format) const;

    std::string mTimezone;
    int32_t mTimezoneAdjustment = 0;
};

} // namespace ferrow
