// Chooses, for every event group a pipeline sends, the flushers that receive it and
// prepares the group each of them gets. Built once with its pipeline from the
// configuration's routes (one per flusher: its index and its "Match", or none), then
// only read, by several processing threads at once. A group routed to n flushers
// costs n - 1 copies: the last receiver takes the group itself.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "collection_pipeline/route/Condition.h"
#include "models/PipelineEventGroup.h"
#include "monitor/metric_models/MetricRecord.h"
#include "monitor/metric_models/MetricTypes.h"

namespace Json {
class Value;
}

namespace ferrow {

class CollectionPipelineContext;

class Router {
public:
    // (flusher index, its "Match" or null), in flusher order; the values belong to the
    // pipeline's configuration document.
    using RouteConfig = std::vector<std::pair<size_t, const Json::Value*>>;
    // (flusher index, the group that flusher receives), in hand-over order.
    using RouteResult = std::vector<std::pair<size_t, PipelineEventGroup>>;

    // Call once, before the pipeline starts. False when a "Match" does not parse (the
    // condition has reported it); the router then has no metrics record and must be
    // discarded with its pipeline.
    bool Init(const RouteConfig& config, const CollectionPipelineContext& context);

    // The flushers that take `group`: first those without a "Match", then those whose
    // condition holds, each part in flusher order; each conditional receiver's group
    // has its condition applied. The last receiver's group is `group` itself, moved
    // from; an empty result leaves `group` untouched.
    RouteResult Route(PipelineEventGroup& group) const { return Route(group, group.DataSize()); }
    // The same for a caller that has `group`'s DataSize at hand.
    RouteResult Route(PipelineEventGroup& group, size_t dataSize) const;

private:
    std::vector<std::pair<size_t, Condition>> mConditions;
    std::vector<size_t> mAlwaysMatchedFlusherIdx;

    MetricsRecordRef mMetricsRecordRef;
    CounterPtr mInEventsTotal;
    CounterPtr mInSizeBytes;
};

} // namespace ferrow
