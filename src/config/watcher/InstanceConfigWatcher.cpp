/*
 * Turns a walk over the instance directories into a diff against the set the manager holds.
 * HandleFile sorts the files found, reading just the new and changed ones, and CheckConfigDiff
 * then finds removals among the held names that the walk did not see. The scan applies nothing
 * itself: its caller must pass the diff to the manager, as LoadLocalInstanceConfigDir does. A diff
 * that is dropped loses its additions and modifications, since their files count as unchanged at
 * the next scan.
 */
#include "config/watcher/InstanceConfigWatcher.h"

#include <json/value.h>

#include <unordered_set>

#include "config/ConfigUtil.h"
#include "logger/Logger.h"

namespace ferrow {

InstanceConfigWatcher* InstanceConfigWatcher::GetInstance() {
    static InstanceConfigWatcher sInstance;
    return &sInstance;
}

// Fetching the manager here completes its static before the watcher's own, so at exit the manager
// is destroyed after the singleton watcher that points to it.
InstanceConfigWatcher::InstanceConfigWatcher() : mInstanceConfigManager(InstanceConfigManager::GetInstance()) {
}

InstanceConfigDiff InstanceConfigWatcher::CheckConfigDiff() {
    InstanceConfigDiff diff;
    SeenNames seen;
    std::vector<ShadowedConfig> shadowed;
    // The region settings file is not an instance configuration and reserves no name.
    Walk(seen, shadowed, [&](const WalkedFile& file) { HandleFile(file, diff); }, "region_config");
    // Before the manager applies the diff and reports on the names in effect.
    ConfigFeedbackReceiver::GetInstance()->SetShadowedInstanceConfigs(shadowed);

    // Needs the finished walk. Presence of the file is what counts: a held name whose file was
    // seen but could not be loaded is not removed, and its old configuration stays.
    for (const std::string& name : mInstanceConfigManager->GetAllConfigNames()) {
        if (seen.count(name) == 0) {
            diff.mRemoved.push_back(name);
            LOG_INFO(sLogger,
                     ("existing valid config is removed", "prepare to stop current running instanceConfig")("config",
                                                                                                           name));
        }
    }
    EraseUnseenFileInfos(seen);

    if (diff.IsEmpty()) {
        LOG_DEBUG(sLogger, ("config files scan done", "no update"));
    } else {
        LOG_INFO(sLogger,
                 ("config files scan done", "got updates, begin to update instanceConfigs")("added", diff.mAdded.size())(
                     "modified", diff.mModified.size())("removed", diff.mRemoved.size()));
    }
    return diff;
}

void InstanceConfigWatcher::HandleFile(const WalkedFile& file, InstanceConfigDiff& diff) {
    if (file.state == FileState::kUnchanged) {
        LOG_DEBUG(sLogger, ("existing config file unchanged", "skip current object"));
        return;
    }
    const std::string& name = file.name;
    Json::Value detail;
    if (!LoadDetail(file.path, detail)) {
        return;
    }
    const bool enabled = IsConfigEnabled(name, detail);
    if (file.state == FileState::kNew) {
        if (enabled) {
            LOG_INFO(sLogger, ("new config found and passed topology check", "prepare to load instanceConfig")("config",
                                                                                                              name));
            diff.mAdded.emplace_back(name, std::move(detail), file.sourceDir);
        } else {
            LOG_INFO(sLogger, ("new config found and disabled", "skip current object")("config", name));
        }
        return;
    }
    const std::shared_ptr<InstanceConfig> running = mInstanceConfigManager->FindInstanceConfigByName(name);
    if (enabled && running) {
        // Compares parsed values, not text: adding blank lines to a file changes its size and
        // makes it kChanged, but the two documents are equal and no reload follows.
        if (detail == running->mDetail) {
            LOG_DEBUG(sLogger, ("existing valid config file modified, but no change found", "skip current object"));
            return;
        }
        LOG_INFO(sLogger,
                 ("existing valid config modified and passed topology check", "prepare to reload instanceConfig")(
                     "config", name));
        diff.mModified.emplace_back(name, std::move(detail), file.sourceDir);
    } else if (enabled) {
        LOG_INFO(sLogger,
                 ("existing invalid config modified and passed topology check", "prepare to load instanceConfig")(
                     "config", name));
        // Enabled but not held, for example a file that was disabled until this edit: it goes in
        // as an addition, not a modification.
        diff.mAdded.emplace_back(name, std::move(detail), file.sourceDir);
    } else if (running) {
        LOG_INFO(sLogger,
                 ("existing valid config modified and disabled", "prepare to stop current running instanceConfig")(
                     "config", name));
        diff.mRemoved.push_back(name);
    } else {
        LOG_INFO(sLogger, ("existing invalid config modified and disabled", "skip current object")("config", name));
    }
}

void LoadLocalInstanceConfigDir(const std::string& dir) {
    InstanceConfigWatcher* watcher = InstanceConfigWatcher::GetInstance();
    watcher->AddSource(dir);
    InstanceConfigDiff diff = watcher->CheckConfigDiff();
    // An empty diff is not applied, which spares AppConfig a merge of an unchanged set.
    if (!diff.IsEmpty()) {
        InstanceConfigManager::GetInstance()->UpdateInstanceConfigs(diff);
    }
}

} // namespace ferrow
