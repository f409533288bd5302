// The process-wide hub of file collection. It keeps, by configuration name, what each
// file-collecting pipeline configured (discovery, reader, multiline and tag options,
// the container list a stopping input hands to its successor, the input's plug-in
// metric manager and its exactly-once concurrency), for the event handlers, readers,
// pollers, dispatcher and config manager to look up. It also drives file collection as
// a whole: started once, paused and resumed around every change of the file-collecting
// pipelines and of the container lists, and stopped at exit, all on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collection_pipeline/FileServerControl.h"
#include "file_server/ContainerInfo.h"
#include "file_server/FileDiscoveryOptions.h"
#include "models/SourcePosition.h"
#include "monitor/ReadWriteLock.h"
#include "monitor/metric_models/MetricRecord.h"

namespace ferrow {

class CheckpointConfigMatcher;
class CollectionPipelineContext;
class ConfigManager;
class EventDispatcher;
class FileCollectionThread;
class FileReaderOptions;
class FileTagOptions;
class MultilineOptions;
class PluginMetricManager;

// The options pointers and the context are borrowed from the input and its pipeline,
// which register them at the input's start and take them out at its stop.
using FileReaderConfig = std::pair<const FileReaderOptions*, const CollectionPipelineContext*>;
using MultilineConfig = std::pair<const MultilineOptions*, const CollectionPipelineContext*>;
using FileTagConfig = std::pair<const FileTagOptions*, const CollectionPipelineContext*>;
using FileDiscoveryConfigMap = std::unordered_map<std::string, FileDiscoveryConfig>;

class FileServer : public FileServerControl {
public:
    static FileServer* GetInstance();

    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    // Restores the container paths and the checkpoints, watches every configured
    // directory, queues the checkpoint events and starts the threads. Once: a second
    // call only warns.
    void Start() override;
    // Holds the threads; for a configuration change also saves the readers' state and
    // takes every watch down.
    void Pause(bool isConfigUpdate) override;
    // Watches the configured directories again and releases the threads; after a
    // configuration change also applies the queued container paths and restores the
    // readers from their checkpoints.
    void Resume(bool isConfigUpdate) override;
    // Holds the threads and hands the readers' state to the checkpoint store; no thread
    // is stopped. The checkpoint file is written by WriteExitCheckpoint, once what was
    // in flight has been sent, buffered or given up: a kill meanwhile leaves the last
    // periodic file, as any kill does, rather than one past what the stop never sent.
    void Stop() override;
    // After Stop (else nothing): takes each file's saved position back to where `unsent`
    // says its lost data begins (per configuration), then writes the checkpoint file.
    void WriteExitCheckpoint(const UnsentPositions& unsent);
    bool IsStarted() const { return mStarted; }

    // Not owned; a null thread is skipped. The pollers are touched only with
    // enable_polling_discovery.
    void SetThreads(FileCollectionThread* logInput,
                    FileCollectionThread* pollingModify,
                    FileCollectionThread* pollingDirFile);
    // The config manager and dispatcher the life cycle drives; the process's ones unless
    // set (null restores them).
    void SetComponents(ConfigManager* configManager, EventDispatcher* dispatcher);
    // Back to not started, for tests that start the file server more than once.
    void ResetStartedForTest() { mStarted = false; }

    // Every operation below takes the registry lock for its own duration; missing
    // entries read as null pairs, null pointers or 0.
    void AddFileDiscoveryConfig(const std::string& name,
                                FileDiscoveryOptions* opts,
                                const CollectionPipelineContext* ctx);
    void RemoveFileDiscoveryConfig(const std::string& name);
    FileDiscoveryConfig GetFileDiscoveryConfig(const std::string& name) const;
    // The registry itself, without the lock: it changes only while the file threads are
    // held (between Pause and Resume, or before Start), so those threads and the main
    // thread may iterate it then.
    const FileDiscoveryConfigMap& GetAllFileDiscoveryConfigs() const { return mDiscoveryRegistry; }

    void AddFileReaderConfig(const std::string& name,
                             const FileReaderOptions* opts,
                             const CollectionPipelineContext* ctx);
    void RemoveFileReaderConfig(const std::string& name);
    FileReaderConfig GetFileReaderConfig(const std::string& name) const;

    void AddMultilineConfig(const std::string& name,
                            const MultilineOptions* opts,
                            const CollectionPipelineContext* ctx);
    void RemoveMultilineConfig(const std::string& name);
    MultilineConfig GetMultilineConfig(const std::string& name) const;

    void AddFileTagConfig(const std::string& name, const FileTagOptions* opts, const CollectionPipelineContext* ctx);
    void RemoveFileTagConfig(const std::string& name);
    FileTagConfig GetFileTagConfig(const std::string& name) const;

    // The container list a stopping input leaves for the input that replaces it.
    void SaveContainerInfo(const std::string& name, const std::shared_ptr<std::vector<ContainerInfo>>& info);
    // The saved list, taken out of the registry; a new empty list when none, never null.
    std::shared_ptr<std::vector<ContainerInfo>> GetAndRemoveContainerInfo(const std::string& name);
    void ClearContainerInfo();

    void AddPluginMetricManager(const std::string& name, std::shared_ptr<PluginMetricManager> manager);
    std::shared_ptr<PluginMetricManager> GetPluginMetricManager(const std::string& name) const;
    void RemovePluginMetricManager(const std::string& name);
    // The reentrant record of `labels` from the configuration's metric manager; null when
    // it has none. The labels are handed on, not copied.
    ReentrantMetricsRecordRef GetOrCreateReentrantMetricsRecordRef(const std::string& name, MetricLabels labels);
    void ReleaseReentrantMetricsRecordRef(const std::string& name, MetricLabels labels);

    // 0 (absent) means exactly-once is off for the configuration.
    void AddExactlyOnceConcurrency(const std::string& name, uint32_t concurrency);
    uint32_t GetExactlyOnceConcurrency(const std::string& name) const;
    void RemoveExactlyOnceConcurrency(const std::string& name);
    // The names with a concurrency other than 0, in the registry's order.
    std::vector<std::string> GetExactlyOnceConfigs() const;

    // The file server's record ("runner", runner_name "file_server"); the event
    // handling thread creates its gauges in it.
    MetricsRecordRef& GetMetricsRecordRef() { return mMetricsRecordRef; }

private:
    FileServer();
    ~FileServer() override;

    void PauseInner();
    ConfigManager& Manager() const;
    EventDispatcher& Dispatcher() const;

    mutable ReadWriteLock mRegistryLock;
    FileDiscoveryConfigMap mDiscoveryRegistry;
    std::unordered_map<std::string, FileReaderConfig> mReaderRegistry;
    std::unordered_map<std::string, MultilineConfig> mMultilineRegistry;
    std::unordered_map<std::string, FileTagConfig> mTagRegistry;
    std::unordered_map<std::string, std::shared_ptr<std::vector<ContainerInfo>>> mContainerHandOver;
    std::unordered_map<std::string, std::shared_ptr<PluginMetricManager>> mMetricManagers;
    std::unordered_map<std::string, uint32_t> mExactlyOnceConcurrency;
    MetricsRecordRef mMetricsRecordRef;

    // Life cycle, main thread only.
    bool mStarted = false;
    // Stop handed the readers' state over and the checkpoint file is still to be written.
    bool mExitCheckpointDue = false;
    FileCollectionThread* mLogInput = nullptr;
    FileCollectionThread* mPollingModify = nullptr;
    FileCollectionThread* mPollingDirFile = nullptr;
    ConfigManager* mConfigManager = nullptr;
    EventDispatcher* mDispatcher = nullptr;
    std::unique_ptr<CheckpointConfigMatcher> mCheckpointMatcher;
};

} // namespace ferrow
