#include "prometheus/component/StreamScraper.h"

#include <gflags/gflags.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "common/http/HttpResponse.h"
#include "common/timer/TimerEvent.h"
#include "logger/Logger.h"
#include "models/RawEvent.h"
#include "prometheus/PromClock.h"
#include "prometheus/Utils.h"
#include "prometheus/schedulers/BaseScheduler.h"

DEFINE_int64(prom_stream_bytes_size, 1048576, "stream bytes size");
DEFINE_int64(prom_max_sample_length, 8192, "max sample length");
DEFINE_bool(enable_prom_stream_scrape, true, "enable prom stream scrape");

namespace ferrow::prom {

namespace {

constexpr size_t kInitialCacheLimit = 8192;
constexpr int64_t kCacheLimitCeiling = 524287;

std::atomic<size_t> sCacheLimit{kInitialCacheLimit};

void RaiseCacheLimit() {
    const int64_t wanted = FLAGS_prom_max_sample_length;
    if (wanted > kCacheLimitCeiling) {
        return;
    }
    size_t current = sCacheLimit.load();
    while (wanted > 0 && static_cast<size_t>(wanted) > current
           && !sCacheLimit.compare_exchange_weak(current, static_cast<size_t>(wanted))) {
    }
}

constexpr int64_t kPendingRetryNs = 10 * kNanosPerMilli;

using PendingItems = std::deque<std::unique_ptr<ProcessQueueItem>>;

// Pushes the items in order while the queue takes them; an item is dropped (with a
// DEBUG line) when the queue or the owner is gone. True when none is left, false
// when the queue is full.
bool PushItems(PendingItems& items, QueueKey key, const BaseScheduler* owner) {
    ProcessQueueManager* queues = ProcessQueueManager::GetInstance();
    while (!items.empty()) {
        int result = 0;
        auto push = [&] { result = queues->PushQueue(key, std::move(items.front())); };
        if (owner != nullptr && !owner->RunIfValid(push)) {
            LOG_DEBUG(sLogger, ("prometheus stream scraper", "scrape cancelled, group dropped"));
            items.clear();
            return true;
        }
        if (owner == nullptr) {
            push();
        }
        if (result == 1) {
            // Refused: the queue left the item where it was.
            return false;
        }
        if (result == 2) {
            LOG_DEBUG(sLogger, ("prometheus stream scraper", "queue not exist"));
        }
        items.pop_front();
    }
    return true;
}

// The groups of an ended scrape that the queue had no room for, offered again on the
// timer thread, where a full queue holds up nothing else.
class PendingGroupsEvent : public TimerEvent {
public:
    PendingGroupsEvent(int64_t dueNs, PendingItems items, QueueKey key, std::shared_ptr<const BaseScheduler> owner)
        : TimerEvent(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(dueNs))),
          mItems(std::move(items)),
          mKey(key),
          mOwner(std::move(owner)) {}

    bool IsValid() const override { return mOwner == nullptr || !mOwner->IsCancelled(); }
    bool Execute() override {
        if (!PushItems(mItems, mKey, mOwner.get())) {
            PromPushTimerEvent(std::make_unique<PendingGroupsEvent>(
                AddNs(PromSteadyNowNs(), kPendingRetryNs), std::move(mItems), mKey, std::move(mOwner)));
        }
        return true;
    }

private:
    PendingItems mItems;
    QueueKey mKey;
    std::shared_ptr<const BaseScheduler> mOwner;
};

void SetDecimal(PipelineEventGroup& group, EventGroupMetaKey key, uint64_t value) {
    char text[24];
    const int n = std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
    group.SetMetadata(key, StringView(text, static_cast<size_t>(n)));
}

} // namespace

StreamScraper::StreamScraper(Labels targetLabels,
                             QueueKey queueKey,
                             size_t inputIndex,
                             std::string streamId,
                             EventPool* eventPool,
                             int64_t scrapeTimeNs,
                             std::shared_ptr<const BaseScheduler> owner)
    : mEventGroup(std::make_shared<SourceBuffer>()),
      mStreamId(std::move(streamId)),
      mEventPool(eventPool),
      mQueueKey(queueKey),
      mInputIndex(inputIndex),
      mTargetLabels(std::move(targetLabels)),
      mScrapeTimestampMilliSec(static_cast<uint64_t>(scrapeTimeNs / 1000000)),
      mOwner(std::move(owner)) {
    RaiseCacheLimit();
}

size_t StreamScraper::CacheLimit() {
    return sCacheLimit.load();
}

size_t StreamScraper::MetricWriteCallback(char* buffer, size_t size, size_t count, void* data) {
    if (buffer == nullptr || data == nullptr) {
        return 0;
    }
    return static_cast<StreamScraper*>(data)->Write(buffer, size * count);
}

size_t StreamScraper::Write(const char* buffer, size_t n) {
    // A group still waits for room: these bytes come again once the transfer resumes.
    if (!PushPending()) {
        return HttpResponse::kPauseBody;
    }
    if (!mBodyWanted) {
        mRawSize += n;
        return n;
    }
    // One limit for every line, whether it arrives whole or in pieces.
    const size_t limit = sCacheLimit.load(std::memory_order_relaxed);
    size_t begin = 0;
    if (mSkipToNewline) {
        const void* nl = std::memchr(buffer, '\n', n);
        if (nl == nullptr) {
            begin = n;
        } else {
            begin = static_cast<size_t>(static_cast<const char*>(nl) - buffer) + 1;
            mSkipToNewline = false;
        }
    }
    while (begin < n) {
        const void* nl = std::memchr(buffer + begin, '\n', n - begin);
        if (nl == nullptr) {
            break;
        }
        const size_t i = static_cast<size_t>(static_cast<const char*>(nl) - buffer);
        const std::string_view piece(buffer + begin, i - begin);
        if (!mCache.empty()) {
            // Only the first line of a chunk can continue the cached tail.
            if (mCache.size() + piece.size() > limit) {
                DropLongLine(mCache);
            } else {
                mCache.append(piece);
                if (IsSampleLine(mCache)) {
                    AddEvent(mCache.data(), mCache.size());
                }
            }
            mCache.clear();
        } else if (piece.size() > limit) {
            DropLongLine(piece);
        } else if (IsSampleLine(piece)) {
            AddEvent(piece.data(), piece.size());
        }
        begin = i + 1;
    }
    if (begin < n) {
        const std::string_view tail(buffer + begin, n - begin);
        if (mCache.size() + tail.size() > limit) {
            DropLongLine(mCache.empty() ? tail : std::string_view(mCache));
            mCache.clear();
            // What follows up to the next newline is a fragment of the dropped line,
            // never a sample of its own.
            mSkipToNewline = true;
        } else {
            mCache.append(tail);
        }
    }
    mRawSize += n;
    mCurrStreamSize += n;
    if (FLAGS_enable_prom_stream_scrape && mCurrStreamSize >= static_cast<uint64_t>(FLAGS_prom_stream_bytes_size)) {
        ++mStreamIndex;
        SendMetrics();
    }
    return n;
}

void StreamScraper::DropLongLine(std::string_view start) {
    // Comment lines go without a word; a sample is counted, and named once a scrape.
    if (!IsSampleLine(start)) {
        return;
    }
    if (mSamplesTooLong++ == 0) {
        LOG_WARNING(sLogger,
                    ("stream scraper", "cache is too large, drop it.")("target", mStreamId)(
                        "max sample length", sCacheLimit.load(std::memory_order_relaxed)));
    }
}

void StreamScraper::AddEvent(const char* line, size_t size) {
    RawEvent* event = mEventGroup.AddRawEvent(mEventPool != nullptr, mEventPool);
    StringBuffer copy = mEventGroup.GetSourceBuffer()->CopyString(line, size);
    event->SetContentNoCopy(copy.data, copy.size);
    ++mScrapeSamplesScraped;
}

void StreamScraper::FlushCache() {
    if (!mCache.empty() && IsSampleLine(mCache)) {
        AddEvent(mCache.data(), mCache.size());
    }
    mCache.clear();
}

void StreamScraper::SetAutoMetricMeta(bool up, const std::string& state, double durationSeconds) {
    mEventGroup.SetMetadata(EventGroupMetaKey::PROMETHEUS_SCRAPE_STATE, state);
    SetDecimal(mEventGroup, EventGroupMetaKey::PROMETHEUS_SCRAPE_TIMESTAMP_MILLISEC, mScrapeTimestampMilliSec);
    SetDecimal(mEventGroup, EventGroupMetaKey::PROMETHEUS_SAMPLES_SCRAPED, mScrapeSamplesScraped);
    char duration[64];
    const int n = std::snprintf(duration, sizeof(duration), "%f", durationSeconds);
    mEventGroup.SetMetadata(EventGroupMetaKey::PROMETHEUS_SCRAPE_DURATION,
                            StringView(duration, static_cast<size_t>(n)));
    SetDecimal(mEventGroup, EventGroupMetaKey::PROMETHEUS_SCRAPE_BODY_SIZE, mRawSize);
    mEventGroup.SetMetadata(EventGroupMetaKey::PROMETHEUS_UP_STATE, up ? StringView("true") : StringView("false"));
    mEventGroup.SetMetadata(EventGroupMetaKey::PROMETHEUS_TARGET_HASH, mStreamId);
    SetDecimal(mEventGroup, EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL, mStreamIndex);
}

void StreamScraper::SendMetrics() {
    SetDecimal(mEventGroup, EventGroupMetaKey::PROMETHEUS_SCRAPE_TIMESTAMP_MILLISEC, mScrapeTimestampMilliSec);
    mEventGroup.SetMetadata(EventGroupMetaKey::PROMETHEUS_TARGET_HASH, mStreamId);
    SetTargetLabels(mEventGroup);
    PushEventGroup(std::move(mEventGroup));
    mEventGroup = PipelineEventGroup(std::make_shared<SourceBuffer>());
    mCurrStreamSize = 0;
}

void StreamScraper::Reset() {
    mEventGroup = PipelineEventGroup(std::make_shared<SourceBuffer>());
    mRawSize = 0;
    mCurrStreamSize = 0;
    mStreamIndex = 0;
    mScrapeSamplesScraped = 0;
    mSamplesTooLong = 0;
    mCache.clear();
    mSkipToNewline = false;
    mBodyWanted = true;
}

void StreamScraper::SetTargetLabels(PipelineEventGroup& group) const {
    mTargetLabels.ForEachView([&group](StringView name, StringView value) { group.SetTag(name, value); });
}

void StreamScraper::PushEventGroup(PipelineEventGroup&& group) {
    mPending.push_back(std::make_unique<ProcessQueueItem>(std::move(group), mInputIndex));
    PushPending();
}

bool StreamScraper::PushPending() {
    return PushItems(mPending, mQueueKey, mOwner.get());
}

void StreamScraper::LeavePending() {
    if (mPending.empty()) {
        return;
    }
    PromPushTimerEvent(std::make_unique<PendingGroupsEvent>(AddNs(PromSteadyNowNs(), kPendingRetryNs),
                                                            std::move(mPending), mQueueKey, mOwner));
    mPending.clear();
}

} // namespace ferrow::prom
