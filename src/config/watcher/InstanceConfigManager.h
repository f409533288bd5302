// The instance configurations the agent holds, by name, and the applying of each
// instance diff: the manager takes the watcher's records, reports every outcome to
// the feedback receiver and hands the whole set to the agent configuration, which
// merges it into the agent's settings. Main thread only: no lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_config/InstanceConfig.h"

namespace ferrow {

// What one scan of the instance directories found, relative to what the manager holds.
struct InstanceConfigDiff {
    std::vector<InstanceConfig> mAdded;
    std::vector<InstanceConfig> mModified;
    std::vector<std::string> mRemoved;

    bool IsEmpty() const { return mAdded.empty() && mModified.empty() && mRemoved.empty(); }
};

class InstanceConfigManager {
public:
    static InstanceConfigManager* GetInstance();

    InstanceConfigManager(const InstanceConfigManager&) = delete;
    InstanceConfigManager& operator=(const InstanceConfigManager&) = delete;

    // Additions and modifications replace the record of their name (a handle taken
    // earlier keeps the old one) and report APPLIED; removals report DELETED, also for a
    // name never held. Then the agent configuration gets the whole set, once.
    void UpdateInstanceConfigs(InstanceConfigDiff& diff);
    // Empty when no configuration has the name.
    std::shared_ptr<InstanceConfig> FindInstanceConfigByName(const std::string& name) const;
    // Byte-wise name order.
    std::vector<std::string> GetAllConfigNames() const;

private:
    InstanceConfigManager() = default;

    std::map<std::string, std::shared_ptr<InstanceConfig>> mInstanceConfigMap;
};

} // namespace ferrow
