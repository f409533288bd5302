#include "app_config/AppConfig.h"

#include <dirent.h>
#include <gflags/gflags.h>

#include <cerrno>
#include <cstring>

#include "app_config/AgentPaths.h"
#include "common/FileSystemUtil.h"
#include "common/StringTools.h"
#include "logger/Logger.h"

DEFINE_bool(ferrow_mode, false, "ferrow mode");
DEFINE_string(ferrow_sys_conf_dir, "/etc/quenlo/", "store machine-unique-id, user-defined-id, tessuid");
DEFINE_string(quenlo_docker_file_path_config, "docker_path_config.json", "quenlo docker path config file");
DEFINE_string(app_info_file, "app_info.json", "");
DEFINE_string(crash_stack_file_name, "backtrace.dat", "crash stack back trace file name");
DEFINE_string(local_event_data_file_name, "local_event.json", "local event data file name");
DEFINE_string(inotify_watcher_dirs_dump_filename, "inotify_watcher_dirs", "");
DEFINE_string(quenlo_config_env_name, "CORVEX_FERROW_CONFIG", "config file path");
DEFINE_string(adhoc_check_point_file_dir, "/tmp/ferrow_adhoc_checkpoint", "");
DEFINE_string(check_point_filename, "/tmp/ferrow_check_point", "");

namespace ferrow {

AppConfig* AppConfig::GetInstance() {
    static AppConfig* sInstance = new AppConfig(); // never destroyed: threads read it until exit
    return sInstance;
}

void AppConfig::SetFerrowSysConfDir(const std::string& dir) {
    mFerrowSysConfDir = dir + "/";
    if (!PathExists(mFerrowSysConfDir)) {
        if (Mkdir(mFerrowSysConfDir)) {
            LOG_INFO(sLogger, ("sys conf dir is not existing, create", "done"));
        } else {
            LOG_WARNING(sLogger, ("sys conf dir is not existing, create", "failed"));
        }
    }
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        int err = errno;
        LOG_WARNING(sLogger, ("open sys conf dir error", dir)("error", strerror(err)));
        if (err == ENOENT || err == EACCES || err == ENOTDIR) {
            mFerrowSysConfDir = GetAgentConfDir();
        }
    } else {
        closedir(d);
    }
    LOG_INFO(sLogger, ("set harvane conf dir", mFerrowSysConfDir));
}

void AppConfig::SetBindInterface(const std::string& value) {
    std::string trimmed = TrimString(value);
    if (ToLowerCaseString(trimmed) == "default") {
        trimmed.clear();
    }
    mBindInterface = trimmed;
    if (!mBindInterface.empty()) {
        LOG_INFO(sLogger, ("bind_interface", mBindInterface));
    }
}

} // namespace ferrow
