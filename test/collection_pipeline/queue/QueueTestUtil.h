// What the queue tests share: a pipeline context under a name of the test's own (so
// records of other tests in the process never match), groups and items of a given
// number of events, the range checkpoints of an exactly-once reader with the items
// that carry its ranges, the metrics record of one pipeline's queue in a snapshot, and
// feedback receivers that note what they were fed back.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "checkpoint/CheckpointManagerV2.h"
#include "checkpoint/RangeCheckpoint.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/FeedbackInterface.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/SenderQueueItem.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "plugin/flusher/zaq/ZAQSenderQueueItem.h"
#include "test/support/MetricSnapshot.h"
#include "test/support/TempDir.h"

namespace ferrow::test {

// Feedback receivers: the keys fed back in order, or only how many calls came.
class RecordingFeedback : public FeedbackInterface {
public:
    void Feedback(QueueKey key) override { mKeys.push_back(key); }
    std::vector<QueueKey> mKeys;
};

class CountingFeedback : public FeedbackInterface {
public:
    void Feedback(QueueKey) override { ++mCalls; }
    int mCalls = 0;
};

inline std::unique_ptr<CollectionPipelineContext> MakeContext(const std::string& name, bool exactlyOnce = false) {
    auto ctx = std::make_unique<CollectionPipelineContext>();
    ctx->SetConfigName(name);
    ctx->SetProjectName("project-of-" + name);
    ctx->SetExactlyOnceFlag(exactlyOnce);
    return ctx;
}

inline PipelineEventGroup MakeGroup(size_t events) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (size_t i = 0; i < events; ++i) {
        LogEvent* event = group.AddLogEvent();
        event->SetTimestamp(1700000000);
        event->SetContent("content", "a line of text");
    }
    return group;
}

// The input index tells items apart.
inline std::unique_ptr<ProcessQueueItem> MakeItem(size_t events, size_t inputIndex = 0) {
    return std::make_unique<ProcessQueueItem>(MakeGroup(events), inputIndex);
}

inline std::unique_ptr<SenderQueueItem> MakeSenderItem(const std::string& data, size_t rawSize = 0) {
    return std::make_unique<SenderQueueItem>(std::string(data), rawSize == 0 ? data.size() : rawSize, nullptr, 0);
}

// Where the ranges of MakeCheckpoints are stored: a database of the process's own. The
// agent's, in the data directory all test processes share, is locked by any other one
// running beside, and a range whose record is not stored is never sent.
inline CheckpointManagerV2& RangeDatabase() {
    static const TempDir dir;
    static CheckpointManagerV2 database([] {
        CheckpointManagerV2::Options options;
        options.dir = dir.File("ranges");
        options.runGCThread = false;
        return options;
    }());
    return database;
}

// One checkpoint per slot, as a reader sets them up: index i, a hash key "<prefix>-i"
// and a complete record, not yet saved (update time 0).
inline std::vector<std::shared_ptr<RangeCheckpoint>> MakeCheckpoints(size_t count, const std::string& prefix = "hash") {
    std::vector<std::shared_ptr<RangeCheckpoint>> checkpoints;
    for (size_t i = 0; i < count; ++i) {
        auto checkpoint = std::make_shared<RangeCheckpoint>();
        checkpoint->database = &RangeDatabase();
        checkpoint->index = i;
        checkpoint->key = prefix + "_" + std::to_string(i) + "_r";
        checkpoint->data.set_hash_key(prefix + "-" + std::to_string(i));
        checkpoint->data.set_sequence_id(0);
        checkpoint->data.set_read_offset(0);
        checkpoint->data.set_read_length(0);
        checkpoint->data.set_update_time(0);
        checkpoint->data.set_committed(true);
        checkpoints.push_back(std::move(checkpoint));
    }
    return checkpoints;
}

// A new range [offset, offset + length) of an exactly-once reader: its checkpoint has
// no hash key yet, so the queue chooses the slot.
inline std::unique_ptr<ZAQSenderQueueItem> MakeNewRangeItem(uint64_t offset, uint64_t length, QueueKey key = 0) {
    auto checkpoint = std::make_shared<RangeCheckpoint>();
    checkpoint->data.set_sequence_id(0);
    checkpoint->data.set_read_offset(offset);
    checkpoint->data.set_read_length(length);
    return std::make_unique<ZAQSenderQueueItem>(
        std::to_string(offset), static_cast<size_t>(length), nullptr, key, "logstore", RawDataType::EVENT_GROUP, false,
        std::move(checkpoint));
}

// A range sent again: it carries the slot's own checkpoint.
inline std::unique_ptr<ZAQSenderQueueItem> MakeResentRangeItem(const std::shared_ptr<RangeCheckpoint>& checkpoint,
                                                               QueueKey key = 0) {
    return std::make_unique<ZAQSenderQueueItem>(
        "resent-" + std::to_string(checkpoint->index), 1, nullptr, key, "logstore", RawDataType::EVENT_GROUP, false,
        checkpoint, checkpoint->data.hash_key());
}

// The one record labelled with the pipeline name; null when there is none.
inline const MetricsRecordSnapshot* FindRecord(const MetricSnapshot& snapshot, const std::string& pipelineName) {
    const MetricsRecordSnapshot* found = nullptr;
    for (const MetricsRecordSnapshot* record : snapshot.Records(METRIC_CATEGORY_COMPONENT)) {
        for (const auto& [key, value] : *record->GetLabels()) {
            if (key == "pipeline_name" && value == pipelineName) {
                found = record;
            }
        }
    }
    return found;
}

// The values of one pipeline's queue record by name, from one snapshot. Each snapshot
// hands the counts over, so the counters hold what was added since the last reading;
// the gauges hold their levels.
struct QueueMetrics {
    std::map<std::string, uint64_t> counters;
    std::map<std::string, uint64_t> timeCounters;
    std::map<std::string, uint64_t> gauges;
};

inline QueueMetrics ReadMetrics(const std::string& pipelineName) {
    MetricSnapshot snapshot;
    QueueMetrics metrics;
    if (const MetricsRecordSnapshot* record = FindRecord(snapshot, pipelineName)) {
        for (const auto& counter : record->GetCounters()) {
            metrics.counters[counter->GetName()] += counter->GetValue();
        }
        for (const auto& counter : record->GetTimeCounters()) {
            metrics.timeCounters[counter->GetName()] += counter->GetValue();
        }
        for (const auto& gauge : record->GetIntGauges()) {
            metrics.gauges[gauge->GetName()] = gauge->GetValue();
        }
    }
    return metrics;
}

} // namespace ferrow::test
