// Parses each line of a container runtime's standard-output log into "_time_",
// "_source_" (stdout or stderr) and "content": containerd CRI text or Docker
// json-file, chosen per group by its CONTAINER_LOG_FORMAT metadata. Can drop a whole
// stream, counts lines per stream, reports lines it cannot parse, and marks partial
// CRI lines with PartialLineKey for the merge processor behind it. Reentrant: the
// working state of a call lives in locals.
#pragma once

#include <cstddef>
#include <string>

#include "collection_pipeline/plugin/interface/Processor.h"
#include "file_server/reader/ContainerLogFormat.h"
#include "models/StringView.h"
#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

struct ParamTable;

class LogEvent;

class ProcessorParseContainerLogNative : public Processor {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads
    static constexpr StringView CriTextMark = ContainerLogFormat::CriTextMark;
    static constexpr StringView JsonFileMark = ContainerLogFormat::JsonFileMark;

    const std::string& Name() const override { return sName; }
    // Never fails: a wrongly typed parameter keeps its default, with a warning and an alarm.
    bool Init(const Json::Value& config) override;
    // True for log events; others pass untouched and unreported.
    bool IsSupportedEvent(const PipelineEventPtr& event) const override;
    using Processor::Process;
    void Process(PipelineEventGroup& logGroup) override;

    // The decoded members of one json-file line, views into the line.
    struct JsonFileLine {
        StringView log;
        StringView stream;
        StringView time;
    };
    // Checks that `line` is one json-file object of string members "log", "stream" and
    // "time" (in any order; repeated names replace), without touching it. On success
    // the stream and time views are set and `logBegin`/`logEnd` bound the log member's
    // encoded bytes; `logEscaped` tells whether they hold a backslash.
    static bool ScanJsonFileLine(StringView line,
                                 JsonFileLine& members,
                                 size_t& logBegin,
                                 size_t& logEnd,
                                 bool& logEscaped);
    // Decodes the escapes of the log member [begin, end) of the writable `line` in
    // place, from `begin` on; returns the decoded length.
    static size_t DecodeJsonString(char* line, size_t begin, size_t end, size_t lineSize);

    std::string mSourceKey = "content";
    bool mIgnoringStdout = false;
    bool mIgnoringStderr = false;
    bool mIgnoreParseWarning = false;
    bool mKeepingSourceWhenParseFail = true;

private:
    struct Tally {
        size_t failed = 0;
        size_t stdoutLines = 0;
        size_t stderrLines = 0;
        bool partialMarked = false;
        // The buffer block of the last line decoded in place.
        StringView block;
    };
    enum class ParseError {
        kNone,
        kNoTime,
        kNoSource,
        kBadCriSource,
        kBadJson,
        kBadJsonSource,
        kTooShort,
    };

    // Whether the event stays in the group.
    bool ParseEventLine(StringView mark, PipelineEventPtr& entry, PipelineEventGroup& group, Tally& tally) const;
    bool ParseCriTextLine(LogEvent& event,
                          StringView line,
                          ParseError& error,
                          StringView& errorField,
                          PipelineEventGroup& group,
                          Tally& tally) const;
    bool ParseJsonFileLine(LogEvent& event,
                           StringView line,
                           ParseError& error,
                           StringView& errorField,
                           PipelineEventGroup& group,
                           Tally& tally) const;
    // Stores the CRI fields; the P key only for a partial line.
    void SetCriFields(LogEvent& event, StringView time, StringView source, bool partial, StringView text) const;
    void ReportParseFailure(StringView mark, ParseError error, StringView errorField, StringView line) const;

    CounterPtr mOutFailedEventsTotal;
    CounterPtr mParseStdoutTotal;
    CounterPtr mParseStderrTotal;
};

} // namespace ferrow
