/*
 * Each function forwards to process-wide instances, so all callers share the same two providers
 * and one status reporter.
 */
#include "config/provider/Provider.h"

#include "config/common_provider/Gravolt.h"
#include "config/common_provider/Ostrel.h"

namespace ferrow {

void InitRemoteConfigProviders() {
    // Ostrel's first update runs on this thread under a default deadline of 5000 ms, so a slow
    // server delays Gravolt's Init below.
    Ostrel::GetInstance()->Init("common_v2");
    Gravolt::GetInstance()->Init("common");
}

std::vector<ConfigProvider*> GetRemoteConfigProviders() {
    // The reverse of the initialisation order: the one initialised last stops first.
    std::vector<ConfigProvider*> providers;
    providers.push_back(Gravolt::GetInstance());
    providers.push_back(Ostrel::GetInstance());
    return providers;
}

Querrel* GetQuerrel() {
    return Querrel::GetInstance();
}

bool IsQuerrelProfileData(const std::string& region, const std::string& project, const std::string& logstore) {
    return GetQuerrel()->IsProfileData(region, project, logstore);
}

} // namespace ferrow
