// The sender queue as the sending side sees it: items stay queued while they are sent,
// so the queue is never popped; the sending thread asks for the items currently
// available (idle and admitted by the queue's rate and concurrency limiters) and the
// flusher's completion removes them. A queue never refuses an item: past its capacity
// items wait in an unbounded extra buffer, and the valid-to-push flag is the only signal
// to producers. Every sender queue gives feedback to one class-wide receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collection_pipeline/limiter/RateLimiter.h"
#include "collection_pipeline/queue/BoundedQueueInterface.h"
#include "collection_pipeline/queue/FeedbackInterface.h"
#include "collection_pipeline/queue/SenderQueueItem.h"

namespace ferrow {

class ConcurrencyLimiter;

namespace test {
class QueueProbe;
}

class BoundedSenderQueueInterface : public BoundedQueueInterface<std::unique_ptr<SenderQueueItem>> {
public:
    // The most-derived class builds the QueueInterface part (key, capacity, context) first.
    BoundedSenderQueueInterface(size_t low, size_t high, const std::string& flusherId);

    // Set once at start-up; null is ignored.
    static void SetFeedback(FeedbackInterface* feedback);

    void GiveFeedback() const override;
    // Items in the queue proper; the extra buffer is not counted.
    size_t Size() const override = 0;
    // Every item the queue holds, the extra buffer's too.
    size_t HeldCount() const { return Size() + mExtraBuffer.size(); }
    // At exit: the items waiting behind a full queue, in order, given to the caller;
    // they were never handed out.
    std::deque<std::unique_ptr<SenderQueueItem>> TakeExtraBuffer();
    // Sender queues are never popped.
    bool Pop(std::unique_ptr<SenderQueueItem>& item) override;

    // True when the item was in the queue proper and is now destroyed (its limiter units
    // go back with it).
    virtual bool Remove(SenderQueueItem* item) = 0;
    // Appends the items handed out now, marked sending; they stay owned by the queue. A
    // negative limit: every idle item, without asking or counting on any limiter.
    virtual void GetAvailableItems(std::vector<SenderQueueItem*>& items, int32_t limit) = 0;

    // 0 keeps the rate limiter as it is; any other rate replaces it, restarted.
    void SetRateLimiter(uint32_t maxRate);
    // Replaces the limiters, each with a fresh reject counter in the record ("region",
    // "project" and "logstore" give "<name>_reject_times_total", other names are used as
    // they are); null limiters are left out. Units that handed-out items took from the
    // old limiters still go back to those.
    void SetConcurrencyLimiters(std::map<std::string, std::shared_ptr<ConcurrencyLimiter>>&& limiters);
    // The hand-out of `item` has ended (sent, given up or put back unsent): its limiter
    // units go back. False, with nothing changed, for an item the queue does not hold
    // or null; an item released already changes nothing.
    bool DecreaseSendingCount(SenderQueueItem* item);
    // Empties the extra buffer, then takes the new capacity and watermarks and accepts
    // data again. Keeps the limiters: they belong to the flusher the items go to. Leaves
    // the gauges as they are.
    void Reset(size_t cap, size_t low, size_t high);

protected:
    friend class test::QueueProbe;

    // Places one item that leaves the extra buffer into the queue proper.
    virtual void TakeFromExtraBuffer(std::unique_ptr<SenderQueueItem>&& item) = 0;
    // Whether the queue proper holds the item.
    virtual bool Holds(const SenderQueueItem* item) const = 0;

    // The limited hand-out of one idle item: false, counted as a rejection, when the
    // rate limiter or a concurrency limiter refuses it; otherwise HandOut.
    bool TryHandOut(SenderQueueItem& item);
    // Whether the rate limiter and then every concurrency limiter, in order, admit one
    // more item now; the refusing limiter's counter counts it when `countRejection`.
    bool LimitersAdmit(bool countRejection);
    // Marks the item sending; it takes a unit of every concurrency limiter and counts
    // against the rate.
    void HandOut(SenderQueueItem& item);

    static FeedbackInterface* sFeedback;

    std::optional<RateLimiter> mRateLimiter;
    std::vector<std::pair<std::shared_ptr<ConcurrencyLimiter>, CounterPtr>> mConcurrencyLimiters;

    std::deque<std::unique_ptr<SenderQueueItem>> mExtraBuffer;
    IntGaugePtr mExtraBufferSize;
    IntGaugePtr mExtraBufferDataSizeBytes;
    CounterPtr mRejectedByRateLimiterCnt;
};

} // namespace ferrow
