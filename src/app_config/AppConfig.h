// The agent's process-wide settings object. Holds the system configuration directory
// that the directory functions of AgentPaths.h build on and the HTTP client's settings.
#pragma once

#include <gflags/gflags_declare.h>

#include <string>

DECLARE_bool(ferrow_mode);
DECLARE_string(quenlo_config_env_name);
DECLARE_string(ferrow_sys_conf_dir);
DECLARE_string(app_info_file);
DECLARE_string(crash_stack_file_name);
DECLARE_string(local_event_data_file_name);
DECLARE_string(inotify_watcher_dirs_dump_filename);
DECLARE_string(quenlo_docker_file_path_config);
DECLARE_string(adhoc_check_point_file_dir);
DECLARE_string(check_point_filename);

namespace ferrow {

class AppConfig {
public:
    static AppConfig* GetInstance();

    AppConfig(const AppConfig&) = delete;
    AppConfig& operator=(const AppConfig&) = delete;

    // Always ends with "/" once set; empty before the configuration is loaded.
    const std::string& GetFerrowSysConfDir() const { return mFerrowSysConfDir; }
    // Stores `dir` + "/", creating it (one level) when missing; falls back to the agent
    // configuration directory when it cannot be opened for lack of access or existence.
    void SetFerrowSysConfDir(const std::string& dir);

    // Host replacement through the DNS cache for every HTTP request; default on.
    // Both HTTP settings are set while the configuration loads and read without a lock.
    bool GetEnableHostIPReplace() const { return mEnableHostIPReplace; }
    void SetEnableHostIPReplace(bool enable) { mEnableHostIPReplace = enable; }
    // Local interface or address of every HTTP connection; empty means none.
    const std::string& GetBindInterface() const { return mBindInterface; }
    // Trims leading and trailing spaces; "default" in any letter case means none. A
    // value that is set is logged.
    void SetBindInterface(const std::string& value);

private:
    AppConfig() = default;

    std::string mFerrowSysConfDir;
    bool mEnableHostIPReplace = true;
    std::string mBindInterface;
};

} // namespace ferrow
