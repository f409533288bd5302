/*
 * Receives the body of a scrape in chunks, cuts it into sample lines and packs them as raw events
 * into groups for the process queue. Write hands whole lines to AddLine, keeps a cut last line in
 * mCache and sends protocol-buffer bodies through mProto, which feeds the same AddLine. Groups
 * that grow large wait in mHeld until the outcome is known, since a failed or refused scrape must
 * deliver none of its samples. After the body come FlushCache, SetAutoMetricMeta and SendMetrics
 * in that order, then Reset before the next scrape; PushPending and LeavePending deal with a full
 * queue.
 */
#include "prometheus/component/StreamScraper.h"

#include <gflags/gflags.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "common/LogExcerpt.h"
#include "common/timer/TimerEvent.h"
#include "logger/Logger.h"
#include "models/RawEvent.h"
#include "prometheus/PromClock.h"
#include "prometheus/PrometheusConstants.h"
#include "prometheus/Utils.h"
#include "prometheus/component/ScrapeRefusals.h"
#include "prometheus/schedulers/BaseScheduler.h"
#include "prometheus/schedulers/ScrapeConfig.h"

DEFINE_int64(prom_stream_bytes_size, 1048576, "stream bytes size");
DEFINE_int64(prom_max_sample_length, 8192, "max sample length");
DEFINE_bool(enable_prom_stream_scrape, true, "enable prom stream scrape");
DEFINE_int64(prom_max_scrape_size_default,
             64 * 1024 * 1024,
             "most body bytes of a scrape whose job sets no max_scrape_size, 0 for no limit");

namespace ferrow::prom {

namespace {

constexpr size_t kInitialCacheLimit = 8192;
constexpr int64_t kCacheLimitCeiling = 524287;

// Shared by the scrapers of the whole process, hence atomic; it only ever grows.
std::atomic<size_t> sCacheLimit{kInitialCacheLimit};

// A flag of 16384 raises the limit from 8192, and a later 10000 leaves it there. A value above the
// ceiling is ignored, not cut down to it, and so is zero or less. When another thread changes the
// limit in between, the failed exchange reloads `current` and the comparison is made again.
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
        // Stays 0 when the queue took the item. After 1 the item remains at the front, so a later
        // attempt goes on in the same order; after 2 it is popped like a delivered one.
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

    // Without an owner there is nothing that could be cancelled.
    bool IsValid() const override { return mOwner == nullptr || !mOwner->IsCancelled(); }
    bool Execute() override {
        if (!PushItems(mItems, mKey, mOwner.get())) {
            // Whatever is left moves into a new event due 10 ms from now, so waiting for room
            // never blocks the timer thread. This event is empty afterwards.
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
    // 20 digits and the closing zero fit. The text is the plain decimal form that
    // ParseDecimalUint64 reads back.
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
      mOwner(std::move(owner)),
      mOneGroup(!FLAGS_enable_prom_stream_scrape) {
    RaiseCacheLimit();
}

size_t StreamScraper::CacheLimit() {
    return sCacheLimit.load();
}

size_t StreamScraper::MetricWriteCallback(char* buffer, size_t size, size_t count, void* data) {
    // Returning fewer bytes than were offered ends the transfer.
    if (buffer == nullptr || data == nullptr) {
        return 0;
    }
    return static_cast<StreamScraper*>(data)->Write(buffer, size * count);
}

void StreamScraper::SetLimits(const ScrapeConfig& config) {
    if (config.mScrapeSizeUnlimited) {
        // Zero means no limit from here on. A job without a size of its own takes the flag, where
        // a negative value counts as zero and so lifts the limit too.
        mMaxBodyBytes = 0;
    } else {
        mMaxBodyBytes = config.mMaxScrapeSizeBytes > 0
            ? static_cast<uint64_t>(config.mMaxScrapeSizeBytes)
            : static_cast<uint64_t>(std::max<int64_t>(FLAGS_prom_max_scrape_size_default, 0));
    }
    // With metric relabelling rules the limit counts the samples the rules keep, which
    // the relabel processor knows only of a scrape in one group; without, every sample
    // line counts. The label limits judge a sample's labels after the target's and the
    // rules': the relabel processor too.
    const bool rules = !config.mMetricRelabelConfigs.Empty();
    mMaxSampleLines = rules ? 0 : config.mSampleLimit;
    mOneGroup = !FLAGS_enable_prom_stream_scrape || (rules && config.mSampleLimit != 0) || config.HasLabelLimits();
    // The new decoder starts empty, so limits have to be set before the body begins: a partly
    // received message would be lost.
    mProto = ProtoExposition(static_cast<size_t>(mMaxBodyBytes));
}

size_t StreamScraper::Write(const char* buffer, size_t n) {
    // A refused scrape takes nothing more: the transfer ends.
    if (mRefusal != Refusal::kNone) {
        return 0;
    }
    if (!mBodyWanted) {
        // The bytes are still counted for the body size and reported as taken, so the transfer
        // runs to its end without being parsed.
        mRawSize += n;
        return n;
    }
    // Written as a subtraction so that nothing can overflow, with the minimum keeping it from
    // wrapping once mRawSize has passed the limit. With a limit of 1000 and 900 bytes received,
    // 100 more are accepted and 101 are refused.
    if (mMaxBodyBytes != 0 && n > mMaxBodyBytes - std::min(mRawSize, mMaxBodyBytes)) {
        mRawSize += n;
        Refuse(Refusal::kBodySize);
        return 0;
    }
    if (mFormat == Format::kProtobuf) {
        return WriteProtobuf(buffer, n);
    }
    // One limit for every line, whether it arrives whole or in pieces.
    const size_t limit = sCacheLimit.load(std::memory_order_relaxed);
    size_t begin = 0;
    if (mSkipToNewline) {
        // The dropped line may run over several chunks; the flag stays set until its newline turns
        // up.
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
        bool taken = true;
        if (!mCache.empty()) {
            // Only the first line of a chunk can continue the cached tail.
            if (mCache.size() + piece.size() > limit) {
                DropLongLine(mCache);
            } else {
                // With "ab" in the cache, the chunk "c 1\nd" completes the line "abc 1" and leaves
                // "d" as the new tail.
                mCache.append(piece);
                taken = AddLine(mCache);
            }
            mCache.clear();
        } else if (piece.size() > limit) {
            DropLongLine(piece);
        } else {
            taken = AddLine(piece);
        }
        if (!taken) {
            // The refused chunk still counts towards the body size that the outcome reports.
            mRawSize += n;
            return 0;
        }
        begin = i + 1;
    }
    if (begin < n) {
        const std::string_view tail(buffer + begin, n - begin);
        // Checked before appending, so the cache never grows past the limit even when a body has
        // no newline at all.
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
    // Counts received bytes, comments included, and is looked at once a chunk, so a group may
    // exceed the flag by part of a chunk. A line still in mCache goes to the next group.
    if (!mOneGroup && mCurrStreamSize >= static_cast<uint64_t>(FLAGS_prom_stream_bytes_size)) {
        ++mStreamIndex;
        HoldGroup();
    }
    return n;
}

size_t StreamScraper::WriteProtobuf(const char* buffer, size_t n) {
    mRawSize += n;
    mCurrStreamSize += n;
    // The decoder writes text lines, so the "# EOF" rule apart, samples meet the same count limit
    // as those of a text body.
    const ProtoExposition::Result result = mProto.Feed(buffer, n, [this](std::string_view line) { return AddLine(line); });
    if (result == ProtoExposition::Result::kMalformed) {
        mMalformed = mProto.LastError();
        Refuse(Refusal::kMalformed);
    }
    // For kStopped AddLine has already refused the scrape, so there is nothing to record here but
    // the end of the transfer.
    if (result != ProtoExposition::Result::kOk) {
        return 0;
    }
    if (!mOneGroup && mCurrStreamSize >= static_cast<uint64_t>(FLAGS_prom_stream_bytes_size)) {
        ++mStreamIndex;
        HoldGroup();
    }
    return n;
}

void StreamScraper::OnBodyStart(const HttpHeaderMap& headers) {
    mFormat = Format::kText;
    auto it = headers.find("Content-Type");
    if (it == headers.end()) {
        return;
    }
    // The media type and its parameters, without regard to case or blanks.
    std::string type;
    // "Application/OpenMetrics-Text; Version=1.0.0" becomes
    // "application/openmetrics-text;version=1.0.0", so the comparisons below need one spelling
    // each. That is why "metricfamily" is in lower case there.
    for (char c : it->second) {
        if (c != ' ' && c != '\t') {
            type.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
    }
    const std::string_view text(type);
    if (text.starts_with("application/openmetrics-text")) {
        mFormat = Format::kOpenMetrics;
    } else if (text.starts_with("application/vnd.google.protobuf")
               && text.find("proto=io.prometheus.client.metricfamily") != std::string_view::npos
               && text.find("encoding=delimited") != std::string_view::npos) {
        // Both parameters are required: other encodings of the same media type have no length
        // prefixes for mProto to follow, and they stay kText.
        mFormat = Format::kProtobuf;
    }
}

void StreamScraper::SetFormatMeta(PipelineEventGroup& group) const {
    if (mFormat == Format::kOpenMetrics) {
        group.SetMetadata(EventGroupMetaKey::PROMETHEUS_EXPOSITION_FORMAT, prometheus::OPENMETRICS_FORMAT);
    }
}

// Closes the current group and starts an empty one. The labels are set here because each group
// travels through the queue by itself; the caller counts the group in mStreamIndex.
void StreamScraper::HoldGroup() {
    SetDecimal(mEventGroup, EventGroupMetaKey::PROMETHEUS_SCRAPE_TIMESTAMP_MILLISEC, mScrapeTimestampMilliSec);
    mEventGroup.SetMetadata(EventGroupMetaKey::PROMETHEUS_TARGET_HASH, mStreamId);
    SetFormatMeta(mEventGroup);
    SetTargetLabels(mEventGroup);
    mHeld.push_back(std::make_unique<ProcessQueueItem>(std::move(mEventGroup), mInputIndex));
    mEventGroup = PipelineEventGroup(std::make_shared<SourceBuffer>());
    mCurrStreamSize = 0;
}

// Throws away the group being filled as well as the held ones. The sample counter is left alone,
// as a scrape past its sample limit still reports it.
void StreamScraper::DropHeld() {
    mHeld.clear();
    mEventGroup = PipelineEventGroup(std::make_shared<SourceBuffer>());
    mCurrStreamSize = 0;
}

bool StreamScraper::AddLine(std::string_view line) {
    // Nothing after the end marker is a sample; the rest is accepted so that the transfer ends
    // normally.
    if (mAfterEof) {
        return true;
    }
    if (!IsSampleLine(line)) {
        // The marker means something in OpenMetrics alone; in the plain text format the same line
        // is an ordinary comment.
        if (mFormat == Format::kOpenMetrics && (line == "# EOF" || line == "# EOF\r")) {
            mAfterEof = true;
            return true;
        }
        CheckTypeLine(line);
        return true;
    }
    if (mMaxSampleLines != 0 && mScrapeSamplesScraped >= mMaxSampleLines) {
        // The sample that breaks the limit is counted as well: with a limit of 100 the 101st line
        // refuses the scrape and 101 is reported.
        ++mScrapeSamplesScraped;
        // `line` may be a view of mCache, which Refuse empties and shrinks, so it must not be read
        // after this call.
        Refuse(Refusal::kSampleLimit);
        return false;
    }
    AddEvent(line.data(), line.size());
    return true;
}

void StreamScraper::CheckTypeLine(std::string_view line) {
    // "# TYPE <name> <type>", the tokens apart by blanks.
    constexpr std::string_view kType = "TYPE";
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // For "# TYPE up gauge" the '#' is at 0, the keyword at 2 to 5 and the name at 7 and 8. Each
    // step below stops at the end of the line, so a cut line returns without being counted.
    size_t i = line.find('#');
    if (i == std::string_view::npos) {
        return;
    }
    // As Prometheus reads it: "#TYPE" is a plain comment.
    if (++i >= line.size() || !blank(line[i])) {
        return;
    }
    while (i < line.size() && blank(line[i])) {
        ++i;
    }
    // `i` is at most the line's size, which compare accepts; a remainder that is too short just
    // compares unequal.
    if (line.compare(i, kType.size(), kType) != 0 || i + kType.size() >= line.size()
        || !blank(line[i + kType.size()])) {
        return;
    }
    i += kType.size();
    while (i < line.size() && blank(line[i])) {
        ++i;
    }
    size_t end = i;
    while (end < line.size() && !blank(line[end])) {
        ++end;
    }
    if (end == i) {
        return;
    }
    // A metric has one TYPE line in an exposition; a second, of the same type or
    // another, is refused and the first one stands.
    if (mTypedNames.Insert(XXH3_64bits(line.data() + i, end - i))) {
        return;
    }
    // The first refused line is kept as an example and the others only counted; SetAutoMetricMeta
    // reports them together.
    if (mTypeLinesRefused++ == 0) {
        mFirstRefusedTypeLine.assign(LogExcerpt(line));
    }
}

void StreamScraper::Refuse(Refusal refusal) {
    // Stays set until Reset. Write then takes no further bytes, and SetAutoMetricMeta replaces the
    // state it is given by the refusal.
    mRefusal = refusal;
    // Nothing of a refused scrape goes on: what it holds is freed now.
    DropHeld();
    mCache.clear();
    // clear alone would keep the capacity; shrink_to_fit asks for the memory back.
    mCache.shrink_to_fit();
    if (refusal == Refusal::kBodySize) {
        ReportScrapeRefusal(mStreamId, "prometheus scrape refused", "body size limit exceeded: more than "
                                + std::to_string(mMaxBodyBytes) + " bytes", 1, "scrapes refused");
    } else if (refusal == Refusal::kMalformed) {
        ReportScrapeRefusal(mStreamId, "prometheus scrape refused", "protocol-buffer body not well formed: "
                                + mMalformed, 1, "scrapes refused");
    } else {
        ReportScrapeRefusal(mStreamId, "prometheus scrape refused", "sample limit exceeded: more than "
                                + std::to_string(mMaxSampleLines) + " samples", 1, "scrapes refused");
    }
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
    // The line lies in the transfer's chunk, in mCache or in the decoder's buffer, all of which
    // are reused. The copy lives in the group's own source buffer, so the event may refer to it
    // without copying again.
    StringBuffer copy = mEventGroup.GetSourceBuffer()->CopyString(line, size);
    event->SetContentNoCopy(copy.data, copy.size);
    ++mScrapeSamplesScraped;
}

// To be called once the body has ended and before SetAutoMetricMeta: it can still add a sample or
// refuse the scrape, and both change the outcome.
void StreamScraper::FlushCache() {
    if (mFormat == Format::kProtobuf && mRefusal == Refusal::kNone && !mProto.Complete()) {
        // The body ended inside a message.
        mMalformed = "the body ends inside a message";
        Refuse(Refusal::kMalformed);
        return;
    }
    // A last line without a newline is still a sample.
    if (!mCache.empty() && !mAfterEof && IsSampleLine(mCache)) {
        AddEvent(mCache.data(), mCache.size());
    }
    mCache.clear();
}

void StreamScraper::SetAutoMetricMeta(bool up, const std::string& state, double durationSeconds) {
    StringView stateName = state;
    // A refusal outranks the caller's result: a transfer that was cut off by Write would otherwise
    // show up as a mere network error.
    if (mRefusal != Refusal::kNone) {
        up = false;
        stateName = mRefusal == Refusal::kBodySize  ? prometheus::BODY_SIZE_LIMIT_EXCEEDED
            : mRefusal == Refusal::kMalformed ? prometheus::INVALID_EXPOSITION
                                              : prometheus::SAMPLE_LIMIT_EXCEEDED;
    }
    // As Prometheus counts them: the samples of a scrape that failed are none, those of
    // one past its sample limit as many as were seen.
    const uint64_t samples = up || mRefusal == Refusal::kSampleLimit ? mScrapeSamplesScraped : 0;
    if (!up) {
        // Has to come before the metadata below, since it replaces mEventGroup and would take them
        // along.
        DropHeld();
        // The outcome goes alone, as the only group of the scrape.
        mStreamIndex = 1;
    }
    if (mTypeLinesRefused > 0) {
        ReportScrapeRefusal(mStreamId, "second TYPE line of a metric refused", mFirstRefusedTypeLine,
                            mTypeLinesRefused, "lines refused");
    }
    mEventGroup.SetMetadata(EventGroupMetaKey::PROMETHEUS_SCRAPE_STATE, stateName);
    SetDecimal(mEventGroup, EventGroupMetaKey::PROMETHEUS_SCRAPE_TIMESTAMP_MILLISEC, mScrapeTimestampMilliSec);
    SetDecimal(mEventGroup, EventGroupMetaKey::PROMETHEUS_SAMPLES_SCRAPED, samples);
    char duration[64];
    // Six decimals: a quarter of a second becomes "0.250000".
    const int n = std::snprintf(duration, sizeof(duration), "%f", durationSeconds);
    mEventGroup.SetMetadata(EventGroupMetaKey::PROMETHEUS_SCRAPE_DURATION,
                            StringView(duration, static_cast<size_t>(n)));
    SetDecimal(mEventGroup, EventGroupMetaKey::PROMETHEUS_SCRAPE_BODY_SIZE, mRawSize);
    mEventGroup.SetMetadata(EventGroupMetaKey::PROMETHEUS_UP_STATE, up ? StringView("true") : StringView("false"));
    mEventGroup.SetMetadata(EventGroupMetaKey::PROMETHEUS_TARGET_HASH, mStreamId);
    SetDecimal(mEventGroup, EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL, mStreamIndex);
    SetFormatMeta(mEventGroup);
}

// Called after SetAutoMetricMeta, whose outcome sits on mEventGroup, the group sent last. The held
// groups go ahead of it in the order they were filled.
void StreamScraper::SendMetrics() {
    SetDecimal(mEventGroup, EventGroupMetaKey::PROMETHEUS_SCRAPE_TIMESTAMP_MILLISEC, mScrapeTimestampMilliSec);
    mEventGroup.SetMetadata(EventGroupMetaKey::PROMETHEUS_TARGET_HASH, mStreamId);
    SetFormatMeta(mEventGroup);
    SetTargetLabels(mEventGroup);
    for (auto& item : mHeld) {
        // Held before the scrape's time was known.
        SetDecimal(item->mEventGroup, EventGroupMetaKey::PROMETHEUS_SCRAPE_TIMESTAMP_MILLISEC,
                   mScrapeTimestampMilliSec);
        mPending.push_back(std::move(item));
    }
    mHeld.clear();
    PushEventGroup(std::move(mEventGroup));
    // The old group was moved away, so a fresh one has to stand ready for the next scrape.
    mEventGroup = PipelineEventGroup(std::make_shared<SourceBuffer>());
    mCurrStreamSize = 0;
}

// Clears what belongs to one scrape. The limits from SetLimits stay, and so does mPending: its
// groups belong to a scrape that has ended and still wait for the queue.
void StreamScraper::Reset() {
    DropHeld();
    mRawSize = 0;
    mStreamIndex = 0;
    mScrapeSamplesScraped = 0;
    mSamplesTooLong = 0;
    mCache.clear();
    mSkipToNewline = false;
    mBodyWanted = true;
    mRefusal = Refusal::kNone;
    mTypedNames.Clear();
    mTypeLinesRefused = 0;
    mFirstRefusedTypeLine.clear();
    mFormat = Format::kText;
    mAfterEof = false;
    mProto.Reset();
    mMalformed.clear();
}

void StreamScraper::SetTargetLabels(PipelineEventGroup& group) const {
    mTargetLabels.ForEachView([&group](StringView name, StringView value) { group.SetTag(name, value); });
}

void StreamScraper::PushEventGroup(PipelineEventGroup&& group) {
    // Queued behind what already waits and not pushed directly, so groups cannot overtake each
    // other.
    mPending.push_back(std::make_unique<ProcessQueueItem>(std::move(group), mInputIndex));
    PushPending();
}

// False means that the queue is full and the rest stays in mPending for another call or for
// LeavePending.
bool StreamScraper::PushPending() {
    return PushItems(mPending, mQueueKey, mOwner.get());
}

void StreamScraper::LeavePending() {
    if (mPending.empty()) {
        return;
    }
    // The owner is copied, not moved, because the scraper goes on using it; the event's copy keeps
    // the scheduler alive until the groups are delivered or dropped.
    PromPushTimerEvent(std::make_unique<PendingGroupsEvent>(AddNs(PromSteadyNowNs(), kPendingRetryNs),
                                                            std::move(mPending), mQueueKey, mOwner));
    // A moved-from deque is valid but unspecified; clearing it makes it surely empty.
    mPending.clear();
}

} // namespace ferrow::prom
