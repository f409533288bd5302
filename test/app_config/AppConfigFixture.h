// Fixture of the settings-object tests: fresh objects (the singleton's constructor is
// private) and the fields that only the loaders fill. Resets the cached agent paths.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app_config/AgentPaths.h"
#include "app_config/AppConfig.h"

namespace ferrow {

class AppConfigTest : public ::testing::Test {
protected:
    void SetUp() override { ResetAgentPathCachesForTest(); }
    void TearDown() override { ResetAgentPathCachesForTest(); }

    static std::unique_ptr<AppConfig> NewConfig() { return std::unique_ptr<AppConfig>(new AppConfig()); }
    static void SetBufferFiles(AppConfig& config, int32_t count, int32_t size) {
        config.mNumOfBufferFile = count;
        config.mLocalFileSize = size;
    }
    static void SetMemLimit(AppConfig& config, int64_t mb) { config.mMemUsageUpLimit = mb; }
    static std::vector<std::string>& HostPathBlacklist(AppConfig& config) { return config.mHostPathBlacklist; }
    static std::unordered_set<std::string>& InotifyBlackList(AppConfig& config) { return config.mInotifyBlackList; }
    static LogTagList& EnvTags(AppConfig& config) { return config.mEnvTags; }
};

} // namespace ferrow
