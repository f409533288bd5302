// A task plug-in: one plug-in that the agent runs on its own, outside the collection
// pipelines, configured by the "task" object of a task configuration. Its task
// pipeline calls Init, Start and Stop on the main thread; a task still running at
// exit is destroyed without Stop, so its destructor releases what it holds.
#pragma once

#include <string>

namespace Json {
class Value;
}

namespace ferrow {

class Task {
public:
    virtual ~Task() = default;
    // The task's type name, as it is registered; for its own reports.
    virtual const std::string& Name() const = 0;
    // `config` is the configuration's "task" object; false rejects the task.
    virtual bool Init(const Json::Value& config) = 0;
    // The results of Start and Stop are not acted on.
    virtual bool Start() = 0;
    // `isRemoving`: true when the task goes for good, false when a new version of its
    // configuration replaces it.
    virtual bool Stop(bool isRemoving) = 0;
};

} // namespace ferrow
