// Arbitrary bytes as the operator's answer to a metadata request, read as JSON and put
// into the container-id and IP caches as a reply of each kind would be; every key the
// answer names is then looked up. Nothing may crash or overflow; a reply's entries the
// parse takes, and only those, are found by their key afterwards (while the cache has
// room), each with the namespace the reply gave it.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/JsonUtil.h"
#include "metadata/K8sMetadata.h"

namespace {

ferrow::K8sMetadata& GetMetadata() {
    static ferrow::K8sMetadata* metadata = new ferrow::K8sMetadata("127.0.0.1", 1, [] { return int64_t{1700000000}; });
    return *metadata;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Json::Value reply;
    std::string error;
    if (!ferrow::ParseJsonString(std::string(reinterpret_cast<const char*>(data), size), reply, error)) {
        return 0;
    }
    ferrow::K8sMetadata& metadata = GetMetadata();
    ferrow::ContainerData parsed;
    const bool object = metadata.ParseContainerData(reply, parsed);
    if (object != reply.isObject()) {
        std::abort();
    }
    metadata.SetContainerCache(reply);
    metadata.SetIpCache(reply);
    if (!object) {
        return 0;
    }
    for (const std::string& key : reply.getMemberNames()) {
        const auto byId = metadata.LookupByContainerId(key);
        const auto byIp = metadata.LookupByIp(key);
        auto it = parsed.mContainers.find(key);
        if (it == parsed.mContainers.end() || key.empty()) {
            continue;
        }
        // Fewer entries than the cache holds: every parsed one is found as it was parsed.
        if (parsed.mContainers.size() <= ferrow::K8sMetadata::kCacheSize
            && (byId == nullptr || byIp == nullptr || byId->mNamespace != it->second.mNamespace)) {
            std::abort();
        }
    }
    return 0;
}
