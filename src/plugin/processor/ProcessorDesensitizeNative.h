// Masks secrets inside one field of every log event: text matched by a pattern right
// after a context pattern is replaced by a constant or by its MD5 digest, once or at
// every occurrence; the context stays. Never drops an event. Shared by the processing
// threads: the compiled pattern is read-only after Init.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "collection_pipeline/plugin/interface/Processor.h"
#include "models/StringView.h"
#include "monitor/metric_models/MetricTypes.h"

namespace re2 {
class RE2;
}

namespace ferrow {

struct ParamTable;

class ProcessorDesensitizeNative : public Processor {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    ProcessorDesensitizeNative();
    ~ProcessorDesensitizeNative() override;

    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value& config) override;
    bool IsSupportedEvent(const PipelineEventPtr& event) const override;
    using Processor::Process;
    void Process(PipelineEventGroup& logGroup) override;

private:
    enum DesensitizeMethod : int32_t { MD5_OPTION = 0, CONST_OPTION = 1 };
    struct Counts;
    struct MatchView;
    struct Scratch;

    void ProcessEvent(PipelineEventPtr& event, SourceBuffer& buffer, Scratch& scratch, Counts& counts) const;
    // Writes the masked form of `value` into the scratch's masked string; false, with the
    // scratch left in any state, when nothing in it is masked.
    bool MaskValue(StringView value, Scratch& scratch) const;
    // The two methods over the text `view` gives of `value`, written from the value's
    // own bytes; false when nothing is masked.
    bool MaskWithConstant(StringView value, const MatchView& view, std::string& masked) const;
    bool MaskWithDigest(StringView value, const MatchView& view, std::string& masked) const;

    std::string mSourceKey;
    DesensitizeMethod mMethod = MD5_OPTION;
    // "\1" (the context) followed by the constant.
    std::string mReplacingString;
    std::string mContentPatternBeforeReplacedString;
    std::string mReplacedContentPattern;
    bool mReplacingAll = true;
    // "(" + context pattern + ")" + sensitive-text pattern.
    std::shared_ptr<re2::RE2> mRegex;
    // The groups a rewrite needs: the whole match and those up to the highest it names.
    int mRewriteGroups = 1;

    CounterPtr mDiscardedEventsTotal;
    CounterPtr mOutFailedEventsTotal;
    CounterPtr mOutKeyNotFoundEventsTotal;
    CounterPtr mOutSuccessfulEventsTotal;
};

} // namespace ferrow
