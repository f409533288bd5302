/*
 * Keeps the running tasks in a map by configuration name and brings it in line with each diff.
 * UpdatePipelines handles removals itself and sends modified and added configurations through
 * ApplyConfig, which builds first and touches the map only when the build succeeds. Each name
 * handled ends in one status report: deleted, failed or applied.
 */
#include "task_pipeline/TaskPipelineManager.h"

#include <utility>

#include "config/ConfigDiff.h"
#include "config/ConfigFeedbackReceiver.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

namespace {
// Lets FindPipelineByName return a reference for an absent name without adding a map entry.
const std::unique_ptr<TaskPipeline> kNoPipeline;

void ReportTaskPipelineStatus(const std::string& name, ConfigFeedbackStatus status) {
    ConfigFeedbackReceiver::GetInstance()->FeedbackContinuousPipelineConfigStatus(name, status);
}
} // namespace

TaskPipelineManager* TaskPipelineManager::GetInstance() {
    static TaskPipelineManager sInstance;
    return &sInstance;
}

void TaskPipelineManager::UpdatePipelines(TaskConfigDiff& diff) {
    for (const std::string& name : diff.mRemoved) {
        auto it = mPipelineNameEntityMap.find(name);
        if (it != mPipelineNameEntityMap.end()) {
            it->second->Stop(true);
            mPipelineNameEntityMap.erase(it);
        }
        // Reported even when nothing ran under the name, as after a first build that failed.
        ReportTaskPipelineStatus(name, ConfigFeedbackStatus::DELETED);
    }
    for (TaskConfig& config : diff.mModified) {
        ApplyConfig(std::move(config));
    }
    for (TaskConfig& config : diff.mAdded) {
        ApplyConfig(std::move(config));
    }
}

void TaskPipelineManager::ApplyConfig(TaskConfig&& config) {
    // Copied because Init takes the configuration over, while the map, the logs and the reports
    // still need the name.
    const std::string name = config.mName;
    // A name that runs is replaced whichever list it came in: its task is stopped
    // first, never left running unowned.
    auto it = mPipelineNameEntityMap.find(name);
    const bool running = it != mPipelineNameEntityMap.end();

    auto pipeline = std::make_unique<TaskPipeline>();
    if (!pipeline->Init(std::move(config))) {
        // Destroys the half-built pipeline before the failure is reported; the map still holds the
        // old task, if there is one.
        pipeline.reset();
        const std::string message = running ? "failed to build task for existing config"
                                            : "failed to build task for new config";
        const std::string action = running ? "keep current task running" : "skip current object";
        LOG_WARNING(sLogger, (message.c_str(), action)("config", name));
        AlarmManager::GetInstance()->SendAlarm(CATEGORY_CONFIG_ALARM, message + ": " + action + ", config: " + name);
        ReportTaskPipelineStatus(name, ConfigFeedbackStatus::FAILED);
        return;
    }
    if (running) {
        LOG_INFO(sLogger,
                 ("task building for existing config succeeded", "stop the old task and start the new one")("config",
                                                                                                            name));
        // Stop must come before the assignment, which destroys the old pipeline and its plug-in
        // without stopping them.
        it->second->Stop(false);
        it->second = std::move(pipeline);
        it->second->Start();
    } else {
        LOG_INFO(sLogger, ("task building for new config succeeded", "begin to start task")("config", name));
        // The map owns the pipeline before it starts, so the reference stays valid through Start.
        TaskPipeline& added = *(mPipelineNameEntityMap[name] = std::move(pipeline));
        added.Start();
    }
    ReportTaskPipelineStatus(name, ConfigFeedbackStatus::APPLIED);
}

const std::unique_ptr<TaskPipeline>& TaskPipelineManager::FindPipelineByName(const std::string& name) const {
    auto it = mPipelineNameEntityMap.find(name);
    return it == mPipelineNameEntityMap.end() ? kNoPipeline : it->second;
}

std::vector<std::string> TaskPipelineManager::GetAllPipelineNames() const {
    std::vector<std::string> names;
    names.reserve(mPipelineNameEntityMap.size());
    for (const auto& entry : mPipelineNameEntityMap) {
        names.push_back(entry.first);
    }
    return names;
}

} // namespace ferrow
