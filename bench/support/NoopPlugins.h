// Plug-ins that do nothing, for benchmarks of what the framework around them costs.
#pragma once

#include <json/json.h>

#include <memory>
#include <string>

#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/plugin/creator/PluginCreator.h"
#include "collection_pipeline/plugin/interface/Flusher.h"
#include "collection_pipeline/plugin/interface/Input.h"
#include "collection_pipeline/plugin/interface/Processor.h"

namespace ferrow::bench {

class NoopInput : public Input {
public:
    inline static const std::string sName = "input_noop";
    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value&, Json::Value&) override { return true; }
    bool Start() override { return true; }
    bool Stop(bool) override { return true; }
    bool SupportAck() const override { return true; }
};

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

// Makes plug-ins of one category, registered under `name` (a text that outlives it).
template <typename Instance, typename Plugin>
class Creator : public PluginCreator {
public:
    explicit Creator(const char* name) : mName(name) {}
    const char* Name() override { return mName; }
    bool IsDynamic() override { return false; }
    std::unique_ptr<PluginInstance> Create(const PluginInstance::PluginMeta& meta) override {
        return std::make_unique<Instance>(std::make_unique<Plugin>(), meta);
    }

private:
    const char* mName;
};

// Registers the no-op input as "input_noop" and the no-op processor as "processor_noop"
// and in the tag processor's place, which every native pipeline has.
inline void RegisterNoopInputAndProcessors() {
    PluginRegistry* registry = PluginRegistry::GetInstance();
    registry->RegisterInputCreator(std::make_unique<Creator<InputInstance, NoopInput>>("input_noop"));
    registry->RegisterProcessorCreator(std::make_unique<Creator<ProcessorInstance, NoopProcessor>>("processor_noop"));
    registry->RegisterProcessorCreator(
        std::make_unique<Creator<ProcessorInstance, NoopProcessor>>("processor_tag_native"));
}

} // namespace ferrow::bench
