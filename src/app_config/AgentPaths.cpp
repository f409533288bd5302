/*
 * Derives the agent's directories and file names from FLAGS_ferrow_mode, the directory flags, the
 * execution directory and the system configuration directory held by AppConfig. CreateAgentDirs
 * settles the mode and the base-directory flags; the getters then read them, many through a
 * CachedPath that freezes the first non-empty answer. CreateAgentDirs and the setting of the
 * system configuration directory must therefore come before the first getter that caches a value
 * built from them. Functions without a cache work out their answer at each call and follow later
 * changes, except for the parts they take from a cached getter.
 */
#include "app_config/AgentPaths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <vector>

#include "app_config/AppConfig.h"
#include "common/FerrowCommonFlags.h"
#include "common/FileSystemUtil.h"
#include "common/StringTools.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

// A path computed on first use and kept; an empty result is computed again.
class CachedPath {
public:
    // Registration takes no lock; the instances here are created during static initialization, and
    // ResetAgentPathCachesForTest finds them through this list.
    CachedPath() { Registry().push_back(this); }

    // The lock is held while compute runs, so concurrent first callers get one computation.
    // compute may call the getter of another cache, as the send buffer directory does with the
    // data directory, but must not come back to its own, since std::mutex is not recursive. The
    // result is a copy because Reset may clear mValue at any time.
    std::string Get(const std::function<std::string()>& compute) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mValue.empty()) {
            mValue = compute();
        }
        return mValue;
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(mMutex);
        mValue.clear();
    }

    // A function-local static, so the list exists before the first constructor uses it, whatever
    // the order of initialization.
    static std::vector<CachedPath*>& Registry() {
        static auto* sAll = new std::vector<CachedPath*>();
        return *sAll;
    }

private:
    std::mutex mMutex;
    std::string mValue;
};

// Never destroyed: threads may still ask for paths while the process exits.
CachedPath& sConfDir = *new CachedPath();
CachedPath& sLogDir = *new CachedPath();
CachedPath& sRunDir = *new CachedPath();
CachedPath& sDataDir = *new CachedPath();
CachedPath& sThirdPartyDir = *new CachedPath();
CachedPath& sSendBufferDir = *new CachedPath();
CachedPath& sHistoryCheckpointDir = *new CachedPath();
CachedPath& sGoLogConfDir = *new CachedPath();
CachedPath& sPrometheusAuthPath = *new CachedPath();
CachedPath& sGoCheckpointDir = *new CachedPath();
CachedPath& sAppInfoFile = *new CachedPath();
CachedPath& sDockerPathConfig = *new CachedPath();

// Read from AppConfig at each call; the value only becomes fixed where a CachedPath stores it.
const std::string& SysConfDir() {
    return AppConfig::GetInstance()->GetFerrowSysConfDir();
}

// Returns the path even if it could not be created. The result is never empty, so it is cached
// either way and the attempt is made once per cache fill.
std::string ComputeDataDir() {
    std::string dir = FLAGS_ferrow_mode ? SysConfDir() + "checkpoint/" : FLAGS_data_dir + "/";
    if (!PathExists(dir)) {
        if (Mkdirs(dir)) {
            LOG_INFO(sLogger, ("create data dir success", dir));
        } else {
            LOG_ERROR(sLogger, ("create data dir failed", dir));
        }
    }
    return dir;
}

// value points at the flag itself, so the loop in CreateAgentDirs changes the flag in place and
// the getters see the final path.
struct BaseDir {
    const char* flagName;
    const char* envName;
    std::string* value;
};

} // namespace

void CreateAgentDirs() {
    // Read first because the mode decides whether the base directories are handled at all. If the
    // text cannot be converted, the flag keeps the value it had.
    if (const char* mode = getenv("FERROW_MODE")) {
        try {
            FLAGS_ferrow_mode = BoolFromString(mode);
        } catch (const std::exception& e) {
            std::cout << "load config from env error, env_name:FERROW_MODE, error:" << e.what() << std::endl;
        }
    }
    if (FLAGS_ferrow_mode) {
        return;
    }
    std::string exeDir = GetProcessExecutionDir();
    const BaseDir dirs[] = {
        {"conf_dir", "ZEPT_CONF_DIR", &FLAGS_conf_dir},
        {"logs_dir", "ZEPT_LOGS_DIR", &FLAGS_logs_dir},
        {"data_dir", "ZEPT_DATA_DIR", &FLAGS_data_dir},
        {"run_dir", "ZEPT_RUN_DIR", &FLAGS_run_dir},
        {"third_party_dir", "ZEPT_THIRD_PARTY_DIR", &FLAGS_third_party_dir},
    };
    for (const BaseDir& d : dirs) {
        try {
            // The environment wins over the flag. A variable that is set but empty also counts and
            // leads to the execution directory below.
            if (const char* env = getenv(d.envName)) {
                *d.value = env;
            }
        } catch (const std::exception& e) {
            std::cout << "load config from env error, env_name:" << d.flagName << "\terror:" << e.what() << std::endl;
        }
        std::string& value = *d.value;
        // An empty value means the execution directory, and a relative one is resolved against it,
        // so the result does not depend on the working directory.
        value = value.empty() ? exeDir : AbsolutePath(value, exeDir);
        if (!PathExists(value)) {
            if (Mkdirs(value)) {
                std::cout << value << " dir is not existing, create done" << std::endl;
            } else {
                // Before the logger exists: the console is the only place to say it.
                const int err = errno;
                // err was saved before any output because stream calls may change errno.
                std::cerr << value << " dir is not existing, create failed: " << std::strerror(err) << std::endl;
                exit(kAgentDirUnusableStatus);
            }
        }
    }
}

// Only adds a separator and never removes one: "/a" and "b" give "/a/b", "/a" and "" give "/a/",
// while "/a/" and "/b" give "/a//b".
std::string JoinPath(const std::string& left, const std::string& right) {
    if (left.empty() || left.back() == '/' || (!right.empty() && right.front() == '/')) {
        return left + right;
    }
    return left + "/" + right;
}

// The standard layout adds the closing "/" because callers append file names directly.
std::string GetAgentConfDir() {
    return sConfDir.Get([] { return FLAGS_ferrow_mode ? GetProcessExecutionDir() : FLAGS_conf_dir + "/"; });
}

std::string GetAgentLogDir() {
    return sLogDir.Get([] { return FLAGS_ferrow_mode ? GetProcessExecutionDir() : FLAGS_logs_dir + "/"; });
}

std::string GetAgentRunDir() {
    return sRunDir.Get([] { return FLAGS_ferrow_mode ? GetProcessExecutionDir() : FLAGS_run_dir + "/"; });
}

std::string GetAgentDataDir() {
    return sDataDir.Get(ComputeDataDir);
}

// In the compatibility layout this freezes the system configuration directory as it is at the
// first call.
std::string GetAgentThirdPartyDir() {
    return sThirdPartyDir.Get([] { return FLAGS_ferrow_mode ? SysConfDir() : FLAGS_third_party_dir + "/"; });
}

// The standard layout fills this cache from GetAgentDataDir, so the data directory's lock is taken
// inside this one, and the first call may create that directory.
std::string GetAgentSendBufferDir() {
    return sSendBufferDir.Get([] { return FLAGS_ferrow_mode ? GetProcessExecutionDir() : GetAgentDataDir(); });
}

std::string GetAgentHistoryCheckpointDir() {
    return sHistoryCheckpointDir.Get(
        [] { return FLAGS_ferrow_mode ? GetProcessExecutionDir() : GetAgentDataDir(); });
}

// Cached only in the compatibility layout; the standard one asks AppConfig each time and follows a
// later change of the directory.
std::string GetAgentGoLogConfDir() {
    if (!FLAGS_ferrow_mode) {
        return SysConfDir();
    }
    return sGoLogConfDir.Get(GetProcessExecutionDir);
}

std::string GetAgentPrometheusAuthorizationPath() {
    if (!FLAGS_ferrow_mode) {
        return SysConfDir();
    }
    return sPrometheusAuthPath.Get(GetProcessExecutionDir);
}

std::string GetAgentGoCheckpointDir() {
    if (!FLAGS_ferrow_mode) {
        return GetAgentDataDir();
    }
    return sGoCheckpointDir.Get(SysConfDir);
}

// Not cached. JoinPath copes with a directory that ends in "/" as well as one that does not.
std::string GetExactlyOnceCheckpointDir() {
    return FLAGS_ferrow_mode ? JoinPath(SysConfDir(), "checkpoint_v2")
                             : JoinPath(GetAgentDataDir(), "exactly_once_checkpoint");
}

// The flag holds the name of an environment variable, not a path. A variable that is unset or
// empty falls back to FLAGS_quenlo_config.
std::string GetAgentConfigFile() {
    if (!FLAGS_ferrow_mode) {
        return "harvane_config.json";
    }
    const char* env = getenv(FLAGS_quenlo_config_env_name.c_str());
    if (env != nullptr && env[0] != '\0') {
        return env;
    }
    return FLAGS_quenlo_config;
}

std::string GetAgentAppInfoFile() {
    return sAppInfoFile.Get(
        [] { return GetAgentRunDir() + (FLAGS_ferrow_mode ? FLAGS_app_info_file : std::string("app_info.json")); });
}

std::string GetAgentDockerPathConfig() {
    return sDockerPathConfig.Get([] {
        return FLAGS_ferrow_mode ? GetProcessExecutionDir() + FLAGS_quenlo_docker_file_path_config
                                 : GetAgentDataDir() + "docker_path_config.json";
    });
}

// In the compatibility layout the flag is the whole path and no directory is put before it; the
// same holds for the ad hoc checkpoint directory.
std::string GetCheckPointFilePath() {
    return FLAGS_ferrow_mode ? FLAGS_check_point_filename : GetAgentDataDir() + "file_check_point";
}

std::string GetAdhocCheckpointDirPath() {
    return FLAGS_ferrow_mode ? FLAGS_adhoc_check_point_file_dir : GetAgentDataDir() + "adhoc_checkpoint";
}

std::string GetCrashStackFilePath() {
    return FLAGS_ferrow_mode ? GetProcessExecutionDir() + FLAGS_crash_stack_file_name
                             : GetAgentDataDir() + "backtrace.dat";
}

std::string GetLocalEventDataFilePath() {
    return FLAGS_ferrow_mode ? FLAGS_local_event_data_file_name : SysConfDir() + "local_event.json";
}

std::string GetInotifyWatcherDirsDumpFileName() {
    return FLAGS_ferrow_mode ? GetProcessExecutionDir() + FLAGS_inotify_watcher_dirs_dump_filename
                             : GetAgentRunDir() + "inotify_watcher_dirs";
}

std::string GetAgentLoggerName() {
    return FLAGS_ferrow_mode ? "/ondral/zaq/quenlo" : "/ondral/harvane";
}

std::string GetAgentLogName() {
    return "harvane.LOG";
}

std::string GetPluginLogName() {
    return "go_plugin.LOG";
}

std::string GetVersionTag() {
    return "harvane_version";
}

std::string GetMonitorInfoFileName() {
    return "harvane_monitor_info";
}

std::string GetSendBufferFileNamePrefix() {
    return FLAGS_ferrow_mode ? "ferrow_buffer_file_" : "send_buffer_file_";
}

std::string GetContinuousPipelineConfigDir() {
    return FLAGS_ferrow_mode ? "config" : "continuous_pipeline_config";
}

std::string GetGoPluginCheckpoint() {
    return FLAGS_ferrow_mode ? "checkpoint" : "go_plugin_checkpoint";
}

// Existence is the whole test: a directory that is already there returns true, with no write tried
// and content unused.
bool CreateDirAndCheckWritable(const std::string& content, std::string& errMsg, const std::string& dir) {
    if (!FLAGS_ferrow_mode) {
        std::string dataDir = GetAgentDataDir();
        if (PathExists(dataDir)) {
            return true;
        }
        // GetAgentDataDir tries to create the directory only when its cache is filled, so this
        // covers one that failed then or was removed since.
        if (Mkdirs(dataDir)) {
            return true;
        }
        errMsg = "create data dir failed, errno is " + std::to_string(errno);
        return false;
    }
    std::string target = dir.empty() ? GetProcessExecutionDir() : dir;
    if (PathExists(target)) {
        return true;
    }
    // Reached only for a missing directory, so a configuration file in an existing one is never
    // overwritten here.
    if (!Mkdir(target)) {
        errMsg = "create execution dir failed, errno is " + std::to_string(errno);
        return false;
    }
    if (content.empty()) {
        return true;
    }
    // The configuration may hold credentials: readable by the owner only.
    std::string writeErr;
    // The name is appended without a separator, so dir must end in "/".
    if (!AtomicWriteFile(target + FLAGS_quenlo_config, content, writeErr, 0600)) {
        errMsg = "open " + FLAGS_quenlo_config + " to write failed, errno is " + std::to_string(errno);
        return false;
    }
    return true;
}

// Each cache is cleared under its own lock, not all at once, so no other thread should ask for
// paths during a switch of layouts.
void ResetAgentPathCachesForTest() {
    for (CachedPath* p : CachedPath::Registry()) {
        p->Reset();
    }
}

} // namespace ferrow
