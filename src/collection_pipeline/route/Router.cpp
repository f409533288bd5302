/*
 * Splits a pipeline's routes into flushers that take everything and flushers with a condition,
 * then fans each event group out to them. Route first evaluates all conditions and counts the
 * receivers, because the hand-over has to know which receiver is last: the others get copies, the
 * last gets the group by move. Init fills both lists and the counters; Route is const and keeps
 * its verdicts local to the call.
 */
#include "collection_pipeline/route/Router.h"

#include <json/json.h>

#include <array>
#include <memory>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "monitor/MetricManager.h"
#include "monitor/metric_models/MetricConstants.h"

namespace ferrow {

bool Router::Init(const RouteConfig& config, const CollectionPipelineContext& context) {
    for (const auto& [flusherIdx, match] : config) {
        if (match == nullptr) {
            // With routes 0 (no match), 1 (match) and 2 (no match), this list becomes 0, 2, so a
            // group that also matches is handed over in the order 0, 2, 1.
            mAlwaysMatchedFlusherIdx.push_back(flusherIdx);
            continue;
        }
        mConditions.emplace_back(flusherIdx, Condition());
        if (!mConditions.back().second.Init(*match, context)) {
            return false;
        }
    }
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(
        mMetricsRecordRef,
        METRIC_CATEGORY_COMPONENT,
        {{METRIC_LABEL_KEY_PROJECT, context.GetProjectName()},
         {METRIC_LABEL_KEY_PIPELINE_NAME, context.GetConfigName()},
         {METRIC_LABEL_KEY_COMPONENT_NAME, METRIC_LABEL_VALUE_COMPONENT_NAME_ROUTER}});
    mInEventsTotal = mMetricsRecordRef.CreateCounter(METRIC_IN_EVENTS_TOTAL);
    mInSizeBytes = mMetricsRecordRef.CreateCounter(METRIC_IN_SIZE_BYTES);
    return true;
}

Router::RouteResult Router::Route(PipelineEventGroup& group, size_t dataSize) const {
    // Counted before matching, so groups that no flusher receives are included.
    AddCounter(mInEventsTotal, group.GetEvents().size());
    AddCounter(mInSizeBytes, dataSize);

    // The verdicts of the conditions, on the stack for the usual handful of flushers.
    constexpr size_t kInlineConditions = 32;
    // Left uninitialized: the loop below writes one entry per condition before any is read. 32
    // conditions still fit, 33 go to the heap.
    std::array<bool, kInlineConditions> inlineMatched;
    std::unique_ptr<bool[]> heapMatched;
    bool* matched = inlineMatched.data();
    if (mConditions.size() > kInlineConditions) {
        heapMatched = std::make_unique<bool[]>(mConditions.size());
        matched = heapMatched.get();
    }
    size_t receivers = mAlwaysMatchedFlusherIdx.size();
    for (size_t i = 0; i < mConditions.size(); ++i) {
        matched[i] = mConditions[i].second.Check(group);
        receivers += matched[i] ? 1 : 0;
    }

    RouteResult result;
    if (receivers == 0) {
        return result;
    }
    result.reserve(receivers);
    // Every copy is taken before any condition has changed the group.
    for (size_t flusherIdx : mAlwaysMatchedFlusherIdx) {
        // With three receivers, sizes 0 and 1 copy and size 2 moves. If the move happens here, no
        // condition matched, so the next loop never touches the moved-from group.
        if (result.size() + 1 == receivers) {
            result.emplace_back(flusherIdx, std::move(group));
        } else {
            result.emplace_back(flusherIdx, group.Copy());
        }
    }
    for (size_t i = 0; i < mConditions.size(); ++i) {
        if (!matched[i]) {
            continue;
        }
        const auto& [flusherIdx, condition] = mConditions[i];
        if (result.size() + 1 == receivers) {
            condition.GetResult(group);
            result.emplace_back(flusherIdx, std::move(group));
        } else {
            result.emplace_back(flusherIdx, group.Copy());
            // Changes this receiver's copy alone; later receivers still get the tag.
            condition.GetResult(result.back().second);
        }
    }
    return result;
}

} // namespace ferrow
