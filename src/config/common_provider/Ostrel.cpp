/*
 * Keeps the agent's pipeline and instance configurations in step with a config server over
 * protocol v2 and tells the server how they fared. Init loads the stored files, runs a first
 * update on the caller's thread and then starts the update thread, which repeats GetConfigUpdate
 * until a stop. An update sends a heartbeat built from the info maps, takes or fetches the changed
 * configurations, writes them as files and registers their names for feedback. The feedback
 * methods write statuses into the same maps, so the next heartbeat carries them; mInfoMapMux
 * guards the maps.
 */
#include "config/common_provider/Ostrel.h"

#include <gflags/gflags.h>
#include <json/json.h>

#include <system_error>

#include "app_config/AppConfig.h"
#include "common/FileSystemUtil.h"
#include "common/HashUtil.h"
#include "common/JsonUtil.h"
#include "common/ParamExtractor.h"
#include "common/UUIDUtil.h"
#include "config/ConfigUtil.h"
#include "logger/Logger.h"
#include "monitor/Monitor.h"

DEFINE_int32(heartbeat_interval, 10, "second");

namespace ferrow {

namespace v2 = configserver::proto::v2;

// The member DumpConfigFile adds to a stored document and StoredVersion reads back at the next
// start; a changed key would make files already on disk load as version 0.
const std::string Ostrel::configVersion = "version";

namespace {

const char kServerListKey[] = "config_server_list";
const char kEndpointListKey[] = "endpoint_list";
// Names the addresses in the log and to the address parser; it is not looked up in the agent
// configuration.
const char kAddressLogKey[] = "configserver_address";
const char kTagsKey[] = "quenlo_tags";
const char kConfigSuffix[] = ".json";
const std::string kHeartbeatPath = AGENT + "/" + "Heartbeat";
const std::string kFetchPipelinePath = AGENT + "/FetchPipelineConfig";
const std::string kFetchInstancePath = AGENT + "/FetchInstanceConfig";

// Turns one map entry into its wire form; PrepareHeartbeat uses it for all three maps. It reads
// the entry without locking, so the caller must hold mInfoMapMux.
void addConfigInfoToRequest(const std::pair<const std::string, ConfigInfo>& entry, v2::ConfigInfo* out) {
    const ConfigInfo& info = entry.second;
    out->set_name(info.name);
    out->set_message(info.message);
    out->set_version(info.version);
    switch (info.status) {
        case ConfigFeedbackStatus::UNKNOWN:
            out->set_status(v2::UNSET);
            break;
        case ConfigFeedbackStatus::APPLYING:
            out->set_status(v2::APPLYING);
            break;
        case ConfigFeedbackStatus::APPLIED:
            out->set_status(v2::APPLIED);
            break;
        case ConfigFeedbackStatus::FAILED:
            out->set_status(v2::FAILED);
            break;
        // Overwrites the version set above and leaves the status field unset: an entry at version
        // 7 goes out as -1.
        case ConfigFeedbackStatus::DELETED:
            out->set_version(-1); // removed, on the wire
            break;
    }
}

// A stored file's version: its integer "version" member, else 0 (-1 would say
// "removed" to the server).
int64_t StoredVersion(const Json::Value& document) {
    // The object test comes first because jsoncpp rejects isMember on an array or a string.
    if (!document.isObject() || !document.isMember(Ostrel::configVersion)) {
        return 0;
    }
    const Json::Value& version = document[Ostrel::configVersion];
    // Asked by type, since isInt64 alone would also accept a real such as 5.0. A number beyond
    // int64, such as 9223372036854775808, is a uintValue that fails isInt64 and so counts as 0
    // instead of making asInt64 throw.
    const bool integer = version.type() == Json::intValue || (version.type() == Json::uintValue && version.isInt64());
    return integer ? version.asInt64() : 0;
}

} // namespace

Ostrel* Ostrel::GetInstance() {
    static Ostrel sInstance;
    return &sInstance;
}

Ostrel::Ostrel() : Ostrel(Seams()) {
}

// The callback lets the client see the stop flag during a request. It holds `this`, so the object
// must stay at one address while the client is in use.
Ostrel::Ostrel(Seams seams)
    : mTiming(seams.timing.OrReal()),
      mFirstUpdateDeadline(seams.firstUpdateDeadline),
      mClient([this] { return mStopSource.stop_requested(); }, std::move(seams.transport)) {
}

// Waits without a time limit, because the thread uses this object's members until it returns. The
// future is not valid when Init never started a thread.
Ostrel::~Ostrel() {
    SignalStop();
    if (mThreadRes.valid()) {
        mThreadRes.wait();
    }
    // A provider the tests or the fuzzer made must not stay a registrant once gone.
    ConfigFeedbackReceiver* receiver = ConfigFeedbackReceiver::GetInstance();
    std::lock_guard<std::mutex> lock(mInfoMapMux);
    for (const auto& entry : mContinuousPipelineConfigInfoMap) {
        receiver->UnregisterContinuousPipelineConfig(entry.first);
    }
    for (const auto& entry : mInstanceConfigInfoMap) {
        receiver->UnregisterInstanceConfig(entry.first);
    }
}

// The order matters: leftovers go before the files are loaded, the files are loaded before the
// first heartbeat reports them, and the thread starts last, when the servers, tags and maps are
// filled.
void Ostrel::Init(const std::string& dir) {
    mName = "ostrel";
    ConfigProvider::Init(dir);
    {
        std::lock_guard<std::mutex> lock(mPipelineConfigDirMutex);
        RemoveConfigFileLeftovers(mPipelineConfigDir, kConfigSuffix);
    }
    {
        std::lock_guard<std::mutex> lock(mInstanceConfigDirMutex);
        RemoveConfigFileLeftovers(mInstanceConfigDir, kConfigSuffix);
    }
    // Without this the first heartbeat would list no configurations, although their files are on
    // disk.
    LoadConfigFile();
    mSequenceNum = 0;
    mStartTime = HarvaneMonitor::GetStartTimeSeconds();

    // A list or object of another kind is an error that names the key; the provider
    // then stays without servers or tags, as without the key.
    const Json::Value& document = AppConfig::GetInstance()->GetLocalConfig();
    // Just the first element of the list is read. An absent or empty list leaves
    // mConfigServerAvailable unset here, and GetConfigUpdate then returns at once.
    if (const Json::Value* servers = GetAgentConfigMember(document, kServerListKey, ParamKind::kObjectList);
        servers != nullptr && !servers->empty()) {
        // The place named in error messages: a wrong kind further down is told as
        // "config_server_list[0].endpoint_list", not by the bare key.
        const std::string firstPath = std::string(kServerListKey) + "[0]";
        const Json::Value& first = (*servers)[0];
        if (!first.isObject()) {
            ReportAgentConfigKind(firstPath, ParamKind::kObject, first);
        } else if (const Json::Value* endpoints
                   = GetAgentConfigMember(first, kEndpointListKey, ParamKind::kStringList, firstPath)) {
            mConfigServerAddresses = ParseConfigServerAddresses(
                *endpoints, kAddressLogKey, EndpointElements::kStringsOnly, firstPath + "." + kEndpointListKey);
            mConfigServerAvailable = true;
            LOG_INFO(sLogger, (kAddressLogKey, endpoints->toStyledString()));
        }
    }
    if (const Json::Value* tags = GetAgentConfigMember(document, kTagsKey, ParamKind::kObject)) {
        for (auto& [name, text] : ConfigServerTagTexts(*tags)) {
            mConfigServerTags[name] = std::move(text);
        }
    }

    // On the start-up path: a config server that accepts and does not answer holds
    // back the agent's start, and so its local collection, by the deadline at most.
    mClient.SetDeadline(std::chrono::steady_clock::now() + mFirstUpdateDeadline);
    // Runs on the caller's thread while no update thread exists, so it needs no mThreadRunningMux.
    GetConfigUpdate();
    // The deadline is meant for the first update alone. It is reset before the thread starts, so
    // the client's setting is not changed while another thread uses it.
    mClient.SetDeadline({});
    mThreadRes = std::async(std::launch::async, &Ostrel::CheckUpdateThread, this);
}

void Ostrel::Stop() {
    SignalStop();
    AwaitStoppedUpdateThread(mThreadRes, mName);
}

// Shared by Stop and the destructor, so it can run twice; a second request_stop has no effect.
// Once it returns, the update thread is in no update and can begin no other, as it holds the mutex
// through an update and tests the flag under it.
void Ostrel::SignalStop() {
    // First the stop flag, which ends a request in progress, then the run mutex, which
    // waits for the rest of the update.
    mStopSource.request_stop();
    std::lock_guard<std::mutex> lock(mThreadRunningMux);
    mIsThreadRunning = false;
}

// Holds mThreadRunningMux for the whole loop except the sleep. That is what lets SignalStop wait
// for a running update simply by taking the mutex.
void Ostrel::CheckUpdateThread() {
    LOG_INFO(sLogger, (mName.c_str(), "started"));
    const std::stop_token stop = mStopSource.get_token();
    mTiming.sleep(mTiming.startDelay(), stop);

    // Paced on the steady clock: a step of the wall clock neither hurries nor stalls it.
    // Init's update has just ended: the thread's first comes an interval later.
    auto lastStart = mTiming.steadyNow();
    auto lastEnd = lastStart;
    std::unique_lock<std::mutex> lock(mThreadRunningMux);
    while (mIsThreadRunning && !stop.stop_requested()) {
        // Read before the update, so that lastStart is its start and not its end: an update that
        // runs from second 100 to second 103 leaves lastStart at 100 and lastEnd at 103, and the
        // next due time is worked out from both.
        const auto now = mTiming.steadyNow();
        if (now >= NextUpdateDue(lastStart, lastEnd, std::chrono::seconds(FLAGS_heartbeat_interval))) {
            GetConfigUpdate();
            lastStart = now;
            lastEnd = mTiming.steadyNow();
        }
        // Ended at the stop itself, not at the flag: after it each sleep returns at once,
        // and the thread would spin until the stopping thread takes the run mutex.
        if (!mIsThreadRunning || stop.stop_requested()) {
            break;
        }
        // Asleep until the next update is due, the interval read afresh; with no usable
        // server until the stop.
        const auto sleep = mConfigServerAvailable
            ? SleepUntilDue(NextUpdateDue(lastStart, lastEnd, std::chrono::seconds(FLAGS_heartbeat_interval)),
                            mTiming.steadyNow())
            : kUntilStopped;
        // Released for the sleep so that a stopping thread can take the mutex, and taken again
        // before the loop condition reads mIsThreadRunning.
        lock.unlock();
        mTiming.sleep(sleep, stop);
        lock.lock();
    }
}

// With no addresses it returns a default-constructed one, as indexing the empty vector would be
// undefined.
Ostrel::ConfigServerAddress Ostrel::GetOneConfigServerAddress() {
    if (mConfigServerAddresses.empty()) {
        return ConfigServerAddress();
    }
    return mConfigServerAddresses[mConfigServerAddressId];
}

// One heartbeat, then pipelines, then instances. The two kinds are independent: a failed pipeline
// fetch does not keep the instances from being fetched and applied. Must not run on two threads at
// once, since it changes mSequenceNum without a lock.
void Ostrel::GetConfigUpdate() {
    if (!mConfigServerAvailable) {
        return;
    }
    v2::HeartbeatResponse response;
    // After a failed heartbeat nothing is applied and the sequence number stays, so the next
    // heartbeat sends the same number again.
    if (!SendHeartbeat(PrepareHeartbeat(), response)) {
        return;
    }
    // After a stop nothing more of this update is applied: the request that the stop
    // ended may have been one of several.
    const std::stop_token stop = mStopSource.get_token();
    ConfigDetails pipelines;
    // The emptiness test matters because a heartbeat without news also succeeds; without it every
    // quiet update would touch the directory.
    if (FetchPipelineConfig(response, pipelines) && !pipelines.empty() && !stop.stop_requested()) {
        LOG_DEBUG(sLogger, ("fetch pipelineConfig, config file number", pipelines.size()));
        UpdateRemotePipelineConfig(pipelines);
    }
    // UpdateRemotePipelineConfig clears mConfigServerAvailable when it cannot create its
    // directory; the instances are then left alone too.
    if (!mConfigServerAvailable || stop.stop_requested()) {
        return;
    }
    ConfigDetails instances;
    if (FetchInstanceConfig(response, instances) && !instances.empty() && !stop.stop_requested()) {
        LOG_DEBUG(sLogger, ("fetch instanceConfig config, config file number", instances.size()));
        UpdateRemoteInstanceConfig(instances);
    }
    // Reached when the heartbeat was answered and no stop or directory failure was seen above,
    // even if one of the fetches failed.
    ++mSequenceNum;
}

v2::HeartbeatRequest Ostrel::PrepareHeartbeat() {
    v2::HeartbeatRequest request;
    request.set_request_id(CalculateRandomUUID());
    request.set_sequence_num(mSequenceNum);
    request.set_capabilities(v2::AcceptsContinuousPipelineConfig | v2::AcceptsInstanceConfig);
    request.set_instance_id(GetInstanceId());
    request.set_agent_type("Harvane");
    FillAttributes(*request.mutable_attributes());
    for (const auto& [name, value] : mConfigServerTags) {
        v2::AgentGroupTag* tag = request.add_tags();
        tag->set_name(name);
        tag->set_value(value);
    }
    request.set_running_status("running");
    request.set_startup_time(mStartTime);

    // One lock over the three loops, so the request shows the maps at a single moment and no
    // feedback changes an entry while it is copied. It is released before the request is sent, so
    // feedback does not wait for the network.
    std::lock_guard<std::mutex> lock(mInfoMapMux);
    for (const auto& entry : mContinuousPipelineConfigInfoMap) {
        addConfigInfoToRequest(entry, request.add_continuous_pipeline_configs());
    }
    for (const auto& entry : mInstanceConfigInfoMap) {
        addConfigInfoToRequest(entry, request.add_instance_configs());
    }
    for (const auto& entry : mOnetimePipelineConfigInfoMap) {
        addConfigInfoToRequest(entry, request.add_onetime_pipeline_configs());
    }
    return request;
}

bool Ostrel::SendHeartbeat(const v2::HeartbeatRequest& request, v2::HeartbeatResponse& response) {
    return Exchange(kHeartbeatPath, "SendHeartbeat", request, response);
}

// A flag in the heartbeat's answer decides where the details come from: set, they are asked for
// with a second request; not set, the answer already holds them. The second case returns true even
// for an empty list, so the caller has to test for that.
bool Ostrel::FetchInstanceConfig(v2::HeartbeatResponse& response, ConfigDetails& list) {
    if ((response.flags() & v2::FetchInstanceConfigDetail) != 0) {
        return FetchInstanceConfigFromServer(response, list);
    }
    // Swap moves the details out without copying them; the response is left with what `list` held
    // before.
    list.Swap(response.mutable_instance_config_updates());
    return true;
}

bool Ostrel::FetchPipelineConfig(v2::HeartbeatResponse& response, ConfigDetails& list) {
    if ((response.flags() & v2::FetchContinuousPipelineConfigDetail) != 0) {
        return FetchPipelineConfigFromServer(response, list);
    }
    list.Swap(response.mutable_continuous_pipeline_config_updates());
    return true;
}

std::string Ostrel::GetInstanceId() {
    return HarvaneMonitor::GetInstance()->GetInstanceId();
}

void Ostrel::FillAttributes(v2::AgentAttributes& attributes) {
    attributes.set_hostname(HarvaneMonitor::mHostname);
    attributes.set_ip(HarvaneMonitor::GetIpAddr());
    attributes.set_version(QUENLO_VERSION);
    attributes.mutable_extras()->insert({"osDetail", HarvaneMonitor::mOsDetail});
}

bool Ostrel::FetchInstanceConfigFromServer(v2::HeartbeatResponse& response, ConfigDetails& list) {
    return FetchFromServer(kFetchInstancePath, "FetchInstanceConfig", false, response, list);
}

bool Ostrel::FetchPipelineConfigFromServer(v2::HeartbeatResponse& response, ConfigDetails& list) {
    return FetchFromServer(kFetchPipelinePath, "FetchPipelineConfig", true, response, list);
}

// Asks for the details of the updates the heartbeat named, repeating their names and versions.
// `pipelines` selects the matching list three times, in the heartbeat's answer, in the request and
// in the fetched answer; the three must agree, or details of one kind would be stored as the
// other.
bool Ostrel::FetchFromServer(const std::string& path,
                             const std::string& label,
                             bool pipelines,
                             v2::HeartbeatResponse& response,
                             ConfigDetails& list) {
    v2::FetchConfigRequest request;
    request.set_request_id(CalculateRandomUUID());
    request.set_instance_id(GetInstanceId());
    const ConfigDetails& updates
        = pipelines ? response.continuous_pipeline_config_updates() : response.instance_config_updates();
    auto* wanted = pipelines ? request.mutable_continuous_pipeline_configs() : request.mutable_instance_configs();
    for (const v2::ConfigDetail& update : updates) {
        v2::ConfigInfo* info = wanted->Add();
        info->set_name(update.name());
        info->set_version(update.version());
    }
    v2::FetchConfigResponse answer;
    if (!Exchange(path, label, request, answer)) {
        return false;
    }
    list.Swap(pipelines ? answer.mutable_continuous_pipeline_config_updates() : answer.mutable_instance_config_updates());
    return true;
}

// `response` is changed only on success: the answer is parsed into a local message and swapped in
// when complete, so callers may pass their own object and ignore it on false.
template <typename Request, typename Response>
bool Ostrel::Exchange(const std::string& path, const std::string& label, const Request& request, Response& response) {
    std::string body;
    request.SerializeToString(&body);
    std::string answer;
    if (!SendHttpRequest(path, body, label, answer)) {
        return false;
    }
    // A half-parsed answer is no answer: nothing of it may be applied.
    Response parsed;
    if (!parsed.ParseFromString(answer)) {
        const ConfigServerAddress server = GetOneConfigServerAddress();
        LOG_WARNING(sLogger,
                    (label.c_str(), "fail")("reason", "answer does not parse")("host", server.host)("port",
                                                                                                  server.port));
        return false;
    }
    response.Swap(&parsed);
    return true;
}

bool Ostrel::SendHttpRequest(const std::string& path,
                             const std::string& body,
                             const std::string& label,
                             std::string& response) {
    const ConfigServerAddress server = GetOneConfigServerAddress();
    ConfigServerAnswer answer;
    // A status of 0 means there is no HTTP status to show, so the client's own error text is the
    // reason. With a status such as 503 the reason is "error status" and the number stands in its
    // own field.
    if (!mClient.Post(server, path, body, answer)) {
        // The same text at every failed heartbeat, which the log folds: no request bytes,
        // which differ from one request to the next.
        LOG_WARNING(sLogger,
                    (label.c_str(), "fail")("reason", answer.status == 0 ? answer.error : "error status")(
                        "statusCode", answer.status)("host", server.host)("port", server.port));
        return false;
    }
    response = std::move(answer.body);
    return true;
}

// Bundles what differs between pipelines and instances, so that UpdateRemoteConfig, LoadConfigFile
// and SetShadowed exist once. The mutex and the map are references: a Kind passed by value still
// locks and changes this object's members. The last two entries are member functions, called on
// the receiver.
Ostrel::Kind Ostrel::PipelineKind() {
    return {mPipelineConfigDir,
            mPipelineConfigDirMutex,
            mContinuousPipelineConfigInfoMap,
            &ConfigFeedbackReceiver::RegisterContinuousPipelineConfig,
            &ConfigFeedbackReceiver::UnregisterContinuousPipelineConfig};
}

Ostrel::Kind Ostrel::InstanceKind() {
    return {mInstanceConfigDir,
            mInstanceConfigDirMutex,
            mInstanceConfigInfoMap,
            &ConfigFeedbackReceiver::RegisterInstanceConfig,
            &ConfigFeedbackReceiver::UnregisterInstanceConfig};
}

void Ostrel::UpdateRemotePipelineConfig(const ConfigDetails& list) {
    UpdateRemoteConfig(PipelineKind(), list);
}

void Ostrel::UpdateRemoteInstanceConfig(const ConfigDetails& list) {
    UpdateRemoteConfig(InstanceKind(), list);
}

// Applies one batch of a kind: a withdrawal erases the entry, the file and the registration;
// anything else is stored and recorded, with its outcome, for the next heartbeat.
void Ostrel::UpdateRemoteConfig(Kind kind, const ConfigDetails& list) {
    std::error_code ec = MakeConfigDirs(kind.dir);
    if (ec) {
        // Turns the provider off for both kinds: GetConfigUpdate returns at once from now on and
        // the thread sleeps until the stop.
        mConfigServerAvailable = false;
        LOG_ERROR(sLogger,
                  ("failed to create dir for common configs", "stop receiving config from common config server")(
                      "dir", kind.dir.string())("error code", ec.value())("error msg", ec.message()));
        return;
    }

    ConfigFeedbackReceiver* receiver = ConfigFeedbackReceiver::GetInstance();
    // Held for the whole batch, with mInfoMapMux taken inside it for short spans; keep that order.
    // `batch` is declared after the lock and so is destroyed before it, while the directory is
    // still locked.
    std::lock_guard<std::mutex> dirLock(kind.dirMutex);
    // Synced once when the loop is done, before the watcher may look again.
    ConfigFileBatch batch(kind.dir);
    for (const v2::ConfigDetail& config : list) {
        const std::string& name = config.name();
        // Tested before the name is joined to a path. An unsafe name touches no file, but its
        // entry is still kept or erased below, so the server learns that it failed.
        const bool safe = IsSafeConfigName(name);
        // Version -1 is the server's withdrawal. The entry is erased, not marked, so the next
        // heartbeat no longer lists the name.
        if (config.version() == -1) {
            {
                std::lock_guard<std::mutex> lock(mInfoMapMux);
                kind.infos.erase(name);
            }
            if (safe) {
                std::filesystem::remove(kind.dir / (name + kConfigSuffix), ec); // a missing file is no error
            }
            (receiver->*kind.unregisterName)(name);
            continue;
        }
        bool stored = false;
        if (!safe) {
            LOG_WARNING(sLogger,
                        ("config name cannot be a file name", "skip current object")("config",
                                                                                     PrintableConfigName(name)));
        } else {
            stored = DumpConfigFile(config, kind.dir, batch);
        }
        {
            std::lock_guard<std::mutex> lock(mInfoMapMux);
            // Creates the entry for a new name and overwrites it for a known one. The new version
            // is recorded even when storing failed: with version 3 on disk and a broken version 4,
            // the heartbeat reports 4 as FAILED while the file stays at 3.
            ConfigInfo& info = kind.infos[name];
            info.name = name;
            info.version = config.version();
            // A stored file is not yet a running configuration: APPLYING stands until a feedback
            // method sets another status.
            info.status = stored ? ConfigFeedbackStatus::APPLYING : ConfigFeedbackStatus::FAILED;
            // Otherwise the reason for an earlier failure, such as a shadowed file, would be
            // reported with the new version.
            info.message.clear();
            info.detail = config.detail();
        }
        // A failed store keeps the registration of an earlier version, whose file stays.
        if (stored) {
            (receiver->*kind.registerName)(name, this);
        }
    }
}

bool Ostrel::DumpConfigFile(const v2::ConfigDetail& config, const std::filesystem::path& dir, ConfigFileBatch& batch) {
    Json::Value document;
    std::string errMsg;
    // Valid JSON that is not an object is refused as well, because the version has to be added as
    // a member. In that case errMsg can be empty, and the log line supplies its own reason.
    if (!ParseConfigDetail(config.detail(), kConfigSuffix, document, errMsg) || !document.isObject()) {
        // A detail can hold credentials: it is told by its size, digest and where it
        // failed, never by its text.
        const std::string& detail = config.detail();
        LOG_WARNING(sLogger,
                    ("failed to parse config detail", errMsg.empty() ? "not a JSON object" : JsonErrorInOneLine(RedactedJsonError(errMsg)))(
                        "size", detail.size())("md5", CalculateMD5(detail))(
                        "error offset", JsonErrorOffset(detail, errMsg))("config", PrintableConfigName(config.name())));
        return false;
    }
    // Replaces a "version" member the detail may have brought along. A detail {"a":1} at version 7
    // is stored with "version" 7 beside "a", and StoredVersion reads 7 from it after a restart.
    document[configVersion] = Json::Int64(config.version());
    if (!batch.Store(config.name(), kConfigSuffix, document.toStyledString(), errMsg)) {
        LOG_WARNING(sLogger,
                    ("failed to dump config file", (dir / (config.name() + kConfigSuffix)).string())("error msg", errMsg));
        return false;
    }
    return true;
}

void Ostrel::LoadConfigFile() {
    LoadConfigFile(PipelineKind());
    LoadConfigFile(InstanceKind());
}

// Rebuilds the map entries from the files of one kind and registers their names, so that feedback
// reaches them before any server has answered.
void Ostrel::LoadConfigFile(Kind kind) {
    ConfigFeedbackReceiver* receiver = ConfigFeedbackReceiver::GetInstance();
    std::error_code ec;
    // The error-code forms do not throw: a missing directory gives an empty loop, and an error
    // while stepping ends the loop with the files read so far.
    for (std::filesystem::directory_iterator it(kind.dir, ec), end; !ec && it != end; it.increment(ec)) {
        Json::Value document;
        if (!LoadConfigDetailFromFile(it->path(), document)) {
            continue;
        }
        ConfigInfo info;
        // The file name without its last suffix: "web.json" gives "web" and "a.b.json" gives
        // "a.b", the reverse of adding kConfigSuffix.
        info.name = it->path().stem().string();
        info.version = StoredVersion(document);
        // The status is not kept in the file, so each loaded configuration starts as APPLYING,
        // whatever it was before the restart.
        info.status = ConfigFeedbackStatus::APPLYING;
        info.detail = document.toStyledString();
        // Copied because `info` is moved into the map below, while the registration still needs
        // the name.
        const std::string name = info.name;
        {
            std::lock_guard<std::mutex> lock(mInfoMapMux);
            kind.infos[name] = std::move(info);
        }
        (receiver->*kind.registerName)(name, this);
    }
}

// The caller must hold mInfoMapMux. A name not in the map, such as one withdrawn in the meantime,
// is ignored; indexing the map instead would create an entry without a name or version and report
// it. The old message goes, as it explained the old status.
void Ostrel::SetStatus(InfoMap& infos, const std::string& key, ConfigFeedbackStatus status) {
    auto it = infos.find(key);
    if (it != infos.end()) {
        it->second.status = status;
        it->second.message.clear();
    }
}

// The result tells whether `dir` is this provider's directory for the kind, not whether an entry
// was found: an unknown name in the right directory still gives true.
bool Ostrel::SetShadowed(Kind kind, const std::string& name, const std::string& dir, const std::string& winnerDir) {
    // Compared as text, so another spelling of the same directory does not match.
    if (dir != kind.dir.string()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mInfoMapMux);
    auto it = kind.infos.find(name);
    if (it != kind.infos.end()) {
        it->second.status = ConfigFeedbackStatus::FAILED;
        // The message names the winner's directory: a file that lost to one in /etc/local is
        // reported as "shadowed by a local config of the same name in /etc/local". It stays until
        // a new version or a status feedback clears it.
        it->second.message = (winnerDir == dir ? "shadowed by another file of the same name in "
                                               : "shadowed by a local config of the same name in ")
            + winnerDir;
    }
    return true;
}

bool Ostrel::FeedbackContinuousPipelineConfigShadowed(const std::string& name,
                                                      const std::string& dir,
                                                      const std::string& winnerDir) {
    return SetShadowed(PipelineKind(), name, dir, winnerDir);
}

bool Ostrel::FeedbackInstanceConfigShadowed(const std::string& name,
                                            const std::string& dir,
                                            const std::string& winnerDir) {
    return SetShadowed(InstanceKind(), name, dir, winnerDir);
}

// Records the status and sends nothing; the server hears of it with the next heartbeat.
void Ostrel::FeedbackContinuousPipelineConfigStatus(const std::string& name, ConfigFeedbackStatus status) {
    std::lock_guard<std::mutex> lock(mInfoMapMux);
    SetStatus(mContinuousPipelineConfigInfoMap, name, status);
    LOG_DEBUG(sLogger,
              ("Ostrel", "FeedbackContinuousPipelineConfigStatus")("name", name)("status", ToStringView(status)));
}

void Ostrel::FeedbackInstanceConfigStatus(const std::string& name, ConfigFeedbackStatus status) {
    std::lock_guard<std::mutex> lock(mInfoMapMux);
    SetStatus(mInstanceConfigInfoMap, name, status);
    LOG_DEBUG(sLogger, ("Ostrel", "FeedbackInstanceConfigStatus")("name", name)("status", ToStringView(status)));
}

void Ostrel::FeedbackOnetimePipelineConfigStatus(const std::string& type,
                                                 const std::string& name,
                                                 ConfigFeedbackStatus status) {
    std::lock_guard<std::mutex> lock(mInfoMapMux);
    // This map is keyed by type and name together, so the key must come from the same function
    // that GenerateOnetimePipelineConfigFeedBackKey is; the bare name would not be found.
    SetStatus(mOnetimePipelineConfigInfoMap, GenerateOnetimePipelineConfigFeedBackKey(type, name), status);
    LOG_DEBUG(sLogger,
              ("Ostrel", "FeedbackOnetimePipelineConfigStatus")("type", type)("name", name)(
                  "status", ToStringView(status)));
}

} // namespace ferrow
