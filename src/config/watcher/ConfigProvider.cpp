#include "config/watcher/ConfigProvider.h"

#include <system_error>

#include "app_config/AgentPaths.h"
#include "app_config/AppConfig.h"
#include "config/watcher/InstanceConfigWatcher.h"
#include "config/watcher/PipelineConfigWatcher.h"

namespace ferrow {

void ConfigProvider::Init(const std::string& name) {
    const std::filesystem::path conf = AppConfig::GetInstance()->GetFerrowSysConfDir();
    mPipelineConfigDir = conf / GetContinuousPipelineConfigDir() / name;
    mInstanceConfigDir = conf / "instance_config" / name;

    std::error_code ec;
    std::filesystem::create_directories(mPipelineConfigDir, ec);
    PipelineConfigWatcher::GetInstance()->AddSource(mPipelineConfigDir.string(), &mPipelineConfigDirMutex);
    std::filesystem::create_directories(mInstanceConfigDir, ec);
    InstanceConfigWatcher::GetInstance()->AddSource(mInstanceConfigDir.string(), &mInstanceConfigDirMutex);
}

} // namespace ferrow
