/*
 * Turns agent calls into calls on host functions loaded at run time, and turns the host's
 * callbacks into agent actions. LoadPluginBase binds the adapter, which registers the callbacks,
 * then binds and initialises the host and publishes the valid flag; wrappers such as Stop and
 * ProcessLog test that flag and their entry before calling. Arguments go out as borrowed views,
 * while records coming back are copied into standard containers and freed here. Callbacks copy the
 * host's buffers and lead to a sender queue, an internal flusher or a container path handler. The
 * flusher factory must be set before the first GetInstance, the path handlers before the host
 * loads.
 */
#include "go_pipeline/FerrowPlugin.h"

#include <gflags/gflags.h>
#include <json/json.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <shared_mutex>

#include "app_config/AgentPaths.h"
#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/HashUtil.h"
#include "common/JsonUtil.h"
#include "go_pipeline/ContainerPathCmd.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"
#include "monitor/MetricManager.h"
#include "monitor/Monitor.h"
#include "monitor/metric_models/MetricConstants.h"
#include "zaq_logs.pb.h"

// Read once, when a bridge is constructed, and passed on as EnableZaqMetricsFormat; changing the
// flag later does not alter that bridge's configuration.
DEFINE_bool(enable_zaq_metrics_format, true, "if enable format metrics in ZAQ metricstore log pattern");

namespace ferrow {

namespace {

// A host stop that takes longer than this raises an alarm.
constexpr int64_t kSlowStopMs = 9999;
// The host can hand over texts of any size; log lines carry at most this much of one.
constexpr size_t kMaxLoggedParamBytes = 1024;
// SendPbV2 compares the name of a pipeline's first flusher with this before it sends through it.
constexpr char kZaqFlusherType[] = "flusher_zaq";

// Borrows the characters without copying and adds no terminator, so the string behind the view
// must stay alive until the host call returns.
pluginhost::Text ToText(std::string_view text) {
    return pluginhost::Text{text.data(), static_cast<int64_t>(text.size())};
}

// The capacity equals the length, which tells the receiver there is no spare room behind the
// bytes. The cast only satisfies the field's type: the memory belongs to the caller and is meant
// to be read, not written.
pluginhost::Slice ToSlice(std::string_view bytes) {
    return pluginhost::Slice{const_cast<char*>(bytes.data()), static_cast<int64_t>(bytes.size()),
                 static_cast<int64_t>(bytes.size())};
}

// A (pointer, length) pair from the host: empty unless both are usable.
std::string FromHost(const char* data, int32_t length) {
    // The length must be tested before the cast, because a negative int32_t such as -1 would
    // become a huge size_t.
    return data != nullptr && length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// Cuts by bytes, so 1500 bytes become the first 1024 and a multi-byte character at the cut may be
// split.
std::string CutForLog(const std::string& text) {
    return text.size() > kMaxLoggedParamBytes ? text.substr(0, kMaxLoggedParamBytes) : text;
}

// The cast is unchecked: Fn has to match the symbol's real signature. Callers judge success by
// whether `error` is empty, not by the returned pointer.
template <typename Fn>
Fn LookUp(DynamicLibLoader& loader, const char* symbol, std::string& error) {
    return reinterpret_cast<Fn>(loader.LoadMethod(symbol, error));
}

// Used both on shutdown and after a failed bind, where the same loader is loaded again on the next
// attempt.
void CloseHeldLibrary(DynamicLibLoader& loader) {
    DynamicLibLoader::CloseLib(loader.Release());
}

// Copies a host text and frees it.
std::string TakeText(char* text) {
    std::string copy = text != nullptr ? std::string(text) : std::string();
    // The host's text must come from malloc for this to be valid; a null pointer is harmless here.
    // The caller's pointer dangles afterwards, so each text may be taken only once.
    free(text);
    return copy;
}

// A function-local static is built on first use, so a handler can be installed during static
// initialisation of another source file. Only that construction is synchronised; later assignment
// and calls are not.
FerrowPlugin::ContainerPathHandler& PathUpdateHandler() {
    static FerrowPlugin::ContainerPathHandler sHandler;
    return sHandler;
}

FerrowPlugin::ContainerPathHandler& PathStoppedHandler() {
    static FerrowPlugin::ContainerPathHandler sHandler;
    return sHandler;
}

// Read only in the constructor, so storing a new factory has no effect on a bridge that already
// exists.
std::atomic<FerrowPlugin::InternalFlusherFactory> sInternalFlusherFactory{nullptr};

} // namespace

// The first call runs the constructor inside the static's initialisation, so nothing the
// constructor calls, the flusher factory included, may call GetInstance again.
FerrowPlugin* FerrowPlugin::GetInstance() {
    // Never destroyed: host threads may call back until the process has ended.
    static FerrowPlugin* sInstance = new FerrowPlugin();
    return sInstance;
}

// Takes a snapshot of paths, version and host identity; LoadPluginBase later serialises this
// snapshot instead of asking the sources again. The keys are the names the host receives, so
// renaming one changes what it is told.
FerrowPlugin::FerrowPlugin(WallClock clock)
    : mClock(OrSystemClock(std::move(clock))), mGlobalConfig(std::make_unique<Json::Value>(Json::objectValue)) {
    Json::Value& config = *mGlobalConfig;
    config["HarvaneConfDir"] = AppConfig::GetInstance()->GetFerrowSysConfDir();
    config["HarvaneLogDir"] = GetAgentLogDir();
    config["HarvaneDataDir"] = GetAgentDataDir();
    config["HarvaneLogConfDir"] = GetAgentGoLogConfDir();
    config["HarvanePluginLogName"] = "go_plugin.LOG";
    config["HarvaneVersionTag"] = GetVersionTag();
    config["HarvaneGoCheckPointDir"] = GetAgentGoCheckpointDir();
    config["HarvaneGoCheckPointFile"] = GetGoPluginCheckpoint();
    config["HarvaneThirdPartyDir"] = GetAgentThirdPartyDir();
    config["HarvanePrometheusAuthorizationPath"] = GetAgentPrometheusAuthorizationPath();
    config["HostIP"] = HarvaneMonitor::GetIpAddr();
    config["Hostname"] = HarvaneMonitor::mHostname;
    config["EnableZaqMetricsFormat"] = FLAGS_enable_zaq_metrics_format;
    // Without a factory both flushers stay null and SendInternal answers -1 once a profile project
    // is known. They are not reassigned after construction, which lets host threads read them
    // without a lock.
    if (InternalFlusherFactory factory = sInternalFlusherFactory.load(std::memory_order_acquire)) {
        mAlarmFlusher = factory(kAlarmLogstore);
        mContainersFlusher = factory(kContainersLogstore);
    }
}

FerrowPlugin::~FerrowPlugin() {
    // The installed fetch captures `this` and calls into the host library, so it has to go before
    // the library is closed and the object ends.
    if (mMetricsFetchInstalled) {
        ReadMetrics::GetInstance()->SetPluginHostMetricsFetch(nullptr);
    }
    CloseHeldLibrary(mHostLoader);
    CloseHeldLibrary(mAdapterLoader);
}

std::string FerrowPlugin::GetGlobalConfigText() const {
    return mGlobalConfig->toStyledString();
}

bool FerrowPlugin::LoadPluginBase() {
    if (IsPluginValid()) {
        return true;
    }
    // The adapter comes first so that the agent's callbacks are registered before the host is
    // initialised. The held flags keep a retry from loading or registering again what already
    // succeeded.
    if (!mAdapterHeld && !BindAdapter()) {
        return false;
    }
    if (!mHostHeld && !BindHost()) {
        return false;
    }
    // BindHost leaves exactly one of the two init entries set. The temporary configuration string
    // lives until the end of this whole statement, so the view of it stays valid during the call.
    const int64_t result = mInitPluginBaseV2 != nullptr ? mInitPluginBaseV2(ToText(GetGlobalConfigText()))
                                                        : mInitPluginBase();
    // Both libraries stay bound after a failed initialisation, so the next LoadPluginBase repeats
    // only the init call.
    if (result != 0) {
        LOG_ERROR(sLogger, ("Go plugin system init", "failed")("res", result));
        return false;
    }
    LOG_INFO(sLogger, ("Go plugin system init", "succeeded"));
    // Every entry is in place before the flag is published.
    mPluginValid.store(true, std::memory_order_release);
    // Installed after the flag is set, since GetGoMetrics returns nothing before that.
    // mMetricsFetchInstalled also tells the destructor that there is a fetch to remove.
    if (!mMetricsFetchInstalled) {
        ReadMetrics::GetInstance()->SetPluginHostMetricsFetch(
            [this](const std::string& kind, std::vector<PluginHostMetric>& out) { GetGoMetrics(out, kind); });
        mMetricsFetchInstalled = true;
    }
    return true;
}

bool FerrowPlugin::CanHostPlugins() const {
    if (IsPluginValid()) {
        return true;
    }
    // Only the presence of the files is checked; a true result does not promise that they load,
    // have the right version or contain the needed symbols.
    const std::string& dir = AppConfig::GetInstance()->GetWorkingDir();
    for (const char* name : {kAdapterLibName, kHostLibName}) {
        std::error_code error;
        // The path is joined by plain concatenation, so the working directory must end with a
        // separator. The error_code overload keeps exists from throwing, and a failed query counts
        // as absent.
        if (!std::filesystem::exists(dir + "lib" + name + ".so", error)) {
            return false;
        }
    }
    return true;
}

// Sets mAdapterHeld only after a callback registration has been made; the failures after loading
// close the library again, so a retry starts from the load.
bool FerrowPlugin::BindAdapter() {
    std::string error;
    const std::string& dir = AppConfig::GetInstance()->GetWorkingDir();
    if (!mAdapterLoader.LoadDynLib(kAdapterLibName, error, dir)) {
        LOG_ERROR(sLogger, ("open adapter lib error, Message", error));
        return false;
    }
    auto version = LookUp<pluginhost::PluginAdapterVersionFn>(mAdapterLoader, "PluginAdapterVersion", error);
    if (!error.empty()) {
        LOG_ERROR(sLogger, ("load version function error, Message", error));
        CloseHeldLibrary(mAdapterLoader);
        return false;
    }
    const int32_t value = version();
    // Both ends are accepted: 200 and 399 pass, 199 and 400 are refused.
    if (value < 200 || value > 399) {
        LOG_ERROR(sLogger, ("invalid plugin adapter version, version", value));
        CloseHeldLibrary(mAdapterLoader);
        return false;
    }
    LOG_INFO(sLogger, ("valid plugin adapter version, version", value));

    // V2 also carries SendPbV2, which accepts a shard hash. An adapter offering only V1 gets
    // SendPb, whose data is sent with an empty shard hash.
    auto registerV2 = LookUp<pluginhost::RegisterCallBackV2Fn>(mAdapterLoader, "RegisterFerrowCallBackV2", error);
    if (error.empty()) {
        registerV2(&FerrowPlugin::IsValidToSend, &FerrowPlugin::SendPb, &FerrowPlugin::SendPbV2,
                   &FerrowPlugin::ExecPluginCmd);
    } else {
        LOG_WARNING(sLogger, ("load RegisterFerrowCallBackV2 failed", error)("try to load V1", ""));
        // `error` still holds the V2 failure here, so the test below relies on LoadMethod clearing
        // it when the symbol is found.
        auto registerV1 = LookUp<pluginhost::RegisterCallBackFn>(mAdapterLoader, "RegisterFerrowCallBack", error);
        if (!error.empty()) {
            LOG_WARNING(sLogger, ("load RegisterFerrowCallBack failed", error));
            CloseHeldLibrary(mAdapterLoader);
            return false;
        }
        registerV1(&FerrowPlugin::IsValidToSend, &FerrowPlugin::SendPb, &FerrowPlugin::ExecPluginCmd);
    }
    mAdapterHeld = true;
    return true;
}

// Looks everything up into locals first and assigns the members only once every required symbol
// was found, so a failed bind leaves no entry pointing into a closed library.
bool FerrowPlugin::BindHost() {
    std::string error;
    const std::string& dir = AppConfig::GetInstance()->GetWorkingDir();
    if (!mHostLoader.LoadDynLib(kHostLibName, error, dir)) {
        LOG_ERROR(sLogger, ("open plugin base dl error, Message", error));
        return false;
    }
    // Only the initialiser has a fallback; every symbol in the table below is required.
    auto initV2 = LookUp<pluginhost::InitPluginBaseV2Fn>(mHostLoader, "InitPluginBaseV2", error);
    pluginhost::InitPluginBaseFn initV1 = nullptr;
    if (!error.empty()) {
        initV2 = nullptr;
        LOG_WARNING(sLogger, ("load InitPluginBaseFunV2 error", error)("try to load V1", ""));
        initV1 = LookUp<pluginhost::InitPluginBaseFn>(mHostLoader, "InitPluginBase", error);
        if (!error.empty()) {
            LOG_ERROR(sLogger, ("load InitPluginBase error", error));
            CloseHeldLibrary(mHostLoader);
            return false;
        }
    }

    struct Entry {
        const char* symbol;
        const char* message;
        void** target;
    };
    // Slot numbers tie three places together: this array's size, the table's targets and the casts
    // after the loop. A new entry needs all three changed, since a wrong index would compile and
    // call a function through the wrong type.
    void* found[11] = {};
    const Entry entries[] = {
        {"LoadGlobalConfig", "load LoadGlobalConfig error, Message", &found[0]},
        {"LoadPipeline", "load LoadPipelineFun error, Message", &found[1]},
        {"UnloadPipeline", "load UnloadPipelineFun error, Message", &found[2]},
        {"StopAllPipelines", "load StopAllPipelines error, Message", &found[3]},
        {"Stop", "load Stop error, Message", &found[4]},
        {"StopBuiltInModules", "load StopBuiltInModules error, Message", &found[5]},
        {"Start", "load Start error, Message", &found[6]},
        {"GetContainerMeta", "load GetContainerMeta error, Message", &found[7]},
        {"ProcessLog", "load ProcessLogs error, Message", &found[8]},
        {"ProcessLogGroup", "load ProcessLogGroup error, Message", &found[9]},
        {"GetGoMetrics", "load GetGoMetrics error, Message", &found[10]},
    };
    // The first missing symbol ends the bind, so the log names just that one.
    for (const Entry& entry : entries) {
        *entry.target = mHostLoader.LoadMethod(entry.symbol, error);
        if (!error.empty()) {
            LOG_ERROR(sLogger, (entry.message, error));
            CloseHeldLibrary(mHostLoader);
            return false;
        }
    }
    // LoadPluginBase picks the initialiser by testing the V2 pointer, which is why it is stored as
    // null when the V1 fallback was taken.
    mInitPluginBaseV2 = initV2;
    mInitPluginBase = initV1;
    mLoadGlobalConfig = reinterpret_cast<pluginhost::LoadGlobalConfigFn>(found[0]);
    mLoadPipeline = reinterpret_cast<pluginhost::LoadPipelineFn>(found[1]);
    mUnloadPipeline = reinterpret_cast<pluginhost::UnloadPipelineFn>(found[2]);
    mStopAllPipelines = reinterpret_cast<pluginhost::StopAllPipelinesFn>(found[3]);
    mStop = reinterpret_cast<pluginhost::StopFn>(found[4]);
    mStopBuiltInModules = reinterpret_cast<pluginhost::StopBuiltInModulesFn>(found[5]);
    mStart = reinterpret_cast<pluginhost::StartFn>(found[6]);
    mGetContainerMeta = reinterpret_cast<pluginhost::GetContainerMetaFn>(found[7]);
    mProcessLog = reinterpret_cast<pluginhost::ProcessLogFn>(found[8]);
    mProcessLogGroup = reinterpret_cast<pluginhost::ProcessLogGroupFn>(found[9]);
    mGetGoMetrics = reinterpret_cast<pluginhost::GetGoMetricsFn>(found[10]);
    mHostHeld = true;
    return true;
}

bool FerrowPlugin::LoadPipeline(const std::string& name,
                                const std::string& config,
                                const std::string& project,
                                const std::string& logstore,
                                QueueKey logstoreKey) {
    if (!LoadPluginBase() || mLoadPipeline == nullptr) {
        return false;
    }
    // The host takes project, logstore and name in that order, unlike this method's parameters.
    // All are string views, so a swap would still compile. Zero from the host means success.
    return mLoadPipeline(ToText(project), ToText(logstore), ToText(name), logstoreKey, ToText(config)) == 0;
}

// Does not try to load the host, unlike LoadPipeline: without a valid host the answer is false.
bool FerrowPlugin::UnloadPipeline(const std::string& name) {
    if (!IsPluginValid()) {
        LOG_ERROR(sLogger, ("UnloadPipeline", "plugin not valid"));
        return false;
    }
    return mUnloadPipeline != nullptr && mUnloadPipeline(ToText(name)) == 0;
}

void FerrowPlugin::Start(const std::string& name) {
    if (!IsPluginValid() || mStart == nullptr) {
        return;
    }
    LOG_INFO(sLogger, ("Go pipelines start", "starts")("config name", name));
    mStart(ToText(name));
    LOG_INFO(sLogger, ("Go pipelines start", "succeeded")("config name", name));
}

// Truncates to whole milliseconds, so 9999.9 ms counts as 9999.
int64_t FerrowPlugin::ElapsedMs(std::chrono::system_clock::time_point since) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(mClock() - since).count();
}

void FerrowPlugin::Stop(const std::string& name, bool removing) {
    if (!IsPluginValid() || mStop == nullptr) {
        return;
    }
    LOG_INFO(sLogger, ("Go pipelines stop", "starts")("config", name));
    const auto begin = mClock();
    // Blocks the calling thread until the host returns; the alarm below is therefore raised after
    // a slow stop, not during it.
    mStop(ToText(name), removing ? 1 : 0);
    const int64_t cost = ElapsedMs(begin);
    LOG_INFO(sLogger, ("Go pipelines stop", "succeeded")("config", name)("cost", std::to_string(cost) + "ms"));
    // Strictly greater: a stop of 9999 ms raises no alarm, one of 10000 ms does.
    if (cost > kSlowStopMs) {
        AlarmManager::GetInstance()->SendAlarm(
            HOLD_ON_TOO_SLOW_ALARM, "Stopping Go pipeline " + name + " took " + std::to_string(cost) + "ms");
    }
}

void FerrowPlugin::StopAllPipelines(bool flag) {
    if (!IsPluginValid() || mStopAllPipelines == nullptr) {
        return;
    }
    LOG_INFO(sLogger, ("Go pipelines stop all", "starts"));
    const auto begin = mClock();
    mStopAllPipelines(flag ? 1 : 0);
    const int64_t cost = ElapsedMs(begin);
    LOG_INFO(sLogger, ("Go pipelines stop all", "succeeded")("cost", std::to_string(cost) + "ms"));
    // Measured for all pipelines together, against the same limit that Stop applies to a single
    // one.
    if (cost > kSlowStopMs) {
        AlarmManager::GetInstance()->SendAlarm(HOLD_ON_TOO_SLOW_ALARM,
                                               "Stopping all Go pipelines took " + std::to_string(cost) + "ms");
    }
}

void FerrowPlugin::StopBuiltInModules() {
    if (!IsPluginValid() || mStopBuiltInModules == nullptr) {
        return;
    }
    LOG_INFO(sLogger, ("Go pipelines stop built-in", "starts"));
    mStopBuiltInModules();
    LOG_INFO(sLogger, ("Go pipelines stop built-in", "succeeded"));
}

// The result is not null-terminated, so callers must use the returned length. A hash of 0xab12
// gives "AB12" and 4; a hash of zero gives "0" and 1.
size_t FerrowPlugin::FormatPackId(std::string_view packId, char (&out)[16]) {
    // A 64-bit value needs at most 16 hex digits, which is exactly the buffer's size, so to_chars
    // cannot run out of room and its error code needs no check.
    const auto result = std::to_chars(out, out + sizeof(out), HashString(packId), 16);
    // to_chars writes lower-case letters; digits are left as they are.
    for (char* c = out; c != result.ptr; ++c) {
        if (*c >= 'a' && *c <= 'f') {
            *c = static_cast<char>(*c - 'a' + 'A');
        }
    }
    return static_cast<size_t>(result.ptr - out);
}

void FerrowPlugin::ProcessLogGroup(const std::string& configName,
                                   std::string_view logGroup,
                                   const std::string& packId) {
    if (logGroup.empty() || !IsPluginValid() || mProcessLogGroup == nullptr) {
        return;
    }
    char hex[16];
    const size_t hexLength = FormatPackId(packId, hex);
    // A named local, because ToText only borrows it: for configuration "app" the host is given
    // "app/2".
    const std::string name = configName + "/2";
    const int64_t result = mProcessLogGroup(ToText(name), ToSlice(logGroup), ToText({hex, hexLength}));
    if (result != 0) {
        LOG_WARNING(sLogger, ("process loggroup error", configName)("result", result));
    }
}

void FerrowPlugin::ProcessLog(const std::string& configName,
                              const zaq_logs::Log& log,
                              const std::string& packId,
                              const std::string& topic,
                              std::string_view tags) {
    if (!log.has_time() || !IsPluginValid() || mProcessLog == nullptr) {
        return;
    }
    // The serialised bytes are kept in a local so that the slice made from them stays valid during
    // the host call.
    const std::string bytes = log.SerializeAsString();
    char hex[16];
    const size_t hexLength = FormatPackId(packId, hex);
    const std::string name = configName + "/2";
    // A non-zero result is only logged; the log is not retried and the caller is not told.
    const int64_t result = mProcessLog(ToText(name), ToSlice(bytes), ToText({hex, hexLength}),
                                       ToText(topic), ToSlice(tags));
    if (result != 0) {
        LOG_WARNING(sLogger, ("process log error", configName)("result", result));
    }
}

// Takes over the whole record tree the host allocated. Each level is read before it is freed, from
// the texts up to the record, because the parent holds the only pointer to its children.
void FerrowPlugin::GetGoMetrics(std::vector<std::map<std::string, std::string>>& metrics,
                                const std::string& metricType) {
    if (!IsPluginValid() || mGetGoMetrics == nullptr) {
        return;
    }
    pluginhost::MetricsRecord* record = mGetGoMetrics(ToText(metricType));
    if (record == nullptr) {
        return;
    }
    for (int32_t i = 0; i < record->count; ++i) {
        // Added before the null test so that an empty slot still yields a map and the maps keep
        // the positions of the host's slots.
        std::map<std::string, std::string>& map = metrics.emplace_back();
        pluginhost::Metric* metric = record->metrics[i];
        if (metric == nullptr) {
            continue;
        }
        for (int32_t j = 0; j < metric->count; ++j) {
            pluginhost::MetricPair* pair = metric->pairs[j];
            if (pair == nullptr) {
                continue;
            }
            // Both texts are taken before the insert, so they are freed even when the key is a
            // duplicate. In that case emplace keeps the first value.
            std::string key = TakeText(pair->key);
            std::string value = TakeText(pair->value);
            map.emplace(std::move(key), std::move(value));
            free(pair);
        }
        free(metric->pairs);
        free(metric);
    }
    free(record->metrics);
    free(record);
}

// Uses the same ownership scheme as GetGoMetrics: every text is copied and freed, then the arrays,
// then the record itself.
ContainerMeta FerrowPlugin::GetContainerMeta(const std::string& containerId) {
    ContainerMeta meta;
    if (!IsPluginValid() || mGetContainerMeta == nullptr) {
        return meta;
    }
    pluginhost::ContainerRecord* record = mGetContainerMeta(ToText(containerId));
    if (record == nullptr) {
        return meta;
    }
    // The record must have at least as many texts as mTexts has elements, four, since the bound
    // comes from the copy and not from the record.
    for (size_t i = 0; i < meta.mTexts.size(); ++i) {
        meta.mTexts[i] = TakeText(record->texts[i]);
    }
    // The copy's maps take the record's groups 2, 1 and 3 in this order.
    constexpr int kGroupOfMap[3] = {1, 0, 2};
    // Map 0 is filled from group index 1, map 1 from index 0 and map 2 from index 2. In each
    // group, array 0 holds the keys and array 1 the values at matching positions.
    for (size_t m = 0; m < meta.mGroups.size(); ++m) {
        const int g = kGroupOfMap[m];
        char** keys = record->groupArrays[g][0];
        char** values = record->groupArrays[g][1];
        for (int32_t i = 0; i < record->groupCounts[g]; ++i) {
            std::string key = TakeText(keys[i]);
            // The value is taken while the arguments are evaluated, so it is freed even when a
            // repeated key makes the map keep its earlier entry.
            meta.mGroups[m].emplace(std::move(key), TakeText(values[i]));
        }
        if (record->groupCounts[g] > 0) {
            free(keys);
            free(values);
        }
    }
    free(record);
    return meta;
}

// Zero means the host may send and -1 that it may not. The key -1 skips the queue check and is
// always accepted.
int32_t FerrowPlugin::IsValidToSend(int64_t logstoreKey) {
    if (logstoreKey == -1) {
        return 0;
    }
    return SenderQueueManager::GetInstance()->IsValidToPush(logstoreKey) ? 0 : -1;
}

// The null shard hash becomes an empty string in FromHost, so both versions share one path and the
// same result codes.
int32_t FerrowPlugin::SendPb(const char* configName, int32_t configNameLength, const char* logstore,
                             int32_t logstoreLength, const char* pb, int32_t pbLength, int32_t lines) {
    return SendPbV2(configName, configNameLength, logstore, logstoreLength, pb, pbLength, lines, nullptr, 0);
}

int32_t FerrowPlugin::SendPbV2(const char* configName, int32_t configNameLength, const char* logstore,
                               int32_t logstoreLength, const char* pb, int32_t pbLength, int32_t lines,
                               const char* shardHash, int32_t shardHashLength) {
    (void)lines;
    const std::string logstoreText = FromHost(logstore, logstoreLength);
    const std::string name = FromHost(configName, configNameLength);
    // Tested before the pipeline lookup because these two names stand for the host's own data and
    // go to the internal flushers instead of a pipeline's.
    if (name == kAlarmLogstore || name == kContainersLogstore) {
        return GetInstance()->SendInternal(name, pb, pbLength, FromHost(shardHash, shardHashLength), logstoreText);
    }
    // Holding the shared_ptr keeps the pipeline and its flushers alive for the whole send, even if
    // the manager drops the configuration meanwhile on another thread.
    std::shared_ptr<CollectionPipeline> pipeline = CollectionPipelineManager::GetInstance()->FindConfigByName(name);
    if (!pipeline) {
        LOG_INFO(sLogger,
                 ("error", "SendPbV2 can not find config, maybe config updated")("config", name)("logstore", logstoreText));
        // A distinct code for an unknown configuration; -1 covers an unsuitable first flusher or a
        // refused send.
        return -2;
    }
    const auto& flushers = pipeline->GetFlushers();
    // Only the first flusher is considered: a pipeline that lists a ZAQ flusher second is refused
    // here.
    if (flushers.empty() || flushers.front()->Name() != kZaqFlusherType) {
        LOG_ERROR(sLogger, ("error", "SendPbV2 first flusher of config is not a zaq flusher")("config", name)(
                               "logstore", logstoreText));
        return -1;
    }
    // Compressed and pushed into the flusher's sender queue for the logstore.
    return flushers.front()->GetPlugin()->SendFromPluginHost(
               FromHost(pb, pbLength), FromHost(shardHash, shardHashLength), logstoreText)
        ? 0
        : -1;
}

int32_t FerrowPlugin::SendInternal(const std::string& name, const char* pb, int32_t pbLength,
                                   const std::string& shardHashKey, const std::string& logstore) {
    // Fetched anew for each send, so a profile project that becomes known later takes effect
    // without rebuilding the bridge.
    const ProfileDestination to = GetProfileDestination();
    if (to.project.empty()) {
        // Dropped with 0, never silently: the alarm manager counts the drops. The alarm
        // names no logstore, as one of the profile logstores would mute it.
        AlarmManager::GetInstance()->SendAlarm(DISCARD_DATA_ALARM,
                                               "failed to send plug-in host internal data: no profile project\t"
                                               "action: discard data\tlogstore: "
                                                   + name,
                                               to.region);
        return 0;
    }
    // The caller has already limited the name to the two internal logstores, so anything but the
    // alarm name means the containers one.
    InternalFlusher* flusher = name == kAlarmLogstore ? mAlarmFlusher.get() : mContainersFlusher.get();
    if (flusher == nullptr) {
        // exchange returns the previous value, so among concurrent host threads only the first
        // logs; later calls still return -1.
        static std::atomic<bool> sReported{false};
        if (!sReported.exchange(true)) {
            LOG_ERROR(sLogger, ("failed to send plug-in host internal data", "no internal flusher")("logstore", name));
        }
        return -1;
    }
    return flusher->Send(to, FromHost(pb, pbLength), shardHashKey, logstore) ? 0 : -1;
}

// Checks run in a fixed order: id range, then parameters, then the id's meaning, then the handler.
// Bad parameters therefore yield -2 even for an id the switch would not know.
int32_t FerrowPlugin::ExecPluginCmd(const char* configName, int32_t configNameLength, int32_t cmdId,
                                    const char* params, int32_t paramsLength) {
    if (cmdId > 5 || cmdId < 0) {
        LOG_ERROR(sLogger, ("invalid cmd", cmdId));
        return -2;
    }
    std::string name = FromHost(configName, configNameLength);
    const std::string paramsText = FromHost(params, paramsLength);
    LOG_DEBUG(sLogger, ("exec cmd", cmdId)("config", name)("detail", CutForLog(paramsText)));
    Json::Value value;
    std::string error;
    // Texts of up to four bytes are refused unparsed, such as "{}" or "null"; the logged error
    // message is then empty.
    if (paramsText.size() <= 4 || !ParseJsonString(paramsText, value, error)) {
        LOG_ERROR(sLogger, ("invalid docker container params", CutForLog(paramsText))("errorMsg", error));
        return -2;
    }
    const ContainerPathHandler* handler = nullptr;
    bool isDelete = false;
    // Ids 1 and 3 update, 2 deletes through the same update handler, and 4 deletes through the
    // stopped handler.
    switch (cmdId) {
        case 1:
        case 3:
            handler = &PathUpdateHandler();
            break;
        case 2:
            handler = &PathUpdateHandler();
            isDelete = true;
            break;
        case 4:
            handler = &PathStoppedHandler();
            isDelete = true;
            break;
        // Ids 0 and 5 pass the range check but end here: they are logged and answered with 0,
        // unlike ids outside the range, which get -2.
        default:
            LOG_ERROR(sLogger, ("unknown cmd", cmdId));
            return 0;
    }
    if (!*handler) {
        // Nothing would take the command: tell the host rather than drop it silently.
        LOG_ERROR(sLogger, ("exec cmd", cmdId)("error", "no container path handler installed")("config", name));
        return -2;
    }
    (*handler)(std::make_unique<ContainerPathCmd>(std::move(name), isDelete, std::move(value)));
    return 0;
}

namespace {
// Atomic because host threads read it in SendInternal, while the agent may replace it at any time.
std::atomic<FerrowPlugin::ProfileDestinationSource> sProfileDestinationSource{nullptr};
} // namespace

void FerrowPlugin::SetProfileDestinationSource(ProfileDestinationSource source) {
    sProfileDestinationSource.store(source, std::memory_order_release);
}

// An empty project is the signal for "no destination", which makes SendInternal discard the data
// with an alarm.
FerrowPlugin::ProfileDestination FerrowPlugin::GetProfileDestination() {
    ProfileDestinationSource source = sProfileDestinationSource.load(std::memory_order_acquire);
    return source != nullptr ? source() : ProfileDestination{};
}

// The release store pairs with the constructor's acquire load, so whatever was set up before this
// call is visible when the factory runs.
void FerrowPlugin::SetInternalFlusherFactory(InternalFlusherFactory factory) {
    sInternalFlusherFactory.store(factory, std::memory_order_release);
}

// Plain assignments to objects that ExecPluginCmd reads on host threads without a lock, so calling
// this once callbacks can arrive would be a data race. An empty function makes the matching
// commands fail with -2.
void FerrowPlugin::SetContainerPathHandlers(ContainerPathHandler update, ContainerPathHandler stopped) {
    PathUpdateHandler() = std::move(update);
    PathStoppedHandler() = std::move(stopped);
}

} // namespace ferrow
