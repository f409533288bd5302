// Kubernetes metadata of containers (by container id) and of pods (by IP address),
// asked of the operator service's metadata port and kept in two expiring LRU caches
// of 500 entries. K8sEventLabeler serves the metric and span events of a group from
// them. A complete facility that no other component calls yet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "metadata/LRUCache.h"
#include "models/StringView.h"

namespace Json {
class Value;
}

namespace ferrow {

// The metadata of one container or pod, shared by the caches and every lookup.
struct k8sContainerInfo {
    std::unordered_map<std::string, std::string> mImages;
    std::unordered_map<std::string, std::string> mLabels;
    std::string mNamespace;
    std::string mServiceName; // empty when the reply has none
    std::string mWorkloadKind;
    std::string mWorkloadName;
    int64_t mTimestamp = 0; // wall-clock seconds when the entry was parsed
    std::string mAppId; // the "torvinAppId" label, empty when there is none
};

// One parsed reply: its entries by the key the reply names them with.
struct ContainerData {
    std::unordered_map<std::string, k8sContainerInfo> mContainers;
};

enum class K8sInfoKind : int32_t {
    ByContainerId = 0, // "/metadata/containerid", fills the container-id cache
    ByIp = 1, // "/metadata/ip", fills the IP cache
};

class K8sMetadata {
public:
    // Wall-clock seconds since the epoch.
    using Clock = std::function<int64_t()>;
    using InfoCache = lru11::Cache<std::string, std::shared_ptr<k8sContainerInfo>, std::mutex>;

    static constexpr uint64_t kCacheSize = 500;
    // An IP record older than this many seconds is not used.
    static constexpr int64_t kIpRecordMaxAgeSec = 600;

    // The process-wide client, built on first use from the flags `operator_service`
    // and `k8s_meta_service_port`; it lives until the process exits.
    static K8sMetadata* GetInstance();

    // Starts both caches' sweeping threads. A null clock means the system clock.
    K8sMetadata(std::string host, int32_t port, Clock clock = nullptr);
    K8sMetadata(const K8sMetadata&) = delete;
    K8sMetadata& operator=(const K8sMetadata&) = delete;

    // One request listing the keys in order, duplicates kept; false when nothing
    // usable came back (transport failure, a status other than 200, a body that is
    // not JSON). Block the calling thread for up to three tries of 30 s.
    bool FetchByContainerIds(const std::vector<std::string>& containerIds);
    bool FetchByIps(const std::vector<std::string>& ips);
    // Both kinds for the host's own address; the results are dropped.
    void FetchForHostIp();
    // One request of `kind` with `body`, and the filling of that kind's cache; `host`
    // only names the operator in the failure message.
    bool FetchFromOperator(const std::string& host, const std::string& body, K8sInfoKind kind);

    // Insert the usable entries of a reply; a reply that is not an object fills
    // nothing and is logged at debug level.
    void SetContainerCache(const Json::Value& reply);
    void SetIpCache(const Json::Value& reply);
    // False when the reply is not an object; entries that do not parse are skipped.
    bool ParseContainerData(const Json::Value& reply, ContainerData& data) const;
    // False when the entry is not an object, lacks a required member or holds an
    // array or object where a text belongs.
    bool ParseContainerInfo(const Json::Value& entry, k8sContainerInfo& info) const;

    // Null for an empty key or a miss. A container-id record is returned however old;
    // an IP record that IsStale is treated as absent (and stays cached).
    std::shared_ptr<k8sContainerInfo> LookupByContainerId(StringView containerId);
    std::shared_ptr<k8sContainerInfo> LookupByIp(StringView ip);
    // True when the record was parsed more than kIpRecordMaxAgeSec ago; false for null.
    bool IsStale(const std::shared_ptr<k8sContainerInfo>& info) const;

private:
    void FillCache(const Json::Value& reply, InfoCache& cache, const char* caller);

    InfoCache mContainerCache;
    InfoCache mIpCache;
    std::string mServiceHost;
    int32_t mServicePort;
    Clock mClock;
};

} // namespace ferrow
