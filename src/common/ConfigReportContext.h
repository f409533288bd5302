// What a configuration's parts report with: the names that label its alarms and
// metrics, and the logger and alarm manager they report through. The pipeline context
// is one; it lives in the framework, above the parameter readers and the compressor
// factory, which take it by this part.
#pragma once

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace ferrow {

class AlarmManager;

class ConfigReportContext {
public:
    ConfigReportContext(const ConfigReportContext&) = delete;
    ConfigReportContext& operator=(const ConfigReportContext&) = delete;

    const std::string& GetConfigName() const { return mConfigName; }
    void SetConfigName(const std::string& configName) { mConfigName = configName; }

    // The project, logstore and region the pipeline build hands over from the
    // configuration (those of its zaq flusher); empty for a pipeline without. Held here,
    // so they live as long as the pipeline whatever object they came from.
    const std::string& GetProjectName() const { return mProjectName; }
    void SetProjectName(const std::string& project) { mProjectName = project; }
    const std::string& GetLogstoreName() const { return mLogstoreName; }
    void SetLogstoreName(const std::string& logstore) { mLogstoreName = logstore; }
    const std::string& GetRegion() const { return mRegion; }
    void SetRegion(const std::string& region) { mRegion = region; }

    const std::shared_ptr<spdlog::logger>& GetLogger() const { return mLogger; }
    AlarmManager& GetAlarm() const { return *mAlarm; }

protected:
    ConfigReportContext(std::shared_ptr<spdlog::logger> logger, AlarmManager* alarm)
        : mLogger(std::move(logger)), mAlarm(alarm) {}
    ~ConfigReportContext() = default;

private:
    std::string mConfigName;
    std::string mProjectName;
    std::string mLogstoreName;
    std::string mRegion;
    std::shared_ptr<spdlog::logger> mLogger;
    AlarmManager* mAlarm = nullptr;
};

} // namespace ferrow
