// Plug-ins that do nothing, for benchmarks of what the framework around them costs.
#pragma once

#include <json/json.h>

#include <string>

#include "collection_pipeline/plugin/interface/Flusher.h"
#include "collection_pipeline/plugin/interface/Processor.h"

namespace ferrow::bench {

class NoopProcessor : public Processor {
public:
    inline static const std::string sName = "processor_noop";
    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value&) override { return true; }
    bool IsSupportedEvent(const PipelineEventPtr&) const override { return true; }
    using Processor::Process;
    void Process(PipelineEventGroup&) override {}
};

// Leaves the group where it is, so that one group serves every iteration.
class NoopFlusher : public Flusher {
public:
    inline static const std::string sName = "flusher_noop";
    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value&, Json::Value&) override { return true; }
    bool Send(PipelineEventGroup&&) override { return true; }
    bool Flush(size_t) override { return true; }
    bool FlushAll() override { return true; }
};

} // namespace ferrow::bench
