// The process-wide table of task types: one creator per type name. It starts empty;
// a task type becomes available once its creator is registered (before the first
// configuration scan). No lock: registration and lookups run on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "task_pipeline/Task.h"

namespace ferrow {

class TaskRegistry {
public:
    using Creator = std::function<std::unique_ptr<Task>()>;

    static TaskRegistry* GetInstance();

    // Replaces an earlier creator of the same name; an empty creator is ignored.
    void RegisterCreator(const std::string& name, Creator creator);
    bool IsValidTask(const std::string& name) const;
    // A new task of the type, or null when none is registered under the name.
    std::unique_ptr<Task> CreateTask(const std::string& name) const;

    TaskRegistry(const TaskRegistry&) = delete;
    TaskRegistry& operator=(const TaskRegistry&) = delete;

private:
    TaskRegistry() = default;

    std::unordered_map<std::string, Creator> mCreators;
};

} // namespace ferrow
