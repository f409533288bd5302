// A processor plug-in: changes event groups in place (adds, drops or rewrites events
// and tags). Runs on the processing threads, possibly on two threads at once for one
// object, so it keeps no per-call state in its fields.
#pragma once

#include <vector>

#include "collection_pipeline/plugin/interface/Plugin.h"
#include "models/PipelineEventGroup.h"

namespace Json {
class Value;
}

namespace ferrow {

class Processor : public Plugin {
public:
    virtual bool Init(const Json::Value& config) = 0;
    // By default the one-group form on each group, first to last. Processors that must
    // see all groups at once override it.
    virtual void Process(std::vector<PipelineEventGroup>& logGroupList);
    // Whether this processor handles the kind of `event`; asked before touching it.
    virtual bool IsSupportedEvent(const PipelineEventPtr& event) const = 0;
    virtual void Process(PipelineEventGroup& logGroup) = 0;
};

} // namespace ferrow
