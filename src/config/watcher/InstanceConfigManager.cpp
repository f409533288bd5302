/*
 * Keeps a map from name to configuration in step with the diffs handed to it. An update changes
 * the map and reports name by name, then passes the finished map to AppConfig; lookups return
 * shared pointers to the stored records.
 */
#include "config/watcher/InstanceConfigManager.h"

#include "app_config/AppConfig.h"
#include "config/ConfigFeedbackReceiver.h"

namespace ferrow {

InstanceConfigManager* InstanceConfigManager::GetInstance() {
    static InstanceConfigManager sInstance;
    return &sInstance;
}

void InstanceConfigManager::UpdateInstanceConfigs(InstanceConfigDiff& diff) {
    ConfigFeedbackReceiver* feedback = ConfigFeedbackReceiver::GetInstance();
    // Both lists take one path because operator[] inserts or replaces: a modification of a name
    // not held still ends in the map.
    for (const auto* list : {&diff.mAdded, &diff.mModified}) {
        for (const InstanceConfig& config : *list) {
            mInstanceConfigMap[config.mName] = std::make_shared<InstanceConfig>(config);
            feedback->FeedbackInstanceConfigStatus(config.mName, ConfigFeedbackStatus::APPLIED);
        }
    }
    for (const std::string& name : diff.mRemoved) {
        mInstanceConfigMap.erase(name);
        feedback->FeedbackInstanceConfigStatus(name, ConfigFeedbackStatus::DELETED);
    }
    // After both loops, so that replaced and erased names reach the agent settings in one step.
    AppConfig::GetInstance()->LoadInstanceConfig(mInstanceConfigMap);
}

std::shared_ptr<InstanceConfig> InstanceConfigManager::FindInstanceConfigByName(const std::string& name) const {
    auto it = mInstanceConfigMap.find(name);
    return it == mInstanceConfigMap.end() ? nullptr : it->second;
}

std::vector<std::string> InstanceConfigManager::GetAllConfigNames() const {
    std::vector<std::string> names;
    names.reserve(mInstanceConfigMap.size());
    for (const auto& entry : mInstanceConfigMap) {
        names.push_back(entry.first);
    }
    return names;
}

} // namespace ferrow
