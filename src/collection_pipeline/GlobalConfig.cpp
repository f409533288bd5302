/*
 * Reads the "global" object into GlobalConfig's fields and passes on the members that belong to
 * others. Init settles the topic type together with its format, then the priority, then the two
 * switches, and last copies each member whose key is not in kNativeParams. A value that cannot be
 * used is reported through the context and reading goes on. sParams only describes keys for the
 * unknown-key check; Init does not consult it, so a new native key has to be added to both lists
 * and to Init.
 */
#include "collection_pipeline/GlobalConfig.h"

#include <json/json.h>

#include <array>
#include <string_view>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"
#include "common/RegexUtil.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

namespace {

constexpr char kModule[] = "global";
// Also the value a larger number is cut to. As 0 is served first, such a pipeline ends up in the
// last place.
constexpr uint32_t kMaxPriority = 2;

constexpr std::array<std::string_view, 7> kNativeParams = {
    "TopicType",
    "TopicFormat",
    "Priority",
    "EnableTimestampNanosecond",
    "UsingOldContentTag",
    "PipelineMetaTagKey",
    "AgentMetaTagKey",
};

// A topic setting that cannot be used switches the topic rule off. Unlike the other
// reports its alarm text names no module.
void IgnoreTopicWithWarning(const CollectionPipelineContext& context, const std::string& message) {
    static const std::string kAction = "ignore param TopicType and TopicFormat";
    LOG_WARNING(context.GetLogger(),
                ("problem encountered in config parsing", message)("action", kAction)("module", kModule)(
                    "config", context.GetConfigName()));
    context.GetAlarm().SendAlarm(CATEGORY_CONFIG_ALARM,
                                 message + ": " + kAction + ", config: " + context.GetConfigName(),
                                 context.GetRegion(),
                                 context.GetProjectName(),
                                 context.GetConfigName(),
                                 context.GetLogstoreName());
}

// The match is exact and case-sensitive: "priority" is not native and goes to the extended
// parameters.
bool IsNativeParam(const std::string& key) {
    for (std::string_view native : kNativeParams) {
        if (key == native) {
            return true;
        }
    }
    return false;
}

// The default texts here are separate from the member initialisers in the header, for instance "1"
// and mPriority = 1, and must be kept in step with them.
constexpr ParamSpec kGlobalKeys[] = {
    Optional("TopicType",
             ParamKind::kString,
             "none",
             "topic of the sent groups: \"none\", \"default\", \"custom\" (TopicFormat), "
             "\"machine_group_topic\" or \"filepath\" (TopicFormat a regular expression on the file's path)"),
    Optional("TopicFormat", ParamKind::kString, "", "the topic text or pattern; required with those topic types"),
    Optional("Priority", ParamKind::kUInt, "1", "priority of the pipeline's queue, 0 to 2 (0 is served first)"),
    Optional("EnableTimestampNanosecond", ParamKind::kBool, "false", "send the nanoseconds of the records' times"),
    Optional("UsingOldContentTag", ParamKind::kBool, "false", "handed to the plug-in host's halves of the pipeline"),
    Optional("AgentMetaTagKey", ParamKind::kObject, "", "handed to the plug-in host's halves of the pipeline"),
};

} // namespace

const ParamTable GlobalConfig::sParams{kGlobalKeys, {}};

bool GlobalConfig::Init(const Json::Value& config,
                        const CollectionPipelineContext& context,
                        Json::Value& extendedParams) {
    std::string errorMsg;

    std::string topicType;
    // Set for the three types that need a TopicFormat; "default" and "none" leave the format
    // unread.
    bool readFormat = false;
    if (!GetOptionalStringParam(config, "TopicType", topicType, errorMsg)) {
        IgnoreParamWithWarning(context, kModule, errorMsg);
    } else if (topicType == "custom") {
        mTopicType = TopicType::CUSTOM;
        readFormat = true;
    } else if (topicType == "machine_group_topic") {
        mTopicType = TopicType::MACHINE_GROUP_TOPIC;
        readFormat = true;
    } else if (topicType == "filepath") {
        mTopicType = TopicType::FILEPATH;
        readFormat = true;
    } else if (topicType == "default") {
        mTopicType = TopicType::DEFAULT;
    } else if (!topicType.empty() && topicType != "none") {
        IgnoreParamWithWarning(context, kModule, "string param TopicType is not valid");
    }
    if (readFormat) {
        if (!GetMandatoryStringParam(config, "TopicFormat", mTopicFormat, errorMsg)) {
            // The type was stored before its format was read, so it has to be taken back, or a
            // rule without a usable format would stay on.
            mTopicType = TopicType::NONE;
            IgnoreTopicWithWarning(context, errorMsg);
        } else if (mTopicType == TopicType::FILEPATH && !ConvertPythonNamedGroups(mTopicFormat)) {
            mTopicType = TopicType::NONE;
            // The format was already read into the member by the first condition, so it is dropped
            // along with the type.
            mTopicFormat.clear();
            IgnoreTopicWithWarning(context, "string param TopicFormat is not valid");
        }
    }

    // Read into a copy so that an out-of-range number never reaches mPriority. With the default of
    // 1, a value of 5 gives 2, and a value of the wrong type leaves 1.
    uint32_t priority = mPriority;
    if (!GetOptionalUIntParam(config, "Priority", priority, errorMsg)) {
        DefaultParamWithWarning(context, kModule, errorMsg, mPriority);
    } else if (priority > kMaxPriority) {
        // The largest allowed value, not the default.
        mPriority = kMaxPriority;
        DefaultParamWithWarning(context, kModule, "param Priority is out of range", mPriority);
    } else {
        mPriority = priority;
    }

    if (!GetOptionalBoolParam(config, "EnableTimestampNanosecond", mEnableTimestampNanosecond, errorMsg)) {
        DefaultParamWithWarning(context, kModule, errorMsg, mEnableTimestampNanosecond);
    }
    if (!GetOptionalBoolParam(config, "UsingOldContentTag", mUsingOldContentTag, errorMsg)) {
        DefaultParamWithWarning(context, kModule, errorMsg, mUsingOldContentTag);
    }

    if (config.isObject()) {
        for (auto it = config.begin(); it != config.end(); ++it) {
            const std::string name = it.name();
            if (!IsNativeParam(name)) {
                // With {"Priority": 0, "Foo": 1} only "Foo" is copied. A member of the same name
                // already in extendedParams is overwritten, the others stay.
                extendedParams[name] = *it;
            }
        }
    }
    return true;
}

} // namespace ferrow
