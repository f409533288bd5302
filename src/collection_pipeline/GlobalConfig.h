// The native settings of a pipeline configuration's "global" object: the topic rule,
// the priority of the pipeline's process queue and two output switches. Every other
// member is an extended parameter, handed on unread to the pipeline's halves in the
// plug-in host. Lives in the pipeline context; filled once while the pipeline is built.
#pragma once

#include <cstdint>
#include <string>

namespace Json {
class Value;
}

namespace ferrow {

class CollectionPipelineContext;
struct ParamTable;

struct GlobalConfig {
    enum class TopicType : int32_t { NONE = 0, FILEPATH = 1, MACHINE_GROUP_TOPIC = 2, CUSTOM = 3, DEFAULT = 4 };

    // The native keys Init reads (the tag processor's keys are in its own table).
    static const ParamTable sParams;

    // Reads `config` (the "global" object) and copies every member except the seven
    // native keys ("TopicType", "TopicFormat", "Priority", "EnableTimestampNanosecond",
    // "UsingOldContentTag", and "PipelineMetaTagKey" and "AgentMetaTagKey", which the
    // tag processor and the pipeline read) into `extendedParams`. Always true: a bad value is reported as a warning through
    // the context and the default stays.
    bool Init(const Json::Value& config, const CollectionPipelineContext& context, Json::Value& extendedParams);

    TopicType mTopicType = TopicType::NONE;
    // The pattern for FILEPATH (named groups rewritten to "(?<name>"), the text otherwise.
    std::string mTopicFormat;
    // Priority of the process queue, 0 to 2.
    uint32_t mPriority = 1;
    bool mEnableTimestampNanosecond = false;
    bool mUsingOldContentTag = false;
};

} // namespace ferrow
