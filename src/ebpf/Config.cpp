/*
 * Turns the "ProbeConfig" JSON of the eBPF inputs into option records and copies the driver flags
 * into a settings record. The network observer cannot do without "ProbeConfig":
 * InitObserverNetworkOption fails when it is missing or mistyped. SecurityOptions::Init always
 * yields an option instead, taking the call names from a fixed table and a filter from the
 * configuration where the kind has one. In both, a mistyped key is reported on the pipeline's
 * context and the remaining keys are still read. LoadFromFlags stands apart from this and touches
 * no JSON.
 */
#include "ebpf/Config.h"

#include <gflags/gflags.h>
#include <json/json.h>

#include <string_view>
#include <type_traits>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"

// The values here apply when the command line sets nothing. A flag takes effect in the settings
// record through its line in LoadFromFlags, so a new one needs a field and a line there.
DEFINE_int32(ebpf_receive_event_chan_cap, 4096, "ebpf receive kernel event queue size");
DEFINE_bool(ebpf_admin_config_debug_mode, false, "ebpf admin config debug mode");
DEFINE_string(ebpf_admin_config_log_level, "warn", "ebpf admin config log level");
DEFINE_bool(ebpf_admin_config_push_all_span, false, "if admin config push all span");
DEFINE_int32(ebpf_aggregation_config_agg_window_second, 15, "ebpf data aggregation window time");
DEFINE_string(ebpf_converage_config_strategy, "combine", "ebpf converage strategy");
DEFINE_string(ebpf_sample_config_strategy, "fixedRate", "ebpf sample strategy");
DEFINE_double(ebpf_sample_config_config_rate, 0.01, "ebpf sample rate");
DEFINE_int32(ebpf_socket_probe_config_slow_request_threshold_ms, 500, "ebpf socket probe slow request threshold");
DEFINE_int32(ebpf_socket_probe_config_max_conn_trackers, 10000, "ebpf socket probe max connect trackers");
DEFINE_int32(ebpf_socket_probe_config_max_band_width_mb_per_sec, 30, "ebpf socket probe max bandwidth per sec");
DEFINE_int32(ebpf_socket_probe_config_max_raw_record_per_sec, 100000, "ebpf socket probe max raw record per sec");
DEFINE_int32(ebpf_profile_probe_config_profile_sample_rate, 10, "ebpf profile probe profile sample rate");
DEFINE_int32(ebpf_profile_probe_config_profile_upload_duration, 10, "ebpf profile probe profile upload duration");
DEFINE_bool(ebpf_process_probe_config_enable_oom_detect, false, "if ebpf process probe enable oom detect");

namespace ferrow::ebpf {

// SecurityOptions::Init treats a kind that has no entry here as unknown, so a new
// SecurityProbeType needs a row. The names are sets, so their order in an option is unspecified.
const std::unordered_map<SecurityProbeType, std::unordered_set<std::string>> SecurityProbeCallNameTable = {
    {SecurityProbeType::PROCESS,
     {"sys_enter_execve", "sys_enter_clone", "disassociate_ctty", "acct_process", "wake_up_new_task"}},
    {SecurityProbeType::FILE, {"security_file_permission", "security_mmap_file", "security_path_truncate"}},
    {SecurityProbeType::NETWORK, {"tcp_connect", "tcp_close", "tcp_sendmsg"}},
};

namespace {

const std::string kProbeConfigKey = "ProbeConfig";

// The member `key` of an object, or null.
const Json::Value* Member(const Json::Value& object, std::string_view key) {
    // jsoncpp's find asserts on anything but an object or null, so callers check the type first.
    // The result points into `object` and is good as long as that is neither changed nor
    // destroyed.
    return object.find(key.data(), key.data() + key.size());
}

// The "ProbeConfig" object of `config`, or null after reporting why there is none.
const Json::Value*
ExtractProbeConfig(const Json::Value& config, const CollectionPipelineContext& context, const std::string& module) {
    std::string errorMsg;
    // Covers both a missing key and one of another type; the caller just has to pass the failure
    // on.
    if (!IsValidMap(config, kProbeConfigKey, errorMsg)) {
        AbortOnParamError(context, module, errorMsg);
        return nullptr;
    }
    return Member(config, kProbeConfigKey);
}

void ParseObserverNetworkOption(const Json::Value& probeConfig,
                                holvet::ObserverNetworkOption& option,
                                const CollectionPipelineContext& context,
                                const std::string& module) {
    std::string errorMsg;
    // The reader call is the lambda's argument, so it has finished and filled errorMsg before the
    // body runs. The captured reference therefore sees the message of that very call.
    auto ignoreOnError = [&](bool ok) {
        if (!ok) {
            IgnoreParamWithWarning(context, module, errorMsg);
        }
    };
    // Differs from ignoreOnError in the warning alone, which names false as the default; the field
    // itself is not assigned here.
    auto defaultOnError = [&](bool ok) {
        if (!ok) {
            DefaultParamWithWarning(context, module, errorMsg, false);
        }
    };
    ignoreOnError(GetOptionalBoolParam(probeConfig, "EnableLog", option.mEnableLog, errorMsg));
    ignoreOnError(GetOptionalBoolParam(probeConfig, "EnableSpan", option.mEnableSpan, errorMsg));
    ignoreOnError(GetOptionalBoolParam(probeConfig, "EnableMetric", option.mEnableMetric, errorMsg));
    ignoreOnError(GetOptionalStringParam(probeConfig, "MeterHandlerType", option.mMeterHandlerType, errorMsg));
    ignoreOnError(GetOptionalStringParam(probeConfig, "SpanHandlerType", option.mSpanHandlerType, errorMsg));
    // Strings before a bad element are kept, unlike in the security filters.
    ignoreOnError(GetOptionalListParam(probeConfig, "EnableProtocols", option.mEnableProtocols, errorMsg));
    defaultOnError(GetOptionalBoolParam(probeConfig, "DisableProtocolParse", option.mDisableProtocolParse, errorMsg));
    defaultOnError(GetOptionalBoolParam(probeConfig, "DisableConnStats", option.mDisableConnStats, errorMsg));
    defaultOnError(
        GetOptionalBoolParam(probeConfig, "EnableConnTrackerDump", option.mEnableConnTrackerDump, errorMsg));
}

// A filter list is taken whole or not at all: a bad element empties it, also of what it
// held before the call, so that a half-read list never narrows what a probe lets through
// in a way nobody configured.
template <typename T>
bool GetOptionalFilterListParam(const Json::Value& object,
                                const std::string& key,
                                std::vector<T>& list,
                                std::string& errorMsg) {
    // The loop below treats each type other than std::string as an unsigned number, so other
    // element types have to be refused at compile time.
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, uint32_t>);
    // Callers reuse one errorMsg over several lists, and ParseSecurityFileFilter takes a non-empty
    // one as failure, so an old message must not survive.
    errorMsg.clear();
    const Json::Value* value = Member(object, ExtractCurrentKey(key));
    // A missing list is no error and leaves `list` as it was.
    if (value == nullptr) {
        return true;
    }
    // A value that is no array also leaves `list` untouched; clearing happens for a bad element.
    if (!value->isArray()) {
        errorMsg = "param " + key + " is not of type list";
        return false;
    }
    for (const Json::Value& element : *value) {
        // Has to be resolved at compile time, because pushing a number into a list of strings, or
        // the reverse, would not compile.
        if constexpr (std::is_same_v<T, std::string>) {
            if (!element.isString()) {
                errorMsg = "element in list param " + key + " is not of type string";
                // With ["a", 5, "b"], "a" has already been added when 5 fails. The list ends up
                // empty and "b" is not looked at.
                list.clear();
                return false;
            }
            list.push_back(element.asString());
        } else {
            // isUInt accepts whole numbers from 0 to 4294967295, so -1 or the string "80" empties
            // the list.
            if (!element.isUInt()) {
                errorMsg = "element in list param " + key + " is not of type uint";
                list.clear();
                return false;
            }
            list.push_back(element.asUInt());
        }
    }
    return true;
}

void ParseSecurityFileFilter(const Json::Value& probeConfig,
                             SecurityFileFilter& filter,
                             const CollectionPipelineContext& context,
                             const std::string& module) {
    const Json::Value* paths = Member(probeConfig, "FilePathFilter");
    if (paths == nullptr) {
        return;
    }
    std::string errorMsg;
    // Checked here first, so a value that is no list gets this function's own message and not the
    // one of the list reader.
    if (paths->isArray()) {
        GetOptionalFilterListParam(probeConfig, "FilePathFilter", filter.mFilePathList, errorMsg);
    } else {
        errorMsg = "FilePathFilter is not of type list";
    }
    // Stands in for the list reader's result, which is dropped above: the message is empty after a
    // good read and filled after a failed one.
    if (!errorMsg.empty()) {
        IgnoreParamWithWarning(context, module, errorMsg);
    }
}

void ParseSecurityNetworkFilter(const Json::Value& probeConfig,
                                SecurityNetworkFilter& filter,
                                const CollectionPipelineContext& context,
                                const std::string& module) {
    const Json::Value* addrFilter = Member(probeConfig, "AddrFilter");
    if (addrFilter == nullptr) {
        return;
    }
    // Needed before the lists are looked up, since Member may not be called on a string or a
    // number.
    if (!addrFilter->isObject()) {
        IgnoreParamWithWarning(context, module, "AddrFilter is not of type map");
        return;
    }
    std::string errorMsg;
    // The generic parameter lets one lambda serve lists of either element type. Each list stands
    // on its own: a bad one is reported and emptied, and the others are still read.
    ForEachNetworkFilterList(filter, [&](const char* key, auto& list) {
        if (!GetOptionalFilterListParam(*addrFilter, key, list, errorMsg)) {
            IgnoreParamWithWarning(context, module, errorMsg);
        }
    });
}

void AssignDefaultCallNames(const std::unordered_set<std::string>& names, SecurityOption& option) {
    // Replaces what the option held; the order follows the set and carries no meaning.
    option.mCallNames.assign(names.begin(), names.end());
}

} // namespace

bool InitObserverNetworkOption(const Json::Value& config,
                               holvet::ObserverNetworkOption& option,
                               const CollectionPipelineContext& context,
                               const std::string& module) {
    const Json::Value* probeConfig = ExtractProbeConfig(config, context, module);
    // The error has already been reported by ExtractProbeConfig, and `option` has not been
    // touched.
    if (probeConfig == nullptr) {
        return false;
    }
    ParseObserverNetworkOption(*probeConfig, option, context, module);
    return true;
}

bool SecurityOptions::Init(SecurityProbeType kind,
                           const Json::Value& config,
                           const CollectionPipelineContext& context,
                           const std::string& module) {
    mProbeType = kind;
    auto names = SecurityProbeCallNameTable.find(kind);
    if (names == SecurityProbeCallNameTable.end()) {
        IgnoreParamWithWarning(context, module, "Unknown security eBPF probe type");
        // An option is added even so, which leaves mOptionList non-empty after Init.
        mOptionList.emplace_back();
        return true;
    }
    SecurityOption option;
    // The test on `config` keeps find from asserting when the whole configuration is no object;
    // that case then counts as a missing "ProbeConfig".
    const Json::Value* probeConfig = config.isObject() ? Member(config, kProbeConfigKey) : nullptr;
    if (probeConfig != nullptr && probeConfig->isObject()) {
        // The process kind matches neither branch, so its option keeps the default mFilter
        // whatever "ProbeConfig" holds.
        if (kind == SecurityProbeType::FILE) {
            SecurityFileFilter filter;
            ParseSecurityFileFilter(*probeConfig, filter, context, module);
            option.mFilter = std::move(filter);
        } else if (kind == SecurityProbeType::NETWORK) {
            SecurityNetworkFilter filter;
            ParseSecurityNetworkFilter(*probeConfig, filter, context, module);
            option.mFilter = std::move(filter);
        }
    } else if (probeConfig != nullptr) {
        // No filter is set in this case, whereas an empty object gives a file or network option an
        // empty filter of its kind. A missing "ProbeConfig" comes to neither branch and is not
        // reported.
        IgnoreParamWithWarning(context, module, "ProbeConfig is not of type map, use probe config with default filter");
    }
    AssignDefaultCallNames(names->second, option);
    // Appends, so calling Init twice on one object leaves two options, while mProbeType keeps the
    // later kind.
    mOptionList.push_back(std::move(option));
    return true;
}

// Must run after gflags has parsed the command line; before that it would copy the defaults above,
// such as 4096 and "warn". No value is checked for its range here.
void eBPFDriverSettings::LoadFromFlags() {
    mReceiveEventChanCap = FLAGS_ebpf_receive_event_chan_cap;
    mAdminDebugMode = FLAGS_ebpf_admin_config_debug_mode;
    mAdminLogLevel = FLAGS_ebpf_admin_config_log_level;
    mAdminPushAllSpan = FLAGS_ebpf_admin_config_push_all_span;
    mAggregationWindowSecond = FLAGS_ebpf_aggregation_config_agg_window_second;
    mConverageStrategy = FLAGS_ebpf_converage_config_strategy;
    mSampleStrategy = FLAGS_ebpf_sample_config_strategy;
    mSampleRate = FLAGS_ebpf_sample_config_config_rate;
    mSocketSlowRequestThresholdMs = FLAGS_ebpf_socket_probe_config_slow_request_threshold_ms;
    mSocketMaxConnTrackers = FLAGS_ebpf_socket_probe_config_max_conn_trackers;
    mSocketMaxBandWidthMbPerSec = FLAGS_ebpf_socket_probe_config_max_band_width_mb_per_sec;
    mSocketMaxRawRecordPerSec = FLAGS_ebpf_socket_probe_config_max_raw_record_per_sec;
    mProfileSampleRate = FLAGS_ebpf_profile_probe_config_profile_sample_rate;
    mProfileUploadDuration = FLAGS_ebpf_profile_probe_config_profile_upload_duration;
    mProcessEnableOomDetect = FLAGS_ebpf_process_probe_config_enable_oom_detect;
}

} // namespace ferrow::ebpf
