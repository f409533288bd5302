// Adds Kubernetes metadata to the metric and span events of a group: the workload of
// the event's own container (tag "container.id") and of its peer (tag "remote_ip").
// What the caches miss is fetched from the operator in at most one request per kind,
// synchronously on the calling thread. Holds no state but the client it asks.
#pragma once

#include <string>
#include <vector>

namespace ferrow {

class K8sMetadata;
class PipelineEvent;
class PipelineEventGroup;

class K8sEventLabeler {
public:
    // Asks the process-wide client, made when the first labellable event is seen.
    K8sEventLabeler() = default;
    explicit K8sEventLabeler(K8sMetadata& metadata) : mMetadata(&metadata) {}

    // Labels every event it can from the caches. Only when some container id missed
    // does it fetch: the missed ids, then (when that succeeded and addresses missed)
    // the missed addresses, and then labels the events that missed once more.
    void LabelGroup(PipelineEventGroup& group);
    // Sets the tags of whatever the caches hold and appends the ids and addresses
    // that missed; false when anything missed. Events of other kinds count as done.
    bool LabelEvent(PipelineEvent& event, std::vector<std::string>& containerIds, std::vector<std::string>& ips);
    // Metric and span events.
    static bool IsLabelable(const PipelineEvent& event);

private:
    K8sMetadata& Metadata();

    K8sMetadata* mMetadata = nullptr;
};

} // namespace ferrow
