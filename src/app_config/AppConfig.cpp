/*
 * Defines process-wide flags and the part of AppConfig that takes its state from flags,
 * environment variables, a tag file and the file system. The first GetInstance() copies flags into
 * members and loads the environment tags, so flags must have their values before it. In the
 * standard layout SetFerrowSysConfDir must precede UpdateFileTags, which resolves a relative path
 * against that directory. File tags are published as a whole new list under a lock, while the
 * other setters here write plain members without one. AdjustLimitsByMemory and
 * CheckAndResetProxyEnv hand their results on through the flags and the process environment.
 */
#include "app_config/AppConfig.h"

#include <dirent.h>
#include <gflags/gflags.h>
#include <json/value.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "app_config/AgentPaths.h"
#include "app_config/ConfigText.h"
#include "common/FerrowCommonFlags.h"
#include "common/FileSystemUtil.h"
#include "common/JsonFile.h"
#include "common/SecretSettings.h"
#include "common/StringTools.h"
#include "logger/Logger.h"

// Chooses between the two path layouts; CreateAgentDirs replaces the value when FERROW_MODE is
// set.
DEFINE_bool(ferrow_mode, false, "ferrow mode");
DEFINE_int32(max_buffer_num, 40, "max size");
DEFINE_int32(default_send_byte_per_sec, 2097152, "the max send speed per sec, replay buffer thread");
DEFINE_int32(default_buffer_file_num, 50, "how many buffer files in default");
// 20971520 bytes are 20 MiB; with the default of 50 files that makes 1000 MiB, below the 4 GiB
// total that AdjustLimitsByMemory enforces.
DEFINE_int32(default_local_file_size, 20971520, "default size of one buffer file");
DEFINE_int32(process_thread_count, 1, "");
DEFINE_int32(send_request_concurrency, 15, "max count keep in mem when async send");
DEFINE_string(default_buffer_file_path, "", "set current execution dir in default");
DEFINE_string(buffer_file_path, "", "set buffer dir");
DEFINE_double(default_machine_cpu_usage_threshold, 0.4, "machine level");
DEFINE_bool(default_resource_auto_scale, false, "");
DEFINE_bool(default_input_flow_control, false, "");
// An upper bound rather than the final value: AdjustLimitsByMemory can only lower it.
DEFINE_int32(max_open_files_limit, 131072, "max open files ulimit -n");
DEFINE_int32(max_multi_config_size, 20, "max multi config size");
DEFINE_bool(default_accept_multi_config, false, "");
// Holds the name of an environment variable, whose value in turn lists the names of the variables
// to load as tags.
DEFINE_string(default_env_tag_keys, "CORVEX_LOG_ENV_TAGS", "default env key to load tags");
DEFINE_string(ferrow_sys_conf_dir, "/etc/quenlo/", "store machine-unique-id, user-defined-id, tessuid");
DEFINE_string(default_include_config_path, "config.d", "");
DEFINE_int32(default_quorl_connect_timeout, 5, "default and lowest connect timeout of quorl requests, seconds");
DEFINE_int32(default_quorl_request_timeout, 10, "default and lowest request timeout of quorl requests, seconds");
DEFINE_bool(check_profile_region, false, "");
DEFINE_int32(data_server_port, 80, "");
DEFINE_string(quenlo_docker_file_path_config, "docker_path_config.json", "quenlo docker path config file");
DEFINE_string(host_path_blacklist, "", "host path matches substring in blacklist will be ignored");
// Path of the JSON file with the file tags; while it is empty, UpdateFileTags does nothing.
DEFINE_string(CORVEX_LOG_FILE_TAGS, "", "default env file key to load tags");
DEFINE_int32(max_holded_data_size,
             524288,
             "for every id and metric name, the max data size can be holded in memory (default 512KB)");
DEFINE_string(metrics_report_method,
              "zaq",
              "method to report metrics (default none, means ferrow will not report metrics)");
DEFINE_string(operator_service, "", "harvane operator service address");
DEFINE_int32(operator_service_port, 8888, "harvane operator service port");
DEFINE_int32(k8s_meta_service_port, 9000, "harvane operator service port of the kubernetes metadata");
DEFINE_string(_pod_name_, "", "agent pod name");
DEFINE_string(app_info_file, "app_info.json", "");
DEFINE_string(crash_stack_file_name, "backtrace.dat", "crash stack back trace file name");
DEFINE_string(local_event_data_file_name, "local_event.json", "local event data file name");
DEFINE_string(inotify_watcher_dirs_dump_filename, "inotify_watcher_dirs", "");
DEFINE_string(ferrow_snapshot_dir, "snapshot", "snapshot dir on local disk");
DEFINE_string(ferrow_profile_snapshot, "ferrow_profile_snapshot", "reader profile on local disk");
// Names the environment variable that holds the path, not the path itself; GetAgentConfigFile
// looks it up in the compatibility layout.
DEFINE_string(quenlo_config_env_name, "CORVEX_FERROW_CONFIG", "config file path");
DEFINE_string(adhoc_check_point_file_dir, "/tmp/ferrow_adhoc_checkpoint", "");
DEFINE_string(check_point_filename, "/tmp/ferrow_check_point", "");
DEFINE_string(zaq_observer_ebpf_host_path, "/etc/quenlo/ebpf/", "the backup real host path for store libebpf.so");

namespace ferrow {

namespace {

// Building a std::string from a null pointer is undefined, hence the test. Unset and empty
// variables look the same to callers.
std::string GetEnvOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Converting a double outside the int32_t range is undefined, so both ends are tested before the
// cast: 3e9 gives 2147483647, and 25163.5 gives 25163.
int32_t ClampToInt32(double v) {
    if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(v); // truncation toward zero
}

} // namespace

AppConfig* AppConfig::GetInstance() {
    static AppConfig* sInstance = new AppConfig(); // never destroyed: threads read it until exit
    return sInstance;
}

// The flags are read once, here; a flag changed after the first GetInstance() does not reach these
// members through this constructor.
AppConfig::AppConfig()
    : mLocalConfig(std::make_unique<Json::Value>()),
      mAgentConfigDocument(std::make_unique<Json::Value>()),
      mEnvConfig(std::make_unique<Json::Value>()),
      mRemoteConfig(std::make_unique<Json::Value>()),
      mFileTags(std::make_shared<const LogTagList>()),
      mFileTagsJson(std::make_unique<Json::Value>()) {
    LOG_INFO(sLogger, ("AppConfig AppConfig", "success"));
    {
        std::lock_guard<std::mutex> lock(mAppConfigLock);
        mFerrowConfigText.clear();
    }
    mSendRequestConcurrency = FLAGS_send_request_concurrency;
    mProcessThreadCount = FLAGS_process_thread_count;
    mMaxMultiConfigSize = FLAGS_max_multi_config_size;
    mResourceAutoScale = FLAGS_default_resource_auto_scale;
    mCpuUsageUpLimit = static_cast<float>(FLAGS_cpu_usage_up_limit);
    mMemUsageUpLimit = FLAGS_memory_usage_up_limit;
    mInputFlowControl = FLAGS_default_input_flow_control;
    mMachineCpuUsageThreshold = static_cast<float>(FLAGS_default_machine_cpu_usage_threshold);
    mScaledCpuUsageUpLimit = static_cast<float>(FLAGS_cpu_usage_up_limit);
    mAcceptMultiConfig = FLAGS_default_accept_multi_config;
    LoadEnvTags();
    CheckPurageContainerMode();
}

// Defined here, where json/value.h is included, because destroying the unique_ptr members needs
// the complete Json::Value type.
AppConfig::~AppConfig() = default;

// Goes through two levels of lookup. With CORVEX_LOG_ENV_TAGS set to "HOST||ZONE", the empty piece
// is dropped and the tags HOST and ZONE take the values of the variables with those names. A
// listed variable that is not set still yields a tag, with an empty value. Without the list
// variable mEnvTags stays as it is.
void AppConfig::LoadEnvTags() {
    const char* list = std::getenv(FLAGS_default_env_tag_keys.c_str());
    if (list == nullptr) {
        return;
    }
    LOG_INFO(sLogger, ("load env tags from env key", list));
    std::vector<std::string> names = SplitString(list, "|");
    names.erase(std::remove(names.begin(), names.end(), std::string()), names.end());
    mEnvTags.clear();
    mEnvTags.reserve(names.size());
    for (std::string& name : names) {
        std::string value = GetEnvOrEmpty(name.c_str());
        // Logged before the next line moves name and value away.
        LOG_INFO(sLogger, ("load env, key", name)("value", value));
        mEnvTags.emplace_back(std::move(name), std::move(value));
    }
}

// The mode follows from the mere existence of the container host path. This only ever switches it
// on; if stat fails, the member keeps its initial value.
void AppConfig::CheckPurageContainerMode() {
    struct stat info;
    if (stat(FLAGS_default_container_host_path.c_str(), &info) == 0) {
        mPurageContainerMode = true;
    }
    LOG_INFO(sLogger, ("purage container mode", mPurageContainerMode ? "true" : "false"));
}

// Reloads the tag file and swaps in a new list only if the parsed document differs from the last
// one applied. A missing or malformed file leaves the current tags in force. mFileTagsJson is read
// and replaced outside mFileTagsLock, so calls must not overlap.
void AppConfig::UpdateFileTags() {
    if (FLAGS_CORVEX_LOG_FILE_TAGS.empty()) {
        return;
    }
    // The compatibility layout uses the flag as it stands, so a relative path there depends on the
    // working directory.
    std::string path = FLAGS_ferrow_mode ? FLAGS_CORVEX_LOG_FILE_TAGS
                                         : AbsolutePath(FLAGS_CORVEX_LOG_FILE_TAGS, mFerrowSysConfDir);
    Json::Value document;
    switch (ParseConfig(path, document)) {
        case kParseConfigOk:
            break;
        case kParseConfigNotFound:
            LOG_ERROR(sLogger, ("load file tags fail, file not exist", path));
            return;
        default:
            LOG_ERROR(sLogger, ("load file tags fail, file content is not valid json", path));
            return;
    }
    if (document == *mFileTagsJson) {
        return;
    }
    auto tags = std::make_shared<LogTagList>();
    // Only string members become tags: {"a": "x", "b": 1} gives just a. A document that is not an
    // object yields an empty list, which replaces the old tags.
    if (document.isObject()) {
        for (auto it = document.begin(); it != document.end(); ++it) {
            if (it->isString()) {
                tags->emplace_back(it.name(), it->asString());
            }
        }
    }
    std::shared_ptr<const LogTagList> old; // released after the lock, when no reader holds it
    {
        std::lock_guard<std::mutex> lock(mFileTagsLock);
        // Readers that already hold the old list keep a complete, unchanged one; the lock covers
        // no more than the pointer swap.
        old = std::exchange(mFileTags, std::move(tags));
    }
    LOG_INFO(sLogger, ("local file tags update, old config", mFileTagsJson->toStyledString()));
    *mFileTagsJson = std::move(document);
    LOG_INFO(sLogger, ("local file tags update, new config", mFileTagsJson->toStyledString()));
}

// Stores the directory with exactly one closing "/", as path functions append names to it
// directly: "/a//" becomes "/a/". Call it before the path getters that cache this directory, or
// they keep the earlier value.
void AppConfig::SetFerrowSysConfDir(const std::string& dir) {
    // A directory handed over with its trailing "/" keeps a single one.
    std::string base = dir;
    // Stopping at one character keeps the root directory "/" from becoming empty.
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    mFerrowSysConfDir = base == "/" ? base : base + "/";
    if (!PathExists(mFerrowSysConfDir)) {
        if (Mkdir(mFerrowSysConfDir)) {
            LOG_INFO(sLogger, ("sys conf dir is not existing, create", "done"));
        } else {
            LOG_WARNING(sLogger, ("sys conf dir is not existing, create", "failed"));
        }
    }
    // Opens the argument as it was given, not the normalized form. An empty argument was turned
    // into "/" above, but opendir fails on it with ENOENT and the fallback below applies.
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        int err = errno;
        LOG_WARNING(sLogger, ("open sys conf dir error", dir)("error", strerror(err)));
        // These errors mean that the directory is missing, closed to the agent or not a directory.
        // After other failures, such as running out of file descriptors, the configured directory
        // is kept.
        if (err == ENOENT || err == EACCES || err == ENOTDIR) {
            mFerrowSysConfDir = GetAgentConfDir();
        }
    } else {
        closedir(d);
    }
    LOG_INFO(sLogger, ("set harvane conf dir", mFerrowSysConfDir));
}

// The word "default" in any letter case is stored as an empty string, so an empty member means
// that no particular interface was chosen.
void AppConfig::SetBindInterface(const std::string& value) {
    mBindInterface = TrimString(value);
    if (ToLowerCaseString(mBindInterface) == "default") {
        mBindInterface.clear();
    }
    LOG_INFO(sLogger, ("bind_interface", mBindInterface));
}

// Matches a substring anywhere in the path: the entry "/docker" hits "/data/docker/x" and also
// "/docker2". An empty entry would match every path, so the list must not contain one.
bool AppConfig::IsHostPathMatchBlacklist(const std::string& path) const {
    for (const std::string& entry : mHostPathBlacklist) {
        if (path.find(entry) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Looks up the directory itself, so a listed parent does not cover its subdirectories.
bool AppConfig::IsInInotifyBlackList(const std::string& dir) const {
    if (mInotifyBlackList.find(dir) == mInotifyBlackList.end()) {
        return false;
    }
    LOG_INFO(sLogger, ("this path is in inotify black list, skip inoitfy add watch", dir));
    return true;
}

// Bounds the disk space for buffer files, then scales the discovery and reading limits with the
// memory limit. It should run once: the scaled numbers are written back to the flags, and a second
// run would scale them again.
void AppConfig::AdjustLimitsByMemory() {
    constexpr int64_t kMaxBufferBytes = 4294967296LL;
    constexpr int32_t kMaxBufferFiles = 50;
    int32_t fileCount = std::min(mNumOfBufferFile, kMaxBufferFiles);
    // The product is formed in 64 bits and uses the count before the cap of 50, which is why
    // mNumOfBufferFile is overwritten only afterwards. For example, 40 files of 200000000 bytes
    // make 8000000000, so each file is cut to 4294967296 / 40 = 107374182 bytes.
    if (static_cast<int64_t>(mNumOfBufferFile) * mLocalFileSize > kMaxBufferBytes) {
        // Only three files or more can exceed 4 GiB, so the quotient fits.
        mLocalFileSize = static_cast<int32_t>(kMaxBufferBytes / fileCount);
    }
    mNumOfBufferFile = fileCount;

    // A memory limit of 400 gives a ratio of 4; the clamp keeps very small limits from scaling
    // everything to zero.
    double ratio = std::clamp(static_cast<double>(mMemUsageUpLimit / 100), 0.1, 1000.0);

    // The limits that follow the memory limit belong to file discovery and reading, apart
    // from the open-file limit; they are reached by name so that this module does not
    // depend on the subsystems above it. A flag that is not registered is left out and
    // logged with an empty value.
    static const char* const kScaled[] = {
        "polling_max_stat_count",      "polling_max_stat_count_per_dir", "polling_max_stat_count_per_config",
        "config_match_max_cache_size", "modify_cache_max",               "max_watch_dir_count",
        "max_open_files_limit",        "max_reader_open_files",
    };
    std::string after[std::size(kScaled)];
    for (size_t i = 0; i < std::size(kScaled); ++i) {
        int32_t value = 0;
        if (!GetInt32FlagByName(kScaled[i], value)) {
            continue;
        }
        // A flag keeps its full value only from a ratio of about 20 upwards. With 131072 and a
        // ratio of 4, 131072 / 20 = 6553 and the result is 26212; with a ratio of 30 the product
        // 196590 is cut back to 131072. The integer division comes first, so its remainder is
        // lost.
        int32_t scaled = std::min(value, ClampToInt32(static_cast<double>(value / 20) * ratio));
        after[i] = std::to_string(scaled);
        gflags::SetCommandLineOption(kScaled[i], after[i].c_str());
    }
    LOG_INFO(sLogger,
             ("default cache size, polling total max stat", after[0])("per dir max stat", after[1])(
                 "per config max stat", after[2])("cache config max size", after[3])("modify max", after[4])(
                 "watch dir count max", after[5])("max open files limit", after[6])("max reader open files limit",
                                                                                    after[7]));
    LOG_INFO(sLogger,
             ("batch send interval", FlagText("batch_send_interval"))("batch send size",
                                                                       FlagText("batch_send_metric_size")));
}

// Accepts an empty value, a bare host or one of three schemes in lower case. If no port is found,
// it appends ":80" to value and also stores the result in the variable called name, so the
// caller's copy and the environment agree. A refused value is left unchanged for the caller to log
// and remove.
bool AppConfig::CheckProxyAddress(const char* name, std::string& value) {
    if (value.empty()) {
        return true;
    }
    size_t hostStart = 0;
    size_t scheme = value.find("://");
    if (scheme != std::string::npos) {
        std::string_view prefix(value.data(), scheme);
        if (prefix != "http" && prefix != "https" && prefix != "socks5") {
            return false;
        }
        // Skips "://", whose colon would otherwise pass for the start of a port.
        hostStart = scheme + 3;
    }
    // User information may hold ":" too; the port is looked for after its last "@".
    size_t at = value.rfind('@');
    size_t portSearch = (at != std::string::npos && at >= hostStart) ? at + 1 : hostStart;
    if (value.find(':', portSearch) == std::string::npos) {
        value += ":80";
        setenv(name, value.c_str(), 1);
    }
    return true;
}

// Settles which spelling of each proxy variable counts, completes the ports and returns false at
// the first value that is refused. Having no proxy at all is a success. It changes the process
// environment, which other threads must not read at the same time, so it belongs before they
// start.
bool AppConfig::CheckAndResetProxyEnv() {
    std::string httpProxy = GetEnvOrEmpty("HTTP_PROXY");
    if (!httpProxy.empty()) {
        if (CheckProxyAddress("HTTP_PROXY", httpProxy)) {
            // Unlike the other protocols, HTTP keeps both spellings; the lower-case one receives
            // the text with the port already added.
            setenv("http_proxy", httpProxy.c_str(), 1);
        } else {
            unsetenv("http_proxy");
            unsetenv("HTTP_PROXY");
            LOG_WARNING(sLogger,
                        ("proxy mode", "off")("reason", "http proxy env value not valid")("http proxy",
                                                                                         RedactSettingValue("http_proxy", httpProxy)));
            return false;
        }
    } else {
        httpProxy = GetEnvOrEmpty("http_proxy");
        // An unset variable arrives here as an empty string, which passes the check.
        if (!CheckProxyAddress("http_proxy", httpProxy)) {
            unsetenv("http_proxy");
            LOG_WARNING(sLogger,
                        ("proxy mode", "off")("reason", "http proxy env value not valid")("http proxy",
                                                                                         RedactSettingValue("http_proxy", httpProxy)));
            return false;
        }
    }

    // HTTPS and ALL: the upper-case variable wins and the lower-case one is removed.
    struct Protocol {
        const char* upper;
        const char* lower;
        const char* reason;
        const char* logKey;
    };
    static const Protocol kProtocols[] = {
        {"HTTPS_PROXY", "https_proxy", "https proxy env value not valid", "https proxy"},
        {"ALL_PROXY", "all_proxy", "all proxy env value not valid", "all proxy"},
    };
    // Kept beyond the loop, in the order of kProtocols, for the proxy test and the log at the end.
    std::string values[2];
    for (size_t i = 0; i < 2; ++i) {
        const Protocol& p = kProtocols[i];
        std::string& value = values[i];
        bool ok = false;
        value = GetEnvOrEmpty(p.upper);
        if (!value.empty()) {
            // Removing the lower-case variable leaves one source for the setting, so the two
            // spellings cannot disagree.
            unsetenv(p.lower);
            ok = CheckProxyAddress(p.upper, value);
        } else {
            value = GetEnvOrEmpty(p.lower);
            ok = CheckProxyAddress(p.lower, value);
        }
        if (!ok) {
            // Both spellings go, so a refused value cannot be picked up under the other name.
            unsetenv(p.lower);
            unsetenv(p.upper);
            LOG_WARNING(sLogger, ("proxy mode", "off")("reason", p.reason)(p.logKey, RedactSettingValue(p.lower, value)));
            return false;
        }
    }

    // This list is not checked; the upper-case variable wins here too, and the value read serves
    // only the log below.
    std::string noProxy = GetEnvOrEmpty("NO_PROXY");
    if (!noProxy.empty()) {
        unsetenv("no_proxy");
    } else {
        noProxy = GetEnvOrEmpty("no_proxy");
    }

    // One proxy of any kind is enough to turn host IP replacement off. Proxy values pass through
    // RedactSettingValue before they are logged, since they may carry user information.
    if (!httpProxy.empty() || !values[0].empty() || !values[1].empty()) {
        mEnableHostIPReplace = false;
        LOG_INFO(sLogger,
                 ("proxy mode", "on")("http proxy", RedactSettingValue("http_proxy", httpProxy))("https proxy", RedactSettingValue("https_proxy", values[0]))(
                     "all proxy", RedactSettingValue("all_proxy", values[1]))("no proxy", noProxy));
    }
    return true;
}

} // namespace ferrow
