#include "collection_pipeline/queue/SenderQueueItem.h"

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/limiter/ConcurrencyLimiter.h"
#include "collection_pipeline/plugin/interface/Flusher.h"

namespace ferrow {

namespace {

// Empty for a flusher without a pipeline, and for one whose pipeline is not shared (a
// test's) or is being destroyed (its last flush).
std::shared_ptr<CollectionPipeline> PipelineOf(const Flusher* flusher) {
    if (flusher == nullptr || !flusher->HasContext() || !flusher->GetContext().HasPipeline()) {
        return nullptr;
    }
    return flusher->GetContext().GetPipeline().weak_from_this().lock();
}

} // namespace

SenderQueueItem::SenderQueueItem(
    std::string&& data, size_t rawSize, Flusher* flusher, QueueKey key, RawDataType type, bool bufferOrNot)
    : mData(std::move(data)),
      mRawSize(rawSize),
      mType(type),
      mBufferOrNot(bufferOrNot),
      mPipeline(PipelineOf(flusher)),
      mFlusher(flusher),
      mQueueKey(key) {
}

SenderQueueItem::SenderQueueItem(const SenderQueueItem& other)
    : mData(other.mData),
      mRawSize(other.mRawSize),
      mType(other.mType),
      mBufferOrNot(other.mBufferOrNot),
      mPipeline(other.mPipeline),
      mFlusher(other.mFlusher),
      mQueueKey(other.mQueueKey),
      mEnqueTime(other.mEnqueTime),
      mSourcePositions(other.mSourcePositions),
      mStatus(other.mStatus.load()),
      mTryCnt(other.mTryCnt),
      mNotBefore(other.mNotBefore) {
}

SenderQueueItem::~SenderQueueItem() {
    ReleaseLimiterUnits();
}

std::unique_ptr<SenderQueueItem> SenderQueueItem::Clone() const {
    return std::unique_ptr<SenderQueueItem>(new SenderQueueItem(*this));
}

void SenderQueueItem::TakeLimiterUnit(const std::shared_ptr<ConcurrencyLimiter>& limiter) {
    limiter->PostPop();
    mLimiterUnits.push_back(limiter);
}

void SenderQueueItem::ReleaseLimiterUnits() {
    for (const auto& limiter : mLimiterUnits) {
        limiter->OnSendDone();
    }
    // Keeps the room, so that a retried item records its units without allocating.
    mLimiterUnits.clear();
}

} // namespace ferrow
