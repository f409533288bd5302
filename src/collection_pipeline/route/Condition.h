// The "Match" of a flusher: which event groups the flusher receives. Parsed once when
// the pipeline's router is built, then only read, from every processing thread at
// once. An event-type condition matches groups of one event kind; a tag condition
// matches groups whose tag has exactly the configured value and may take that tag
// off the group its own flusher receives.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "models/PipelineEvent.h"

namespace Json {
class Value;
}

namespace ferrow {

class CollectionPipelineContext;
class PipelineEventGroup;

class EventTypeCondition {
public:
    // Reads "Value" ("log", "metric" or "trace"); false with the problem reported
    // through the context.
    bool Init(const Json::Value& config, const CollectionPipelineContext& context);
    // False for a group without events.
    bool Check(const PipelineEventGroup& group) const;

private:
    PipelineEvent::Type mType = PipelineEvent::Type::LOG;
};

class TagCondition {
public:
    // Reads "Key", "Value" and the optional "DiscardingTag"; false with the problem
    // reported through the context. A "DiscardingTag" that is not a bool is warned
    // about and taken as false.
    bool Init(const Json::Value& config, const CollectionPipelineContext& context);
    // The tag's bytes equal the value; a group without the tag never matches.
    bool Check(const PipelineEventGroup& group) const;
    // Takes the tag off when the condition discards it.
    void GetResult(PipelineEventGroup& group) const;

private:
    std::string mKey;
    std::string mValue;
    bool mDiscardTag = false;
};

class Condition {
public:
    enum class Type : uint8_t { EVENT_TYPE = 0, TAG = 1 };

    // Call once; false with the problem logged and alarmed through the context (an
    // ERROR line and a CATEGORY_CONFIG_ALARM), which fails the pipeline's build.
    bool Init(const Json::Value& config, const CollectionPipelineContext& context);
    // False until a successful Init.
    bool Check(const PipelineEventGroup& group) const;
    // Applies the condition to the group its flusher receives; only for a group that
    // Check matched.
    void GetResult(PipelineEventGroup& group) const;

    Type GetType() const { return mType; }

private:
    Type mType = Type::EVENT_TYPE;
    // Empty until Init picks the kind.
    std::variant<std::monostate, EventTypeCondition, TagCondition> mDetail;
};

} // namespace ferrow
