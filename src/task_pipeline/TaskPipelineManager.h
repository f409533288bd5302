// The owner of every running task pipeline: applies each task configuration diff
// (removals, then replacements, then additions) and reports every outcome to the
// configuration feedback receiver. A new version is built while the old task runs;
// only a successful build stops the old one. Main thread only: no lock.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "task_pipeline/TaskPipeline.h"

namespace ferrow {

struct TaskConfig;
struct TaskConfigDiff;

class TaskPipelineManager {
public:
    static TaskPipelineManager* GetInstance();

    TaskPipelineManager(const TaskPipelineManager&) = delete;
    TaskPipelineManager& operator=(const TaskPipelineManager&) = delete;

    // Moves the configurations out of the diff. An addition of a running name is a
    // replacement.
    void UpdatePipelines(TaskConfigDiff& diff);
    // The running task of the name, or a reference to an empty pointer; adds nothing.
    const std::unique_ptr<TaskPipeline>& FindPipelineByName(const std::string& name) const;
    // In the map's order.
    std::vector<std::string> GetAllPipelineNames() const;

private:
    TaskPipelineManager() = default;
    ~TaskPipelineManager() = default;

    void ApplyConfig(TaskConfig&& config);

    std::unordered_map<std::string, std::unique_ptr<TaskPipeline>> mPipelineNameEntityMap;
};

} // namespace ferrow
