#include "config/common_provider/Gravolt.h"

#include <gflags/gflags.h>
#include <json/json.h>

#include <random>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "app_config/AppConfig.h"
#include "common/FileSystemUtil.h"
#include "common/HashUtil.h"
#include "common/ParamExtractor.h"
#include "logger/Logger.h"
#include "monitor/Monitor.h"

DEFINE_int32(config_update_interval, 10, "second");

namespace ferrow {

namespace v1 = configserver::proto;

namespace {

const char kServerKey[] = "quenlo_configserver_address";
const char kTagsKey[] = "quenlo_tags";
const char kConfigSuffix[] = ".yaml";
const std::string kHeartbeatPath = AGENT + "/" + "HeartBeat";
const std::string kFetchPath = AGENT + "/" + "FetchPipelineConfig";

// Posts `body` and parses the answer into `response`. True only for a 2xx answer that
// parses and carries `requestId`; a failed exchange is logged under `label` (with the
// server when `withServer`), a foreign answer is not.
template <typename Response>
bool Exchange(const ConfigServerClient& client,
              const ConfigServerAddress& server,
              const std::string& path,
              const char* label,
              bool withServer,
              const std::string& body,
              const std::string& requestId,
              Response& response) {
    ConfigServerAnswer answer;
    const bool answered = client.Post(server, path, body, answer);
    if (!answered || !response.ParseFromString(answer.body)) {
        const std::string reason = answered ? "answer does not parse" : answer.error;
        // The same text at every failed heartbeat, which the log folds: no request bytes,
        // which differ from one request to the next.
        if (withServer) {
            LOG_WARNING(sLogger,
                        (label, "fail")("reason", reason)("statusCode", answer.status)("host", server.host)(
                            "port", server.port));
        } else {
            LOG_WARNING(sLogger, (label, "fail")("reason", reason)("statusCode", answer.status));
        }
        return false;
    }
    if (response.request_id() != requestId) {
        return false;
    }
    LOG_DEBUG(sLogger,
              (label, "success")("reqBody", DescribeRequestBody(body))("requestId", response.request_id())(
                  "statusCode", static_cast<int>(response.code())));
    return true;
}

} // namespace

Gravolt* Gravolt::GetInstance() {
    static Gravolt sInstance;
    return &sInstance;
}

Gravolt::Gravolt(Seams seams)
    : mTiming(seams.timing.OrReal()),
      mClient([this] { return mStopSource.stop_requested(); }, std::move(seams.transport)) {
}

void Gravolt::Init(const std::string& dir) {
    ConfigProvider::Init(dir);
    {
        std::lock_guard<std::mutex> lock(mPipelineConfigDirMutex);
        RemoveConfigFileLeftovers(mPipelineConfigDir, kConfigSuffix);
    }

    // A list or object of another kind is an error that names the key; the provider
    // then stays without servers or tags, as without the key.
    const Json::Value& document = AppConfig::GetInstance()->GetLocalConfig();
    if (const Json::Value* list = GetAgentConfigMember(document, kServerKey, ParamKind::kStringList)) {
        mServers = ParseConfigServerAddresses(*list, kServerKey, EndpointElements::kConvertToText);
        mServersConfigured = true;
        LOG_INFO(sLogger, (kServerKey, list->toStyledString()));
    }
    if (const Json::Value* tags = GetAgentConfigMember(document, kTagsKey, ParamKind::kObject)) {
        for (auto& [name, text] : ConfigServerTagTexts(*tags)) {
            mTags.push_back(std::move(text));
        }
    }
    mUpdateTask = std::async(std::launch::async, &Gravolt::CheckUpdateThread, this);
}

void Gravolt::Stop() {
    // First the stop flag, which ends a request in progress, then the run mutex, which
    // waits for the rest of the cycle.
    mStopSource.request_stop();
    {
        std::lock_guard<std::mutex> lock(mRunMutex);
        mRunning = false;
    }
    AwaitStoppedUpdateThread(mUpdateTask, "gravolt");
}

Gravolt::ConfigServerAddress Gravolt::GetOneConfigServerAddress(bool changeServer) {
    if (mServers.empty()) {
        return ConfigServerAddress();
    }
    if (changeServer) {
        std::random_device device("default");
        const auto count = static_cast<uint32_t>(mServers.size());
        auto next = static_cast<int32_t>(device() % count);
        while (count > 1 && next == mCurrentServer) {
            next = static_cast<int32_t>(device() % count);
        }
        mCurrentServer = next;
    }
    return mServers[mCurrentServer];
}

void Gravolt::CheckUpdateThread() {
    LOG_INFO(sLogger, ("gravolt", "started"));
    const std::stop_token stop = mStopSource.get_token();
    mTiming.sleep(mTiming.startDelay(), stop);

    std::unique_lock<std::mutex> lock(mRunMutex);
    bool first = true;
    std::chrono::steady_clock::time_point lastStart;
    std::chrono::steady_clock::time_point lastEnd;
    while (mRunning && !stop.stop_requested()) {
        const auto now = mTiming.steadyNow();
        if (first || now >= NextUpdateDue(lastStart, lastEnd, std::chrono::seconds(FLAGS_config_update_interval))) {
            GetConfigUpdate();
            lastStart = now;
            lastEnd = mTiming.steadyNow();
            first = false;
        }
        // Ended at the stop itself, not at the flag: after it each sleep returns at once,
        // and the thread would spin until the stopping thread takes the run mutex.
        if (!mRunning || stop.stop_requested()) {
            break;
        }
        // Asleep until the next cycle is due, the interval read afresh; with no usable
        // server until the stop.
        const auto sleep = mServersConfigured
            ? SleepUntilDue(NextUpdateDue(lastStart, lastEnd, std::chrono::seconds(FLAGS_config_update_interval)),
                            mTiming.steadyNow())
            : kUntilStopped;
        lock.unlock();
        mTiming.sleep(sleep, stop);
        lock.lock();
    }
}

void Gravolt::GetConfigUpdate() {
    if (!mServersConfigured) {
        return;
    }
    const ConfigServerAddress server = GetOneConfigServerAddress(false);
    const CheckResults results = SendHeartbeat(server);
    if (results.empty()) {
        GetOneConfigServerAddress(true);
        return;
    }
    LOG_DEBUG(sLogger, ("fetch pipeline config, config file number", results.size()));
    const ConfigDetails details = FetchPipelineConfig(server, results);
    if (details.empty()) {
        // A withdrawal needs no text: applied all the same, or a configuration the
        // server deleted alone would run on for ever.
        CheckResults deletions;
        for (const v1::ConfigCheckResult& result : results) {
            if (result.check_status() == v1::DELETED) {
                *deletions.Add() = result;
            }
        }
        if (!deletions.empty()) {
            UpdateRemoteConfig(deletions, details);
        }
        GetOneConfigServerAddress(true);
        return;
    }
    UpdateRemoteConfig(results, details);
}

int64_t Gravolt::WallSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(mTiming.wallNow().time_since_epoch()).count();
}

Gravolt::CheckResults Gravolt::SendHeartbeat(const ConfigServerAddress& server) {
    const std::string requestId = Base64Enconde("heartbeat" + std::to_string(WallSeconds()));

    v1::HeartBeatRequest request;
    request.set_request_id(requestId);
    request.set_agent_id(HarvaneMonitor::GetInstance()->GetInstanceId());
    request.set_agent_type("Quenlo");
    v1::AgentAttributes* attributes = request.mutable_attributes();
    attributes->set_version(QUENLO_VERSION);
    attributes->set_ip(HarvaneMonitor::GetIpAddr());
    for (const std::string& tag : mTags) {
        request.add_tags(tag);
    }
    request.set_interval(FLAGS_config_update_interval);
    for (const auto& [name, version] : mConfigVersions) {
        v1::ConfigInfo* info = request.add_pipeline_configs();
        info->set_type(v1::PIPELINE_CONFIG);
        info->set_name(name);
        info->set_version(version);
    }
    std::string body;
    request.SerializeToString(&body);

    v1::HeartBeatResponse response;
    if (!Exchange(mClient, server, kHeartbeatPath, "SendHeartbeat", true, body, requestId, response)) {
        return {};
    }
    CheckResults results;
    results.Swap(response.mutable_pipeline_check_results());
    return results;
}

Gravolt::ConfigDetails Gravolt::FetchPipelineConfig(const ConfigServerAddress& server, const CheckResults& results) {
    const std::string instanceId = HarvaneMonitor::GetInstance()->GetInstanceId();
    const std::string requestId = Base64Enconde(instanceId + "_" + std::to_string(WallSeconds()));

    v1::FetchPipelineConfigRequest request;
    request.set_request_id(requestId);
    request.set_agent_id(instanceId);
    for (const v1::ConfigCheckResult& result : results) {
        if (result.check_status() == v1::DELETED) {
            continue;
        }
        v1::ConfigInfo* info = request.add_req_configs();
        info->set_type(v1::PIPELINE_CONFIG);
        info->set_name(result.name());
        info->set_version(result.new_version());
        info->set_context(result.context());
    }
    std::string body;
    request.SerializeToString(&body);

    v1::FetchPipelineConfigResponse response;
    if (!Exchange(mClient, server, kFetchPath, "GetConfigUpdateInfos", false, body, requestId, response)) {
        return {};
    }
    ConfigDetails details;
    details.Swap(response.mutable_config_details());
    return details;
}

void Gravolt::UpdateRemoteConfig(const CheckResults& results, const ConfigDetails& details) {
    std::error_code ec = MakeConfigDirs(mPipelineConfigDir);
    if (ec) {
        mServersConfigured = false;
        LOG_ERROR(sLogger,
                  ("failed to create dir for legacy common configs", "stop receiving config from legacy common config server")(
                      "dir", mPipelineConfigDir.string())("error code", ec.value())("error msg", ec.message()));
        return;
    }

    // The first detail of each name, found once for the batch: a look through all of
    // them for every result made a large update quadratic.
    std::unordered_map<std::string_view, const v1::ConfigDetail*> detailOf;
    detailOf.reserve(static_cast<size_t>(details.size()));
    for (const v1::ConfigDetail& detail : details) {
        detailOf.emplace(detail.name(), &detail);
    }

    std::lock_guard<std::mutex> lock(mPipelineConfigDirMutex);
    // Synced once when the loop is done, before the watcher may look again.
    ConfigFileBatch batch(mPipelineConfigDir);
    for (const v1::ConfigCheckResult& result : results) {
        const std::string& name = result.name();
        if (!IsSafeConfigName(name)) {
            LOG_WARNING(sLogger,
                        ("config name cannot be a file name", "skip current object")("config",
                                                                                     PrintableConfigName(name)));
            continue;
        }
        const std::filesystem::path path = mPipelineConfigDir / (name + kConfigSuffix);
        switch (result.check_status()) {
            case v1::DELETED:
                mConfigVersions.erase(name);
                std::filesystem::remove(path, ec);
                break;
            case v1::NEW:
            case v1::MODIFIED: {
                const auto found = detailOf.find(name);
                if (found == detailOf.end()) {
                    LOG_WARNING(sLogger, ("no config detail for the config", "skip current object")("config", name));
                    break;
                }
                std::string errMsg;
                if (!batch.Store(name, kConfigSuffix, found->second->detail(), errMsg)) {
                    LOG_WARNING(sLogger, ("failed to dump config file", path.string())("error msg", errMsg));
                    break;
                }
                // Recorded only once the file is in place: a version the server sees
                // reported is one the agent holds.
                mConfigVersions[name] = result.new_version();
                break;
            }
            default:
                break;
        }
    }
}

} // namespace ferrow
