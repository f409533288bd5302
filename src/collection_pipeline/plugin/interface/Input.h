// An input plug-in: produces event groups and pushes them, with its index, into its
// pipeline's process queue. It may own inner processors (a file input's line
// splitter) that the pipeline runs on its groups before the configured processors.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "collection_pipeline/plugin/instance/ProcessorInstance.h"
#include "collection_pipeline/plugin/interface/Plugin.h"

namespace Json {
class Value;
}

namespace ferrow {

class Input : public Plugin {
public:
    // `config` is the plug-in's object of the pipeline configuration; entries for the
    // plug-in host may be added to `optionalGoPipeline`. False rejects the pipeline.
    virtual bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) = 0;
    virtual bool Start() = 0;
    // `isPipelineRemoving`: true when the configuration is gone, false when a new build
    // of the same configuration replaces the pipeline.
    virtual bool Stop(bool isPipelineRemoving) = 0;
    // Whether the input supports acknowledgement of what it produced; all inputs of a
    // pipeline must agree.
    virtual bool SupportAck() const = 0;

    // Position among the pipeline's inputs, set by InputInstance::Init.
    size_t mIndex = 0;
    // Created in Init; run in order before the pipeline's processors on this input's groups.
    std::vector<std::unique_ptr<ProcessorInstance>> mInnerProcessors;
};

} // namespace ferrow
