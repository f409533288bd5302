// Base of the remote configuration providers. A provider delivers configurations as
// files in two directories of its own, {conf}/<pipeline-configuration dir>/<name> and
// {conf}/instance_config/<name>; the base creates them and hands each, with the mutex
// that guards it, to the watcher that scans it. A provider holds a directory's mutex
// around every change to a file there, so a scan never sees a half-applied update.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace ferrow {

class ConfigProvider {
public:
    ConfigProvider() = default;
    ConfigProvider(const ConfigProvider&) = delete;
    ConfigProvider& operator=(const ConfigProvider&) = delete;

    // Sets both directories for `name`, creates each with its parents (a failure is
    // ignored: the watcher reports a missing directory at every scan) and registers
    // each with its watcher. Each provider's override calls it first.
    virtual void Init(const std::string& name);
    // Ends the provider's update thread; called at exit.
    virtual void Stop() = 0;
    virtual ~ConfigProvider() = default;

protected:
    std::filesystem::path mPipelineConfigDir;
    std::filesystem::path mInstanceConfigDir;
    std::mutex mPipelineConfigDirMutex;
    std::mutex mInstanceConfigDirMutex;
};

} // namespace ferrow
