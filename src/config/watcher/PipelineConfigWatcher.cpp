/*
 * Scans the pipeline configuration directories and works out what to start, rebuild and stop, in
 * one diff for continuous pipelines and one for tasks. The walk passes files to HandleFile, which
 * compares them with what the two managers run and sends them on by kind and state. Pipelines with
 * a singleton input are held back in the Scan as candidates until the walk ends; then one winner
 * per input type is chosen. Names that run but were not seen are added as removals last. Nothing
 * is started or stopped here: the managers are only queried, and the caller receives both diffs.
 */
#include "config/watcher/PipelineConfigWatcher.h"

#include <json/value.h>

#include <algorithm>
#include <unordered_set>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "common/QuietConfigReports.h"
#include "config/ConfigUtil.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"
#include "task_pipeline/TaskPipelineManager.h"

namespace ferrow {

namespace {

// Reads the project, region and logstore out of the config, so it must be called before the config
// is moved into a diff.
void PipelineAlarm(const CollectionConfig& config, const std::string& message) {
    AlarmManager::GetInstance()->SendAlarm(CATEGORY_CONFIG_ALARM,
                                           message + ": skip current object, config: " + config.mName,
                                           config.mRegion,
                                           config.mProject,
                                           config.mName,
                                           config.mLogstore);
}

void TaskAlarm(const std::string& name, const std::string& message) {
    AlarmManager::GetInstance()->SendAlarm(CATEGORY_CONFIG_ALARM, message + ": skip current object, config: " + name);
}

// The running pipeline's document went through the environment substitution of the
// check; the loaded one must too before the two can be compared.
bool SameAsRunning(const Json::Value& loaded, const Json::Value& running) {
    // With substitution switched off, the running document still holds its references as written,
    // so the two compare directly.
    if (!FLAGS_enable_env_ref_in_config) {
        return loaded == running;
    }
    // Works on a copy because the caller still has to build a CollectionConfig from the loaded
    // document if the two differ. The found flag is just an output the call requires; its value
    // does not matter here.
    Json::Value substituted = loaded;
    bool found = false;
    ReplaceEnvVarRefInConf(substituted, found);
    return substituted == running;
}

// Logs at debug level when all three counts are zero, so that repeated scans without a change do
// not fill the log at info level.
void LogSummary(const char* noUpdate, const char* update, size_t added, size_t modified, size_t removed) {
    if (added == 0 && modified == 0 && removed == 0) {
        LOG_DEBUG(sLogger, ("config files scan done", noUpdate));
    } else {
        LOG_INFO(sLogger,
                 ("config files scan done", update)("added", added)("modified", modified)("removed", removed));
    }
}

} // namespace

// The working state of one scan, created afresh by CheckConfigDiff and passed by reference through
// the handlers, so nothing in it carries over to the next scan. The singletons map gathers the
// candidates by input type.
struct PipelineConfigWatcher::Scan {
    PipelineConfigDiff pipelines;
    TaskConfigDiff tasks;
    SeenNames seen;
    std::vector<ShadowedConfig> shadowed;
    SingletonConfigCache singletons;
};

PipelineConfigWatcher* PipelineConfigWatcher::GetInstance() {
    static PipelineConfigWatcher sInstance;
    return &sInstance;
}

PipelineConfigWatcher::PipelineConfigWatcher()
    : mPipelineManager(CollectionPipelineManager::GetInstance()),
      mTaskPipelineManager(TaskPipelineManager::GetInstance()) {
}

std::pair<PipelineConfigDiff, TaskConfigDiff> PipelineConfigWatcher::CheckConfigDiff() {
    Scan scan;
    Walk(scan.seen, scan.shadowed, [&](const WalkedFile& file) { HandleFile(file, scan); });
    // Before the managers apply the diff and report on the names in effect.
    ConfigFeedbackReceiver::GetInstance()->SetShadowedContinuousPipelineConfigs(scan.shadowed);
    // Has to wait for the whole walk: a file in the last directory may hold an older candidate
    // than those found so far. The removals it adds concern names that were seen, while the loops
    // below add unseen ones, so no name is listed twice.
    ArbitrateSingletonInputs(scan);

    for (const std::string& name : mPipelineManager->GetAllConfigNames()) {
        if (scan.seen.count(name) == 0) {
            scan.pipelines.mRemoved.push_back(name);
            LOG_INFO(sLogger,
                     ("existing valid config is removed", "prepare to stop current running pipeline")("config", name));
        }
    }
    for (const std::string& name : mTaskPipelineManager->GetAllPipelineNames()) {
        if (scan.seen.count(name) == 0) {
            scan.tasks.mRemoved.push_back(name);
            LOG_INFO(sLogger,
                     ("existing valid config is removed", "prepare to stop current running task")("config", name));
        }
    }
    EraseUnseenFileInfos(scan.seen);

    LogSummary("no pipeline update",
               "got updates, begin to update pipelines",
               scan.pipelines.mAdded.size(),
               scan.pipelines.mModified.size(),
               scan.pipelines.mRemoved.size());
    LogSummary("no task update",
               "got updates, begin to update tasks",
               scan.tasks.mAdded.size(),
               scan.tasks.mModified.size(),
               scan.tasks.mRemoved.size());
    // Members of a local object are not moved implicitly on return, hence the explicit moves; the
    // scan's diffs are spent afterwards.
    return {std::move(scan.pipelines), std::move(scan.tasks)};
}

void PipelineConfigWatcher::HandleFile(const WalkedFile& file, Scan& scan) {
    if (file.state == FileState::kUnchanged) {
        HandleUnchanged(file, scan);
        return;
    }
    const std::string& name = file.name;
    const bool pipelineRuns = mPipelineManager->FindConfigByName(name) != nullptr;
    const bool taskRuns = mTaskPipelineManager->FindPipelineByName(name) != nullptr;
    // A running name that arrives by a new file (renamed, moved to another directory, a
    // remote file taking over from a deleted local one) is a change of what runs, never
    // a second configuration beside it.
    const bool changed = file.state == FileState::kChanged || pipelineRuns || taskRuns;

    auto detail = std::make_unique<Json::Value>();
    // A file that cannot be loaded yields no diff entry, and since its name was seen, whatever
    // runs under it goes on running.
    if (!LoadDetail(file.path, *detail)) {
        return;
    }
    // Taken now because the document is moved away below, and the choice between the two handlers
    // depends on it.
    const bool isTask = IsTaskConfig(*detail);
    if (!IsConfigEnabled(name, *detail)) {
        if (!changed) {
            LOG_INFO(sLogger, ("new config found and disabled", "skip current object")("config", name));
            return;
        }
        // Whatever runs under the name stops, of either kind.
        if (pipelineRuns) {
            scan.pipelines.mRemoved.push_back(name);
            LOG_INFO(sLogger,
                     ("existing valid config modified and disabled", "prepare to stop current running pipeline")(
                         "config", name));
        }
        if (taskRuns) {
            scan.tasks.mRemoved.push_back(name);
            LOG_INFO(sLogger,
                     ("existing valid config modified and disabled", "prepare to stop current running task")("config",
                                                                                                              name));
        }
        if (!pipelineRuns && !taskRuns) {
            LOG_INFO(sLogger, ("existing invalid config modified and disabled", "skip current object")("config", name));
        }
        return;
    }
    if (isTask) {
        HandleTask(name, std::move(detail), changed, pipelineRuns, scan);
    } else {
        HandlePipeline(name, std::move(detail), changed, taskRuns, scan);
    }
}

void PipelineConfigWatcher::HandlePipeline(
    const std::string& name, std::unique_ptr<Json::Value>&& detail, bool changed, bool taskRuns, Scan& scan) {
    const std::shared_ptr<CollectionPipeline> running = mPipelineManager->FindConfigByName(name);
    // Must come before the CollectionConfig is built, which takes the document over. A file that
    // was only touched or reformatted ends here, without a rebuild.
    if (running && running->GetConfig() && SameAsRunning(*detail, *running->GetConfig())) {
        LOG_DEBUG(sLogger, ("existing valid config file modified, but no change found", "skip current object"));
        return;
    }
    CollectionConfig config(name, std::move(detail));
    // An invalid edit never stops a running pipeline: no entry is made, so the last good version
    // continues. The message depends on two facts: not changed gives "new config found", changed
    // with a running pipeline gives "becomes invalid", changed without one gives "remains
    // invalid".
    if (!config.Parse()) {
        const char* message = !changed ? "new config found but invalid"
            : running                  ? "existing valid config modified and becomes invalid"
                                       : "existing invalid config modified and remains invalid";
        const char* action = running ? "keep current pipeline running" : "skip current object";
        LOG_ERROR(sLogger, (message, action)("config", name));
        PipelineAlarm(config, message);
        return;
    }
    // Whether a pipeline runs decides the kind, not the file's state: a changed file with nothing
    // running, such as one that was invalid before, is classified as Added further down.
    if (running) {
        LOG_INFO(sLogger,
                 ("existing valid config modified and passed topology check", "prepare to rebuild pipeline")("config",
                                                                                                             name));
        ClassifyPipelineConfig(std::move(config), ConfigDiffKind::Modified, scan);
        return;
    }
    if (changed) {
        LOG_INFO(sLogger,
                 ("existing invalid config modified and passed topology check", "prepare to build pipeline")("config",
                                                                                                            name));
    } else {
        LOG_INFO(sLogger, ("new config found and passed topology check", "prepare to build pipeline")("config", name));
    }
    if (taskRuns) {
        // The file is a pipeline now: the task of its name goes, or both would run.
        scan.tasks.mRemoved.push_back(name);
        LOG_INFO(sLogger, ("existing valid config becomes a pipeline config", "prepare to stop current running task")(
                              "config", name));
    }
    ClassifyPipelineConfig(std::move(config), ConfigDiffKind::Added, scan);
}

void PipelineConfigWatcher::HandleTask(
    const std::string& name, std::unique_ptr<Json::Value>&& detail, bool changed, bool pipelineRuns, Scan& scan) {
    // A reference to the manager's own pointer, not a share in the task as HandlePipeline has for
    // its pipeline. It is valid here because the scan only records differences and does not alter
    // the manager.
    const std::unique_ptr<TaskPipeline>& running = mTaskPipelineManager->FindPipelineByName(name);
    if (running && running->GetConfig() && *detail == *running->GetConfig()) {
        LOG_DEBUG(sLogger, ("existing valid config file modified, but no change found", "skip current object"));
        return;
    }
    TaskConfig config(name, std::move(detail));
    // As with pipelines, a failed parse leaves a running task alone and is reported by log and
    // alarm.
    if (!config.Parse()) {
        const char* message = !changed ? "new config found but invalid"
            : running                  ? "existing valid config modified and becomes invalid"
                                       : "existing invalid config modified and remains invalid";
        const char* action = running ? "keep current task running" : "skip current object";
        LOG_ERROR(sLogger, (message, action)("config", name));
        TaskAlarm(name, message);
        return;
    }
    if (running) {
        LOG_INFO(sLogger,
                 ("existing valid config modified and passed topology check", "prepare to rebuild task")("config", name));
        // Tasks go straight into the diff; the singleton arbitration deals with pipeline configs
        // only.
        scan.tasks.mModified.push_back(std::move(config));
        return;
    }
    if (changed) {
        LOG_INFO(sLogger,
                 ("existing invalid config modified and passed topology check", "prepare to build task")("config", name));
    } else {
        LOG_INFO(sLogger, ("new config found and passed topology check", "prepare to build task")("config", name));
    }
    if (pipelineRuns) {
        // The file is a task now: the pipeline of its name goes, or both would run.
        scan.pipelines.mRemoved.push_back(name);
        LOG_INFO(sLogger, ("existing valid config becomes a task config", "prepare to stop current running pipeline")(
                              "config", name));
    }
    scan.tasks.mAdded.push_back(std::move(config));
}

void PipelineConfigWatcher::HandleUnchanged(const WalkedFile& file, Scan& scan) {
    const std::string& name = file.name;
    // A running task with an unchanged file needs nothing, and tasks take no part in the
    // arbitration.
    if (mTaskPipelineManager->FindPipelineByName(name)) {
        return;
    }
    if (const std::shared_ptr<CollectionPipeline> running = mPipelineManager->FindConfigByName(name)) {
        // It takes part only in the arbitration of its singleton input; without one there
        // is nothing to do, and nothing is read.
        if (running->GetSingletonInput()) {
            // The empty document is a placeholder. Arbitration needs only the name, the creation
            // time and the input type, and an Unchanged winner is not moved into a diff, so this
            // config never reaches a manager.
            CollectionConfig config(name, std::make_unique<Json::Value>());
            config.mCreateTime = running->GetContext().GetCreateTime();
            config.mSingletonInput = running->GetSingletonInput();
            ClassifyPipelineConfig(std::move(config), ConfigDiffKind::Unchanged, scan);
        }
        return;
    }
    // Nothing of its name runs: read it again, for a singleton input that may now be free.
    // Its problems were reported when the file changed, not at every scan.
    QuietConfigReports quiet;
    auto detail = std::make_unique<Json::Value>();
    if (!LoadDetail(file.path, *detail)) {
        return;
    }
    if (!IsConfigEnabled(name, *detail)) {
        LOG_DEBUG(sLogger, ("existing disabled config file unchanged", "skip current object")("config", name));
        return;
    }
    CollectionConfig config(name, std::move(detail));
    if (!config.Parse()) {
        LOG_DEBUG(sLogger, ("existing invalid config file unchanged", "skip current object")("config", name));
        return;
    }
    // Only a singleton candidate gets another try, as Added. Suppose A held the input and B
    // waited: once A's file is deleted, A gives no candidate, B wins in that same scan, and A is
    // listed as removed. A config without a singleton input is not retried until its file changes.
    if (config.mSingletonInput) {
        ClassifyPipelineConfig(std::move(config), ConfigDiffKind::Added, scan);
    }
}

// Puts a config into the diff at once, or among the candidates of its input type if it has one. An
// Unchanged config without a singleton input matches neither branch at the end and leaves no
// entry. The config is consumed when it is stored.
void PipelineConfigWatcher::ClassifyPipelineConfig(CollectionConfig&& config, ConfigDiffKind kind, Scan& scan) {
    if (config.mSingletonInput) {
        if (kind != ConfigDiffKind::Added && kind != ConfigDiffKind::Modified && kind != ConfigDiffKind::Unchanged) {
            LOG_ERROR(sLogger, ("should not reach here", "invalid diff enum")("diff", static_cast<int>(kind)));
            return;
        }
        // A copy of its own, so the map key does not depend on the config that the next statement
        // moves from.
        const std::string type = *config.mSingletonInput;
        scan.singletons[type].push_back(std::make_shared<PipelineConfigWithDiffInfo>(std::move(config), kind));
        return;
    }
    if (kind == ConfigDiffKind::Added) {
        scan.pipelines.mAdded.push_back(std::move(config));
    } else if (kind == ConfigDiffKind::Modified) {
        scan.pipelines.mModified.push_back(std::move(config));
    }
}

void PipelineConfigWatcher::ArbitrateSingletonInputs(Scan& scan) {
    for (auto& [type, candidates] : scan.singletons) {
        // The oldest creation time wins, and equal times fall back to the smaller name, so the
        // result does not depend on the walk order. Given b at 100, a at 100 and z at 90, the
        // order is z, a, b: z wins. Names are unique within a walk, so no two candidates tie.
        std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
            if (a->mConfig.mCreateTime != b->mConfig.mCreateTime) {
                return a->mConfig.mCreateTime < b->mConfig.mCreateTime;
            }
            return a->mConfig.mName < b->mConfig.mName;
        });
        // A list exists only because a candidate was pushed into it, so front() is valid.
        PipelineConfigWithDiffInfo& winner = *candidates.front();
        // Refers into the config itself, so the log lines below must use it before the config is
        // moved into the diff.
        const std::string& winnerName = winner.mConfig.mName;
        // An Unchanged winner matches neither branch: its pipeline already runs and is left as it
        // is.
        if (winner.mDiff == ConfigDiffKind::Added) {
            LOG_INFO(sLogger,
                     ("new config with singleton input found and passed topology check", "prepare to build pipeline")(
                         "config", winnerName));
            scan.pipelines.mAdded.push_back(std::move(winner.mConfig));
        } else if (winner.mDiff == ConfigDiffKind::Modified) {
            LOG_INFO(sLogger,
                     ("existing config with singleton input modified and passed topology check",
                      "prepare to build pipeline")("config", winnerName));
            scan.pipelines.mModified.push_back(std::move(winner.mConfig));
        }
        for (size_t i = 1; i < candidates.size(); ++i) {
            const PipelineConfigWithDiffInfo& loser = *candidates[i];
            const std::string& name = loser.mConfig.mName;
            // A Modified loser has its earlier version running, so the new one is dropped and the
            // old one must stop too; otherwise it would share the input with the winner.
            if (loser.mDiff == ConfigDiffKind::Modified) {
                LOG_WARNING(sLogger,
                            ("global singleton plugin found, but another older config or smaller name config already "
                             "exists",
                             "skip current object")("config", name));
                scan.pipelines.mRemoved.push_back(name);
            } else if (loser.mDiff == ConfigDiffKind::Unchanged) {
                // The file did not change, but a candidate that sorts before it has appeared, for
                // instance a new file with an earlier creation time, so the running pipeline gives
                // way. An Added loser gets no entry in either branch; while its file stays
                // unchanged and nothing runs under its name, HandleUnchanged enters it again at
                // later scans.
                LOG_WARNING(sLogger,
                            ("existing valid config with global singleton plugin, but another older config or smaller "
                             "name config found",
                             "prepare to stop current running pipeline")("config", name));
                scan.pipelines.mRemoved.push_back(name);
            }
        }
    }
}

} // namespace ferrow
