// "processor_parse_delimiter_native": splits the source value of each log event at a
// separator of one to four bytes into columns named by "Keys". With a one-byte
// separator a quote byte lets a column hold separators; extra columns are extended
// under generated names, kept as one merged column or discarded; too few columns
// fail only when shortened lines are refused. The embedded CommonParserOptions decide
// what happens to the source text and to events that failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/processor/LineParserSupport.h"
#include "plugin/processor/QuotedFieldSplitter.h"

namespace ferrow {

struct ParamTable;

class ProcessorParseDelimiterNative : public LineParser {
public:
    inline static const std::string sName = "processor_parse_delimiter_native";
    static const ParamTable sParams; // the keys Init reads
    // Under the discard treatment, a key of this name drops its column.
    inline static const std::string sPlaceholderKey = "_";

    enum class OverflowedFieldsTreatment { EXTEND, KEEP, DISCARD };

    const std::string& Name() const override { return sName; }
    // False, reported, for a missing or bad "SourceKey", "Separator" (more than four
    // bytes included), "Keys", or a "Quote" longer than one byte.
    bool Init(const Json::Value& config) override;
    using Processor::Process;
    // Parses every event in place and removes those the options drop.
    void Process(PipelineEventGroup& group) override;

private:
    struct GroupState;

    // True to keep the event, whose source field holds `rawValue`.
    bool ParseEvent(GroupState& state, LogEvent& event, StringView rawValue) const;
    // The columns of [begin, end) without quote handling; never fails.
    void SplitPlain(const char* line, size_t begin, size_t end, std::vector<StringView>& columns) const;
    // Replaces columns K.. of a quote-aware split by one column, each merged column
    // preceded by the separator, built in the group's buffer.
    void MergeOverflow(SourceBuffer& buffer, std::vector<StringView>& columns) const;
    // "__column<i>__", made once per group.
    StringView ExtraColumnKey(GroupState& state, size_t index) const;

    std::string mSeparator;
    char mQuote = '"';
    std::vector<std::string> mKeys;
    bool mAllowingShortenedFields = true;
    OverflowedFieldsTreatment mOverflowedFieldsTreatment = OverflowedFieldsTreatment::EXTEND;
    bool mDiscardOverflow = false;
    char mSeparatorChar = '\0';
    bool mSourceKeyOverwritten = false;
    // Whether the split honours quotes: a one-byte separator unlike the quote.
    bool mUseQuote = false;
    std::unique_ptr<QuotedFieldSplitter> mSplitter;
};

} // namespace ferrow
