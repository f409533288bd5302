// The loaders of resource, buffer, send, path, identity and feature settings, from the
// document and the environment through the reporting helpers, run once at start-up
// after the configuration documents are read.
#include "app_config/loader/AppConfigLoader.h"

#include <gflags/gflags.h>
#include <json/value.h>

#include <algorithm>
#include <cstring>

#include "app_config/AgentPaths.h"
#include "app_config/AppConfig.h"
#include "app_config/ConfigText.h"
#include "common/FerrowCommonFlags.h"
#include "common/FileSystemUtil.h"
#include "common/JsonUtil.h"
#include "common/ParamExtractor.h"
#include "common/StringTools.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

// Gives a pointer into the document, so it is valid only while the document lives and is
// unchanged. The object check comes first because find is not defined for an array or a scalar.
// Null means the key is absent; a key present with a JSON null still gives a pointer, so callers
// test the type as well.
const Json::Value* Member(const Json::Value& document, const char* key) {
    if (!document.isObject()) {
        return nullptr;
    }
    return document.find(key, key + std::strlen(key));
}

// The document's member when it holds a JSON integer that fits 32 bits, else `fallback`.
int32_t DocumentInt(const Json::Value& document, const char* key, int32_t fallback) {
    const Json::Value* v = Member(document, key);
    // The type test comes before the conversion, so asInt cannot fail here. Text such as "5" and
    // an integer beyond 32 bits such as 4294967296 both give the fallback, without a report.
    return v != nullptr && v->isInt() ? v->asInt() : fallback;
}

// Takes a JSON true or false only; text such as "true" gives the fallback, without a report.
bool DocumentBool(const Json::Value& document, const char* key, bool fallback) {
    const Json::Value* v = Member(document, key);
    return v != nullptr && v->isBool() ? v->asBool() : fallback;
}

// Takes integers and fractions alike, so 1 and 0.5 both count, while the text "0.5" gives the
// fallback. The value is narrowed from double to float.
float DocumentNumber(const Json::Value& document, const char* key, float fallback) {
    const Json::Value* v = Member(document, key);
    return v != nullptr && v->isNumeric() ? static_cast<float>(v->asDouble()) : fallback;
}

// Flags of file discovery, reading, checkpoints and the log-service flusher are set by
// name; a flag whose module is not linked in is left out.
void LoadInt32Flag(const char* flag, const Json::Value& document, const char* key, const char* envName) {
    int32_t value = 0;
    // Starts from the flag's present value, and this lookup also tells whether the flag exists in
    // this binary. An undefined flag ends the load before the document or the environment is
    // consulted.
    if (!GetInt32FlagByName(flag, value)) {
        LOG_DEBUG(sLogger, ("Flag not define", flag));
        return;
    }
    // The flag is written back only when the loader reports success; otherwise it keeps the value
    // it had. The flag and the key are separate arguments because some settings use different
    // names for the two.
    if (LoadInt32Parameter(value, document, key, envName)) {
        SetInt32FlagByName(flag, value);
    }
}

// The boolean twin of LoadInt32Flag, with the same order: look the flag up, load over its present
// value, write back only on success.
void LoadBoolFlag(const char* flag, const Json::Value& document, const char* key, const char* envName) {
    bool value = false;
    if (!GetBoolFlagByName(flag, value)) {
        LOG_DEBUG(sLogger, ("Flag not define", flag));
        return;
    }
    if (LoadBooleanParameter(value, document, key, envName)) {
        SetBoolFlagByName(flag, value);
    }
}

} // namespace

// Runs after the document and the environment have been parsed into flags, so the FLAGS_ fallbacks
// below are the values in force by then, not necessarily the built-in defaults. Inside, the order
// matters too: document values first, then LoadEnvResourceLimit, then the thread count check,
// AdjustLimitsByMemory and the bounds on send concurrency.
void AppConfigLoader::LoadResourceConf(const Json::Value& document) {
    // Batching, buffers, send limits and threads.
    LoadInt32Flag("batch_send_interval", document, "batch_send_interval", "CORVEX_FERROW_BATCH_SEND_INTERVAL");
    LoadInt32Flag("batch_send_metric_size", document, "batch_send_metric_size", "CORVEX_FERROW_BATCH_SEND_METRIC_SIZE");
    // The fallback here is a literal, 25 * 1024 * 1024 bytes, whereas the settings that follow it
    // in this group fall back to a flag.
    mConfig.mMaxBytePerSec = DocumentInt(document, "max_bytes_per_sec", 26214400);
    mConfig.mBytePerSec = DocumentInt(document, "bytes_per_sec", FLAGS_default_send_byte_per_sec);
    mConfig.mNumOfBufferFile = DocumentInt(document, "buffer_file_num", FLAGS_default_buffer_file_num);
    mConfig.mLocalFileSize = DocumentInt(document, "buffer_file_size", FLAGS_default_local_file_size);
    mConfig.mMaxHoldedDataSize = DocumentInt(document, "buffer_map_size", FLAGS_max_holded_data_size);
    mConfig.mMaxBufferNum = DocumentInt(document, "buffer_map_num", FLAGS_max_buffer_num);
    mConfig.mSendRequestConcurrency = DocumentInt(document, "send_request_concurrency", FLAGS_send_request_concurrency);
    mConfig.mProcessThreadCount = DocumentInt(document, "process_thread_count", FLAGS_process_thread_count);
    LoadInt32Flag("logreader_max_rotate_queue_size",
                  document,
                  "logreader_max_rotate_queue_size",
                  "CORVEX_FERROW_LOGREADER_MAX_ROTATE_QUEUE_SIZE");
    LoadInt32Flag("logreader_filedeleted_remove_interval",
                  document,
                  "logreader_filedeleted_remove_interval",
                  "CORVEX_FERROW_LOGREADER_FILEDELETED_REMOVE_INTERVAL");
    LoadInt32Flag("check_handler_timeout_interval",
                  document,
                  "check_handler_timeout_interval",
                  "CORVEX_FERROW_CHECK_HANDLER_TIMEOUT_INTERVAL");
    LoadInt32Flag("reader_close_unused_file_time",
                  document,
                  "reader_close_unused_file_time",
                  "CORVEX_FERROW_READER_CLOSE_UNUSED_FILE_TIME");
    // Reads the flags back by name after the loads above, so the line shows the values in force
    // rather than what the document asked for.
    LOG_DEBUG(sLogger,
              ("logreader delete interval", FlagText("logreader_filedeleted_remove_interval"))(
                  "check handler interval", FlagText("check_handler_timeout_interval"))(
                  "reader close interval", FlagText("reader_close_unused_file_time")));

    // Resource limits.
    mConfig.mCpuUsageUpLimit = DocumentNumber(document, "cpu_usage_limit", static_cast<float>(FLAGS_cpu_usage_up_limit));
    // Read as 64 bits instead of through DocumentInt: a limit of 3000000000 does not fit an
    // int32_t and would otherwise be replaced by the flag.
    const Json::Value* memLimit = Member(document, "mem_usage_limit");
    mConfig.mMemUsageUpLimit = memLimit != nullptr && memLimit->isInt64() ? memLimit->asInt64() : FLAGS_memory_usage_up_limit;
    mConfig.mResourceAutoScale = DocumentBool(document, "resource_auto_scale", FLAGS_default_resource_auto_scale);
    mConfig.mInputFlowControl = DocumentBool(document, "input_flow_control", FLAGS_default_input_flow_control);
    mConfig.mMachineCpuUsageThreshold = DocumentNumber(
        document, "machine_cpu_usage_threshold", static_cast<float>(FLAGS_default_machine_cpu_usage_threshold));
    // With the key absent the field keeps the value it already had. With the key present but not a
    // number, it gets the general CPU limit flag instead.
    if (Member(document, "scaled_cpu_usage_limit") != nullptr) {
        mConfig.mScaledCpuUsageUpLimit
            = DocumentNumber(document, "scaled_cpu_usage_limit", static_cast<float>(FLAGS_cpu_usage_up_limit));
    }
    // Precedence is the document's text, then the buffer_file_path flag if it is not empty, then
    // the default flag. Text in the document wins even when it is empty.
    const Json::Value* bufferPath = Member(document, "buffer_file_path");
    if (bufferPath != nullptr && bufferPath->isString()) {
        mConfig.mBufferFilePath = bufferPath->asString();
    } else {
        mConfig.mBufferFilePath = FLAGS_buffer_file_path.empty() ? FLAGS_default_buffer_file_path : FLAGS_buffer_file_path;
    }

    // Checkpoint file.
    const Json::Value* checkpoint = Member(document, "check_point_filename");
    // Two keys name the checkpoint file, and check_point_filename wins when it holds text. If it
    // is absent or of another type, check_point_file_path is tried before the built-in path.
    if (checkpoint == nullptr || !checkpoint->isString()) {
        checkpoint = Member(document, "check_point_file_path");
    }
    mConfig.mCheckPointFilePath = checkpoint != nullptr && checkpoint->isString() ? checkpoint->asString()
                                                                          : ferrow::GetCheckPointFilePath();
    // No document key is passed, since both keys were handled above; this step is for the
    // environment variable alone.
    LoadStringParameter(mConfig.mCheckPointFilePath, document, nullptr, "CORVEX_FERROW_CHECK_POINT_PATH");
    // Made absolute last, so that a relative path from any of the sources above is resolved
    // against the execution directory and does not depend on the current working directory.
    mConfig.mCheckPointFilePath = AbsolutePath(mConfig.mCheckPointFilePath, mConfig.mProcessExecutionDir);
    LOG_INFO(sLogger, ("ferrow checkpoint path", mConfig.mCheckPointFilePath));

    // Files, identity and discovery.
    LoadInt32Flag("truncate_pos_skip_bytes", document, "truncate_pos_skip_bytes", "CORVEX_FERROW_TRUNCATE_POS_SKIP_BYTES");
    // The field's own value is the fallback, so an absent or mistyped key leaves it unchanged.
    mConfig.mIgnoreDirInodeChanged = DocumentBool(document, "ignore_dir_inode_changed", mConfig.mIgnoreDirInodeChanged);
    LoadBooleanParameter(FLAGS_quenlo_discard_old_data, document, "discard_old_data", "CORVEX_FERROW_DISCARD_OLD_DATA");
    LoadStringParameter(mConfig.mWorkingIp, document, "working_ip", "CORVEX_FERROW_WORKING_IP");
    LoadStringParameter(mConfig.mWorkingHostname, document, "working_hostname", "CORVEX_FERROW_WORKING_HOSTNAME");
    // The two product variables start with JEX_, unlike the CORVEX_ names around them; a
    // deployment that sets them depends on this exact spelling.
    LoadStringParameter(mConfig.mProductVersion, document, "product_version", "JEX_FERROW_PRODUCT_VERSION");
    LoadStringParameter(mConfig.mProductName, document, "product_name", "JEX_FERROW_PRODUCT_NAME");
    mConfig.mSystemBootTime = DocumentInt(document, "system_boot_time", mConfig.mSystemBootTime);
    LoadStringParameter(
        mConfig.mDockerFilePathConfig, document, "docker_file_cache_path", "CORVEX_FERROW_DOCKER_FILE_CACHE_PATH");
    LoadInt32Flag("max_docker_config_update_times",
                  document,
                  "max_docker_config_update_times",
                  "CORVEX_FERROW_MAX_DOCKER_CONFIG_UPDATE_TIMES");
    LoadInt32Flag("docker_config_update_interval",
                  document,
                  "docker_config_update_interval",
                  "CORVEX_FERROW_DOCKER_CONFIG_UPDATE_INTERVAL");
    // Tested by hand rather than through DocumentBool so that the log line appears only when the
    // document really sets the key.
    if (const Json::Value* noInotify = Member(document, "no_inotify"); noInotify != nullptr && noInotify->isBool()) {
        mConfig.mNoInotify = noInotify->asBool();
        LOG_INFO(sLogger, ("set no_inotify flag", mConfig.mNoInotify ? "true" : "false"));
    }
    if (const Json::Value* list = GetAgentConfigMember(document, "inotify_black_list", ParamKind::kStringList)) {
        for (Json::ArrayIndex i = 0; i < list->size(); ++i) {
            const Json::Value& entry = (*list)[i];
            if (!entry.isString()) {
                // The report names the entry by its zero-based position, so a bad second entry
                // shows as inotify_black_list[1]. Only that entry is skipped; the ones after it
                // are still loaded.
                ReportAgentConfigKind("inotify_black_list[" + std::to_string(i) + "]", ParamKind::kString, entry);
                continue;
            }
            mConfig.mInotifyBlackList.insert(entry.asString());
            LOG_INFO(sLogger, ("add inoitfy black list", entry.asString()));
        }
    }

    if (!FLAGS_host_path_blacklist.empty()) {
        // Entries are separated by colons, trimmed of spaces and dropped when empty: "/a: /b:"
        // yields "/a" and "/b". They are appended to the list, so running this twice would add
        // them twice.
        for (const std::string& piece : SplitString(TrimString(FLAGS_host_path_blacklist, ' ', ' '), ":")) {
            std::string entry = TrimString(piece, ' ', ' ');
            if (!entry.empty()) {
                mConfig.mHostPathBlacklist.push_back(entry);
            }
        }
    }

    // Network and readers.
    if (!LoadInt32Parameter(mConfig.mDataServerPort, document, "data_server_port", "CORVEX_FERROW_DATA_SERVER_PORT")) {
        // Reached when the loader reports that it set no port; the flag then replaces whatever the
        // field held before.
        mConfig.mDataServerPort = FLAGS_data_server_port;
    }
    mConfig.mTolvareUnixSocket = DocumentBool(document, "tolvare_unix_socket", mConfig.mTolvareUnixSocket);
    LoadInt32Flag("default_tail_limit_kb", document, "default_tail_limit_kb", "CORVEX_FERROW_DEFAULT_TAIL_LIMIT_KB");
    if (const Json::Value* v = Member(document, "read_local_event_interval"); v != nullptr && v->isInt()) {
        // Set by name, and the result is checked, so the log line is written only when the flag
        // was really changed.
        if (SetInt32FlagByName("read_local_event_interval", v->asInt())) {
            LOG_INFO(sLogger, ("set read_local_event_interval", v->asInt()));
        }
    }
    // The variable spells CHECKPOINT as one word while the key and the flag have check_point;
    // neither spelling can be derived from the other.
    LoadInt32Flag(
        "check_point_dump_interval", document, "check_point_dump_interval", "CORVEX_FERROW_CHECKPOINT_DUMP_INTERVAL");
    if (const Json::Value* v = Member(document, "check_profile_region"); v != nullptr && v->isBool()) {
        FLAGS_check_profile_region = v->asBool();
        LOG_INFO(sLogger, ("set check_profile_region", FLAGS_check_profile_region ? "true" : "false"));
    }
    LoadBooleanParameter(
        mConfig.mEnableHostIPReplace, document, "enable_host_ip_replace", "CORVEX_FERROW_ENABLE_HOST_IP_REPLACE");
    LoadBooleanParameter(mConfig.mEnableResponseVerification,
                         document,
                         "enable_response_verification",
                         "CORVEX_FERROW_ENABLE_RESPONSE_VERIFICATION");

    // Placed after the document's values and before the checks below, so that whatever it changes
    // in the thread count or the send concurrency still passes through them.
    mConfig.LoadEnvResourceLimit();
    // No source may leave the agent without a processing thread.
    if (mConfig.mProcessThreadCount < 1 || FLAGS_process_thread_count < 1) {
        LOG_WARNING(sLogger,
                    ("invalid process_thread_count, at least 1", mConfig.mProcessThreadCount)("flag",
                                                                                      FLAGS_process_thread_count));
        // The field and the flag are raised separately, because either may be the bad one: a field
        // of 0 with a flag of 4 becomes 1 and 4.
        mConfig.mProcessThreadCount = std::max(mConfig.mProcessThreadCount, 1);
        FLAGS_process_thread_count = std::max(FLAGS_process_thread_count, 1);
    }
    // Has to follow the assignments above, which would otherwise overwrite any limit it changes.
    mConfig.AdjustLimitsByMemory();

    if (const Json::Value* v = Member(document, "bind_interface"); v != nullptr && v->isString()) {
        mConfig.SetBindInterface(v->asString());
    }

    // Keeps the send concurrency within 15 to 80 and derives the global one at about one and a
    // half times that. A setting of 10, zero or a negative number gives 15 and 22; 200 gives 80
    // and 120.
    if (mConfig.mSendRequestConcurrency <= 14) {
        mConfig.mSendRequestConcurrency = 15;
        mConfig.mSendRequestGlobalConcurrency = 22;
    } else if (mConfig.mSendRequestConcurrency <= 80) {
        // The cast drops the fraction: 15 gives 22, 25 gives 37 and 80 gives 120, so the results
        // meet the fixed pairs of the other two branches at both ends.
        mConfig.mSendRequestGlobalConcurrency = static_cast<int32_t>(mConfig.mSendRequestConcurrency * 1.5);
    } else {
        mConfig.mSendRequestConcurrency = 80;
        mConfig.mSendRequestGlobalConcurrency = 120;
    }
}

// Relies on the flags having been parsed already, because the two quorl timeouts are compared with
// their present flag values.
void AppConfigLoader::LoadOtherConf(const Json::Value& document) {
    // One variable serves three loads in turn. It may still hold an earlier setting's number, so
    // it is used only inside the branch where its own load succeeded.
    int32_t timeout = 0;
    if (LoadInt32Parameter(timeout, document, "quorl_connect_timeout", "CORVEX_FERROW_QUORL_CONNECT_TIMEOUT")) {
        // A setting can only lengthen this timeout: with the flag at 10, a value of 30 gives 30
        // and a value of 5 leaves 10. The request timeout below follows the same rule.
        FLAGS_default_quorl_connect_timeout = std::max(FLAGS_default_quorl_connect_timeout, timeout);
    }
    if (LoadInt32Parameter(timeout, document, "quorl_request_timeout", "CORVEX_FERROW_QUORL_REQUEST_TIMEOUT")) {
        FLAGS_default_quorl_request_timeout = std::max(FLAGS_default_quorl_request_timeout, timeout);
    }
    if (LoadInt32Parameter(timeout, document, "force_quit_read_timeout", "CORVEX_FERROW_FORCE_QUIT_READ_TIMEOUT")) {
        // 600 itself is accepted. A smaller value such as 599 is not raised to the minimum but
        // dropped with a warning, and the field keeps its earlier value.
        if (timeout >= 600) {
            mConfig.mForceQuitReadTimeout = timeout;
        } else {
            LOG_WARNING(sLogger, ("invalid force_quit_read_timeout value, at least 600", timeout));
        }
    }
    if (int32_t size = 0;
        LoadInt32Parameter(size, document, "max_read_buffer_size", "CORVEX_FERROW_MAX_READ_BUFFER_SIZE")) {
        mConfig.mMaxReadBufferSize = size;
    }
    if (const Json::Value* plugins = GetAgentConfigMember(document, "dynamic_plugins", ParamKind::kStringList)) {
        for (const Json::Value& plugin : *plugins) {
            // Looser than the inotify list: a number or boolean is taken as its text, so 12
            // becomes "12", while a nested array or object is skipped and the remaining names are
            // still read.
            if (!plugin.isConvertibleTo(Json::stringValue)) {
                LOG_WARNING(sLogger, ("skip dynamic plugin name that is not text", plugin.toStyledString()));
                continue;
            }
            mConfig.mDynamicPlugins.insert(TrimString(plugin.asString(), ' ', ' '));
        }
    }
    LoadBooleanParameter(mConfig.mEnableCheckpointSyncWrite,
                         document,
                         "enable_checkpoint_sync_write",
                         "CORVEX_FERROW_ENABLE_CHECKPOINT_SYNC_WRITE");
    LoadBooleanParameter(
        mConfig.mEnableLogTimeAutoAdjust, document, "enable_log_time_auto_adjust", "CORVEX_FERROW_ENABLE_LOG_TIME_AUTO_ADJUST");
    LoadInt32Flag("search_checkpoint_default_dir_depth",
                  document,
                  "search_checkpoint_default_dir_depth",
                  "CORVEX_FERROW_SEARCH_CHECKPOINT_DEFAULT_DIR_DEPTH");
    LoadInt32Flag("checkpoint_find_max_file_count",
                  document,
                  "checkpoint_find_max_file_count",
                  "CORVEX_FERROW_CHECKPOINT_FIND_MAX_FILE_COUNT");
    LoadBoolFlag("enable_polling_discovery", document, "enable_polling_discovery", "CORVEX_FERROW_ENABLE_POLLING_DISCOVERY");
    // The flag has no polling_ prefix but the document key does. The same holds for
    // modify_check_interval and ignore_file_modify_timeout below, so the two arguments must not be
    // made equal.
    LoadInt32Flag("dirfile_check_interval_ms",
                  document,
                  "polling_dirfile_check_interval_ms",
                  "CORVEX_FERROW_POLLING_DIRFILE_CHECK_INTERVAL_MS");
    LoadInt32Flag("polling_dir_first_watch_timeout",
                  document,
                  "polling_dir_first_watch_timeout",
                  "CORVEX_FERROW_POLLING_DIR_FIRST_WATCH_TIMEOUT");
    LoadInt32Flag("polling_file_first_watch_timeout",
                  document,
                  "polling_file_first_watch_timeout",
                  "CORVEX_FERROW_POLLING_FILE_FIRST_WATCH_TIMEOUT");
    LoadInt32Flag(
        "modify_check_interval", document, "polling_modify_check_interval", "CORVEX_FERROW_POLLING_MODIFY_CHECK_INTERVAL");
    LoadInt32Flag("ignore_file_modify_timeout",
                  document,
                  "polling_ignore_file_modify_timeout",
                  "CORVEX_FERROW_POLLING_IGNORE_FILE_MODIFY_TIMEOUT");
    LoadBooleanParameter(mConfig.mAcceptMultiConfig, document, "accept_multi_config", "CORVEX_FERROW_ACCEPT_MULTI_CONFIG");
    LoadInt32Parameter(mConfig.mMaxMultiConfigSize, document, "max_multi_config", "CORVEX_FERROW_MAX_MULTI_CONFIG");
    // Read from the document alone at this point, with the present value as the fallback.
    mConfig.mLogParseAlarmValid = DocumentBool(document, "log_parse_error", mConfig.mLogParseAlarmValid);
}

} // namespace ferrow
