/*
 * Asks the operator's HTTP service about containers and addresses and keeps the parsed answers in
 * two caches. A fetch builds a JSON list of keys, sends it, checks the status, parses each entry
 * and inserts the usable ones into the cache of the requested kind. Lookups read only the caches,
 * so a caller that misses has to fetch and then look up again. Records are handed out as shared
 * pointers and stay valid for their holder after a cache drops them.
 */
#include "metadata/K8sMetadata.h"

#include <json/json.h>

#include <ctime>
#include <map>

#include "app_config/AppConfig.h"
#include "common/JsonUtil.h"
#include "common/MachineInfoUtil.h"
#include "common/http/Curl.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

constexpr uint32_t kRequestTimeoutSec = 30;
constexpr uint32_t kRequestTryCount = 3;
constexpr char kAppIdLabel[] = "torvinAppId";

// The kind picks the path here and the cache in FetchFromOperator; both treat anything but ByIp as
// a container id, so a new kind needs a branch in each.
const char* PathOf(K8sInfoKind kind) {
    return kind == K8sInfoKind::ByIp ? "/metadata/ip" : "/metadata/containerid";
}

// {"keys": [...]} as the default stream writer writes it.
std::string BuildKeysBody(const std::vector<std::string>& keys) {
    // Typed as an array from the start, so an empty key list is written as [] and not as null.
    Json::Value list(Json::arrayValue);
    for (const std::string& key : keys) {
        list.append(key);
    }
    Json::Value body(Json::objectValue);
    body["keys"] = std::move(list);
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, body);
}

// Numbers, booleans and null read as their text; arrays and objects are refused.
bool ReadText(const Json::Value& value, std::string& out) {
    // asString throws on an array or object, so this check has to come first. Null passes it and
    // gives an empty text.
    if (!value.isConvertibleTo(Json::stringValue)) {
        return false;
    }
    out = value.asString();
    return true;
}

// On failure the entries read so far stay in `out`; ParseContainerData drops the whole record in
// that case.
bool ReadTextMap(const Json::Value& object, std::unordered_map<std::string, std::string>& out) {
    if (!object.isObject()) {
        return false;
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        std::string text;
        if (!ReadText(*it, text)) {
            return false;
        }
        out[it.name()] = std::move(text);
    }
    return true;
}

int64_t SystemSeconds() {
    return static_cast<int64_t>(time(nullptr));
}

} // namespace

// The static is built once, even when several threads call first together. The flags are read at
// that moment, so changing them later has no effect on this client.
K8sMetadata* K8sMetadata::GetInstance() {
    static K8sMetadata sInstance(FLAGS_operator_service, FLAGS_k8s_meta_service_port);
    return &sInstance;
}

K8sMetadata::K8sMetadata(std::string host, int32_t port, Clock clock)
    : mContainerCache(kCacheSize, 0),
      mIpCache(kCacheSize, 0),
      mServiceHost(std::move(host)),
      mServicePort(port),
      mClock(clock ? std::move(clock) : Clock(&SystemSeconds)) {}

bool K8sMetadata::FetchByContainerIds(const std::vector<std::string>& containerIds) {
    return FetchFromOperator(mServiceHost, BuildKeysBody(containerIds), K8sInfoKind::ByContainerId);
}

bool K8sMetadata::FetchByIps(const std::vector<std::string>& ips) {
    return FetchFromOperator(mServiceHost, BuildKeysBody(ips), K8sInfoKind::ByIp);
}

// The same one-key body goes to both paths, and the second request is sent even when the first
// failed.
void K8sMetadata::FetchForHostIp() {
    const std::string body = BuildKeysBody({GetHostIp("")});
    FetchFromOperator(mServiceHost, body, K8sInfoKind::ByContainerId);
    FetchFromOperator(mServiceHost, body, K8sInfoKind::ByIp);
}

bool K8sMetadata::FetchFromOperator(const std::string& host, const std::string& body, K8sInfoKind kind) {
    auto request = std::make_unique<HttpRequest>(HttpRequestSpec{.method = "GET",
                                                                 .host = mServiceHost,
                                                                 .port = mServicePort,
                                                                 .path = PathOf(kind),
                                                                 .body = body,
                                                                 .timeout = kRequestTimeoutSec,
                                                                 .maxTryCnt = kRequestTryCount});
    // The operator answers for every key asked at once.
    HttpResponse response;
    response.SetMaxBodyBytes(HttpResponse::kBulkMaxBodyBytes);
    if (!SendHttpRequest(request, response)) {
        LOG_DEBUG(sLogger, ("fetch k8s meta from one operator fail", host));
        return false;
    }
    // Checked before parsing, so an error reply that happens to be valid JSON cannot reach the
    // cache.
    if (response.GetStatusCode() != 200) {
        LOG_DEBUG(sLogger, ("fetch k8s meta from one operator fail, code is ", response.GetStatusCode()));
        return false;
    }
    Json::Value reply;
    std::string error;
    if (!ParseJsonString(*response.GetBody<std::string>(), reply, error)) {
        LOG_DEBUG(sLogger, ("JSON parse error:", error));
        return false;
    }
    if (kind == K8sInfoKind::ByIp) {
        SetIpCache(reply);
    } else {
        SetContainerCache(reply);
    }
    // Also when no entry was usable: the operator answered.
    return true;
}

void K8sMetadata::SetContainerCache(const Json::Value& reply) {
    FillCache(reply, mContainerCache, "SetContainerCache");
}

void K8sMetadata::SetIpCache(const Json::Value& reply) {
    FillCache(reply, mIpCache, "SetIpCache");
}

void K8sMetadata::FillCache(const Json::Value& reply, InfoCache& cache, const char* caller) {
    ContainerData data;
    if (!ParseContainerData(reply, data)) {
        LOG_DEBUG(sLogger, ("from container json error:", caller));
        return;
    }
    for (auto& [key, info] : data.mContainers) {
        // `data` is local, so its records can be moved out. Each insert makes a new object, so a
        // caller still holding an earlier record for the key does not see it change.
        cache.Insert(key, std::make_shared<k8sContainerInfo>(std::move(info)));
    }
}

bool K8sMetadata::ParseContainerData(const Json::Value& reply, ContainerData& data) const {
    if (!reply.isObject()) {
        return false;
    }
    for (auto it = reply.begin(); it != reply.end(); ++it) {
        // A fresh record for each entry keeps values of a half-parsed, refused entry out of the
        // next one. Of three entries, one without "labels", the other two are kept.
        k8sContainerInfo info;
        if (ParseContainerInfo(*it, info)) {
            data.mContainers[it.name()] = std::move(info);
        }
    }
    return true;
}

bool K8sMetadata::ParseContainerInfo(const Json::Value& entry, k8sContainerInfo& info) const {
    if (!entry.isObject()) {
        return false;
    }
    // Presence is tested separately because reading an absent member of a const value yields null,
    // which ReadText accepts as empty text. Without this loop an entry lacking "workloadName"
    // would be stored with an empty name.
    for (const char* required : {"images", "labels", "namespace", "workloadKind", "workloadName"}) {
        if (!entry.isMember(required)) {
            return false;
        }
    }
    if (!ReadTextMap(entry["images"], info.mImages) || !ReadTextMap(entry["labels"], info.mLabels)) {
        return false;
    }
    auto appId = info.mLabels.find(kAppIdLabel);
    if (appId != info.mLabels.end()) {
        info.mAppId = appId->second;
    }
    if (!ReadText(entry["namespace"], info.mNamespace)) {
        return false;
    }
    // Absence is accepted and leaves the name empty, but an array or object here refuses the whole
    // entry.
    if (entry.isMember("serviceName") && !ReadText(entry["serviceName"], info.mServiceName)) {
        return false;
    }
    if (!ReadText(entry["workloadKind"], info.mWorkloadKind) || !ReadText(entry["workloadName"], info.mWorkloadName)) {
        return false;
    }
    // IsStale measures age with this same clock, so fetching an address again renews its record.
    info.mTimestamp = mClock();
    return true;
}

std::shared_ptr<k8sContainerInfo> K8sMetadata::LookupByContainerId(StringView containerId) {
    std::shared_ptr<k8sContainerInfo> info;
    if (!containerId.empty()) {
        mContainerCache.Lookup(containerId, info);
    }
    return info;
}

std::shared_ptr<k8sContainerInfo> K8sMetadata::LookupByIp(StringView ip) {
    std::shared_ptr<k8sContainerInfo> info;
    // The order matters: IsStale needs the record that Lookup has just filled in. Kubernetes can
    // give a pod's address to another pod, so an old record might name the wrong workload.
    if (ip.empty() || !mIpCache.Lookup(ip, info) || IsStale(info)) {
        return nullptr;
    }
    return info;
}

// The limit itself still counts as fresh: a record stamped 1000 is used at 1600 and stale at 1601.
// If the clock is set back, the difference turns negative and the record counts as fresh.
bool K8sMetadata::IsStale(const std::shared_ptr<k8sContainerInfo>& info) const {
    return info != nullptr && mClock() - info->mTimestamp > kIpRecordMaxAgeSec;
}

} // namespace ferrow
