// The two levels of a batcher's open batches. An event batch item builds one batch of
// the events of groups with one tag set; a group batch item collects finished event
// batches of all tag sets when group batching is on. Both are driven by the batcher
// under its lock. Handing an item out moves its batch away and leaves it empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "collection_pipeline/batch/BatchedEvents.h"
#include "common/WallClock.h"
#include "models/PipelineEventGroup.h"

namespace ferrow {

// Sets the batch's exactly-once checkpoint, when it has one, to the file range its log
// events cover: from the first event's offset to the end of the last one.
void UpdateExactlyOnceCheckpointRange(BatchedEvents& batch);
// Moves the batch's source position on to its first event's offset when that is a log
// event of the file (which knows its place; other events start where their block does).
void UpdateSourceOffset(BatchedEvents& batch);
// Whether `group`'s events may join `batch` without breaking its exactly-once range:
// both without a checkpoint, or new ranges of one reader's queue whose events go on at
// or after the end of the batch's last one. A file cut and read again from its start
// goes back: a range across the cut would have a negative length.
bool ContinuesExactlyOnceRange(const BatchedEvents& batch, const PipelineEventGroup& group);

class GroupBatchItem {
public:
    bool IsEmpty() const { return mGroups.empty(); }
    size_t GroupSize() const { return mGroups.size(); }
    uint32_t DataSize() const { return mTotalByteSize; }
    uint64_t EventSize() const { return mTotalEventCnt; }
    // 0 while empty.
    int64_t GetCreateTime() const { return mCreateTime; }

    // A finished event batch joins; the first one sets the creation time.
    void Add(BatchedEvents&& batch, int64_t nowSeconds) {
        mTotalEventCnt += batch.mEvents.size();
        if (mCreateTime == 0) {
            mCreateTime = nowSeconds;
        }
        mTotalByteSize += static_cast<uint32_t>(batch.mSizeBytes);
        mGroups.emplace_back(std::move(batch));
    }
    // All batches as one new list at the end of `res`.
    void Flush(std::vector<BatchedEventsList>& res) {
        res.emplace_back(std::move(mGroups));
        Clear();
    }
    // Each batch appended to `res`, in order.
    void Flush(BatchedEventsList& res) {
        for (auto& batch : mGroups) {
            res.emplace_back(std::move(batch));
        }
        Clear();
    }
    void Clear() {
        mGroups.clear();
        mTotalByteSize = 0;
        mTotalEventCnt = 0;
        mCreateTime = 0;
    }

private:
    BatchedEventsList mGroups;
    uint32_t mTotalByteSize = 0;
    int64_t mCreateTime = 0;
    uint64_t mTotalEventCnt = 0;
};

template <typename T>
class EventBatchItem {
public:
    // `clock` gives the status its creation times.
    explicit EventBatchItem(const WallClock& clock) : mStatus(clock) {}

    bool IsEmpty() const { return mBatch.mEvents.empty(); }
    // The group's tags, the events' data sizes and the fixed overhead a group counts.
    size_t DataSize() const { return 72 + mBatch.mTags.DataSize() + mStatus.GetSize(); }
    size_t EventSize() const { return mBatch.mEvents.size(); }
    const T& GetStatus() const { return mStatus; }
    bool ContinuesRange(const PipelineEventGroup& group) const { return ContinuesExactlyOnceRange(mBatch, group); }

    // Opens a batch for `group`: its tags, checkpoint, buffer and pack-id prefix.
    void Reset(const PipelineEventGroup& group) {
        Clear();
        mBatch.mTags = group.GetTags();
        mBatch.mExactlyOnceCheckpoint = group.GetExactlyOnceCheckpoint();
        AddSourceBuffer(group.GetSourceBuffer());
        mBatch.mPackIdPrefix = group.GetMetadata(EventGroupMetaKey::SOURCE_ID);
        mBatch.mSource = group.GetSourcePosition();
    }
    // Holds the buffer once, however many groups of it join. Most batches hold one
    // buffer: the set is only filled once a second one comes.
    void AddSourceBuffer(const std::shared_ptr<SourceBuffer>& buffer) {
        std::vector<std::shared_ptr<SourceBuffer>>& held = mBatch.mSourceBuffers;
        if (!held.empty() && held.back() == buffer) {
            return;
        }
        if (held.size() == 1 && mSourceBufferAddrs.empty()) {
            mSourceBufferAddrs.insert(held.front().get());
        }
        if (held.empty() || mSourceBufferAddrs.insert(buffer.get()).second) {
            held.push_back(buffer);
        }
    }
    void Add(PipelineEventPtr&& event) {
        mBatch.mEvents.emplace_back(std::move(event));
        mStatus.Update(mBatch.mEvents.back());
    }
    // Moves events [from, to) over, growing the list once, after at least one event
    // joined; `sizeBytes` is the status's size with theirs added, as Add counts it.
    void AddRun(EventsContainer& events, size_t from, size_t to, uint32_t sizeBytes) {
        if (from >= to) {
            return;
        }
        mBatch.mEvents.insert(mBatch.mEvents.end(),
                              std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(from)),
                              std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(to)));
        mStatus.AddJoined(static_cast<uint32_t>(to - from), sizeBytes);
    }

    // Each hand-out: the checkpoint's range, the size, the batch moved out, then empty.
    void Flush(std::vector<BatchedEventsList>& res) {
        PrepareHandOut();
        res.emplace_back();
        res.back().emplace_back(std::move(mBatch));
        Clear();
    }
    void Flush(BatchedEventsList& res) {
        PrepareHandOut();
        res.emplace_back(std::move(mBatch));
        Clear();
    }
    // Into the group queue, only with events.
    void Flush(GroupBatchItem& res, int64_t nowSeconds) {
        if (IsEmpty()) {
            return;
        }
        PrepareHandOut();
        res.Add(std::move(mBatch), nowSeconds);
        Clear();
    }

private:
    void PrepareHandOut() {
        UpdateExactlyOnceCheckpointRange(mBatch);
        UpdateSourceOffset(mBatch);
        mBatch.mSizeBytes = DataSize();
    }
    void Clear() {
        mBatch.Clear();
        mSourceBufferAddrs.clear();
        mStatus.Reset();
    }

    BatchedEvents mBatch;
    std::unordered_set<const SourceBuffer*> mSourceBufferAddrs;
    T mStatus;
};

} // namespace ferrow
