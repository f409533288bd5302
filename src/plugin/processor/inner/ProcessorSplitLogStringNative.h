// Cuts the block a file reader put into each log event into one event per line (or per
// piece between two split characters): the first inner processor of the file inputs
// and of the container standard-output input. Pieces are views into the block; with
// raw content on they become raw events without position or offset.
#pragma once

#include <string>

#include "collection_pipeline/plugin/interface/Processor.h"

namespace ferrow {

struct ParamTable;

class ProcessorSplitLogStringNative : public Processor {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    const std::string& Name() const override { return sName; }
    // Never fails: a wrongly typed key keeps its default, with a warning and an alarm.
    bool Init(const Json::Value& config) override;
    // True for log events; any other kind is reported and passed on unchanged.
    bool IsSupportedEvent(const PipelineEventPtr& event) const override;
    using Processor::Process;
    void Process(PipelineEventGroup& logGroup) override;

    std::string mSourceKey = "content";
    char mSplitChar = '\n';
    bool mEnableRawContent = false;

private:
    // Moves the entry to `out` unchanged, or appends its pieces there.
    void SplitOneEvent(PipelineEventGroup& group, PipelineEventPtr& entry, EventsContainer& out) const;
};

} // namespace ferrow
