/*
 * Copies names from cached Kubernetes records onto metric and span events as tags. The first pass
 * over a group labels what the caches can answer and gathers the missed keys and the indexes of
 * the events that missed. The fetches put their results in the caches rather than returning them,
 * so the second pass, reached only after both fetches succeeded, runs the same per-event code
 * again.
 */
#include "metadata/K8sEventLabeler.h"

#include "metadata/K8sMetadata.h"
#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"
#include "models/SpanEvent.h"

namespace ferrow {

namespace {

// Keys are literals that outlive every group; only values are copied into the buffer.
constexpr StringView kContainerIdTag = "container.id";
constexpr StringView kRemoteIpTag = "remote_ip";
constexpr StringView kWorkloadNameTag = "workloadName";
constexpr StringView kWorkloadKindTag = "workloadKind";
constexpr StringView kNamespaceTag = "namespace";
constexpr StringView kServiceNameTag = "serviceName";
constexpr StringView kAppIdTag = "pid";
constexpr StringView kPeerWorkloadNameTag = "peerWorkloadName";
constexpr StringView kPeerWorkloadKindTag = "peerWorkloadKind";
constexpr StringView kPeerNamespaceTag = "peerNamespace";

// The event's own container and its peer are looked up independently, so an event can gain its own
// workload tags and still return false because its address missed. An event with neither source
// tag returns true.
template <typename Event>
bool LabelTags(Event& event, K8sMetadata& metadata, std::vector<std::string>& containerIds, std::vector<std::string>& ips) {
    SourceBuffer* buffer = event.GetSourceBuffer().get();
    auto set = [&](StringView key, const std::string& value) {
        // Without a buffer there is nothing to own the copied text, so no tag is set, yet misses
        // are still collected.
        if (buffer != nullptr) {
            event.SetTagNoCopy(key, buffer->CopyString(value));
        }
    };
    const StringView containerId = event.GetTag(kContainerIdTag);
    const StringView ip = event.GetTag(kRemoteIpTag);
    bool labelled = true;
    if (!containerId.empty()) {
        if (auto info = metadata.LookupByContainerId(containerId)) {
            set(kWorkloadNameTag, info->mWorkloadName);
            set(kWorkloadKindTag, info->mWorkloadKind);
            set(kNamespaceTag, info->mNamespace);
            set(kServiceNameTag, info->mServiceName);
            set(kAppIdTag, info->mAppId);
        } else {
            // Ids are not deduplicated: three events of one uncached container add its id three
            // times.
            containerIds.emplace_back(containerId);
            labelled = false;
        }
    }
    if (!ip.empty()) {
        // Null here also covers a cached record that has become too old, so its address is queued
        // for fetching again.
        if (auto info = metadata.LookupByIp(ip)) {
            set(kPeerWorkloadNameTag, info->mWorkloadName);
            set(kPeerWorkloadKindTag, info->mWorkloadKind);
            set(kPeerNamespaceTag, info->mNamespace);
        } else {
            ips.emplace_back(ip);
            labelled = false;
        }
    }
    return labelled;
}

} // namespace

K8sMetadata& K8sEventLabeler::Metadata() {
    if (mMetadata == nullptr) {
        mMetadata = K8sMetadata::GetInstance();
    }
    return *mMetadata;
}

// LabelEvent casts whatever passes here and is not a metric event to SpanEvent, so a kind added
// here needs its own branch there.
bool K8sEventLabeler::IsLabelable(const PipelineEvent& event) {
    return event.Is<MetricEvent>() || event.Is<SpanEvent>();
}

bool K8sEventLabeler::LabelEvent(PipelineEvent& event,
                                 std::vector<std::string>& containerIds,
                                 std::vector<std::string>& ips) {
    if (!IsLabelable(event)) {
        return true;
    }
    K8sMetadata& metadata = Metadata();
    if (event.Is<MetricEvent>()) {
        return LabelTags(static_cast<MetricEvent&>(event), metadata, containerIds, ips);
    }
    return LabelTags(static_cast<SpanEvent&>(event), metadata, containerIds, ips);
}

void K8sEventLabeler::LabelGroup(PipelineEventGroup& group) {
    EventsContainer& events = group.MutableEvents();
    if (events.empty()) {
        return;
    }
    std::vector<std::string> containerIds;
    std::vector<std::string> ips;
    std::vector<size_t> missed;
    for (size_t i = 0; i < events.size(); ++i) {
        if (!LabelEvent(*events[i], containerIds, ips)) {
            missed.push_back(i);
        }
    }
    K8sMetadata& metadata = Metadata();
    // Addresses alone never cause a request, and addresses are fetched only after
    // the ids were.
    if (containerIds.empty() || !metadata.FetchByContainerIds(containerIds)) {
        return;
    }
    if (ips.empty() || !metadata.FetchByIps(ips)) {
        return;
    }
    // Keys that miss again land in these lists, which nothing reads, so there is no third attempt.
    std::vector<std::string> stillMissedIds;
    std::vector<std::string> stillMissedIps;
    for (size_t i : missed) {
        LabelEvent(*events[i], stillMissedIds, stillMissedIps);
    }
}

} // namespace ferrow
