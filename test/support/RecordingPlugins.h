// Plug-ins for tests of the pipeline build and run, registered under any type name and
// answering that name: each writes "<type>.<call>" into the journal the test installs
// (none: nothing is written), so one journal shows the order of calls across plug-ins
// and whatever else the test records there. Configuration, read in Init as a plug-in
// does: {"InitFails": true} fails Init; inputs: "NoAck" (SupportAck false),
// "EnableExactlyOnce" (above 0 sets the context's exactly-once flag, as the file input
// does), "Contribute" (as for flushers, under "inputs"), "InnerProcessor" (a type the
// input creates for itself, as the file input creates its splitter); flushers: "Target" (sender-queue target), "Concurrency" (a fresh limiter under
// that name), "MaxRate" (the queue's rate), "RefuseGroups", "FlushAllFails",
// "Contribute" (adds an entry for itself to the extended document, as the log-service
// flusher does). Header-only: only tests that link `collection_pipeline` include it.
#pragma once

#include <json/json.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/limiter/ConcurrencyLimiter.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/plugin/creator/PluginCreator.h"
#include "collection_pipeline/queue/SenderQueueManager.h"

namespace ferrow::test {

// Where the recording plug-ins write; empty: nowhere.
inline std::function<void(const std::string&)>& RecordingJournal() {
    static std::function<void(const std::string&)> sJournal;
    return sJournal;
}

inline void RecordCall(const std::string& type, const char* call) {
    if (RecordingJournal()) {
        RecordingJournal()(type + "." + call);
    }
}

inline bool ConfigFlag(const Json::Value& config, const char* key) {
    return config.isObject() && config.get(key, false).asBool();
}

class RecordingInput : public Input {
public:
    explicit RecordingInput(std::string type) : mType(std::move(type)) {}

    const std::string& Name() const override { return mType; }
    bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) override {
        RecordCall(mType, "Init");
        mSupportsAck = !ConfigFlag(config, "NoAck");
        if (config.isObject() && config.get("EnableExactlyOnce", 0).asUInt() > 0) {
            GetContext().SetExactlyOnceFlag(true);
        }
        if (ConfigFlag(config, "Contribute")) {
            Json::Value entry(Json::objectValue);
            entry["type"] = MakePluginTypeWithId(mType + "_native", GetContext().GetPipeline().GetCurrentPluginId());
            entry["detail"] = Json::Value(Json::objectValue);
            optionalGoPipeline["inputs"].append(std::move(entry));
        }
        if (config.isObject() && config.isMember("InnerProcessor")) {
            auto inner = PluginRegistry::GetInstance()->CreateProcessor(
                config["InnerProcessor"].asString(), GetContext().GetPipeline().GenerateNextPluginId());
            if (!inner || !inner->Init(Json::Value(), GetContext())) {
                return false;
            }
            mInnerProcessors.push_back(std::move(inner));
        }
        return !ConfigFlag(config, "InitFails");
    }
    bool Start() override {
        RecordCall(mType, "Start");
        return true;
    }
    bool Stop(bool) override {
        RecordCall(mType, "Stop");
        return true;
    }
    bool SupportAck() const override { return mSupportsAck; }

private:
    std::string mType;
    bool mSupportsAck = true;
};

class RecordingProcessor : public Processor {
public:
    explicit RecordingProcessor(std::string type) : mType(std::move(type)) {}

    const std::string& Name() const override { return mType; }
    bool Init(const Json::Value& config) override {
        RecordCall(mType, "Init");
        return !ConfigFlag(config, "InitFails");
    }
    bool IsSupportedEvent(const PipelineEventPtr&) const override { return true; }
    using Processor::Process;
    void Process(PipelineEventGroup&) override { RecordCall(mType, "Process"); }

private:
    std::string mType;
};

class RecordingFlusher : public Flusher {
public:
    explicit RecordingFlusher(std::string type) : mType(std::move(type)) {}

    const std::string& Name() const override { return mType; }
    bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) override {
        RecordCall(mType, "Init");
        mRefuseGroups = ConfigFlag(config, "RefuseGroups");
        mFlushAllFails = ConfigFlag(config, "FlushAllFails");
        GenerateQueueKey(config.isObject() ? config.get("Target", "").asString() : "");
        std::map<std::string, std::shared_ptr<ConcurrencyLimiter>> limiters;
        if (config.isObject() && config.isMember("Concurrency")) {
            const std::string name = config["Concurrency"].asString();
            limiters.emplace(name, std::make_shared<ConcurrencyLimiter>(name, 8));
        }
        const uint32_t maxRate = config.isObject() ? config.get("MaxRate", 0).asUInt() : 0;
        GetServices().SenderQueues().CreateQueue(mQueueKey, mPluginID, GetContext(), std::move(limiters), maxRate);
        if (ConfigFlag(config, "Contribute")) {
            Json::Value entry(Json::objectValue);
            entry["type"] = MakePluginTypeWithId(mType + "_native", GetContext().GetPipeline().GetCurrentPluginId());
            entry["detail"] = Json::Value(Json::objectValue);
            optionalGoPipeline["flushers"].append(std::move(entry));
        }
        return !ConfigFlag(config, "InitFails");
    }
    bool Start() override {
        RecordCall(mType, "Start");
        return Flusher::Start();
    }
    bool Stop(bool isPipelineRemoving) override {
        RecordCall(mType, "Stop");
        return Flusher::Stop(isPipelineRemoving);
    }
    bool Send(PipelineEventGroup&& group) override {
        RecordCall(mType, "Send");
        mSentEvents.push_back(group.GetEvents().size());
        return !mRefuseGroups;
    }
    bool Flush(size_t) override {
        RecordCall(mType, "Flush");
        return true;
    }
    bool FlushAll() override {
        RecordCall(mType, "FlushAll");
        return !mFlushAllFails;
    }

    // The number of events of every group handed over, in call order.
    std::vector<size_t> mSentEvents;

private:
    std::string mType;
    bool mRefuseGroups = false;
    bool mFlushAllFails = false;
};

// Makes recording plug-ins of one category under `type`, a text that outlives the creator.
template <typename Instance, typename Plugin>
class RecordingCreator : public PluginCreator {
public:
    explicit RecordingCreator(const char* type) : mType(type) {}

    const char* Name() override { return mType; }
    bool IsDynamic() override { return false; }
    std::unique_ptr<PluginInstance> Create(const PluginInstance::PluginMeta& meta) override {
        return std::make_unique<Instance>(std::make_unique<Plugin>(mType), meta);
    }

private:
    const char* mType;
};

// Registers recording plug-ins under the names, as the start-up registers the built-in
// ones; a name registered already keeps its first creator.
inline void RegisterRecordingPlugins(const std::vector<const char*>& inputs,
                                     const std::vector<const char*>& processors,
                                     const std::vector<const char*>& flushers) {
    PluginRegistry* registry = PluginRegistry::GetInstance();
    for (const char* type : inputs) {
        registry->RegisterInputCreator(std::make_unique<RecordingCreator<InputInstance, RecordingInput>>(type));
    }
    for (const char* type : processors) {
        registry->RegisterProcessorCreator(
            std::make_unique<RecordingCreator<ProcessorInstance, RecordingProcessor>>(type));
    }
    for (const char* type : flushers) {
        registry->RegisterFlusherCreator(std::make_unique<RecordingCreator<FlusherInstance, RecordingFlusher>>(type));
    }
}

} // namespace ferrow::test
