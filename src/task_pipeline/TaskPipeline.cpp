/*
 * Builds one task plug-in from a configuration and passes start and stop on to it; both use the
 * plug-in directly, so they may follow only a successful Init.
 */
#include "task_pipeline/TaskPipeline.h"

#include <json/json.h>

#include <utility>

#include "config/TaskConfig.h"
#include "task_pipeline/TaskRegistry.h"

namespace ferrow {

TaskPipeline::TaskPipeline() = default;
TaskPipeline::~TaskPipeline() = default;

bool TaskPipeline::Init(TaskConfig&& config) {
    mConfigName = config.mName;
    mCreateTime = config.mCreateTime;
    mConfig = std::move(config.mDetail);
    if (!mConfig) {
        return false;
    }
    const Json::Value& detail = (*mConfig)["task"];
    // Without a "task" object or a string type, the registry is asked for the empty name.
    const Json::Value& type = detail.isObject() ? detail["Type"] : Json::Value::nullSingleton();
    mPlugin = TaskRegistry::GetInstance()->CreateTask(type.isString() ? type.asString() : std::string());
    if (!mPlugin) {
        return false;
    }
    return mPlugin->Init(detail);
}

void TaskPipeline::Start() {
    mPlugin->Start();
}

void TaskPipeline::Stop(bool isRemoving) {
    mPlugin->Stop(isRemoving);
}

} // namespace ferrow
