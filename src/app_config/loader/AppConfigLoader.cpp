#include "app_config/loader/AppConfigLoader.h"

#include <dirent.h>
#include <gflags/gflags.h>
#include <json/value.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "app_config/AgentPaths.h"
#include "app_config/AppConfig.h"
#include "app_config/ConfigText.h"
#include "app_config/loader/AgentConfigKeys.h"
#include "common/FerrowCommonFlags.h"
#include "common/FileSystemUtil.h"
#include "common/ForeignWritable.h"
#include "common/JsonFile.h"
#include "common/JsonUtil.h"
#include "common/SecretSettings.h"
#include "common/StringTools.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

namespace {

// The secret settings `document` holds (a value that RedactSettingValue hides), named as
// ParseJsonToFlags reads them ("a": {"b": v} is "a_b"), each once.
void CollectSecretSettings(const Json::Value& document, const std::string& prefix, std::vector<std::string>& names) {
    if (!document.isObject()) {
        return;
    }
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string fullName = prefix.empty() ? it.name() : prefix + "_" + it.name();
        if (it->isObject()) {
            CollectSecretSettings(*it, fullName, names);
        } else if (IsSecretSettingName(fullName) && it->isConvertibleTo(Json::stringValue)) {
            const std::string value = it->asString();
            if (RedactSettingValue(fullName, value) != value
                && std::find(names.begin(), names.end(), fullName) == names.end()) {
                names.push_back(fullName);
            }
        }
    }
}

// A file holding a secret must be readable by the agent's user only.
void WarnIfSharedFileHoldsSecrets(const std::string& path, const Json::Value& document) {
    std::vector<std::string> names;
    CollectSecretSettings(document, "", names);
    struct stat info {};
    if (names.empty() || stat(path.c_str(), &info) != 0 || (info.st_mode & (S_IRGRP | S_IROTH)) == 0) {
        return;
    }
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
    LOG_WARNING(sLogger,
                ("agent configuration file holding secrets is readable by other users", path)(
                    "secret settings", ToCommaSeparatedString(names))("mode", mode)(
                    "advice", "make it readable by the agent's user only (chmod 600)"));
}

// A file or directory of the agent configuration that a user other than the agent's
// own (or root) may write would hand that user the agent's rights: refused, with an
// error line and an alarm that name it, its mode and its owner.
bool RefusedConfigPath(const std::string& path) {
    std::string why;
    if (!IsForeignWritablePath(path, why)) {
        return false;
    }
    LOG_ERROR(sLogger,
              ("agent configuration path refused, a user other than the agent's may write it", path)("reason", why));
    AlarmManager::GetInstance()->SendAlarm(
        FERROW_CONFIG_ALARM,
        "agent configuration path refused, a user other than the agent's may write it: " + path + ": " + why);
    return true;
}

std::string ParentDir(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

void WarnIfAgentConfigFileUnread(const std::string& execDir, const std::string& instanceConfigDir) {
    // The file the other layout reads, found where that layout looks for it: an operator
    // who wrote it expects it to be read.
    const std::string path = IsRelativePath(FLAGS_quenlo_config) ? execDir + FLAGS_quenlo_config
                                                                 : FLAGS_quenlo_config;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return;
    }
    LOG_WARNING(sLogger,
                ("agent configuration file not read in the default layout", path)(
                    "advice",
                    "start the agent with --ferrow_mode=true to read it, or set its keys in an instance "
                    "configuration in "
                        + instanceConfigDir));
}

} // namespace

bool AppConfigLoader::LoadAppConfig(const std::string& configFile) {
    mConfig.mDockerFilePathConfig = GetAgentDockerPathConfig();
    if (FLAGS_ferrow_mode) {
        LoadAgentConfigFile(configFile);
    } else {
        mConfig.SetFerrowSysConfDir(AbsolutePath(GetAgentConfDir(), mConfig.mProcessExecutionDir));
        WarnIfAgentConfigFileUnread(mConfig.mProcessExecutionDir, mConfig.GetLocalInstanceConfigDir());
    }
    mConfig.LoadLocalInstanceConfig();
    if (!FLAGS_ferrow_mode) {
        // This layout's agent configuration: the local instance configurations.
        WarnAgentConfigKeyProblems(*mConfig.mLocalConfig, mConfig.GetLocalInstanceConfigDir());
    }
    mConfig.ParseJsonToFlags(*mConfig.mLocalConfig);
    mConfig.ParseEnvToFlags();
    LoadResourceConf(*mConfig.mLocalConfig);
    LoadOtherConf(*mConfig.mLocalConfig);
    return mConfig.CheckAndResetProxyEnv();
}

void AppConfigLoader::LoadAgentConfigFile(const std::string& configFile) {
    Json::Value document(Json::objectValue);
    bool parsed = false;
    mConfig.mAgentConfigUnusable = false;
    if (!configFile.empty()) {
        const char* failure = nullptr;
        std::string reason;
        const std::string path = IsRelativePath(configFile) ? mConfig.mProcessExecutionDir + configFile : configFile;
        std::string refused;
        for (const std::string& checked : {ParentDir(path), path}) {
            if (refused.empty() && IsForeignWritablePath(checked, reason) && RefusedConfigPath(checked)) {
                refused = checked;
            }
        }
        constexpr int kRefused = -1;
        switch (refused.empty() ? ParseConfig(configFile, document, &reason) : kRefused) {
            case kRefused:
                failure = "start config refused, a user other than the agent's may write it";
                reason = refused + ": " + reason;
                mConfig.mAgentConfigUnusable = true;
                break;
            case kParseConfigOk:
                // Keys are read from an object only; an array at the top is not a configuration.
                parsed = document.isObject();
                failure = parsed ? nullptr : "start config is not valid json";
                reason = "not a JSON object";
                mConfig.mAgentConfigUnusable = !parsed;
                break;
            case kParseConfigNotFound: {
                failure = "can not find start config";
                // There but unreadable (a directory, no permission, a dangling link).
                struct stat entry {};
                mConfig.mAgentConfigUnusable = lstat(path.c_str(), &entry) == 0 || errno != ENOENT;
                break;
            }
            default:
                failure = "start config is not valid json";
                mConfig.mAgentConfigUnusable = true;
                break;
        }
        if (failure != nullptr) {
            // The operator must learn which file failed, and where. A missing file leaves
            // the settings at their defaults; a broken one would also lose where the
            // pipelines are, so the agent ends (Application::Init).
            document = Json::Value(Json::objectValue);
            const std::string action = mConfig.mAgentConfigUnusable
                ? "the agent ends with exit status " + std::to_string(kAgentConfigUnusableStatus)
                    + ": mend the file and start it again"
                : std::string("the agent runs on the defaults of its settings");
            LOG_ERROR(sLogger, (failure, configFile)("file", path)("reason", reason)("action", action));
            AlarmManager::GetInstance()->SendAlarm(
                FERROW_CONFIG_ALARM, std::string(failure) + ": " + path + ": " + reason, "", "", "", "");
        }
    }
    if (parsed) {
        RememberSecretValues(document);
        WarnIfSharedFileHoldsSecrets(configFile, document);
        WarnAgentConfigKeyProblems(document, configFile);
    }
    std::string sysConfDir;
    if (parsed) {
        LoadStringParameter(sysConfDir, document, "ferrow_sys_conf_dir", "CORVEX_FERROW_SYS_CONF_DIR");
    }
    if (sysConfDir.empty()) {
        sysConfDir = FLAGS_ferrow_sys_conf_dir;
    }
    mConfig.SetFerrowSysConfDir(AbsolutePath(sysConfDir, mConfig.mProcessExecutionDir));
    LoadIncludeConfig(document);

    std::string text = document.toStyledString();
    {
        std::lock_guard<std::mutex> lock(mConfig.mAppConfigLock);
        mConfig.mFerrowConfigText = text;
    }
    LOG_INFO(sLogger, ("load ferrow config file, path", configFile));
    LOG_INFO(sLogger, ("load ferrow config file, detail", StyledForLog(document)));

    // The document stays the base of the local layer under the local instance
    // configurations (LoadInstanceConfig).
    mConfig.mAgentConfigFile = configFile;
    *mConfig.mAgentConfigDocument = document;
    mConfig.mLocalConfigKeyToConfigName.clear();
    for (const std::string& key : document.getMemberNames()) {
        mConfig.mLocalConfigKeyToConfigName[key] = configFile;
    }
    *mConfig.mLocalConfig = std::move(document);
}

void AppConfigLoader::LoadIncludeConfig(Json::Value& document) {
    std::string dirPath = FLAGS_default_include_config_path;
    if (!dirPath.empty() && dirPath[0] != '/') {
        dirPath = mConfig.mFerrowSysConfDir + dirPath + "/";
    }
    if (document.isObject() && document.isMember("include_config_path")
        && document["include_config_path"].isString()) {
        dirPath = document["include_config_path"].asString();
    }

    // A fragment directory others may write is not read.
    if (RefusedConfigPath(dirPath)) {
        return;
    }
    DIR* dir = opendir(dirPath.c_str());
    if (dir == nullptr) {
        int err = errno;
        if (err == ENOENT) {
            LOG_DEBUG(sLogger, ("opendir error, ENOENT, dir", dirPath));
        } else {
            LOG_ERROR(sLogger, ("opendir error: ", err)("dir", dirPath));
        }
        return;
    }
    // Only regular "*.json" files count; the entry's own type decides, so a symbolic
    // link is not followed.
    std::vector<std::string> paths;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (entry->d_type == DT_REG && name.size() > 4 && name.compare(name.size() - 5, 5, ".json") == 0) {
            paths.push_back(dirPath + "/" + name);
        }
    }
    closedir(dir);
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        Json::Value fragment;
        if (RefusedConfigPath(path) || ParseConfig(path, fragment) != kParseConfigOk || !fragment.isObject()) {
            continue;
        }
        WarnIfSharedFileHoldsSecrets(path, fragment);
        WarnAgentConfigKeyProblems(fragment, path);
        AppConfig::MergeJson(document, fragment);
        LOG_INFO(sLogger, ("merge sub config, file", path)("config", StyledForLog(fragment)));
    }
}


} // namespace ferrow
