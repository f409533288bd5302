/*
 * Turns a provider's name into one directory per configuration kind and enters both in the
 * watchers' source lists.
 */
#include "config/watcher/ConfigProvider.h"

#include <system_error>

#include "app_config/AgentPaths.h"
#include "app_config/AppConfig.h"
#include "common/FileSystemUtil.h"
#include "config/watcher/InstanceConfigWatcher.h"
#include "config/watcher/PipelineConfigWatcher.h"

namespace ferrow {

void ConfigProvider::Init(const std::string& name) {
    const std::filesystem::path conf = AppConfig::GetInstance()->GetFerrowSysConfDir();
    mPipelineConfigDir = conf / GetContinuousPipelineConfigDir() / name;
    mInstanceConfigDir = conf / "instance_config" / name;

    // A failure is not logged: the watcher reports the directory while it is missing.
    MakeConfigDirs(mPipelineConfigDir);
    // The watcher keeps the mutex's address and locks it for each entry it walks, so this object
    // must outlive the scans. AddSource appends without looking for duplicates: run Init once.
    PipelineConfigWatcher::GetInstance()->AddSource(mPipelineConfigDir.string(), &mPipelineConfigDirMutex);
    MakeConfigDirs(mInstanceConfigDir);
    InstanceConfigWatcher::GetInstance()->AddSource(mInstanceConfigDir.string(), &mInstanceConfigDirMutex);
}

} // namespace ferrow
