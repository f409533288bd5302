// The root of every process and sender queue: its key, its capacity, the wall clock that
// stamps its items, and its metrics record with the metrics all queues share. The record
// is prepared here and published by the most-derived constructor once every label is in
// place. A queue has no lock of its own: its manager's lock guards every call.
#pragma once

#include <cstddef>
#include <utility>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/QueueKey.h"
#include "common/WallClock.h"
#include "monitor/MetricManager.h"
#include "monitor/metric_models/MetricConstants.h"

namespace ferrow {

inline constexpr char METRIC_COMPONENT_QUEUE_SIZE[] = "queue_size";
inline constexpr char METRIC_COMPONENT_QUEUE_SIZE_BYTES[] = "queue_size_bytes";
inline constexpr char METRIC_COMPONENT_QUEUE_VALID_TO_PUSH_FLAG[] = "valid_to_push_status";
inline constexpr char METRIC_COMPONENT_FETCH_TIMES_TOTAL[] = "fetch_times_total";
inline constexpr char METRIC_COMPONENT_VALID_FETCH_TIMES_TOTAL[] = "valid_fetch_times_total";
inline constexpr char METRIC_LABEL_KEY_QUEUE_TYPE[] = "queue_type";

template <typename T>
class QueueInterface {
public:
    // `clock` stamps and ages the items; empty: the system clock.
    QueueInterface(QueueKey key, size_t cap, const CollectionPipelineContext& ctx, WallClock clock = nullptr)
        : mKey(key), mCapacity(cap), mClock(OrSystemClock(std::move(clock))) {
        WriteMetrics::GetInstance()->PrepareMetricsRecordRef(
            mMetricsRecordRef,
            METRIC_CATEGORY_COMPONENT,
            {{METRIC_LABEL_KEY_PROJECT, ctx.GetProjectName()}, {METRIC_LABEL_KEY_PIPELINE_NAME, ctx.GetConfigName()}});
        mInItemsTotal = mMetricsRecordRef.CreateCounter(METRIC_IN_ITEMS_TOTAL);
        mInItemDataSizeBytes = mMetricsRecordRef.CreateCounter(METRIC_IN_SIZE_BYTES);
        mOutItemsTotal = mMetricsRecordRef.CreateCounter(METRIC_OUT_ITEMS_TOTAL);
        mTotalDelayMs = mMetricsRecordRef.CreateTimeCounter(METRIC_TOTAL_DELAY_MS);
        mQueueSizeTotal = mMetricsRecordRef.CreateIntGauge(METRIC_COMPONENT_QUEUE_SIZE);
        mQueueDataSizeByte = mMetricsRecordRef.CreateIntGauge(METRIC_COMPONENT_QUEUE_SIZE_BYTES);
    }
    virtual ~QueueInterface() = default;
    QueueInterface(const QueueInterface&) = delete;
    QueueInterface& operator=(const QueueInterface&) = delete;

    // Takes the item over only when it returns true.
    virtual bool Push(T&& item) = 0;
    // Moves an item into the argument only when it returns true.
    virtual bool Pop(T& item) = 0;
    virtual size_t Size() const = 0;

    QueueKey GetKey() const { return mKey; }
    size_t GetCapacity() const { return mCapacity; }
    const MetricsRecordRef& GetMetricsRecordRef() const { return mMetricsRecordRef; }

protected:
    QueueKey mKey;
    size_t mCapacity;
    WallClock mClock;

    MetricsRecordRef mMetricsRecordRef;
    CounterPtr mInItemsTotal;
    CounterPtr mInItemDataSizeBytes;
    CounterPtr mOutItemsTotal;
    TimeCounterPtr mTotalDelayMs;
    IntGaugePtr mQueueSizeTotal;
    IntGaugePtr mQueueDataSizeByte;
};

} // namespace ferrow
