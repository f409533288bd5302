// The table of running pipelines by configuration name, which the processing threads,
// the queues, the flusher side and the plug-in host bridge read for every group and
// batch, and the list of every input runner of the process. Lookups take the shared
// side of a writer-preferring lock, so a pipeline update is never starved; a change of
// the table holds the exclusive side for one map operation only, never while a
// pipeline is built, started, stopped or destroyed.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "monitor/ReadWriteLock.h"

namespace ferrow {

class CollectionPipeline;
class InputRunner;

namespace test {
class RunningPipelines;
}

class CollectionPipelineManager {
public:
    // Created on first use, by whichever comes first: the config watcher, an input
    // runner's constructor or the application.
    static CollectionPipelineManager* GetInstance();

    CollectionPipelineManager(const CollectionPipelineManager&) = delete;
    CollectionPipelineManager& operator=(const CollectionPipelineManager&) = delete;

    // The pipeline running under the name; empty when none runs. The handle keeps the
    // pipeline alive after it was removed or replaced. Any thread.
    std::shared_ptr<CollectionPipeline> FindConfigByName(const std::string& configName) const;
    // The names of all running pipelines, in no defined order. Any thread.
    std::vector<std::string> GetAllConfigNames() const;
    // Drops every pipeline of the table; at exit, once nothing sends any more.
    void ClearAllPipelines();

    // Called by the InputRunner constructor and destructor only. The list keeps
    // construction order; the process-wide runners live until the process ends, a
    // runner a test builds leaves on destruction. They run on the main thread and take
    // no lock.
    void RegisterInputRunner(InputRunner* runner) { mInputRunners.push_back(runner); }
    void UnregisterInputRunner(InputRunner* runner) { std::erase(mInputRunners, runner); }
    const std::vector<InputRunner*>& GetInputRunners() const { return mInputRunners; }

private:
    CollectionPipelineManager() = default;
    ~CollectionPipelineManager();

    // Tests put pipelines into the table as a pipeline update does.
    friend class test::RunningPipelines;

    mutable ReadWriteLock mPipelineLock;
    std::unordered_map<std::string, std::shared_ptr<CollectionPipeline>> mPipelineNameEntityMap;
    std::vector<InputRunner*> mInputRunners;
};

} // namespace ferrow
