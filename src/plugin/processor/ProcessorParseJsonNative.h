// "processor_parse_json_native": turns a log event whose source field holds one JSON
// object into one content per top-level member (strings unescaped, numbers in
// decimal, nested values as compact JSON). What happens to the source text and to
// events that failed is decided by the embedded CommonParserOptions.
#pragma once

#include <string>

#include "plugin/processor/LineParserSupport.h"

namespace ferrow {

struct ParamTable;

class ProcessorParseJsonNative : public LineParser {
public:
    inline static const std::string sName = "processor_parse_json_native";
    static const ParamTable sParams; // the keys Init reads

    const std::string& Name() const override { return sName; }
    // False, reported, when "SourceKey" is missing, mistyped or empty.
    bool Init(const Json::Value& config) override;
    using Processor::Process;
    // Parses every event in place and removes those the options drop.
    void Process(PipelineEventGroup& group) override;

private:
    // True when the value was an object whose members are now contents; sets
    // `sourceOverwritten` when a member carried the source key's name.
    bool ParseEvent(LineParseState& state, LogEvent& event, StringView rawValue, bool& sourceOverwritten) const;

};

} // namespace ferrow
