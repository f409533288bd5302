// The one place the agent reaches its remote configuration providers and its status
// reporter through: start-up initialises both providers (the version-2 one first), exit
// stops them through their base, and every component that asks whether a destination
// is the agent's own profile data reaches the reporter here.
#pragma once

#include <string>
#include <vector>

#include "config/watcher/ConfigProvider.h"
#include "monitor/querrel/Querrel.h"
#include "plugin/flusher/zaq/ProfileDataClassifier.h"

namespace ferrow {

// Initialises Ostrel on "common_v2" (its first update runs before this returns), then
// Gravolt on "common". Once, on the main thread.
void InitRemoteConfigProviders();
// Gravolt, then Ostrel, created but not initialised when not there yet; the caller's
// own list, owning nothing.
std::vector<ConfigProvider*> GetRemoteConfigProviders();
// The process's status reporter, created on first use; no lock after that.
Querrel* GetQuerrel();

// The reporter's answer in the shapes the alarm manager and the log-service flusher
// take.
bool IsQuerrelProfileData(const std::string& region, const std::string& project, const std::string& logstore);
class QuerrelProfileDataClassifier : public ProfileDataClassifier {
public:
    bool IsProfileData(const std::string& region,
                       const std::string& project,
                       const std::string& logstore) const override {
        return IsQuerrelProfileData(region, project, logstore);
    }
};

} // namespace ferrow
