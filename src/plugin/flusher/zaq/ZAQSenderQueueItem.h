// The sender-queue item of the log-service flusher: the serialized, compressed bytes
// with the shard they are routed to, the project and logstore they go to and, for an
// exactly-once range, the range's checkpoint (both kept by its base, which the
// exactly-once sender queue takes). Fixed once it can be handed out, as every item, but
// for the completion's fields.
// Header-only, so that the tests of the queues use it without linking the plug-ins.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "collection_pipeline/queue/ExactlyOnceSenderQueueItem.h"

namespace ferrow {

class ZAQSenderQueueItem : public ExactlyOnceSenderQueueItem {
public:
    ZAQSenderQueueItem(std::string&& data,
                       size_t rawSize,
                       Flusher* flusher,
                       QueueKey key,
                       std::string logstore,
                       RawDataType type = RawDataType::EVENT_GROUP,
                       bool bufferOrNot = true,
                       std::shared_ptr<RangeCheckpoint> checkpoint = nullptr,
                       std::string shardHashKey = std::string())
        : ExactlyOnceSenderQueueItem(std::move(data), rawSize, flusher, key, type, bufferOrNot),
          mLogstore(std::move(logstore)) {
        mShardHashKey = std::move(shardHashKey);
        mExactlyOnceCheckpoint = std::move(checkpoint);
    }

    // Every field copied; the pipeline and the checkpoint shared, not copied.
    std::unique_ptr<SenderQueueItem> Clone() const override {
        return std::unique_ptr<SenderQueueItem>(new ZAQSenderQueueItem(*this));
    }

    // The flusher's project and region when the item was made: request building,
    // completion and the disk buffer read these, never the flusher's, which the bridge
    // may rewrite meanwhile.
    std::string mProject;
    std::string mRegion;
    std::string mLogstore;
    // The request builder puts the project before "Host" when true.
    bool mHostIsAddress = false;

    // The completion's, as the try count: seconds, when the last "retry later" warning
    // for the item was logged; answers in a row that resent the item at once.
    int32_t mLastWarnTime = 0;
    uint32_t mRetryNowInARow = 0;

protected:
    ZAQSenderQueueItem(const ZAQSenderQueueItem& other) = default;
};

} // namespace ferrow
