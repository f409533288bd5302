/*
 * Checks a task document before it is put to use. The constructor takes over the JSON, and Parse
 * reads the creation time and then the "task" section, stopping at the first fault that makes the
 * document unusable. Parse reads through the owned pointer, so it has to run before the object is
 * moved from.
 */
#include "config/TaskConfig.h"

#include <json/json.h>

#include "common/ParamExtractor.h"
#include "task_pipeline/TaskRegistry.h"

namespace ferrow {

TaskConfig::TaskConfig(const std::string& name, std::unique_ptr<Json::Value>&& detail)
    : mName(name), mDetail(std::move(detail)) {
}

// Defaulted here, not in the header, because deleting the JSON value needs its complete type.
TaskConfig::~TaskConfig() = default;
TaskConfig::TaskConfig(TaskConfig&&) noexcept = default;
TaskConfig& TaskConfig::operator=(TaskConfig&&) noexcept = default;

bool TaskConfig::Parse() {
    // Task alarms carry no labels; the configuration is named in their text.
    static const std::string kNoLabel;
    const ConfigAlarmLabels labels{kNoLabel, kNoLabel, kNoLabel, kNoLabel};
    const Json::Value& doc = *mDetail;
    std::string errorMsg;
    // An unreadable createTime only draws a warning; the checks below still decide the result.
    if (doc.isObject() && !GetOptionalUIntParam(doc, "createTime", mCreateTime, errorMsg)) {
        DefaultConfigValueWithWarning(mName, labels, "", errorMsg, std::to_string(mCreateTime));
    }

    // Looking up an absent key in a const value yields null, so a missing "task" fails here too.
    if (!doc.isObject() || !doc["task"].isObject()) {
        return AbortOnConfigError(mName, labels, "", "task module is not of type object");
    }
    const Json::Value& task = doc["task"];
    if (!task.isMember("Type")) {
        return AbortOnConfigError(mName, labels, "", "param task.Type is missing");
    }
    const Json::Value& type = task["Type"];
    if (!type.isString()) {
        return AbortOnConfigError(mName, labels, "", "param task.Type is not of type string");
    }
    const std::string typeName = type.asString();
    if (!TaskRegistry::GetInstance()->IsValidTask(typeName)) {
        return AbortOnConfigError(mName, labels, typeName, "unsupported task plugin");
    }
    return true;
}

} // namespace ferrow
