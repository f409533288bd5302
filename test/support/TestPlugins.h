// Plug-ins of each category for tests of the pipeline framework. They do nothing of
// their own but record what reaches them, and read their configuration as a plug-in
// does: Init fails for {"InitFails": true}; {"Metric": name} adds a counter of that
// name to the plug-in's record in Init. NamedCreator registers them under any type
// name. Not thread-safe. Header-only: only tests that already link
// `collection_pipeline` include it.
#pragma once

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/plugin/creator/PluginCreator.h"
#include "collection_pipeline/plugin/instance/FlusherInstance.h"
#include "collection_pipeline/plugin/instance/InputInstance.h"
#include "collection_pipeline/plugin/instance/ProcessorInstance.h"
#include "collection_pipeline/plugin/interface/Flusher.h"
#include "collection_pipeline/plugin/interface/Input.h"
#include "collection_pipeline/plugin/interface/Processor.h"
#include "models/LogEvent.h"

namespace ferrow::test {

// A group of `events` log events, each with one content, to hand to the plug-ins.
inline PipelineEventGroup MakeLogGroup(size_t events) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (size_t i = 0; i < events; ++i) {
        group.AddLogEvent()->SetContent("content", "line " + std::to_string(i));
    }
    return group;
}

// What every test plug-in's Init does with its configuration: false for "InitFails".
inline bool InitTestPlugin(const Json::Value& config, MetricsRecordRef& record) {
    if (config.isObject() && config.isMember("Metric")) {
        record.CreateCounter(config["Metric"].asString());
    }
    return !(config.isObject() && config.get("InitFails", false).asBool());
}

class TestInput : public Input {
public:
    inline static const std::string sName = "test_input";

    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value& config, Json::Value&) override { return InitTestPlugin(config, mMetricsRecordRef); }
    bool Start() override { return true; }
    bool Stop(bool) override { return true; }
    bool SupportAck() const override { return true; }
};

// {"DropEvents": true} drops every event of each group it processes.
class TestProcessor : public Processor {
public:
    inline static const std::string sName = "test_processor";

    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value& config) override {
        mDropEvents = config.isObject() && config.get("DropEvents", false).asBool();
        return InitTestPlugin(config, mMetricsRecordRef);
    }
    bool IsSupportedEvent(const PipelineEventPtr&) const override { return true; }
    using Processor::Process;
    void Process(PipelineEventGroup& group) override {
        mProcessed.push_back(&group);
        if (mDropEvents) {
            group.MutableEvents().clear();
        }
    }

    // Every group the one-group form saw, in call order.
    std::vector<const PipelineEventGroup*> mProcessed;
    bool mDropEvents = false;
};

// {"RefuseGroups": true} makes Send answer false.
class TestFlusher : public Flusher {
public:
    inline static const std::string sName = "test_flusher";

    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value& config, Json::Value&) override {
        mRefuseGroups = config.isObject() && config.get("RefuseGroups", false).asBool();
        return InitTestPlugin(config, mMetricsRecordRef);
    }
    bool Send(PipelineEventGroup&& group) override {
        mSentEvents.push_back(group.GetEvents().size());
        return !mRefuseGroups;
    }
    bool Flush(size_t) override { return true; }
    bool FlushAll() override { return true; }

    // The number of events of every group handed over, in call order.
    std::vector<size_t> mSentEvents;
    bool mRefuseGroups = false;
};

// What a NamedCreator made, and whether it is gone.
struct Tally {
    int created = 0;
    bool destroyed = false;
};

// Makes T plug-ins under `name` (a text that outlives the creator), counting in `tally`
// where one is given.
template <typename Instance, typename T>
class NamedCreator : public PluginCreator {
public:
    explicit NamedCreator(const char* name, Tally* tally = nullptr) : mName(name), mTally(tally) {}
    ~NamedCreator() override {
        if (mTally != nullptr) {
            mTally->destroyed = true;
        }
    }

    const char* Name() override { return mName; }
    bool IsDynamic() override { return false; }
    std::unique_ptr<PluginInstance> Create(const PluginInstance::PluginMeta& meta) override {
        if (mTally != nullptr) {
            ++mTally->created;
        }
        return std::make_unique<Instance>(std::make_unique<T>(), meta);
    }

private:
    const char* mName;
    Tally* mTally;
};

using NamedInputCreator = NamedCreator<InputInstance, TestInput>;
using NamedProcessorCreator = NamedCreator<ProcessorInstance, TestProcessor>;
using NamedFlusherCreator = NamedCreator<FlusherInstance, TestFlusher>;

} // namespace ferrow::test
