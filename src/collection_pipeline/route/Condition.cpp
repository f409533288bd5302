/*
 * Parses a flusher's match rule from JSON and tests event groups against it. Condition::Init reads
 * the type name, puts the matching alternative into a variant and passes the same JSON object on
 * to it for its own parameters. Check and GetResult then dispatch on the alternative held, without
 * consulting the type again. Check leaves the group as it is; GetResult may change it, so it
 * belongs after a positive Check.
 */
#include "collection_pipeline/route/Condition.h"

#include <json/json.h>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"
#include "models/PipelineEventGroup.h"

namespace ferrow {

bool EventTypeCondition::Init(const Json::Value& config, const CollectionPipelineContext& context) {
    std::string value;
    std::string errorMsg;
    if (!GetMandatoryStringParam(config, "Match.Value", value, errorMsg)) {
        return AbortOnParamError(context, "", errorMsg);
    }
    // The names are compared exactly, so "Log" is rejected. Raw events have no name here, which
    // means a group of them matches no event-type condition.
    if (value == "log") {
        mType = PipelineEvent::Type::LOG;
    } else if (value == "metric") {
        mType = PipelineEvent::Type::METRIC;
    } else if (value == "trace") {
        mType = PipelineEvent::Type::SPAN;
    } else {
        return AbortOnParamError(context, "", "param Match.Value is not valid");
    }
    return true;
}

bool EventTypeCondition::Check(const PipelineEventGroup& group) const {
    // A group holds events of one kind, so its first event stands for all of them.
    // Empty entries are no events.
    for (const auto& event : group.GetEvents()) {
        if (event) {
            return event->GetType() == mType;
        }
    }
    return false;
}

bool TagCondition::Init(const Json::Value& config, const CollectionPipelineContext& context) {
    std::string errorMsg;
    if (!GetMandatoryStringParam(config, "Match.Key", mKey, errorMsg)) {
        return AbortOnParamError(context, "", errorMsg);
    }
    if (!GetMandatoryStringParam(config, "Match.Value", mValue, errorMsg)) {
        return AbortOnParamError(context, "", errorMsg);
    }
    if (!GetOptionalBoolParam(config, "Match.DiscardingTag", mDiscardTag, errorMsg)) {
        // A bad flag does not fail Init: the condition still routes by key and value, and the tag
        // stays on the group.
        mDiscardTag = false;
        DefaultParamWithWarning(context, "", errorMsg, false);
    }
    return true;
}

bool TagCondition::Check(const PipelineEventGroup& group) const {
    // Byte for byte; an absent tag reads as empty, which the non-empty value never is.
    return group.GetTag(mKey) == StringView(mValue);
}

void TagCondition::GetResult(PipelineEventGroup& group) const {
    // The value is not compared again, so calling this for a group that Check refused would drop a
    // tag holding some other value.
    if (mDiscardTag) {
        group.DelTag(mKey);
    }
}

bool Condition::Init(const Json::Value& config, const CollectionPipelineContext& context) {
    // The parameters are looked up by member name, which needs a JSON object; a string or an array
    // stops here.
    if (!config.isObject()) {
        return AbortOnParamError(context, "", "param Match is not of type object");
    }
    std::string type;
    std::string errorMsg;
    if (!GetMandatoryStringParam(config, "Type", type, errorMsg)) {
        return AbortOnParamError(context, "", errorMsg);
    }
    if (type == "event_type") {
        mType = Type::EVENT_TYPE;
        return mDetail.emplace<EventTypeCondition>().Init(config, context);
    }
    if (type == "tag") {
        mType = Type::TAG;
        return mDetail.emplace<TagCondition>().Init(config, context);
    }
    return AbortOnParamError(context, "", "string param Match.Type is not valid");
}

bool Condition::Check(const PipelineEventGroup& group) const {
    if (const auto* tag = std::get_if<TagCondition>(&mDetail)) {
        return tag->Check(group);
    }
    if (const auto* eventType = std::get_if<EventTypeCondition>(&mDetail)) {
        return eventType->Check(group);
    }
    // Reached when the variant holds neither kind, as before Init or after an unknown type name.
    return false;
}

void Condition::GetResult(PipelineEventGroup& group) const {
    if (const auto* tag = std::get_if<TagCondition>(&mDetail)) {
        tag->GetResult(group);
    }
}

} // namespace ferrow
