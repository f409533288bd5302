// "processor_parse_regex_native": matches the whole source value of each log event
// against one regular expression (Perl syntax) and sets capture group i under the
// i-th key. The expression "(.*)" alone puts the whole value under the first key
// without running the matcher. The embedded CommonParserOptions decide what happens
// to the source text and to events that did not match.
#pragma once

#include <boost/regex_fwd.hpp>
#include <memory>
#include <string>
#include <vector>

#include "plugin/processor/LineParserSupport.h"

namespace ferrow {

struct ParamTable;

class ProcessorParseRegexNative : public LineParser {
public:
    inline static const std::string sName = "processor_parse_regex_native";
    static const ParamTable sParams; // the keys Init reads

    ProcessorParseRegexNative();
    ~ProcessorParseRegexNative() override;

    const std::string& Name() const override { return sName; }
    // False, reported, for a missing, mistyped or empty "SourceKey", "Regex" or "Keys",
    // or an expression that does not compile.
    bool Init(const Json::Value& config) override;
    using Processor::Process;
    // Parses every event in place and removes those the options drop.
    void Process(PipelineEventGroup& group) override;

private:
    struct GroupState;

    // True when the value matched with a group for every key, which are then set.
    bool ParseByRegex(GroupState& state, LogEvent& event, StringView rawValue) const;
    // `matchSize` is the match's group count plus one when the match had too few
    // groups, 0 for no match; `exception` the matcher's error, when it threw.
    void ReportFailure(const GroupState& state,
                       StringView rawValue,
                       const std::string& exception,
                       size_t matchSize) const;

    std::string mRegex;
    std::vector<std::string> mKeys;
    bool mSourceKeyOverwritten = false;
    // No key is named twice: a parse sets all captures at once.
    bool mKeysDistinct = false;
    bool mIsWholeLineMode = false;
    std::unique_ptr<boost::regex> mReg;
    CounterPtr mRegexGiveUpTotal;
};

} // namespace ferrow
