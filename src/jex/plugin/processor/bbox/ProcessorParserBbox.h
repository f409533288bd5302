// "processor_bbox": turns raw events holding runs of bbox raw-event records, each
// followed by one framing byte, into one log event per record the decoder reads whole:
// "content" is the record as a JSON object, "__type__" "bbox", "date_type" "Json", and
// the time is the record header's timestamp as it stands. Every other event of the
// group is dropped. Holds no state, so processing threads share it.
#pragma once

#include <string>

#include "collection_pipeline/plugin/interface/Processor.h"
#include "models/PipelineEventGroup.h"

namespace ferrow {

struct ParamTable;

class ProcessorBbox : public Processor {
public:
    static const std::string sName;
    static const ParamTable sParams; // none: it reads no key

    const std::string& Name() const override { return sName; }
    // Reads no parameter; never fails.
    bool Init(const Json::Value& config) override;
    using Processor::Process;
    void Process(PipelineEventGroup& group) override;
    bool IsSupportedEvent(const PipelineEventPtr& event) const override;

private:
    // Walks one raw event's records into `newEvents`. Damaged data is tried at every
    // byte; what it costs in log lines is one summary warning and a few of the
    // decoder's own.
    void ProcessEvent(const PipelineEventPtr& event, EventsContainer& newEvents, PipelineEventGroup& group) const;
};

} // namespace ferrow
