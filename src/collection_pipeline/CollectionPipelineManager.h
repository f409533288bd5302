// The owner of every running pipeline: it applies each configuration diff (removals,
// then replacements without a gap, then additions), reports every outcome to the
// configuration feedback receiver, keeps the file server paused around changes of
// file-collecting pipelines, and stops the input side, the processing side and the
// plug-in host in a fixed order at exit. Its table of running pipelines by name is read
// for every group and batch: lookups take the shared side of a writer-preferring lock,
// and a change holds the exclusive side for one map operation only, never while a
// pipeline is built, started, stopped or destroyed. The main thread is its only writer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "monitor/ReadWriteLock.h"

namespace ferrow {

class CollectionPipeline;
class FileServerControl;
class InputRunner;
class ProcessingControl;
class ProcessingRoad;
struct CollectionConfig;
struct PipelineConfigDiff;

namespace test {
class RunningPipelines;
}

class CollectionPipelineManager {
public:
    // The agent's, created on first use, by whichever comes first: the config watcher,
    // an input runner's constructor, the processing road or the application.
    static CollectionPipelineManager* GetInstance();
    // The agent's processing road hands over its threads for the agent's exit when it is
    // made (runner/); before, no processing thread exists to stop.
    static void SetAgentProcessingThreads(ProcessingControl* threads);

    CollectionPipelineManager(const CollectionPipelineManager&) = delete;
    CollectionPipelineManager& operator=(const CollectionPipelineManager&) = delete;

    // The pipeline running under the name; empty when none runs. The handle keeps the
    // pipeline alive after it was removed or replaced. Any thread.
    std::shared_ptr<CollectionPipeline> FindConfigByName(const std::string& configName) const;
    // The names of all running pipelines, in no defined order. Any thread.
    std::vector<std::string> GetAllConfigNames() const;
    // Drops every pipeline of the table; at exit, once nothing sends any more.
    void ClearAllPipelines();

    // Applies the diff, whose configurations it moves out: removals, then replacements
    // (the new build first; only a successful one stops the old pipeline, takes its
    // place and starts), then additions; an addition of a running name is a
    // replacement. Every configuration's outcome goes to the feedback receiver.
    void UpdatePipelines(PipelineConfigDiff& diff);
    // At exit, first: input runners, file server, the plug-in host's input side and the
    // timer stop; the processing threads, still running, empty the process queues
    // (waited for up to processor_runner_exit_timeout_sec) and every pipeline's batches
    // go to the sender queues, so that the sending road can drain them. Groups queued
    // later, such as the self-monitor's last ones, are processed before
    // StopAllPipelines ends the threads. Once before each StopAllPipelines.
    void StopInputs();
    // At exit, after StopInputs (run first when it was not): the processing threads
    // drain what came since and stop, every pipeline's batches are flushed again and
    // the plug-in host's pipelines stop. The table keeps its entries.
    void StopAllPipelines();
    // FlushBatch of every running pipeline, under the shared lock.
    void FlushAllBatch();

    // The file server that updates pause, resume and start, and the exit stops; null
    // (the default) when none is installed. Installing one counts it as not started.
    // Before the first update, on the main thread.
    void SetFileServer(FileServerControl* fileServer);

    // Called by the InputRunner constructor and destructor only. The list keeps
    // construction order; the process-wide runners live until the process ends, a
    // runner a test builds leaves on destruction. They run on the main thread and take
    // no lock.
    void RegisterInputRunner(InputRunner* runner) { mInputRunners.push_back(runner); }
    void UnregisterInputRunner(InputRunner* runner) { std::erase(mInputRunners, runner); }
    const std::vector<InputRunner*>& GetInputRunners() const { return mInputRunners; }

private:
    // The exit waits on, and stops, the processing side of `processing`, whose threads
    // run the pipelines; it outlives the manager.
    explicit CollectionPipelineManager(ProcessingControl* processing);
    virtual ~CollectionPipelineManager();

    // A new pipeline built from the configuration; empty when the build failed.
    virtual std::shared_ptr<CollectionPipeline> BuildPipeline(CollectionConfig&& config);
    // Whether the first input of a removed, modified (its new version) or added
    // configuration reads files.
    bool IsFileServerAffected(const PipelineConfigDiff& diff) const;
    // Builds and puts in place of the running pipeline (if any) under the name.
    void ApplyConfig(CollectionConfig&& config);
    void SetEntry(const std::string& name, std::shared_ptr<CollectionPipeline> pipeline);
    // True once the process queues are empty and no pipeline has a group in process;
    // false after `timeout`.
    bool WaitUntilProcessed(std::chrono::seconds timeout) const;

    // Tests put pipelines into the table as a pipeline update does.
    friend class test::RunningPipelines;

    ProcessingControl* const mProcessing;

    mutable ReadWriteLock mPipelineLock;
    std::unordered_map<std::string, std::shared_ptr<CollectionPipeline>> mPipelineNameEntityMap;
    std::vector<InputRunner*> mInputRunners;
    FileServerControl* mFileServer = nullptr;
    bool mFileServerStarted = false;
    // The exit's steps; main thread only.
    bool mInputsStopped = false;
    bool mProcessingDrained = true;
};

} // namespace ferrow
