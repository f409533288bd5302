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
#include "models/PipelineEventGroup.h"

namespace ferrow {

// Sets the batch's exactly-once checkpoint, when it has one, to the file range its log
// events cover: from the first event's offset to the end of the last one.
void UpdateExactlyOnceCheckpointRange(BatchedEvents& batch);
// Moves the batch's source position on to its first event's offset when that is a log
// event of the file (which knows its place; other events start where their block does).
void UpdateSourceOffset(BatchedEvents& batch);
// For batches that copy a small group's strings instead of holding its buffer (the
// strings of the events, tags and pack-id prefix that lie in `buffer`): the bytes the
// copies of events [from, to) take, each 8-aligned with its NUL, or false when one of
// them is of a kind whose strings are not copied (only raw and log events are).
bool CountMovableStrings(const EventsContainer& events, size_t from, size_t to, const SourceBuffer& buffer,
                         size_t& bytes);
size_t MovableStringBytes(StringView s, const SourceBuffer& buffer);
// The copy of `s` at `cursor` (advanced past it) when `s` lies in `buffer`, else `s`.
StringView MoveString(StringView s, const SourceBuffer& buffer, char*& cursor);
// Points the event's strings that lie in `buffer` at copies made at `cursor`.
void MoveEventStrings(PipelineEvent& event, const SourceBuffer& buffer, char*& cursor);

// Whether `group`'s events may join `batch` without breaking its exactly-once range:
// both without a checkpoint, or new ranges of one reader's queue whose events go on at
// or after the end of the batch's last one. A file cut and read again from its start
// goes back: a range across the cut would have a negative length.
bool ContinuesExactlyOnceRange(const BatchedEvents& batch, const PipelineEventGroup& group);
// Whether `group`'s exactly-once range ends what its reader reads of the file for now
// (RangeCheckpoint::endsFile): its batch is finished with it.
bool EndsItsFile(const PipelineEventGroup& group);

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
    // A group whose buffer holds at most this many bytes has its strings copied into a
    // buffer of the batch's own, in one block sized to them, instead of being held whole:
    // a read of a few lines takes a buffer with room for the group's metadata and paths,
    // and with thousands of busy files that room, not the lines, fills the open batches.
    static constexpr size_t kCopyGroupsUpToBytes = 16384;

    bool IsEmpty() const { return mBatch.mEvents.empty(); }
    // The batcher's number for the batch now open, to tell it from a later one of the key.
    uint64_t GetOpenSequence() const { return mOpenSequence; }
    void SetOpenSequence(uint64_t sequence) { mOpenSequence = sequence; }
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
    // As Reset, for a batch that the events of `group` from `from` on join one by one
    // (Add): a small group's strings are copied, the tags and the prefix too.
    void Open(const PipelineEventGroup& group, const EventsContainer& events, size_t from) {
        Clear();
        mBatch.mExactlyOnceCheckpoint = group.GetExactlyOnceCheckpoint();
        mBatch.mSource = group.GetSourcePosition();
        const StringView prefix = group.GetMetadata(EventGroupMetaKey::SOURCE_ID);
        if (!StartCopying(group, events, from, true)) {
            mBatch.mTags = group.GetTags();
            AddSourceBuffer(group.GetSourceBuffer());
            mBatch.mPackIdPrefix = prefix;
            return;
        }
        const SourceBuffer& buffer = *mCopyingFrom;
        for (const auto& [key, value] : group.GetTags()) {
            mBatch.mTags.Insert(MoveString(key, buffer, mCursor), MoveString(value, buffer, mCursor));
        }
        mBatch.mPackIdPrefix = MoveString(prefix, buffer, mCursor);
    }
    // The events of `group` from `from` on join the open batch one by one (Add).
    void Join(const PipelineEventGroup& group, const EventsContainer& events, size_t from) {
        if (!StartCopying(group, events, from, false)) {
            AddSourceBuffer(group.GetSourceBuffer());
        }
    }
    // After the last Add of the group that Open or Join named.
    void EndGroup() { mCopyingFrom = nullptr; }
    // Whether the events that join now have their strings copied (Add one by one).
    bool CopiesStrings() const { return mCopyingFrom != nullptr; }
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
    // `nowSeconds`: the batcher's reading of the clock for the group the event comes in.
    void Add(PipelineEventPtr&& event, int64_t nowSeconds) {
        if (mCopyingFrom != nullptr) {
            MoveEventStrings(*event, *mCopyingFrom, mCursor);
        }
        mBatch.mEvents.emplace_back(std::move(event));
        mStatus.Update(mBatch.mEvents.back(), nowSeconds);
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
        mCopies.reset();
        mCopyingFrom = nullptr;
    }
    // For a small group whose events can be copied: one block of the batch's buffer for
    // the copies of events [from, end) (and with `withTags` of the group's tags and
    // prefix), and Add copies from then on. False for a group that is held whole.
    bool StartCopying(const PipelineEventGroup& group, const EventsContainer& events, size_t from, bool withTags) {
        mCopyingFrom = nullptr;
        const SourceBuffer* buffer = group.GetSourceBuffer().get();
        size_t bytes = 0;
        if (buffer == nullptr || buffer->GetAllocatedBytes() > kCopyGroupsUpToBytes
            || !CountMovableStrings(events, from, events.size(), *buffer, bytes)) {
            return false;
        }
        if (withTags) {
            for (const auto& [key, value] : group.GetTags()) {
                bytes += MovableStringBytes(key, *buffer) + MovableStringBytes(value, *buffer);
            }
            bytes += MovableStringBytes(group.GetMetadata(EventGroupMetaKey::SOURCE_ID), *buffer);
        }
        if (mCopies == nullptr) {
            mCopies = std::make_shared<SourceBuffer>();
            // Every request then gets a block of its own, of its size.
            mCopies->SizeFirstChunk(8);
            AddSourceBuffer(mCopies);
        }
        mCursor = bytes == 0 ? nullptr : mCopies->Allocate(bytes);
        mCopyingFrom = buffer;
        return true;
    }

    BatchedEvents mBatch;
    std::unordered_set<const SourceBuffer*> mSourceBufferAddrs;
    T mStatus;
    // The batch's own buffer for the copies of small groups' strings, also in mBatch.
    std::shared_ptr<SourceBuffer> mCopies;
    // While a small group's events join: its buffer, and where the next copy goes.
    const SourceBuffer* mCopyingFrom = nullptr;
    char* mCursor = nullptr;
    uint64_t mOpenSequence = 0;
};

} // namespace ferrow
