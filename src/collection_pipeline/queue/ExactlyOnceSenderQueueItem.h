// A sender-queue item that may carry an exactly-once range: the range's checkpoint,
// which the exactly-once sender queue binds to a slot, and the shard the bytes are
// routed to, which the slot fixes. A flusher that sends exactly-once derives its item
// from this one (the log-service flusher's `ZAQSenderQueueItem`), so that the queues
// below the plug-ins take its ranges without knowing the flusher.
// Header-only: two fields and a clone.
#pragma once

#include <memory>
#include <string>

#include "collection_pipeline/queue/SenderQueueItem.h"

namespace ferrow {

struct RangeCheckpoint;

class ExactlyOnceSenderQueueItem : public SenderQueueItem {
public:
    // An item without a range; a flusher sets the two fields below before the push.
    using SenderQueueItem::SenderQueueItem;

    // Every field copied; the pipeline and the checkpoint shared, not copied.
    std::unique_ptr<SenderQueueItem> Clone() const override {
        return std::unique_ptr<SenderQueueItem>(new ExactlyOnceSenderQueueItem(*this));
    }

    // May be empty.
    std::string mShardHashKey;
    // The range's checkpoint for an exactly-once item, else null. The exactly-once
    // queue binds the item to its slot's checkpoint (and that slot's shard key) when it
    // places the item, under its manager's lock and before it can be handed out.
    std::shared_ptr<RangeCheckpoint> mExactlyOnceCheckpoint;

protected:
    ExactlyOnceSenderQueueItem(const ExactlyOnceSenderQueueItem& other) = default;
};

} // namespace ferrow
