// The agent's process-wide settings object: resource and send limits, paths, identity
// overrides, file-discovery and network switches, black lists, the environment and file
// tags, and the configuration documents the settings came from. Nearly every subsystem
// reads it; the directory functions of AgentPaths.h build on its system configuration
// directory. Fields are written at start-up (and the tags by the main loop) and read
// from any thread without a lock; the file tags are published as immutable snapshots.
#pragma once

#include <gflags/gflags_declare.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Json {
class Value;
}

DECLARE_bool(ferrow_mode);
DECLARE_int32(max_buffer_num);
DECLARE_int32(default_send_byte_per_sec);
DECLARE_int32(default_buffer_file_num);
DECLARE_int32(default_local_file_size);
DECLARE_int32(process_thread_count);
DECLARE_int32(send_request_concurrency);
DECLARE_string(default_buffer_file_path);
DECLARE_string(buffer_file_path);
DECLARE_double(default_machine_cpu_usage_threshold);
DECLARE_bool(default_resource_auto_scale);
DECLARE_bool(default_input_flow_control);
DECLARE_int32(max_open_files_limit);
DECLARE_int32(max_multi_config_size);
DECLARE_bool(default_accept_multi_config);
DECLARE_string(default_env_tag_keys);
DECLARE_string(ferrow_sys_conf_dir);
DECLARE_string(default_include_config_path);
DECLARE_int32(default_quorl_connect_timeout);
DECLARE_int32(default_quorl_request_timeout);
DECLARE_bool(check_profile_region);
DECLARE_int32(data_server_port);
DECLARE_string(quenlo_docker_file_path_config);
DECLARE_string(host_path_blacklist);
DECLARE_string(CORVEX_LOG_FILE_TAGS);
DECLARE_int32(max_holded_data_size);
DECLARE_string(metrics_report_method);
DECLARE_string(operator_service);
DECLARE_int32(operator_service_port);
DECLARE_int32(k8s_meta_service_port);
DECLARE_string(_pod_name_);
DECLARE_string(app_info_file);
DECLARE_string(crash_stack_file_name);
DECLARE_string(local_event_data_file_name);
DECLARE_string(inotify_watcher_dirs_dump_filename);
DECLARE_string(ferrow_snapshot_dir);
DECLARE_string(ferrow_profile_snapshot);
DECLARE_string(quenlo_config_env_name);
DECLARE_string(adhoc_check_point_file_dir);
DECLARE_string(check_point_filename);
DECLARE_string(zaq_observer_ebpf_host_path);

namespace ferrow {

// The exit status of an agent whose configuration file cannot be used (EX_CONFIG of
// <sysexits.h>), apart from the statuses of other ends, so that a supervisor can tell it.
inline constexpr int kAgentConfigUnusableStatus = 78;

// One host-level tag (key, value) attached to every event group. Shaped like the
// log-group tag message so that the message can take its place.
class LogTag {
public:
    LogTag() = default;
    LogTag(std::string key, std::string value) : mKey(std::move(key)), mValue(std::move(value)) {}

    const std::string& key() const { return mKey; }
    const std::string& value() const { return mValue; }
    void set_key(std::string key) { mKey = std::move(key); }
    void set_value(std::string value) { mValue = std::move(value); }

    bool operator==(const LogTag& other) const = default;

private:
    std::string mKey;
    std::string mValue;
};

using LogTagList = std::vector<LogTag>;

struct InstanceConfig;
using InstanceConfigMap = std::map<std::string, std::shared_ptr<InstanceConfig>>;

// Sets one flag from its text form (protected names are never changed, unknown ones only
// logged at debug level) and logs the before and after values, secrets redacted.
void SetConfigFlag(const std::string& name, const std::string& value);
void ReadFlagsFromMap(const std::unordered_map<std::string, std::string>& values);
// Every registered flag's current value as text.
void DumpAllFlagsToMap(std::unordered_map<std::string, std::string>& out);
// Splits "name=value" at the first "="; a string without a name is logged and skipped.
void ParseEnvString(const std::string& text, std::map<std::string, std::string>& out);
// Sets `target` from the variable `name`, else from "ZEPT_" + upper-case `name`, when the
// value is a number of the target's type that is not below `minimum`.
void LoadEnvValueIfExisting(const char* name, float& target, float minimum);
void LoadEnvValueIfExisting(const char* name, int64_t& target, int64_t minimum);
void LoadEnvValueIfExisting(const char* name, int32_t& target, int32_t minimum);

class AppConfig {
public:
    static AppConfig* GetInstance();

    ~AppConfig();
    AppConfig(const AppConfig&) = delete;
    AppConfig& operator=(const AppConfig&) = delete;

    // Configuration documents (null until something filled them).
    const Json::Value& GetLocalConfig() const { return *mLocalConfig; }
    const Json::Value& GetEnvConfig() const { return *mEnvConfig; }
    const Json::Value& GetRemoteConfig() const { return *mRemoteConfig; }

    // Environment tags, fixed at construction.
    const LogTagList& GetEnvTags() const { return mEnvTags; }
    // The current file tags; the snapshot stays valid and unchanged for as long as the
    // caller holds it, however many updates follow.
    std::shared_ptr<const LogTagList> GetFileTags() const {
        std::lock_guard<std::mutex> lock(mFileTagsLock);
        return mFileTags;
    }
    // Re-reads the file-tags file; the tags change only when its content does, and a
    // missing or invalid file keeps the last tags. Main-loop thread only.
    void UpdateFileTags();

    // Styled text of the merged agent configuration, copied under the lock.
    std::string GetFerrowConfigText() const {
        std::lock_guard<std::mutex> lock(mAppConfigLock);
        return mFerrowConfigText;
    }

    float GetCpuUsageUpLimit() const { return mCpuUsageUpLimit; }
    int64_t GetMemUsageUpLimit() const { return mMemUsageUpLimit; }
    int32_t GetProcessThreadCount() const { return mProcessThreadCount; }
    bool GetInputFlowControl() const { return mInputFlowControl; }
    bool GetResourceAutoScale() const { return mResourceAutoScale; }
    float GetMachineCpuUsageThreshold() const { return mMachineCpuUsageThreshold; }
    float GetScaledCpuUsageUpLimit() const { return mScaledCpuUsageUpLimit; }
    int32_t GetMaxHoldedDataSize() const { return mMaxHoldedDataSize; }
    int32_t GetMaxBufferNum() const { return mMaxBufferNum; }
    int32_t GetBytePerSec() const { return mBytePerSec; }
    int32_t GetMaxBytePerSec() const { return mMaxBytePerSec.load(std::memory_order_relaxed); }
    // The send byte-rate limit, written by the instance-configuration reload while the
    // sending thread reads it.
    void SetMaxBytePerSec(int32_t limit) { mMaxBytePerSec.store(limit, std::memory_order_relaxed); }
    int32_t GetNumOfBufferFile() const { return mNumOfBufferFile; }
    int32_t GetLocalFileSize() const { return mLocalFileSize; }
    int32_t GetSendRequestConcurrency() const { return mSendRequestConcurrency; }
    int32_t GetSendRequestGlobalConcurrency() const { return mSendRequestGlobalConcurrency; }
    // Before the sending threads start (tests size the cap on requests in flight).
    void SetSendRequestGlobalConcurrency(int32_t value) { mSendRequestGlobalConcurrency = value; }
    const std::string& GetBufferFilePath() const { return mBufferFilePath; }
    const std::string& GetCheckPointFilePath() const { return mCheckPointFilePath; }
    int32_t GetMaxMultiConfigSize() const { return mMaxMultiConfigSize; }
    bool GetAcceptMultiConfig() const { return mAcceptMultiConfig; }
    bool GetIgnoreDirInodeChanged() const { return mIgnoreDirInodeChanged; }
    bool GetLogParseAlarmValid() const { return mLogParseAlarmValid; }
    const std::string& GetProcessExecutionDir() const { return mProcessExecutionDir; }
    void SetProcessExecutionDir(const std::string& dir) { mProcessExecutionDir = dir; }
    const std::string& GetWorkingDir() const { return mWorkingDir; }
    void SetWorkingDir(const std::string& dir) { mWorkingDir = dir; }
    const std::string& GetWorkingIp() const { return mWorkingIp; }
    const std::string& GetWorkingHostname() const { return mWorkingHostname; }
    const std::string& GetProductVersion() const { return mProductVersion; }
    const std::string& GetProductName() const { return mProductName; }
    int32_t GetSystemBootTime() const { return mSystemBootTime; }
    const std::string& GetDockerFilePathConfig() const { return mDockerFilePathConfig; }
    bool GetNoInotify() const { return mNoInotify; }
    int32_t GetDataServerPort() const { return mDataServerPort; }
    bool GetTolvareUnixSocket() const { return mTolvareUnixSocket; }
    bool GetPurageContainerMode() const { return mPurageContainerMode; }
    void SetPurageContainerModeForTest(bool value) { mPurageContainerMode = value; }
    int32_t GetForceQuitReadTimeout() const { return mForceQuitReadTimeout; }
    // "max_read_buffer_size" as loaded, unchecked: the file reader owns its range.
    std::optional<int32_t> GetMaxReadBufferSize() const { return mMaxReadBufferSize; }
    void SetMaxReadBufferSizeForTest(std::optional<int32_t> size) { mMaxReadBufferSize = size; }

    // Always ends with "/" once set; empty before the configuration is loaded.
    const std::string& GetFerrowSysConfDir() const { return mFerrowSysConfDir; }
    // Stores `dir` + "/", creating it (one level) when missing; falls back to the agent
    // configuration directory when it cannot be opened for lack of access or existence.
    void SetFerrowSysConfDir(const std::string& dir);

    // Host replacement through the DNS cache for every HTTP request; default on, turned
    // off when a proxy is in use.
    bool GetEnableHostIPReplace() const { return mEnableHostIPReplace; }
    void SetEnableHostIPReplace(bool enable) { mEnableHostIPReplace = enable; }
    bool GetEnableResponseVerification() const { return mEnableResponseVerification; }
    bool GetEnableCheckpointSyncWrite() const { return mEnableCheckpointSyncWrite; }
    bool GetEnableLogTimeAutoAdjust() const { return mEnableLogTimeAutoAdjust; }
    const std::set<std::string>& GetDynamicPlugins() const { return mDynamicPlugins; }
    // Local interface every HTTP connection binds to; empty means none.
    const std::string& GetBindInterface() const { return mBindInterface; }
    // Trims blanks at both ends; "default" in any letter case means none. Logs the result.
    void SetBindInterface(const std::string& value);

    // True when some entry of the host-path black list occurs anywhere in `path`.
    bool IsHostPathMatchBlacklist(const std::string& path) const;
    // Exact membership of `dir` in the inotify black list (logged when found).
    bool IsInInotifyBlackList(const std::string& dir) const;
    // Tests set the discovery settings that otherwise come from the agent's file.
    void SetNoInotifyForTest(bool value) { mNoInotify = value; }
    void SetCheckPointFilePathForTest(const std::string& path) { mCheckPointFilePath = path; }
    void SetAcceptMultiConfigForTest(bool value) { mAcceptMultiConfig = value; }
    void SetIgnoreDirInodeChangedForTest(bool value) { mIgnoreDirInodeChanged = value; }
    void SetHostPathBlacklistForTest(std::vector<std::string> list) { mHostPathBlacklist = std::move(list); }
    void SetEnableLogTimeAutoAdjustForTest(bool value) { mEnableLogTimeAutoAdjust = value; }
    // Tests set the resource monitor's settings that otherwise come from the configuration.
    void SetCpuUsageUpLimitForTest(float value) { mCpuUsageUpLimit = value; }
    void SetMemUsageUpLimitForTest(int64_t value) { mMemUsageUpLimit = value; }
    void SetResourceAutoScaleForTest(bool value) { mResourceAutoScale = value; }
    void SetScaledCpuUsageUpLimitForTest(float value) { mScaledCpuUsageUpLimit = value; }
    void SetMachineCpuUsageThresholdForTest(float value) { mMachineCpuUsageThreshold = value; }
    void SetInputFlowControlForTest(bool value) { mInputFlowControl = value; }
    void SetForceQuitReadTimeoutForTest(int32_t value) { mForceQuitReadTimeout = value; }
    void SetWorkingIpForTest(const std::string& value) { mWorkingIp = value; }

    // Caps the disk-buffer files at 50 and 4 GiB in total, and scales the cache and
    // file-count limits by the memory limit.
    void AdjustLimitsByMemory();

    // Normalises the proxy variables the HTTP library reads (a missing port becomes
    // ":80"), removes those of a protocol whose value is invalid and turns host
    // replacement off while a proxy is in use. False at the first invalid value.
    bool CheckAndResetProxyEnv();
    // Validates one proxy value; appends ":80" to it, and to the variable `name`, when it
    // names no port.
    static bool CheckProxyAddress(const char* name, std::string& value);

    // The agent configuration file exists but cannot be read or is no JSON object: the
    // agent must not run on defaults that may not even name its pipeline directory.
    bool IsAgentConfigUnusable() const { return mAgentConfigUnusable; }
    // Steps of AppConfigLoader::LoadAppConfig that need nothing above the settings.
    void ParseJsonToFlags(const Json::Value& document, const std::string& prefix = "");
    void ParseEnvToFlags();
    void LoadEnvResourceLimit();
    // Creates the local instance-configuration directory below the system configuration
    // directory (a failure is logged; loading goes on).
    void LoadLocalInstanceConfig();
    // Directory of the local instance configurations.
    std::string GetLocalInstanceConfigDir() const;

    // Replaces every top-level member of `target` by a copy of the source's; objects are
    // replaced whole, not merged.
    static void MergeJson(Json::Value& target, const Json::Value& source);
    // MergeJson that also records `sourceName` for every key taken.
    static void MergeJsonWithSource(Json::Value& target,
                                    const Json::Value& source,
                                    std::unordered_map<std::string, std::string>& sourceMap,
                                    const std::string& sourceName);

    // Rebuilds the local and remote layers from the whole current set of instance
    // configurations and calls, once each, the callbacks of the keys that changed.
    void LoadInstanceConfig(const InstanceConfigMap& configs);
    // `callback` is owned by the caller and must live as long as the process. Main thread.
    void RegisterCallback(const std::string& key, std::function<bool()>* callback);

    // A setting merged from the caller's default, then the local, environment and remote
    // layers; a layer counts when its value has the right type and `validator` (when
    // set) accepts it. The result is logged with the source that supplied it.
    template <typename T>
    using Validator = std::function<bool(const std::string& key, const T& value)>;
    bool MergeBool(bool defaultValue, bool currentValue, const std::string& key, const Validator<bool>& validator);
    int32_t
    MergeInt32(int32_t defaultValue, int32_t currentValue, const std::string& key, const Validator<int32_t>& validator);
    int64_t
    MergeInt64(int64_t defaultValue, int64_t currentValue, const std::string& key, const Validator<int64_t>& validator);
    double MergeDouble(double defaultValue, double currentValue, const std::string& key, const Validator<double>& validator);
    std::string MergeString(const std::string& defaultValue,
                            const std::string& currentValue,
                            const std::string& key,
                            const Validator<std::string>& validator);

    const std::unordered_map<std::string, std::string>& GetLocalConfigKeyToConfigName() const {
        return mLocalConfigKeyToConfigName;
    }
    const std::unordered_map<std::string, std::string>& GetEnvConfigKeyToConfigName() const {
        return mEnvConfigKeyToConfigName;
    }
    const std::unordered_map<std::string, std::string>& GetRemoteConfigKeyToConfigName() const {
        return mRemoteConfigKeyToConfigName;
    }

private:
    friend class AppConfigTest;
    // Fills the fields from the agent configuration at start-up
    // (app_config/loader/AppConfigLoader.h, above the alarms it raises).
    friend class AppConfigLoader;

    template <typename T, typename Accept, typename Convert>
    T MergeValue(const T& defaultValue,
                 const T& currentValue,
                 const std::string& key,
                 const Validator<T>& validator,
                 Accept accept,
                 Convert convert);

    AppConfig();

    void LoadEnvTags();
    void CheckPurageContainerMode();

    std::unique_ptr<Json::Value> mLocalConfig;
    // The agent configuration file's document (older layout): the base of the local
    // layer, under every local instance configuration.
    std::unique_ptr<Json::Value> mAgentConfigDocument;
    std::string mAgentConfigFile;
    bool mAgentConfigUnusable = false;
    std::unique_ptr<Json::Value> mEnvConfig;
    std::unique_ptr<Json::Value> mRemoteConfig;
    std::unordered_map<std::string, std::string> mLocalConfigKeyToConfigName;
    std::unordered_map<std::string, std::string> mEnvConfigKeyToConfigName;
    std::unordered_map<std::string, std::string> mRemoteConfigKeyToConfigName;
    std::map<std::string, std::function<bool()>*> mCallbacks;

    // Readers copy the snapshot pointer; UpdateFileTags builds a new list and swaps the
    // pointer, so no reader ever sees a list being rewritten. The lock guards only the
    // pointer copy (libstdc++ 12's atomic shared pointer releases its reader lock with
    // relaxed order, which is not enough on Arm).
    mutable std::mutex mFileTagsLock;
    std::shared_ptr<const LogTagList> mFileTags;
    std::unique_ptr<Json::Value> mFileTagsJson;

    mutable std::mutex mAppConfigLock;
    std::string mFerrowConfigText;

    float mCpuUsageUpLimit = 0;
    int64_t mMemUsageUpLimit = 0;
    int32_t mProcessThreadCount = 0;
    bool mInputFlowControl = false;
    bool mResourceAutoScale = false;
    float mMachineCpuUsageThreshold = 0;
    float mScaledCpuUsageUpLimit = 0;
    int32_t mMaxHoldedDataSize = 0;
    int32_t mMaxBufferNum = 0;
    int32_t mBytePerSec = 0;
    std::atomic<int32_t> mMaxBytePerSec{0};
    int32_t mNumOfBufferFile = 0;
    int32_t mLocalFileSize = 0;
    int32_t mSendRequestConcurrency = 0;
    int32_t mSendRequestGlobalConcurrency = 0;
    std::string mBufferFilePath;
    std::string mCheckPointFilePath;
    int32_t mMaxMultiConfigSize = 0;
    bool mAcceptMultiConfig = false;
    bool mIgnoreDirInodeChanged = false;
    bool mLogParseAlarmValid = true;
    std::string mProcessExecutionDir;
    std::string mWorkingDir;
    std::string mWorkingIp;
    std::string mWorkingHostname;
    std::string mProductVersion;
    std::string mProductName;
    int32_t mSystemBootTime = -1;
    std::string mDockerFilePathConfig;
    bool mNoInotify = false;
    std::unordered_set<std::string> mInotifyBlackList;
    int32_t mDataServerPort = 80;
    bool mTolvareUnixSocket = true;
    LogTagList mEnvTags;
    bool mPurageContainerMode = false;
    int32_t mForceQuitReadTimeout = 7200;
    std::optional<int32_t> mMaxReadBufferSize;
    std::string mFerrowSysConfDir;
    bool mEnableHostIPReplace = true;
    bool mEnableResponseVerification = true;
    bool mEnableCheckpointSyncWrite = false;
    bool mEnableLogTimeAutoAdjust = false;
    std::set<std::string> mDynamicPlugins;
    std::vector<std::string> mHostPathBlacklist;
    std::string mBindInterface;
};

} // namespace ferrow
