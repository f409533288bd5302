// Serialized (usually compressed) bytes that one flusher produced, waiting in its sender
// queue until they are sent. The queue owns the item from the push until the flusher's
// completion removes it; meanwhile the sending thread and the sink hold plain pointers
// to it. Once the item can be handed out, nothing of it changes but its status, which
// passes it between the queue, the runner, the sink and the completion, and the try
// count and next-try time, which only the completion of a send writes, before the
// status turns idle; so no two threads ever write the same field.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/queue/QueueKey.h"
#include "models/SourcePosition.h"

namespace ferrow {

class CollectionPipeline;
class ConcurrencyLimiter;
class Flusher;

enum class SendingStatus : uint32_t {
    // Waiting in its queue; may be handed to the sending thread.
    IDLE = 0,
    // Handed to the sending thread and not finished.
    SENDING = 1,
};

// What the bytes of an item hold; kept with them in the disk buffer.
enum class RawDataType : uint32_t {
    EVENT_GROUP_LIST = 0,
    EVENT_GROUP = 1,
};

class SenderQueueItem {
public:
    SenderQueueItem(std::string&& data,
                    size_t rawSize,
                    Flusher* flusher,
                    QueueKey key,
                    RawDataType type = RawDataType::EVENT_GROUP,
                    bool bufferOrNot = true);
    // Gives back the limiter units it still holds.
    virtual ~SenderQueueItem();
    SenderQueueItem& operator=(const SenderQueueItem&) = delete;

    // A copy owned by the caller, of the same class: the data copied, the pipeline
    // shared, the status, times and try count as they are; no limiter units.
    virtual std::unique_ptr<SenderQueueItem> Clone() const;

    // The sender queue takes a unit of each of its concurrency limiters for the item when
    // it hands it out, and releases them when the hand-out ends (completion, put-back,
    // removal, a new hand-out), under its manager's lock: the units are the queue's.
    // Each unit goes back exactly once, to the limiter it came from, whatever limiters
    // the queue holds by then.
    void TakeLimiterUnit(const std::shared_ptr<ConcurrencyLimiter>& limiter);
    // Room for that many units, so that a hand-out records them with one allocation at most.
    void ReserveLimiterUnits(size_t count) { mLimiterUnits.reserve(count); }
    void ReleaseLimiterUnits();
    bool HoldsLimiterUnits() const { return !mLimiterUnits.empty(); }

    // Fixed from the push on; read without a lock.
    std::string mData;
    // Size before compression.
    size_t mRawSize = 0;
    RawDataType mType = RawDataType::EVENT_GROUP;
    // For a failed send: put back for a later try (true) or discarded.
    bool mBufferOrNot = true;
    // The pipeline of the flusher that made the item, taken at construction: it, and
    // the flusher with it, live until the item is gone, also while the sink reads it
    // during a reload. Empty for a flusher without a shared pipeline.
    std::shared_ptr<CollectionPipeline> mPipeline;
    Flusher* mFlusher = nullptr;
    QueueKey mQueueKey = -1;
    // Set by the queue that takes the item in.
    std::chrono::system_clock::time_point mEnqueTime{};
    // Where the data of each batch in it starts in its file, for the batches read from
    // files: an item lost at exit takes those files' saved positions back there.
    std::vector<SourcePosition> mSourcePositions;

    // Idle in its queue, or handed out (to the runner, then the sink and the
    // completion). Whoever turns it idle touches the item no more; a release store, so
    // that the thread that takes it next sees the try count and time written before.
    std::atomic<SendingStatus> mStatus{SendingStatus::IDLE};

    // The completion's: written only by the completion of a send, while the item is
    // handed out. +1 each time a failed send puts the item back or sends it again.
    uint32_t mTryCnt = 1;
    // A limited fetch leaves an idle item alone before this time (the epoch: at once), so
    // that an item put back after a failure waits out its back-off; the fetch at exit
    // ignores it.
    std::chrono::system_clock::time_point mNotBefore{};

protected:
    // For Clone: copies every field but the limiter units.
    SenderQueueItem(const SenderQueueItem& other);

private:
    std::vector<std::shared_ptr<ConcurrencyLimiter>> mLimiterUnits;
};

} // namespace ferrow
