// What every part of one pipeline knows about the pipeline as a whole: its
// configuration name, the logger and alarm manager through which its parts report,
// and the project, logstore and region that label its alarms. A pipeline holds one
// and hands a pointer to it to its plug-ins. The accessors are inline so that the
// parameter readers below the pipeline need only this header.
#pragma once

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace ferrow {

class AlarmManager;

class CollectionPipelineContext {
public:
    // Logs through sLogger and raises alarms through AlarmManager::GetInstance().
    CollectionPipelineContext();
    CollectionPipelineContext(const CollectionPipelineContext&) = delete;
    CollectionPipelineContext& operator=(const CollectionPipelineContext&) = delete;

    const std::string& GetConfigName() const { return mConfigName; }
    void SetConfigName(const std::string& configName) { mConfigName = configName; }

    const std::shared_ptr<spdlog::logger>& GetLogger() const { return mLogger; }
    AlarmManager& GetAlarm() const { return *mAlarm; }

    // Project, logstore and region of the pipeline's zaq flusher; empty while the
    // pipeline has none.
    const std::string& GetProjectName() const { return sEmptyString; }
    const std::string& GetLogstoreName() const { return sEmptyString; }
    const std::string& GetRegion() const { return sEmptyString; }

private:
    inline static const std::string sEmptyString;

    std::string mConfigName;
    std::shared_ptr<spdlog::logger> mLogger;
    AlarmManager* mAlarm = nullptr;
};

} // namespace ferrow
