/*
 * Turns event groups into compressed HTTP writes to a project of the log service and decides what
 * becomes of each write. Groups pass through the batcher, or around it when they are exactly-once,
 * then get a pack id, are serialized and compressed, and go to a sender queue as items.
 * BuildRequest later makes an item's request, and OnSendDone commits, retries or discards by the
 * answer and tells the region, project and logstore limiters how it went. Init creates the
 * batcher, serializers and counters the event path relies on; limiters, project counts and the
 * pack sequence table are shared by all flushers of the process.
 */
#include "plugin/flusher/zaq/FlusherZAQ.h"

#include <curl/curl.h>
#include <gflags/gflags.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>

#include "app_config/AppConfig.h"
#include "checkpoint/RangeCheckpoint.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/SendingIntake.h"
#include "collection_pipeline/TagConstants.h"
#include "collection_pipeline/limiter/ConcurrencyLimiter.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/FerrowCommonFlags.h"
#include "common/HashUtil.h"
#include "common/ParamExtractor.h"
#include "common/TimeUtil.h"
#include "common/http/HttpConstant.h"
#include "common/http/HttpResponse.h"
#include "common/compression/CompressorFactory.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"
#include "plugin/flusher/zaq/DiskBufferWriter.h"
#include "plugin/flusher/zaq/ExactlyOnceSendPacing.h"
#include "plugin/flusher/zaq/ProfileDataClassifier.h"
#include "plugin/flusher/zaq/ZAQClientManager.h"
#include "plugin/flusher/zaq/ZAQConstants.h"
#include "plugin/flusher/zaq/ZAQResponse.h"
#include "plugin/flusher/zaq/ZAQSenderQueueItem.h"
#include "runner/FlusherRunner.h"
#include "runner/SendGiveUp.h"
#include "runner/SendingRoad.h"
#include "runner/sink/http/HttpSinkRequest.h"
#include "zaq_logs.pb.h"

DEFINE_int32(batch_send_interval, 3, "batch sender interval (second)(default 3)");
DEFINE_int32(merge_log_count_limit, 4000, "log count in one logGroup at most");
DEFINE_int32(batch_send_metric_size, 524288, "batch send metric size limit(bytes)(default 512KB)");
DEFINE_int32(send_check_real_ip_interval, 2, "seconds");
DEFINE_int32(unauthorized_send_retrytimes,
             5,
             "how many times should retry if PostLogStoreLogs operation return UnAuthorized");
DEFINE_int32(unauthorized_allowed_delay_after_reset, 30, "allowed delay to retry for unauthorized error, 30s");
DEFINE_int32(profile_data_send_retrytimes, 5, "how many times should retry if profile data send fail");
DEFINE_int32(unknow_error_try_max, 5, "discard data when try times > this value");
DEFINE_bool(enable_metricstore_channel, true, "only works for metrics data for enhance metrics query performance");
DEFINE_double(zaq_serialize_size_expansion_ratio, 1.2, "");
DEFINE_int32(zaq_request_dscp, -1, "set dscp for zaq request, from 0 to 63");

namespace ferrow {

const std::string FlusherZAQ::sName = "flusher_zaq";

namespace {

// The defaults in these entries are descriptive text. Init takes the working values from the flags
// they mention, so a change to a flag's default needs the text here changed too.
constexpr ParamSpec kZaqBatchKeys[] = {
    Optional("MinSizeBytes",
             ParamKind::kUInt,
             "524288 (flag batch_send_metric_size)",
             "a batch is sent once it holds this many bytes"),
    Optional("MinCnt", ParamKind::kUInt, "4000 (flag merge_log_count_limit)", "or this many records"),
    Optional("TimeoutSecs", ParamKind::kUInt, "3 (flag batch_send_interval)", "or is this many seconds old"),
    Optional("ShardHashKeys", ParamKind::kStringList, "", "as ShardHashKeys, for batches of any telemetry type"),
};
constexpr ParamTable kZaqBatchTable{kZaqBatchKeys, {}};

constexpr ParamSpec kZaqFlusherKeys[] = {
    Required("Project", ParamKind::kString, "project of the log service"),
    Optional("Logstore",
             ParamKind::kString,
             "",
             "logstore of the project; required unless TelemetryType is one of the torvin_ types"),
    Optional("Region", ParamKind::kString, "the agent's default region", "region of the project"),
    Required("Endpoint", ParamKind::kString,
             "host name of the log service's endpoint; buffer files' records of the project that were kept for "
             "an endpoint no flusher names any more go to this one"),
    Optional("TelemetryType",
             ParamKind::kString,
             "logs",
             "\"logs\", \"metrics\", \"torvin_agentinfo\", \"torvin_metrics\" or \"torvin_traces\""),
    Optional("CompressType", ParamKind::kString, "lz4", "\"lz4\", \"zstd\" or \"none\""),
    Optional("MaxSendRate", ParamKind::kUInt, "0 (no limit)", "bytes per second this flusher sends at most"),
    Optional("ShardHashKeys",
             ParamKind::kStringList,
             "",
             "fields whose values choose the shard (logs without exactly-once only)"),
    Optional("Batch", ParamKind::kObject, "", "when a batch is sent", &kZaqBatchTable),
    Optional("EndpointMode", ParamKind::kString, "", "accepted; has no effect"),
    Optional("Tessuid", ParamKind::kString, "", "accepted; has no effect"),
};

} // namespace

const ParamTable FlusherZAQ::sParams{kZaqFlusherKeys, {}};

// Repeats the top-level names of kZaqFlusherKeys by hand. A key added there but not here would
// also be copied into the extended pipeline's configuration by GeneratePluginHostConfig.
const std::unordered_set<std::string> FlusherZAQ::sNativeParams = {"Project",
                                                                   "Logstore",
                                                                   "Region",
                                                                   "Endpoint",
                                                                   "EndpointMode",
                                                                   "Tessuid",
                                                                   "CompressType",
                                                                   "TelemetryType",
                                                                   "MaxSendRate",
                                                                   "ShardHashKeys",
                                                                   "Batch"};

namespace {

constexpr uint32_t kPushRetryTimes = 500;
// Larger per-thread scratch buffers are not kept between batches.
constexpr size_t kMaxKeptScratchBytes = 4 << 20;

std::mutex sDefaultRegionMux;
std::string sDefaultRegion;

std::mutex sProjectMux;
// Started flushers per project. RemoveProjectRegion drops a project from this map and from
// sProjectRegion together when its count reaches zero, so both hold the same projects.
std::unordered_map<std::string, int32_t> sProjectRefCnt;
std::unordered_map<std::string, std::string> sProjectRegion;

std::mutex sLimiterMux;
ConcurrencyLimiterFactory sLimiterFactory;
// The three maps hold weak pointers. The owning pointers are handed out through GetSendLimits, and
// a limiter ends with its last holder, whatever is still listed here.
std::unordered_map<std::string, std::weak_ptr<ConcurrencyLimiter>> sRegionLimiters;
std::unordered_map<std::string, std::weak_ptr<ConcurrencyLimiter>> sProjectLimiters;
std::unordered_map<std::string, std::weak_ptr<ConcurrencyLimiter>> sLogstoreLimiters;

// No lock guards this flag or sStartedBuffer, so InitResource and RecycleResourceIfNotUsed must
// not run at the same time.
bool sResourceInited = false;
// The disk buffer InitResource started, which RecycleResourceIfNotUsed stops.
DiskBufferWriter* sStartedBuffer = nullptr;

// A flusher without an endpoint reports each project's dropped items once a minute.
constexpr int64_t kNoEndpointReportIntervalSecs = 60;
std::mutex sNoEndpointMux;
// Time of the last report in seconds, by project. It is shared by all flushers, so two of them
// without an endpoint do not both report the same project within one interval.
std::unordered_map<std::string, int64_t> sNoEndpointReports;

// Without a compressor the request names no compression.
const std::string kNoCompressType;

// The sink's measure of the transfer that ended; none for an answer no transfer gave.
std::string ResponseTime(const HttpResponse& response) {
    const int64_t ms = response.GetResponseTimeMs();
    return ms == HttpResponse::kNoResponseTime ? std::string("none") : std::to_string(ms) + "ms";
}

int64_t ToSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

std::shared_ptr<ConcurrencyLimiter> GetLimiter(std::unordered_map<std::string, std::weak_ptr<ConcurrencyLimiter>>& map,
                                               const std::string& key,
                                               const std::string& description,
                                               bool halfMinimum) {
    // Lookup, sweep and insertion happen under one lock, so two callers asking for the same key at
    // once get the same limiter instead of two that would each allow the full concurrency.
    std::lock_guard<std::mutex> lock(sLimiterMux);
    if (auto it = map.find(key); it != map.end()) {
        if (std::shared_ptr<ConcurrencyLimiter> limiter = it->second.lock()) {
            return limiter;
        }
    }
    // Only a lookup that makes a limiter sweeps, and those are rare (a flusher's start, a
    // bridge queue): the map keeps no more keys than limiters alive.
    for (auto it = map.begin(); it != map.end();) {
        it = it->second.expired() ? map.erase(it) : std::next(it);
    }
    const auto concurrency = static_cast<uint32_t>(AppConfig::GetInstance()->GetSendRequestConcurrency());
    // The floor below which failures should not push the limit: with a concurrency of 80 it is 40
    // for a region and 1 for a project or a logstore.
    const uint32_t minimum = halfMinimum ? static_cast<uint32_t>(concurrency * 0.5) : 1;
    // The factory runs with sLimiterMux held, so it must not call back into the limiter functions
    // of this file.
    auto limiter = sLimiterFactory ? sLimiterFactory(description, concurrency, minimum)
                                   : std::make_shared<ConcurrencyLimiter>(description, concurrency, minimum, 0.5, 0.8);
    map[key] = limiter;
    return limiter;
}

// A send's outcome goes to the limiter some queue holds; none is made for it, since a
// limiter that no queue holds limits nothing.
std::shared_ptr<ConcurrencyLimiter> FindLimiter(std::unordered_map<std::string, std::weak_ptr<ConcurrencyLimiter>>& map,
                                                const std::string& key) {
    std::lock_guard<std::mutex> lock(sLimiterMux);
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.lock();
}

std::string LogstoreLimiterKey(const std::string& project, const std::string& logstore) {
    return project + "-" + logstore;
}

void Tell(const std::shared_ptr<ConcurrencyLimiter>& limiter, bool ok, std::chrono::system_clock::time_point now) {
    // Null is an ordinary case: FindLimiter returns it when no queue holds a limiter for the key.
    if (limiter == nullptr) {
        return;
    }
    if (ok) {
        limiter->OnSuccess(now);
    } else {
        limiter->OnFail(now);
    }
}

// Only " " is trimmed: other white space stays and fails the name check.
std::string TrimSpaces(const std::string& text) {
    const size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) {
        return std::string();
    }
    const size_t end = text.find_last_not_of(' ');
    return text.substr(begin, end - begin + 1);
}

// Upper-case hexadecimal without leading zeros into `out`; returns the digit count.
size_t WriteHex(uint64_t value, char* out) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char reversed[16];
    size_t n = 0;
    // Digits come out lowest first: 0x2F gives F and then 2, which the loop below turns round to
    // "2F". Running the body before the test gives the value 0 its single digit.
    do {
        reversed[n++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    // The caller provides room for up to 16 digits. No terminator is written, so the returned
    // count is the only mark of the end.
    for (size_t i = 0; i < n; ++i) {
        out[i] = reversed[n - 1 - i];
    }
    return n;
}

// Serialization and compression failures go through the pipeline's logger and alarm;
// a flusher without a pipeline reports through the agent's.
void ReportDiscard(const Flusher& flusher,
                   AlarmType alarm,
                   const std::string& what,
                   const std::string& error) {
    const std::string& config = flusher.HasContext() ? flusher.GetContext().GetConfigName() : std::string();
    const std::string message = what + ": " + error + "\taction: discard data\tplugin: " + flusher.Name()
        + "\tconfig: " + config;
    // Without a pipeline there is no context to ask for a logger, region or project, so the
    // agent-wide logger and a bare alarm are used and the function ends here.
    if (!flusher.HasContext()) {
        LOG_WARNING(sLogger, (what.c_str(), error)("action", "discard data")("plugin", flusher.Name())("config", config));
        AlarmManager::GetInstance()->SendAlarm(alarm, message);
        return;
    }
    const CollectionPipelineContext& context = flusher.GetContext();
    LOG_WARNING(context.GetLogger(),
                (what.c_str(), error)("action", "discard data")("plugin", flusher.Name())("config", config));
    context.GetAlarm().SendAlarm(
        alarm, message, context.GetRegion(), context.GetProjectName(), config, context.GetLogstoreName());
}

// An exactly-once range that can never be delivered is committed, so that neither the
// next range of its slot nor a restart takes the record for undelivered bytes, and the
// alarm names the range that was lost.
void CommitGivenUpRange(RangeCheckpoint& checkpoint,
                        const ZAQSenderQueueItem& item,
                        const std::string& configName,
                        const std::string& reason) {
    // The text is built from the checkpoint before Commit is called, so the alarm describes the
    // range as it stood when it was given up.
    const std::string alarm = "drop exactly once log group and commit its range, cpt:" + checkpoint.key
        + ", offset:" + std::to_string(checkpoint.data.read_offset())
        + ", length:" + std::to_string(checkpoint.data.read_length())
        + ", sequence id:" + std::to_string(checkpoint.data.sequence_id()) + ", reason:" + reason;
    checkpoint.Commit();
    AlarmManager::GetInstance()->SendAlarm(
        EXACTLY_ONCE_ALARM, alarm, item.mRegion, item.mProject, configName, item.mLogstore);
}

// The context every queue the bridge creates for a flusher without a pipeline is
// labelled with.
const CollectionPipelineContext& BridgeQueueContext() {
    // Deliberately never deleted: queues may refer to the context until the process ends, whatever
    // the order in which static objects are destroyed.
    static const auto* sContext = new CollectionPipelineContext();
    return *sContext;
}

} // namespace

// ASCII only and independent of the locale, unlike std::isalnum, so each byte of a multi-byte
// character is refused. The three name checks below build on it.
static bool IsAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The names end up in the request's host and path: nothing else may get in there.
bool IsValidProjectName(const std::string& name) {
    // 63 characters is the limit of a DNS label, and a label may not begin or end with a hyphen;
    // HostOf makes the project the first label of the host.
    if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') {
        return false;
    }
    for (char c : name) {
        if (!IsAlnum(c) && c != '-') {
            return false;
        }
    }
    return true;
}

// Allows letters, digits, '-' and '.' only, so a value with a scheme, a port or a path fails here.
// Init then looks for the first two of these to word its error message.
bool IsValidEndpointName(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        if (!IsAlnum(c) && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

bool IsValidLogstoreName(const std::string& name) {
    // "." and ".." consist of allowed characters but are refused by name: as path segments they
    // would be resolved away, and the request would address another resource.
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (char c : name) {
        if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') {
            return false;
        }
    }
    return true;
}


PackSequenceTable::PackSequenceTable(WallClock clock) : mClock(OrSystemClock(std::move(clock))) {
}

int64_t PackSequenceTable::NowSeconds() const {
    return ToSeconds(mClock());
}

// Hands out consecutive numbers for a hash until it has gone unused for longer than
// kEntryLifetimeSecs, after which it starts again at 0. Old entries are swept here on the caller's
// thread, at most once per kSweepIntervalSecs, so the table needs no timer and does not grow with
// every hash ever seen.
uint32_t PackSequenceTable::GetAndIncrease(uint64_t hash) {
    const int64_t now = NowSeconds();
    std::lock_guard<std::mutex> lock(mMux);
    if (now - mLastSweep >= kSweepIntervalSecs) {
        mLastSweep = now;
        for (auto it = mEntries.begin(); it != mEntries.end();) {
            it = now - it->second.mLastUse > kEntryLifetimeSecs ? mEntries.erase(it) : std::next(it);
        }
    }
    // Leaves an existing entry untouched and tells through `inserted` whether this one is new; a
    // new entry has no last use that could be compared.
    auto [it, inserted] = mEntries.try_emplace(hash);
    Entry& entry = it->second;
    if (!inserted && now - entry.mLastUse > kEntryLifetimeSecs) {
        // Expired, though no sweep has dropped it yet.
        entry.mSequence = 0;
    }
    entry.mLastUse = now;
    // Returns the number before the increase, so the stored value is the one the next caller gets.
    return entry.mSequence++;
}

size_t PackSequenceTable::Size() const {
    std::lock_guard<std::mutex> lock(mMux);
    return mEntries.size();
}

// Affects only limiters made afterwards; those alive keep the kind they have. An empty factory
// brings back the plain ConcurrencyLimiter.
void SetConcurrencyLimiterFactory(ConcurrencyLimiterFactory factory) {
    std::lock_guard<std::mutex> lock(sLimiterMux);
    sLimiterFactory = std::move(factory);
}

// The only one of the three getters that asks for the higher floor, half of the configured
// concurrency.
std::shared_ptr<ConcurrencyLimiter> GetRegionConcurrencyLimiter(const std::string& region) {
    return GetLimiter(sRegionLimiters, region, FlusherZAQ::sName + "#network#region#" + region, true);
}

std::shared_ptr<ConcurrencyLimiter> GetProjectConcurrencyLimiter(const std::string& project) {
    return GetLimiter(sProjectLimiters, project, FlusherZAQ::sName + "#quota#project#" + project, false);
}

std::shared_ptr<ConcurrencyLimiter> GetLogstoreConcurrencyLimiter(const std::string& project,
                                                                  const std::string& logstore) {
    const std::string key = LogstoreLimiterKey(project, logstore);
    return GetLimiter(sLogstoreLimiters, key, FlusherZAQ::sName + "#quota#logstore#" + key, false);
}

// Counts map keys, which may include limiters that have expired and await the sweep in GetLimiter.
size_t CountLimiterEntries() {
    std::lock_guard<std::mutex> lock(sLimiterMux);
    return sRegionLimiters.size() + sProjectLimiters.size() + sLogstoreLimiters.size();
}

// The default region stands until Init reads a "Region" parameter, and for good in a flusher that
// is never given one.
FlusherZAQ::FlusherZAQ() : mRegion(GetDefaultRegion()) {
}

// Reads the parameters in an order that later steps depend on: the telemetry type decides whether
// a logstore is needed, the shard hash keys decide whether groups may be packed together, and the
// names are checked before limiters, pacer and queue are keyed by them. It returns false on a
// missing or invalid mandatory parameter or when the batcher cannot be set up; a bad optional one
// is warned about and initialization goes on.
bool FlusherZAQ::Init(const Json::Value& config, Json::Value& optionalGoPipeline) {
    const CollectionPipelineContext& context = GetContext();
    std::string errorMsg;

    if (!GetMandatoryStringParam(config, "Project", mProject, errorMsg)) {
        return AbortOnParamError(context, sName, errorMsg);
    }
    if (!IsValidProjectName(mProject)) {
        return AbortOnParamError(context, sName, "param Project is not a valid name");
    }

    std::string telemetryType;
    if (!GetOptionalStringParam(config, "TelemetryType", telemetryType, errorMsg)) {
        DefaultParamWithWarning(context, sName, errorMsg, "logs");
    } else if (telemetryType == "metrics") {
        // With the flag off, metrics become plain logs for the rest of Init too: the top-level
        // ShardHashKeys is read for them and group batching is open to them.
        mTelemetryType = FLAGS_enable_metricstore_channel ? zaq_logs::ZAQ_TELEMETRY_TYPE_METRICS
                                                          : zaq_logs::ZAQ_TELEMETRY_TYPE_LOGS;
    } else if (telemetryType == "torvin_agentinfo") {
        mTelemetryType = zaq_logs::ZAQ_TELEMETRY_TYPE_APM_AGENTINFOS;
        mSubpath = APM_AGENTINFOS_PATH;
    } else if (telemetryType == "torvin_metrics") {
        mTelemetryType = zaq_logs::ZAQ_TELEMETRY_TYPE_APM_METRICS;
        mSubpath = APM_METRICS_PATH;
    } else if (telemetryType == "torvin_traces") {
        mTelemetryType = zaq_logs::ZAQ_TELEMETRY_TYPE_APM_TRACES;
        mSubpath = APM_TRACES_PATH;
    } else if (!telemetryType.empty() && telemetryType != "logs") {
        DefaultParamWithWarning(context, sName, "string param TelemetryType is not valid", "logs");
    }

    // The torvin_ types set mSubpath instead, which BuildRequest passes on, and the Logstore
    // parameter is not read for them.
    if (mTelemetryType == zaq_logs::ZAQ_TELEMETRY_TYPE_LOGS || mTelemetryType == zaq_logs::ZAQ_TELEMETRY_TYPE_METRICS) {
        if (!GetMandatoryStringParam(config, "Logstore", mLogstore, errorMsg)) {
            return AbortOnParamError(context, sName, errorMsg);
        }
        if (!IsValidLogstoreName(mLogstore)) {
            return AbortOnParamError(context, sName, "param Logstore is not a valid name");
        }
    }

    if (!GetOptionalStringParam(config, "Region", mRegion, errorMsg)) {
        DefaultParamWithWarning(context, sName, errorMsg, mRegion);
    }

    if (!GetMandatoryStringParam(config, "Endpoint", mEndpoint, errorMsg)) {
        return AbortOnParamError(context, sName, errorMsg);
    }
    // Done before the checks, so that blanks around a pasted host name do no harm; a value of
    // blanks alone becomes empty and is refused just below.
    mEndpoint = TrimSpaces(mEndpoint);
    if (mEndpoint.empty()) {
        return AbortOnParamError(context, sName, "param Endpoint is empty");
    }
    if (!IsValidEndpointName(mEndpoint)) {
        // The two slips an operator makes most: a URL's scheme, and a port.
        std::string why;
        // The scheme is tested first, so a value with both a scheme and a port gets the message
        // about the scheme.
        if (mEndpoint.find("://") != std::string::npos) {
            why = ": it takes a host name, without a scheme (requests always go over HTTPS)";
        } else if (const size_t colon = mEndpoint.rfind(':');
                   colon != std::string::npos && colon + 1 < mEndpoint.size()
                   && mEndpoint.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
            why = ": it takes a host name, without a port (requests go to port 443)";
        }
        return AbortOnParamError(context, sName, "param Endpoint is not a valid name" + why);
    }
    // The disk buffer resends only where the configuration sends.
    DiskBufferWriter::GetInstance()->AddConfiguredDestination(mProject, mEndpoint);

    // JsonCpp's isMember requires an object, so the type of the configuration is tested before the
    // member is looked up. A null pointer from here on means that there is no usable Batch object.
    const Json::Value* batch = config.isObject() && config.isMember("Batch") ? &config["Batch"] : nullptr;
    if (batch != nullptr && !batch->isObject()) {
        IgnoreParamWithWarning(context, sName, "param Batch is not of type object");
        batch = nullptr;
    }
    if (batch != nullptr && !GetOptionalListParam(*batch, "Batch.ShardHashKeys", mShardHashKeys, errorMsg)) {
        IgnoreParamWithWarning(context, sName, errorMsg);
    }
    // Both parameters are read into mShardHashKeys, the one inside Batch first. The top-level one
    // is read only for plain logs without exactly-once and is otherwise left alone without a
    // warning.
    if (mTelemetryType == zaq_logs::ZAQ_TELEMETRY_TYPE_LOGS && !context.IsExactlyOnceEnabled()
        && !GetOptionalListParam(config, "ShardHashKeys", mShardHashKeys, errorMsg)) {
        IgnoreParamWithWarning(context, sName, errorMsg);
    }

    // The batcher sees events before they are serialized, so its size limit is lowered by the
    // expansion ratio: at 1.2, a group limit of 6,000,000 bytes lets a batch grow to about
    // 5,000,000.
    DefaultFlushStrategyOptions options{
        static_cast<uint32_t>(FLAGS_max_send_log_group_size / FLAGS_zaq_serialize_size_expansion_ratio),
        static_cast<uint32_t>(FLAGS_batch_send_metric_size),
        static_cast<uint32_t>(FLAGS_merge_log_count_limit),
        static_cast<uint32_t>(FLAGS_batch_send_interval)};
    // Group batching lets several batches travel in one package. An exactly-once range and a shard
    // hash key each belong to a single request, which a package of many batches could not express,
    // so either of them turns it off; metrics are kept out as well.
    const bool enableGroupBatch = !context.IsExactlyOnceEnabled() && mShardHashKeys.empty()
        && mTelemetryType != zaq_logs::ZAQ_TELEMETRY_TYPE_METRICS;
    if (!mBatcher.Init(batch != nullptr ? *batch : Json::Value(), this, options, enableGroupBatch)) {
        return false;
    }

    // With the flag off the pointer stays null. SerializeAndCompress then passes the bytes on as
    // they are, and BuildRequest names no compression.
    if (FLAGS_zaq_client_send_compress) {
        mCompressor = CompressorFactory::GetInstance()->Create(config, context, sName, mPluginID, CompressType::LZ4);
    }
    mGroupSerializer = std::make_unique<ZAQEventGroupSerializer>(this);
    // Takes a raw pointer, possibly null, so the compressor has to be created before this line and
    // must not be replaced while the serializer is in use.
    mGroupListSerializer = std::make_unique<ZAQEventGroupListSerializer>(this, mCompressor.get());

    if (!GetOptionalUIntParam(config, "MaxSendRate", mMaxSendRate, errorMsg)) {
        DefaultParamWithWarning(context, sName, errorMsg, mMaxSendRate);
    }

    // An exactly-once flusher creates no queue here: its items go to the queue their checkpoint
    // names in fbKey. The pacer is kept so that GetSendLimits can offer it to whoever sets up
    // those queues and OnSendDone can feed it.
    if (context.IsExactlyOnceEnabled()) {
        mAnswerPacer = GetExactlyOnceAnswerPacer(mProject, mLogstore);
    } else {
        GenerateQueueKey(mProject + "#" + mLogstore);
        std::map<std::string, std::shared_ptr<ConcurrencyLimiter>> limiters;
        uint32_t maxRate = 0;
        // The limiters are moved into the queue, which from then on keeps them alive for
        // FindLimiter to find when an answer arrives.
        GetSendLimits(limiters, maxRate);
        GetServices().SenderQueues().CreateQueue(mQueueKey, mPluginID, context, std::move(limiters), maxRate);
    }

    GeneratePluginHostConfig(config, optionalGoPipeline);

    mSendCnt = mMetricsRecordRef.CreateCounter("send_total");
    mSendDoneCnt = mMetricsRecordRef.CreateCounter("send_done_total");
    mSuccessCnt = mMetricsRecordRef.CreateCounter("success_total");
    mDiscardCnt = mMetricsRecordRef.CreateCounter("discard_total");
    mNetworkErrorCnt = mMetricsRecordRef.CreateCounter("network_error_total");
    mServerErrorCnt = mMetricsRecordRef.CreateCounter("server_error_total");
    mShardWriteQuotaErrorCnt = mMetricsRecordRef.CreateCounter("shard_write_quota_error_total");
    mProjectQuotaErrorCnt = mMetricsRecordRef.CreateCounter("project_quota_error_total");
    mUnauthErrorCnt = mMetricsRecordRef.CreateCounter("unauth_error_total");
    mParamsErrorCnt = mMetricsRecordRef.CreateCounter("params_error_total");
    mSequenceIdErrorCnt = mMetricsRecordRef.CreateCounter("sequence_id_error_total");
    mRequestExpiredErrorCnt = mMetricsRecordRef.CreateCounter("request_exprired_error_total");
    mOtherErrorCnt = mMetricsRecordRef.CreateCounter("other_error_total");
    return true;
}

// Collects what a sender queue of this flusher has to obey: three limiters shared through the
// process-wide maps, the pacer for exactly-once only, and the byte rate, where 0 means no limit.
// The limiters are made here on demand and last only while the caller, or the queue it passes them
// to, holds them.
void FlusherZAQ::GetSendLimits(std::map<std::string, std::shared_ptr<ConcurrencyLimiter>>& limiters,
                               uint32_t& maxRate) const {
    limiters["region"] = GetRegionConcurrencyLimiter(mRegion);
    limiters["project"] = GetProjectConcurrencyLimiter(mProject);
    limiters["logstore"] = GetLogstoreConcurrencyLimiter(mProject, mLogstore);
    if (mAnswerPacer) {
        limiters["answer_pacer_reject_times_total"] = mAnswerPacer;
    }
    maxRate = mMaxSendRate;
}

// Passes on to the extended pipeline what this class does not read itself. A configuration with
// Type, Project and a key Foo yields a detail object holding Foo alone; the entry is appended even
// when nothing is left for the detail.
void FlusherZAQ::GeneratePluginHostConfig(const Json::Value& config, Json::Value& optionalGoPipeline) const {
    const CollectionPipelineContext& context = GetContext();
    if (!context.IsFlushingThroughExtendedPipeline()) {
        return;
    }
    Json::Value detail(Json::objectValue);
    if (config.isObject()) {
        for (auto it = config.begin(); it != config.end(); ++it) {
            const std::string name = it.name();
            if (name == "Type" || sNativeParams.count(name) > 0) {
                continue;
            }
            detail[name] = *it;
        }
    }
    Json::Value entry(Json::objectValue);
    entry["type"] = sName + "/" + context.GetPipeline().GetCurrentPluginId();
    entry["detail"] = std::move(detail);
    optionalGoPipeline["flushers"].append(std::move(entry));
}

// Registers the flusher's project. Each Start needs exactly one Stop to go with it, or the project
// stays listed in GetAllProjects.
bool FlusherZAQ::Start() {
    Flusher::Start();
    std::lock_guard<std::mutex> lock(sProjectMux);
    ++sProjectRefCnt[mProject];
    // When flushers of one project name different regions, the one started last decides the entry.
    sProjectRegion[mProject] = mRegion;
    return true;
}

bool FlusherZAQ::Stop(bool isPipelineRemoving) {
    Flusher::Stop(isPipelineRemoving);
    RemoveProjectRegion(mProject, mRegion);
    return true;
}

// An exactly-once group goes around the batcher, because its range has to be one request with one
// sequence id. For other groups the batcher returns the batches that are due now, often none, and
// an empty result counts as success.
bool FlusherZAQ::Send(PipelineEventGroup&& group) {
    if (group.IsExactlyOnce()) {
        return SerializeAndPush(std::move(group));
    }
    std::vector<BatchedEventsList> lists;
    mBatcher.Add(std::move(group), lists);
    return SerializeAndPush(std::move(lists));
}

// A key under which nothing waits leaves the list empty, and pushing an empty list returns true.
bool FlusherZAQ::Flush(size_t key) {
    BatchedEventsList list;
    mBatcher.FlushQueue(key, list);
    return SerializeAndPush(std::move(list));
}

bool FlusherZAQ::FlushAll() {
    std::vector<BatchedEventsList> lists;
    mBatcher.FlushAll(lists);
    return SerializeAndPush(std::move(lists));
}

// Sends data that is already serialized, so batcher, serializer and pack id are left out: it is
// compressed, wrapped in an item and queued. An empty logstore means the flusher's own. The method
// also serves flushers without a pipeline, whose queue is made on the first send.
bool FlusherZAQ::Send(std::string&& data, const std::string& shardHashKey, const std::string& logstore) {
    const std::string& target = logstore.empty() ? mLogstore : logstore;
    if (!logstore.empty() && !IsValidLogstoreName(logstore)) {
        // The logstore becomes part of the request's path.
        LOG_WARNING(sLogger,
                    ("failed to send data", "logstore is not a valid name")("action", "discard data")(
                        "plugin", sName)("project", mProject));
        AlarmManager::GetInstance()->SendAlarm(DISCARD_DATA_ALARM,
                                               "failed to send data: logstore is not a valid name\taction: discard "
                                               "data\tplugin: "
                                                   + sName + "\tproject: " + mProject,
                                               mRegion,
                                               mProject);
        return false;
    }
    // Taken before the data is compressed or moved from, because the request has to state the
    // uncompressed size.
    const uint64_t rawSize = data.size();
    std::string compressed;
    if (mCompressor) {
        std::string errorMsg;
        if (!mCompressor->DoCompress(data, compressed, errorMsg)) {
            ReportDiscard(*this, COMPRESS_FAIL_ALARM, "failed to compress data", errorMsg);
            return false;
        }
    } else {
        compressed = std::move(data);
    }

    QueueKey key = mQueueKey;
    if (!HasContext()) {
        // Named after the flusher's own logstore even when the data goes to another one: the queue
        // is shared, and the item carries its target.
        key = GetServices().QueueKeys().GetKey(mProject + "-" + mLogstore);
        SenderQueueManager* manager = &GetServices().SenderQueues();
        if (manager->GetQueue(key) == nullptr) {
            // The limiters the items' outcomes are told to, held by the queue.
            std::map<std::string, std::shared_ptr<ConcurrencyLimiter>> limiters;
            uint32_t maxRate = 0;
            GetSendLimits(limiters, maxRate);
            manager->CreateQueue(key, "", BridgeQueueContext(), std::move(limiters), maxRate);
        }
    }
    // The base class's push is named explicitly because the overload in this class takes a
    // separate key; MakeItem has already given the item its key.
    return Flusher::PushToQueue(
        MakeItem(std::move(compressed), rawSize, key, target, RawDataType::EVENT_GROUP, true, nullptr, shardHashKey),
        kPushRetryTimes);
}

// Builds an item that can be sent without the caller: it takes over the bytes and the reference to
// the checkpoint. The const_cast is there because the item keeps a non-const pointer to its
// flusher, while the serializing code calls this from const context.
std::unique_ptr<SenderQueueItem> FlusherZAQ::MakeItem(std::string&& data,
                                                      uint64_t rawSize,
                                                      QueueKey key,
                                                      const std::string& logstore,
                                                      RawDataType type,
                                                      bool bufferOrNot,
                                                      std::shared_ptr<RangeCheckpoint> checkpoint,
                                                      std::string shardHashKey) const {
    auto item = std::make_unique<ZAQSenderQueueItem>(std::move(data),
                                                     rawSize,
                                                     const_cast<FlusherZAQ*>(this),
                                                     key,
                                                     logstore,
                                                     type,
                                                     bufferOrNot,
                                                     std::move(checkpoint),
                                                     std::move(shardHashKey));
    // BuildRequest, OnSendDone and the limiter lookups read project and region from the item and
    // not from the flusher, so both must be filled in before it is queued.
    item->mProject = mProject;
    item->mRegion = mRegion;
    return item;
}

// Fills `output` with the bytes to send and `rawSize` with their size before compression. Given
// `before`, a batch over the limit may be cut: its earlier groups go there in order and the last
// one goes to `output`. With a null `before` the batch is serialized as one group or fails. A
// false result means that nothing of the batch is to be sent; `refusedSome` reports events lost
// from a batch that otherwise goes on.
bool FlusherZAQ::SerializeAndCompress(BatchedEvents&& batch,
                                      std::string& output,
                                      uint64_t& rawSize,
                                      std::vector<CompressedLogGroup>* before,
                                      bool* refusedSome) {
    // Per-thread scratch: the serializer swaps its buffer with this one and the
    // compressor writes up to its bound here, so that neither touches fresh pages for
    // every batch; only the item's exact bytes are allocated. Buffers that grew beyond
    // kMaxKeptScratchBytes are released after use.
    thread_local std::string tSerialized;
    thread_local std::string tCompressed;
    std::string errorMsg;
    ZAQGroupSplit split;
    bool serialized = false;
    if (before == nullptr) {
        serialized = mGroupSerializer->DoSerialize(std::move(batch), tSerialized, errorMsg);
    } else {
        // Gives a group that is cut off a pack id of its own, so that the groups made from one
        // batch do not all go out under the same one.
        split.mRenewTags = [this](BatchedEvents& cut) { AddPackId(cut); };
        serialized = mGroupSerializer->DoSerializeSplit(std::move(batch), tSerialized, split, errorMsg);
        if (split.mRefusedEvents > 0) {
            // The groups within the limit go on; only these events are lost.
            if (refusedSome != nullptr) {
                *refusedSome = true;
            }
            ReportDiscard(*this,
                          SERIALIZE_FAIL_ALARM,
                          "failed to serialize event group",
                          errorMsg + "\tevents refused: " + std::to_string(split.mRefusedEvents));
        }
    }
    if (!serialized) {
        // Refused events were reported above already; a second report here would count the same
        // loss twice.
        if (split.mRefusedEvents == 0) {
            ReportDiscard(*this, SERIALIZE_FAIL_ALARM, "failed to serialize event group", errorMsg);
        }
        return false;
    }
    // Into `into` the exact bytes of `raw`, compressed when the flusher compresses.
    const auto compress = [&](const std::string& raw, std::string& into) {
        if (!mCompressor) {
            // Also here: the serializer's buffer has room to spare, which a queued item
            // would hold on to.
            into.assign(raw.data(), raw.size());
            return true;
        }
        if (!mCompressor->DoCompress(raw, tCompressed, errorMsg)) {
            return false;
        }
        into.assign(tCompressed.data(), tCompressed.size());
        return true;
    };
    bool compressed = true;
    // Only DoSerializeSplit fills mGroups, and it runs only when `before` is given, so the pointer
    // is not null whenever this body runs.
    for (const std::string& group : split.mGroups) {
        std::string data;
        compressed = compress(group, data);
        if (!compressed) {
            break;
        }
        before->emplace_back(std::move(data), group.size());
    }
    // Read before the loop below may release the scratch buffer.
    rawSize = tSerialized.size();
    compressed = compressed && compress(tSerialized, output);
    // Swapping with a temporary gives the memory back, which clear() would not do. A buffer of
    // exactly 4 MiB is kept, a larger one is freed, so one huge batch does not pin its memory to
    // the thread.
    for (std::string* scratch : {&tSerialized, &tCompressed}) {
        if (scratch->capacity() > kMaxKeptScratchBytes) {
            std::string().swap(*scratch);
        }
    }
    if (!compressed) {
        // All or nothing: groups compressed before the failure are dropped too, so the caller does
        // not send the beginning of a batch that is reported as discarded.
        if (before != nullptr) {
            before->clear();
        }
        ReportDiscard(*this, COMPRESS_FAIL_ALARM, "failed to compress event group", errorMsg);
        return false;
    }
    return true;
}

bool FlusherZAQ::SerializeAndPush(std::vector<BatchedEventsList>&& lists) {
    bool allPushed = true;
    for (auto& list : lists) {
        // The push stands to the left of && so that it still runs after an earlier list has
        // failed; the other way round, the remaining lists would be skipped.
        allPushed = SerializeAndPush(std::move(list)) && allPushed;
    }
    return allPushed;
}

// Pushes the batches of one list. A single batch becomes an item of its own, or several if it was
// cut. Of several batches, the uncut ones are gathered and leave as one package item after the
// loop, while the groups of a cut one are pushed directly. A batch that fails is skipped and the
// others go on; the result is true only if nothing was lost or refused on the way.
bool FlusherZAQ::SerializeAndPush(BatchedEventsList&& batches) {
    if (batches.empty()) {
        return true;
    }
    bool allPushed = true;
    const bool single = batches.size() == 1;
    std::vector<CompressedLogGroup> packages;
    uint64_t packageRawSize = 0;
    std::vector<SourcePosition> packageSources;
    for (auto& batch : batches) {
        // A package carries no shard hash key, so the key is worked out only for a batch that
        // travels alone, and before the batch and its tags are moved away below.
        std::string shardHashKey = mShardHashKeys.empty() || !single ? std::string() : GetShardHashKey(batch);
        AddPackId(batch);
        // Taken out of the batch, together with the source position, because SerializeAndCompress
        // consumes the batch.
        std::shared_ptr<RangeCheckpoint> checkpoint = single ? std::move(batch.mExactlyOnceCheckpoint) : nullptr;
        const SourcePosition source = batch.mSource;
        std::string data;
        uint64_t rawSize = 0;
        // An exactly-once range is one group: it is refused whole over the limit.
        std::vector<CompressedLogGroup> before;
        bool refusedSome = false;
        if (!SerializeAndCompress(std::move(batch), data, rawSize, checkpoint ? nullptr : &before, &refusedSome)) {
            allPushed = false;
            continue;
        }
        // The groups within the limit are still pushed, but the caller learns that some events did
        // not make it.
        allPushed = allPushed && !refusedSome;
        // The groups a batch over the limit was cut into go as items of their own, in
        // order, each holding the file's position back until it is sent.
        const auto pushGroup = [&](std::string&& groupData, uint64_t groupRawSize, std::string hashKey) {
            std::unique_ptr<SenderQueueItem> item = MakeItem(std::move(groupData),
                                                             groupRawSize,
                                                             mQueueKey,
                                                             mLogstore,
                                                             RawDataType::EVENT_GROUP,
                                                             true,
                                                             nullptr,
                                                             std::move(hashKey));
            // The position is attached to each group, because the groups may be sent at different
            // times and the file may be considered read only when the last of them is done.
            if (source.IsSet()) {
                item->mSourcePositions.push_back(source);
            }
            return Flusher::PushToQueue(std::move(item), kPushRetryTimes);
        };
        for (CompressedLogGroup& group : before) {
            allPushed = pushGroup(std::move(group.mData), group.mRawSize, shardHashKey) && allPushed;
        }
        // A batch that was cut is not packed even in a list of several: its earlier groups are
        // already queued, and its last one follows them below to keep their order.
        if (!single && before.empty()) {
            packages.emplace_back(std::move(data), rawSize);
            packageRawSize += rawSize;
            if (source.IsSet()) {
                packageSources.push_back(source);
            }
            continue;
        }
        if (checkpoint) {
            // Key and hash key are copied out first, since the checkpoint is moved inside the call
            // below and the order in which arguments are evaluated is not fixed.
            const QueueKey key = checkpoint->fbKey;
            std::string hashKey = checkpoint->data.hash_key();
            allPushed = PushToQueue(key,
                                    MakeItem(std::move(data),
                                             rawSize,
                                             key,
                                             mLogstore,
                                             RawDataType::EVENT_GROUP,
                                             false,
                                             std::move(checkpoint),
                                             std::move(hashKey)),
                                    kPushRetryTimes)
                && allPushed;
        } else {
            allPushed = pushGroup(std::move(data), rawSize, std::move(shardHashKey)) && allPushed;
        }
    }
    // One item now stands for several batches, so its raw size is the sum of theirs, 300 and 500
    // bytes giving 800, and it takes over all of their source positions. Its type tells
    // PrepareZaqWrite that the body is a list of groups.
    if (!packages.empty()) {
        std::string data;
        std::string errorMsg;
        mGroupListSerializer->DoSerialize(std::move(packages), data, errorMsg);
        std::unique_ptr<SenderQueueItem> item = MakeItem(std::move(data),
                                                         packageRawSize,
                                                         mQueueKey,
                                                         mLogstore,
                                                         RawDataType::EVENT_GROUP_LIST,
                                                         true,
                                                         nullptr,
                                                         std::string());
        item->mSourcePositions = std::move(packageSources);
        allPushed = Flusher::PushToQueue(std::move(item), kPushRetryTimes) && allPushed;
    }
    return allPushed;
}

// The path of exactly-once groups: the whole group becomes one batch, one item and one request.
// The group must carry a checkpoint, which Send establishes through IsExactlyOnce, because the
// queue and the hash key are taken from it.
bool FlusherZAQ::SerializeAndPush(PipelineEventGroup&& group) {
    // The batch takes a share of this buffer, since tags such as the pack id are only views and
    // need the memory behind them to last until they are serialized.
    std::shared_ptr<SourceBuffer> buffer = group.GetSourceBuffer();
    std::shared_ptr<RangeCheckpoint> groupCheckpoint = group.GetExactlyOnceCheckpoint();
    BatchedEvents batch(std::move(group.MutableEvents()),
                        SizedMap(group.GetTags()),
                        std::move(buffer),
                        group.GetMetadata(EventGroupMetaKey::SOURCE_ID),
                        std::move(groupCheckpoint));
    AddPackId(batch);
    std::shared_ptr<RangeCheckpoint> checkpoint = std::move(batch.mExactlyOnceCheckpoint);
    std::string data;
    uint64_t rawSize = 0;
    // Called without `before`, so a group over the limit is not cut: its checkpoint covers one
    // range with one sequence id.
    if (!SerializeAndCompress(std::move(batch), data, rawSize)) {
        return false;
    }
    const QueueKey key = checkpoint->fbKey;
    std::string hashKey = checkpoint->data.hash_key();
    return PushToQueue(
        key,
        MakeItem(
            std::move(data), rawSize, key, mLogstore, RawDataType::EVENT_GROUP, false, std::move(checkpoint), hashKey),
        kPushRetryTimes);
}

bool FlusherZAQ::PushToQueue(QueueKey key, std::unique_ptr<SenderQueueItem>&& item, uint32_t retryTimes) {
    // The item has to carry the key of the queue it really enters, as OnSendDone uses it to lower
    // that queue's sending count.
    item->mQueueKey = key;
    return Flusher::PushToQueue(std::move(item), retryTimes);
}

// Turns a queued item into a signed request for the sink. On false there is no request, and
// errMsg, if given, says why; keepItem is written only when the endpoint is missing, where it is
// set to false, and otherwise stays as the caller set it. Both pointers may be null.
bool FlusherZAQ::BuildRequest(SenderQueueItem* item,
                              std::unique_ptr<HttpSinkRequest>& request,
                              bool* keepItem,
                              std::string* errMsg) {
    auto* zaqItem = static_cast<ZAQSenderQueueItem*>(item);
    if (mEndpoint.empty()) {
        // "<project>." reaches no service: every try would be a network error until the
        // age gate, so the item goes now.
        ReportNoEndpoint(zaqItem->mProject);
        if (zaqItem->mExactlyOnceCheckpoint) {
            CommitGivenUpRange(*zaqItem->mExactlyOnceCheckpoint,
                               *zaqItem,
                               HasContext() ? GetContext().GetConfigName() : std::string(),
                               "no endpoint for zaq project");
        }
        if (keepItem != nullptr) {
            *keepItem = false;
        }
        if (errMsg != nullptr) {
            *errMsg = "no endpoint for zaq project";
        }
        return false;
    }
    // Counted after the endpoint test, so items dropped for lack of an endpoint do not show up as
    // sends.
    AddCounter(mSendCnt, 1);

    int32_t authType = 0;
    std::string accessKeyId;
    std::string accessKeySecret;
    ZAQClientManager* client = ZAQClientManager::GetInstance();
    client->GetAccessKey(mTessuid, authType, accessKeyId, accessKeySecret);

    std::string host = HostOf(*zaqItem);
    const std::string& compressType
        = mCompressor ? CompressTypeToString(mCompressor->GetCompressType()) : kNoCompressType;

    std::optional<uint64_t> seqId;
    // Only exactly-once items carry a sequence id. It comes from the checkpoint and not from a
    // counter, so a resend of the same range repeats the same id.
    if (zaqItem->mExactlyOnceCheckpoint) {
        seqId = zaqItem->mExactlyOnceCheckpoint->data.sequence_id();
    }
    std::optional<ZaqSignedRequest> built = PrepareZaqWrite(mTelemetryType,
                                                            {.accessKeyId = accessKeyId,
                                                             .accessKeySecret = accessKeySecret,
                                                             .authType = authType,
                                                             .host = host,
                                                             .prefixProject = zaqItem->mHostIsAddress,
                                                             .project = zaqItem->mProject,
                                                             .logstore = zaqItem->mLogstore,
                                                             .compressType = compressType,
                                                             .dataType = item->mType,
                                                             .body = item->mData,
                                                             .rawSize = item->mRawSize,
                                                             .shardHashKey = zaqItem->mShardHashKey,
                                                             .seqId = seqId,
                                                             .subpath = mSubpath});
    if (!built) {
        // Init takes only the types a write exists for.
        if (errMsg != nullptr) {
            *errMsg = "Unhandled telemetry type";
        }
        return false;
    }

    const bool https = client->UsingHttps(zaqItem->mRegion);
    std::optional<CurlSocket> socket;
    // Values outside 0 to 63, the default -1 among them, leave the socket option unset. A DSCP of
    // 46 becomes 46 << 2 = 184.
    if (FLAGS_zaq_request_dscp >= 0 && FLAGS_zaq_request_dscp <= 63) {
        // The DSCP is the upper six bits of the type-of-service byte.
        socket = CurlSocket{static_cast<uint32_t>(FLAGS_zaq_request_dscp) << 2};
    }
    // 0 means that no timeout was configured, and the flag's default applies. Relaxed order is
    // enough because the number stands alone and no other data depends on it.
    const uint32_t configured = mRequestTimeoutSecs.load(std::memory_order_relaxed);
    // One try in the sink: retries are the completion's decision.
    request = std::make_unique<HttpSinkRequest>(
        HttpRequestSpec{.method = HTTP_POST,
                        .useHttps = https,
                        .host = std::move(host),
                        .port = https ? 443 : 80,
                        .path = std::move(built->path),
                        .query = std::move(built->query),
                        .header = std::move(built->header),
                        .timeout = configured != 0 ? configured
                                                   : static_cast<uint32_t>(FLAGS_default_http_request_timeout_sec),
                        .maxTryCnt = 1,
                        .socket = std::move(socket)},
        item);
    return true;
}

// Project "demo" and endpoint "log.example" give "demo.log.example". The item's project is used
// rather than the flusher's, since the two can differ.
std::string FlusherZAQ::HostOf(const ZAQSenderQueueItem& item) const {
    return item.mProject + "." + mEndpoint;
}

// Limits the report to one per project and interval. After a report at second 100, a call at 130
// stays silent, and one at 160 reports again and starts the next interval.
void FlusherZAQ::ReportNoEndpoint(const std::string& project) {
    const int64_t now = ToSeconds(mClock());
    {
        // The lock covers only the time check and the new time stamp; logging and the alarm run
        // outside it, so they do not hold up other flushers.
        std::lock_guard<std::mutex> lock(sNoEndpointMux);
        auto [it, inserted] = sNoEndpointReports.try_emplace(project, now);
        if (!inserted && now - it->second < kNoEndpointReportIntervalSecs) {
            return;
        }
        it->second = now;
    }
    const std::string config = HasContext() ? GetContext().GetConfigName() : std::string();
    LOG_ERROR(sLogger, ("no endpoint for zaq project", project)("action", "discard data")("config", config));
    AlarmManager::GetInstance()->SendAlarm(DISCARD_DATA_ALARM,
                                           "no endpoint for zaq project: " + project + "\taction: discard data"
                                               + "\tconfig: " + config,
                                           mRegion,
                                           project,
                                           config);
}

namespace {

// Curl's progress callback of an exactly-once request: the body is out whole once curl
// handed the last of its bytes on (a kill after that leaves them to the kernel).
int NoteSentOnceUploaded(void* range, curl_off_t, curl_off_t, curl_off_t uploadTotal, curl_off_t uploaded) {
    // Curl passes 0 for a total it does not know yet. Without the first test, 0 >= 0 would mark
    // the range as sent before a byte had left. The condition can hold on several calls of one
    // transfer, so NoteSent may be called repeatedly.
    if (uploadTotal > 0 && uploaded >= uploadTotal) {
        static_cast<RangeCheckpoint*>(range)->NoteSent();
    }
    // Any other value would make curl abort the transfer.
    return 0;
}

} // namespace

// Hooks into the transfer only to learn when an exactly-once body has gone out. Other items, and
// ranges already marked as sent, keep curl's default without a progress callback.
void FlusherZAQ::CustomizeCurlHandle(HttpSinkRequest* request, CURL* curl) {
    const auto* item = static_cast<const ZAQSenderQueueItem*>(request->mItem);
    // Stored as sent at the hand-out, a range whose body a kill cut would wait behind
    // the copies of every later start, in lives too short to reach it.
    if (item->mExactlyOnceCheckpoint == nullptr || item->mExactlyOnceCheckpoint->data.sent()) {
        return;
    }
    // Curl calls a progress function only while this option is off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, NoteSentOnceUploaded);
    // Curl gets a plain pointer: the item owns a share of the checkpoint and has to outlive the
    // transfer.
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, item->mExactlyOnceCheckpoint.get());
}

// Ends one try of an item. Status 200 commits the range and releases the item. Otherwise
// ClassifyFailure proposes an action, which the limits below may still change: too many immediate
// resends become a delayed one, and age or the try limit for profile data turns a retry into a
// discard. Each path finishes by giving the item away, to HandleItemAfterSend or back to the sink,
// so logs, alarms and counts that need it come first.
void FlusherZAQ::OnSendDone(const HttpResponse& response, SenderQueueItem* item) {
    AddCounter(mSendDoneCnt, 1);
    auto* zaqItem = static_cast<ZAQSenderQueueItem*>(item);
    const ZAQResponse answer = BuildZAQResponse(response);
    const std::string configName = HasContext() ? GetContext().GetConfigName() : std::string();
    const bool profile = IsProfileData(zaqItem->mRegion, zaqItem->mProject, zaqItem->mLogstore);
    const auto now = mClock();
    const int64_t nowSeconds = ToSeconds(now);
    SenderQueueManager* queues = &GetServices().SenderQueues();
    RangeCheckpoint* checkpoint = zaqItem->mExactlyOnceCheckpoint.get();
    if (checkpoint != nullptr && mAnswerPacer && answer.mStatusCode != 0
        && response.GetResponseTimeMs() != HttpResponse::kNoResponseTime) {
        // Error answers feed the pacer too, since they also show how long the service took. A
        // status of 0 or a missing transfer time says nothing about that and is left out.
        mAnswerPacer->OnAnswer(std::chrono::milliseconds(response.GetResponseTimeMs()), item->mData.size(), now);
    }

    if (answer.mStatusCode == 200) {
        if (checkpoint != nullptr) {
            // Committed before the item is released, because the checkpoint is reached through the
            // item.
            checkpoint->Commit();
        }
        LOG_DEBUG(sLogger,
                  ("send data to zaq succeeded, item address", static_cast<void*>(item))("request id", answer.mRequestId)(
                      "config", configName)("region", zaqItem->mRegion)("project", zaqItem->mProject)(
                      "logstore", zaqItem->mLogstore)("response time", ResponseTime(response))(
                      "total send time", FormatDurationMs(now - item->mEnqueTime))("try cnt", item->mTryCnt)(
                      "endpoint", HostOf(*zaqItem))("is profile data", profile ? "true" : "false"));
        // Each limiter hears of the success on its own, and those that no queue holds any longer
        // are passed over by Tell.
        Tell(FindLimiter(sRegionLimiters, zaqItem->mRegion), true, now);
        Tell(FindLimiter(sProjectLimiters, zaqItem->mProject), true, now);
        Tell(FindLimiter(sLogstoreLimiters, LogstoreLimiterKey(zaqItem->mProject, zaqItem->mLogstore)), true, now);
        // Lowered while the item is still at hand; HandleItemAfterSend is its last use on this
        // path.
        queues->DecreaseSendingCount(item->mQueueKey, item);
        AddCounter(mSuccessCnt, 1);
        HandleItemAfterSend(item, false);
        return;
    }

    std::string detail;
    std::string suggestion;
    const SendOutcome outcome = ClassifyErrorCode(answer.mErrorCode);
    // Called before the limits below are applied, so its side effects (counters, limiter reports,
    // a commit after a bad sequence id) take place even if the action is then changed.
    FailAction action = ClassifyFailure(outcome, answer, *zaqItem, configName, now, detail, suggestion);
    if (action == FailAction::RetryNow && zaqItem->mRetryNowInARow >= kMaxRetryNowInARow) {
        // A clock the service keeps rejecting must not drive a resend loop past every
        // limiter.
        action = FailAction::RetryLater;
    }
    // Measured from the time the item was queued, so the waits between tries count as well as the
    // transfers.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - item->mEnqueTime).count();
    // An exactly-once range passes both gates: its sequence id makes every resend
    // harmless, and while its slot stays taken the reader is held back instead of
    // reading past bytes that never arrived.
    if (checkpoint == nullptr
        && (SendGiveUp::Passed(std::chrono::seconds(age))
            || (profile && item->mTryCnt >= static_cast<uint32_t>(FLAGS_profile_data_send_retrytimes)))) {
        // Overrides both kinds of retry. With the profile limit at 5, a profile item is discarded
        // once its try count has reached 5, whatever its age.
        action = FailAction::Discard;
    }
    // Counts immediate resends in a row only. Once kMaxRetryNowInARow is reached, one delayed
    // retry follows and sets this back to 0, after which immediate resends are possible again.
    zaqItem->mRetryNowInARow = action == FailAction::RetryNow ? zaqItem->mRetryNowInARow + 1 : 0;

    // Captures by reference and reads the item, so it has to be called before the item is handed
    // on in the switch below.
    auto warn = [&](const char* operation) {
        LOG_WARNING(sLogger,
                    ("failed to send request", detail)("operation", operation)("suggestion", suggestion)(
                        "item bytes", item->mData.size())("item raw bytes", item->mRawSize)(
                        "request id", answer.mRequestId)(
                        "status code", answer.mStatusCode)("error code", answer.mErrorCode)(
                        "errMsg", answer.mErrorMsg)("config", configName)("region", zaqItem->mRegion)(
                        "project", zaqItem->mProject)("logstore", zaqItem->mLogstore)("try cnt", item->mTryCnt)(
                        "response time", ResponseTime(response))(
                        "total send time", FormatDurationMs(now - item->mEnqueTime))(
                        "endpoint", HostOf(*zaqItem))("is profile data", profile ? "true" : "false"));
    };
    auto sendFailAlarm = [&](const char* operation) {
        AlarmManager::GetInstance()->SendAlarm(
            SEND_DATA_FAIL_ALARM,
            "failed to send request: " + detail + "\toperation: " + operation + "\trequestId: " + answer.mRequestId
                + "\tstatusCode: " + std::to_string(answer.mStatusCode) + "\terrorCode: " + answer.mErrorCode
                + "\terrorMessage: " + answer.mErrorMsg + "\tconfig: " + configName + "\tendpoint: " + HostOf(*zaqItem),
            zaqItem->mRegion,
            zaqItem->mProject,
            configName,
            zaqItem->mLogstore);
    };
    switch (action) {
        case FailAction::RetryLater: {
            if (outcome == SendOutcome::Unauthorized) {
                // A wrong key refuses every item alike: one line for all of them.
                int64_t last = mLastKeyRefusalWarnTime.load(std::memory_order_relaxed);
                // Several threads may see the same old time, but only the one whose exchange
                // succeeds writes the line. The second comparison lets a line through after the
                // clock was set back; otherwise the warning could stay silent until the old time
                // is passed.
                if ((nowSeconds - last > 10 || nowSeconds < last)
                    && mLastKeyRefusalWarnTime.compare_exchange_strong(last, nowSeconds, std::memory_order_relaxed)) {
                    warn("retry later");
                }
            } else if (answer.mErrorCode == LOGE_REQUEST_TIMEOUT || nowSeconds - zaqItem->mLastWarnTime > 10) {
                // Request timeouts are logged on each try, other failures of an item only when
                // more than ten seconds have gone by since its last warning.
                warn("retry later");
                zaqItem->mLastWarnTime = static_cast<int32_t>(nowSeconds);
            }
            // A retry that failed again for a cause only the operator can mend: the data
            // waits, up to the discard interval. The alarm manager merges these into one
            // alarm per interval; quota refusals have an alarm of their own, and the
            // errors retried a few times end in the discard alarm.
            if (item->mTryCnt > 1 && !profile && IsPersistentSendFailure(outcome)) {
                sendFailAlarm("retry later");
            }
            // The first try doubles nothing, the second doubles once, and from the sixth on it
            // stays at five, so the wait is at most 32 times kRetryLaterFirstDelay and no more
            // than kRetryLaterMaxDelay. The bound also keeps the shift below in range for large
            // try counts.
            const uint32_t doublings = std::min<uint32_t>(item->mTryCnt - 1, 5);
            // The item is no longer in flight while it waits, so its place in the queue's sending
            // count is given back before the retry time is set.
            queues->DecreaseSendingCount(item->mQueueKey, item);
            HandleItemAfterSend(item, true, now + std::min(kRetryLaterFirstDelay * (1 << doublings), kRetryLaterMaxDelay));
            break;
        }
        case FailAction::RetryNow:
            // The sending count is left alone here, unlike in the other two cases: the item goes
            // straight back to the sink and stays in flight.
            ++item->mTryCnt;
            if (mRunner != nullptr) {
                mRunner->PushToHttpSink(item, false);
            } else {
                GetServices().Sending().ResendNow(item);
            }
            break;
        case FailAction::Discard:
            AddCounter(mDiscardCnt, 1);
            warn("discard data");
            if (!profile) {
                sendFailAlarm("discard data");
            }
            // Only a refusal the service repeats reaches here with a range; a wrong
            // sequence id committed it already.
            if (checkpoint != nullptr && !checkpoint->data.committed()) {
                CommitGivenUpRange(*checkpoint, *zaqItem, configName, answer.mErrorCode + ": " + answer.mErrorMsg);
            }
            // The range has been committed and the messages written by now; after the next call
            // the item is not used again.
            queues->DecreaseSendingCount(item->mQueueKey, item);
            HandleItemAfterSend(item, false);
            break;
    }
}

// Maps an outcome to an action and does the bookkeeping for it: the counter, the texts for the log
// line and, where capacity is concerned, the limiters. A network or server error counts against
// the region, a quota refusal against the logstore or the project, and the two limiters not to
// blame hear a success. Other outcomes say nothing about capacity, so no limiter is told.
FailAction FlusherZAQ::ClassifyFailure(SendOutcome outcome,
                                       const ZAQResponse& answer,
                                       ZAQSenderQueueItem& item,
                                       const std::string& configName,
                                       std::chrono::system_clock::time_point now,
                                       std::string& detail,
                                       std::string& suggestion) {
    const auto region = [&] { return FindLimiter(sRegionLimiters, item.mRegion); };
    const auto project = [&] { return FindLimiter(sProjectLimiters, item.mProject); };
    const auto logstore
        = [&] { return FindLimiter(sLogstoreLimiters, LogstoreLimiterKey(item.mProject, item.mLogstore)); };
    const auto triesLeft = [&] {
        // The comparison is strict: with the flag at 5, an item with a try count of 5 waits for
        // another try and one with a count of 6 is discarded.
        return item.mTryCnt > static_cast<uint32_t>(FLAGS_unknow_error_try_max) ? FailAction::Discard
                                                                                 : FailAction::RetryLater;
    };
    const auto quotaAlarm = [&] {
        AlarmManager::GetInstance()->SendAlarm(SEND_QUOTA_EXCEED_ALARM,
                                               "error_code: " + answer.mErrorCode + ", error_message: "
                                                   + answer.mErrorMsg + ", request_id:" + answer.mRequestId,
                                               item.mRegion,
                                               item.mProject,
                                               configName,
                                               item.mLogstore);
    };
    switch (outcome) {
        case SendOutcome::NetworkError:
        case SendOutcome::ServerError: {
            const bool network = outcome == SendOutcome::NetworkError;
            detail = network ? "network error" : "server error";
            suggestion = "check network connection to endpoint";
            AddCounter(network ? mNetworkErrorCnt : mServerErrorCnt, 1);
            Tell(region(), false, now);
            Tell(project(), true, now);
            Tell(logstore(), true, now);
            // An exactly-once item is retried too: its sequence id makes the resend
            // harmless, while dropping it would free its range for the next one and lose
            // the uncommitted data.
            return item.mBufferOrNot || item.mExactlyOnceCheckpoint ? FailAction::RetryLater : FailAction::Discard;
        }
        case SendOutcome::QuotaExceeded:
            if (answer.mErrorCode == LOGE_SHARD_WRITE_QUOTA_EXCEED) {
                detail = "shard write quota exceed";
                suggestion = "Split logstore shards.";
                AddCounter(mShardWriteQuotaErrorCnt, 1);
                Tell(logstore(), false, now);
                Tell(region(), true, now);
                Tell(project(), true, now);
            } else {
                // Each quota refusal other than the shard's is laid to the project.
                detail = "project write quota exceed";
                suggestion = "Submit quota modification request.";
                AddCounter(mProjectQuotaErrorCnt, 1);
                Tell(project(), false, now);
                Tell(region(), true, now);
                Tell(logstore(), true, now);
            }
            quotaAlarm();
            // No try limit applies here. For ordinary items the age gate in OnSendDone ends the
            // waiting, and for profile items the profile try limit can do so as well.
            return FailAction::RetryLater;
        case SendOutcome::Unauthorized:
            detail = "write unauthorized";
            suggestion = "check access keys provided";
            // No limiter is told, as a refused key would otherwise slow down sends that share the
            // region or the project but use another key.
            AddCounter(mUnauthErrorCnt, 1);
            return FailAction::RetryLater;
        case SendOutcome::BadParameter:
            detail = "invalid parameters";
            suggestion = "check input parameters";
            AddCounter(mParamsErrorCnt, 1);
            return triesLeft();
        case SendOutcome::BadSequenceId: {
            AddCounter(mSequenceIdErrorCnt, 1);
            std::string alarm;
            if (RangeCheckpoint* checkpoint = item.mExactlyOnceCheckpoint.get()) {
                // Set before the record is printed, so that log and alarm show the range as
                // committed. OnSendDone looks at the same flag and does not give the range up a
                // second time.
                checkpoint->data.set_committed(true);
                const std::string record = checkpoint->data.DebugString();
                detail = "invalid exactly-once sequence id, drop exactly once log group and commit checkpoint"
                         " checkpointKey:"
                    + checkpoint->key + " checkpoint:" + record;
                suggestion = "no suggestion";
                alarm = "drop exactly once log group because of invalid sequence ID, cpt:" + checkpoint->key
                    + ", data:" + record + "request id:" + answer.mRequestId;
                // The refused id stays with the range, so a resend would repeat it. Committing
                // lets the slot move on, and the alarm names what was dropped.
                checkpoint->Commit();
            } else {
                detail = "invalid exactly-once sequence id, unexpected result when exactly once checkpoint is not "
                         "found";
                suggestion = "report bug";
                alarm = "drop exactly once log group because of invalid sequence ID, request id:" + answer.mRequestId;
            }
            AlarmManager::GetInstance()->SendAlarm(
                EXACTLY_ONCE_ALARM, alarm, item.mRegion, item.mProject, configName, item.mLogstore);
            return FailAction::Discard;
        }
        default:
            // Only with the time adjustment enabled is an expired request worth an immediate
            // resend. Without it the code falls through to the limited tries of any other error.
            if (answer.mErrorCode == LOGE_REQUEST_TIME_EXPIRED && AppConfig::GetInstance()->GetEnableLogTimeAutoAdjust()) {
                detail = "write request expired, will retry";
                suggestion = "check local system time";
                AddCounter(mRequestExpiredErrorCnt, 1);
                return FailAction::RetryNow;
            }
            detail = "other error";
            suggestion = "no suggestion";
            AddCounter(mOtherErrorCnt, 1);
            return triesLeft();
    }
}
// Joins the values of the batch's tags named in mShardHashKeys with '_' and hashes the result: the
// values "a" and "b" give the MD5 of "a_b". The order of the configured keys matters, since "b_a"
// hashes differently and may choose another shard.
std::string FlusherZAQ::GetShardHashKey(const BatchedEvents& batch) const {
    std::string text;
    for (size_t i = 0; i < mShardHashKeys.size(); ++i) {
        const StringView value = batch.mTags.Get(StringView(mShardHashKeys[i]));
        text.append(value.data(), value.size());
        if (i + 1 < mShardHashKeys.size()) {
            text.push_back('_');
        }
    }
    return CalculateMD5(text);
}

// Tags the batch with "<hash of the prefix>-<sequence>", both in hexadecimal: a hash of 0x1A2B and
// the sequence number 10 give "1A2B-A". The sequence is counted per prefix, project and logstore,
// although the id itself shows only the prefix. Each call takes a new number, so calling it again
// on a batch uses one up.
void FlusherZAQ::AddPackId(BatchedEvents& batch) const {
    const StringView prefix = batch.mPackIdPrefix;
    const uint64_t prefixHash = HashString(std::string_view(prefix.data(), prefix.size()));
    std::string sequenceKey;
    sequenceKey.reserve(prefix.size() + mProject.size() + mLogstore.size() + 2);
    sequenceKey.append(prefix.data(), prefix.size()).append("_").append(mProject).append("_").append(mLogstore);
    const uint32_t sequence = GetPackSequenceTable().GetAndIncrease(HashString(sequenceKey));

    // Room for two 64-bit numbers of 16 digits each and the hyphen. The sequence has 32 bits and
    // needs at most 8 digits, so the array cannot overflow.
    char id[16 + 1 + 16];
    size_t length = WriteHex(prefixHash, id);
    id[length++] = '-';
    length += WriteHex(sequence, id + length);

    // The tag holds only a view, and `id` lies on the stack, so the text is copied into a buffer
    // that travels with the batch. One is made if the batch has none.
    if (batch.mSourceBuffers.empty()) {
        batch.mSourceBuffers.push_back(std::make_shared<SourceBuffer>());
    }
    const StringBuffer copy = batch.mSourceBuffers.front()->CopyString(id, length);
    batch.mTags.Insert(StringView(RESERVED_KEY_PACK_ID), StringView(copy.data, copy.size));
}

// Connects the disk buffer and the sending road in both directions and then starts the buffer. The
// callbacks are in place before Init, so that the buffer does not begin without them. They hold
// plain pointers, which means that the road has to outlive the buffer's use of it.
bool FlusherZAQ::InitResource(SendingRoad& sendingRoad) {
    // Later calls change nothing, even when they bring another road: the first one stays
    // connected.
    if (sResourceInited) {
        return true;
    }
    ZAQClientManager::GetInstance()->Init();
    DiskBufferWriter* buffer = DiskBufferWriter::GetInstance();
    SendingRoad* road = &sendingRoad;
    buffer->SetExitCheck([runner = &road->Runner()] { return runner->IsExiting(); });
    // What the buffer cannot write at exit is sent, or counted, by the road.
    buffer->SetGiveBack([road](std::unique_ptr<SenderQueueItem>&& item) { road->GiveBack(std::move(item)); });
    road->SetDiskBuffer(
        {[buffer](SenderQueueItem* item, uint32_t retryTimes) { return buffer->PushToDiskBuffer(item, retryTimes); },
         [buffer] { buffer->ReportDiscards(); },
         [buffer] { buffer->Stop(); },
         [buffer] { return buffer->Busy(); }});
    buffer->Init();
    sStartedBuffer = buffer;
    sResourceInited = true;
    return true;
}

// Stops the buffer first and the client manager second, the reverse of the starting order. It does
// not check whether flushers still run, so the caller has to know that. The flag stays set, and
// InitResource will not start the resources again in this process.
bool FlusherZAQ::RecycleResourceIfNotUsed() {
    if (!sResourceInited) {
        return false;
    }
    sStartedBuffer->Stop();
    ZAQClientManager::GetInstance()->Stop();
    return true;
}

// Copies the flag on the first call that finds no region yet; once a name is stored, later changes
// to the flag have no effect.
std::string FlusherZAQ::GetDefaultRegion() {
    std::lock_guard<std::mutex> lock(sDefaultRegionMux);
    if (sDefaultRegion.empty()) {
        sDefaultRegion = FLAGS_default_region_name;
    }
    return sDefaultRegion;
}

// Each name is followed by a space, the last one included, and the order is that of an unordered
// map, so callers must not rely on it.
std::string FlusherZAQ::GetAllProjects() {
    std::string projects;
    std::lock_guard<std::mutex> lock(sProjectMux);
    for (const auto& [project, count] : sProjectRefCnt) {
        projects.append(project).append(" ");
    }
    return projects;
}

// With two flushers on one project, the first Stop lowers the count from 2 to 1 and keeps both
// entries, and the second removes them. A project that was not registered is ignored, and the
// region plays no part.
void FlusherZAQ::RemoveProjectRegion(const std::string& project, const std::string& /*region*/) {
    std::lock_guard<std::mutex> lock(sProjectMux);
    auto it = sProjectRefCnt.find(project);
    if (it == sProjectRefCnt.end()) {
        return;
    }
    if (--it->second <= 0) {
        sProjectRefCnt.erase(it);
        sProjectRegion.erase(project);
    }
}

// Each type other than LZ4 and ZSTD, present or added later, is reported as no compression, so a
// new compressor needs a case of its own here.
zaq_logs::ZaqCompressType FlusherZAQ::ToZaqCompressType(CompressType type) {
    switch (type) {
        case CompressType::LZ4:
            return zaq_logs::ZAQ_CMP_LZ4;
        case CompressType::ZSTD:
            return zaq_logs::ZAQ_CMP_ZSTD;
        default:
            return zaq_logs::ZAQ_CMP_NONE;
    }
}

// One table for the process, so flushers that send to the same project and logstore with the same
// prefix draw from one sequence and do not repeat each other's numbers. It is never deleted, which
// keeps it usable for threads that still send while static objects are being destroyed.
PackSequenceTable& FlusherZAQ::GetPackSequenceTable() {
    static auto* sTable = new PackSequenceTable();
    return *sTable;
}

} // namespace ferrow
