// One running task: the task plug-in its configuration names, with the configuration's
// name, document and creation time. Owned by the task pipeline manager from a
// successful build until its configuration is removed or replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "task_pipeline/Task.h"

namespace Json {
class Value;
}

namespace ferrow {

struct TaskConfig;

class TaskPipeline {
public:
    TaskPipeline();
    ~TaskPipeline();
    TaskPipeline(const TaskPipeline&) = delete;
    TaskPipeline& operator=(const TaskPipeline&) = delete;

    // Takes over the configuration's document and creates and initialises its task;
    // false when the type has no creator or the task refuses its configuration.
    bool Init(TaskConfig&& config);
    void Start();
    // `isRemoving`: the configuration is gone for good (false: a new version takes over).
    void Stop(bool isRemoving);

    const std::string& Name() const { return mConfigName; }
    uint32_t GetCreateTime() const { return mCreateTime; }
    // The whole configuration document; null before Init.
    const std::unique_ptr<Json::Value>& GetConfig() const { return mConfig; }

private:
    std::unique_ptr<Task> mPlugin;
    std::string mConfigName;
    std::unique_ptr<Json::Value> mConfig;
    uint32_t mCreateTime = 0;
};

} // namespace ferrow
