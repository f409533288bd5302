// Stamps every event group of a pipeline with the agent's tags: host name and IP,
// product version and name, the test-case id, the file tags and the environment tags,
// and, where no half in the plug-in host takes the pipeline's groups, the machine UUID
// and the source address. The pipeline adds one to its own processors; its
// configuration is the pipeline's "global" object. Fixed after Init, so several
// processing threads may run it at once.
#pragma once

#include <atomic>
#include <string>
#include <unordered_map>

#include "collection_pipeline/TagConstants.h"
#include "collection_pipeline/plugin/interface/Processor.h"
#include "models/StringView.h"

namespace ferrow {

struct ParamTable;

class ProcessorTagNative : public Processor {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    // Where the agent's UUID is read (under the application's lock); installed by the
    // application at start-up. Without a source the UUID is empty.
    using UUIDSource = std::string (*)();
    static void SetMachineUUIDSource(UUIDSource source) { sUUIDSource.store(source, std::memory_order_release); }

    const std::string& Name() const override { return sName; }
    // Reads "PipelineMetaTagKey" and "AgentEnvMetaTagKey"; never fails: a malformed key
    // is reported and the defaults, or what was read before the fault, stay.
    bool Init(const Json::Value& config) override;
    bool IsSupportedEvent(const PipelineEventPtr& event) const override;
    using Processor::Process;
    void Process(PipelineEventGroup& logGroup) override;

    // Writes one agent tag under its configured key, key and `value` copied into the
    // group's buffer: a group read before a pipeline update is sent by the new pipeline,
    // after this processor may have gone. Nothing when the kind is switched off or the
    // value is empty.
    void WriteAgentTag(PipelineEventGroup& logGroup, TagKey key, const std::string& value) const;
    // The same for a value whose bytes outlive the group: only the key is copied.
    void WriteAgentTag(PipelineEventGroup& logGroup, TagKey key, StringView value) const;

private:
    static std::atomic<UUIDSource> sUUIDSource;

    std::unordered_map<TagKey, std::string> mPipelineMetaTagKey;
    bool mAppendingAllEnvMetaTag = false;
    std::unordered_map<std::string, std::string> mAgentEnvMetaTagKey;
    // No half in the plug-in host takes the groups: UUID and source go on here.
    bool mAddsSourceTags = true;
};

} // namespace ferrow
