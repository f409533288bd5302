// The watcher of the pipeline-configuration directories: the local one, which the
// application adds, and one per remote provider, added with the provider's mutex. At
// every configuration scan it tells new, changed and unchanged files apart, checks
// what changed, lets at most one pipeline run each singleton input and returns what
// the pipeline and task managers must add, rebuild and stop. What runs is asked of
// the managers at every scan; the watcher remembers only file sizes and times.
// A process-wide singleton, created on first use; main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/ConfigDiff.h"
#include "config/watcher/ConfigWatcher.h"

namespace ferrow {

class CollectionPipelineManager;
class TaskPipelineManager;

enum class ConfigDiffKind { Added = 0, Modified = 1, Unchanged = 3 };

struct PipelineConfigWithDiffInfo {
    PipelineConfigWithDiffInfo(CollectionConfig&& config, ConfigDiffKind diff)
        : mConfig(std::move(config)), mDiff(diff) {}

    CollectionConfig mConfig;
    ConfigDiffKind mDiff;
};

// Per singleton input type, the configurations that compete for it in one scan.
using SingletonConfigCache = std::map<std::string, std::vector<std::shared_ptr<PipelineConfigWithDiffInfo>>>;

class PipelineConfigWatcher : public ConfigWatcher {
public:
    static PipelineConfigWatcher* GetInstance();

    std::pair<PipelineConfigDiff, TaskConfigDiff> CheckConfigDiff();

protected:
    // Tests build watchers of their own.
    PipelineConfigWatcher();

private:
    struct Scan;


    void HandleFile(const WalkedFile& file, Scan& scan);
    void HandleUnchanged(const WalkedFile& file, Scan& scan);
    void HandlePipeline(const std::string& name,
                        std::unique_ptr<Json::Value>&& detail,
                        bool changed,
                        bool taskRuns,
                        Scan& scan);
    void HandleTask(const std::string& name,
                    std::unique_ptr<Json::Value>&& detail,
                    bool changed,
                    bool pipelineRuns,
                    Scan& scan);
    static void ClassifyPipelineConfig(CollectionConfig&& config, ConfigDiffKind kind, Scan& scan);
    static void ArbitrateSingletonInputs(Scan& scan);

    CollectionPipelineManager* mPipelineManager;
    TaskPipelineManager* mTaskPipelineManager;
};

} // namespace ferrow
