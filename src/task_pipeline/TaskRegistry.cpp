/*
 * Maps type names to creator functions and calls the matching one for each new task; lookups go
 * through find, so an unknown name gives null and leaves the table unchanged.
 */
#include "task_pipeline/TaskRegistry.h"

#include <utility>

namespace ferrow {

TaskRegistry* TaskRegistry::GetInstance() {
    static TaskRegistry sInstance;
    return &sInstance;
}

void TaskRegistry::RegisterCreator(const std::string& name, Creator creator) {
    if (creator) {
        mCreators[name] = std::move(creator);
    }
}

bool TaskRegistry::IsValidTask(const std::string& name) const {
    return mCreators.find(name) != mCreators.end();
}

std::unique_ptr<Task> TaskRegistry::CreateTask(const std::string& name) const {
    auto it = mCreators.find(name);
    return it == mCreators.end() ? nullptr : it->second();
}

} // namespace ferrow
