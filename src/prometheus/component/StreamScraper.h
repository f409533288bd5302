// The receiving end of one scrape: the body write function of the scrape request's
// response cuts the exposition text into lines as it arrives and keeps the sample lines
// (unparsed) as raw events of event groups of about prom_stream_bytes_size, which go to
// the pipeline's process queue only when the scrape has succeeded, in order, as the
// queue takes them: nothing of a scrape that fails (a time-out, a cut connection, an
// error answer, a limit passed) reaches the pipeline. What a scrape holds is bounded by
// its limits: "max_scrape_size" (else prom_max_scrape_size_default) bytes of body, and
// "sample_limit" sample lines. A job with metric relabelling rules and a sample limit
// counts its samples after the rules, as Prometheus does: its scrapes are held in one
// group, whose count the relabel processor knows (and which it cuts for the road after
// it). A scrape past a limit ends its transfer at once. Used by one thread at a time.
#pragma once

#include <gflags/gflags_declare.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/QueueKey.h"
#include "models/PipelineEventGroup.h"
#include "common/http/HttpResponse.h"
#include "prometheus/component/ProtoExposition.h"
#include "prometheus/labels/HashSet64.h"
#include "prometheus/labels/Labels.h"

DECLARE_int64(prom_stream_bytes_size);
DECLARE_int64(prom_max_sample_length);
DECLARE_bool(enable_prom_stream_scrape);
DECLARE_int64(prom_max_scrape_size_default);

namespace ferrow {

class BaseScheduler;
class EventPool;
class ScrapeConfig;

namespace prom {

class StreamScraper {
public:
    // `scrapeTimeNs` is the planned wall-clock time of the scrape. With an `owner`,
    // nothing is pushed once the owner is cancelled.
    StreamScraper(Labels targetLabels,
                  QueueKey queueKey,
                  size_t inputIndex,
                  std::string streamId,
                  EventPool* eventPool,
                  int64_t scrapeTimeNs,
                  std::shared_ptr<const BaseScheduler> owner = nullptr);
    StreamScraper(const StreamScraper&) = delete;
    StreamScraper& operator=(const StreamScraper&) = delete;

    // The body write function; `data` is the scraper. Returns size × count, or 0 (a
    // write error that ends the transfer) for a null buffer or scraper.
    static size_t MetricWriteCallback(char* buffer, size_t size, size_t count, void* data);

    // The status of the answer whose body follows: only a 200's body is cut into
    // samples; another's is counted in the raw size and dropped, as an error page
    // that happens to hold sample lines is no exposition.
    void OnAnswerStatus(int32_t status) { mBodyWanted = status == 200; }
    // The header fields of the answer whose body begins: its "Content-Type" says how it
    // is written. OpenMetrics text is cut into lines as the text format is (its groups
    // say so, for its timestamps in seconds), and a body after its "# EOF" line is left
    // out; the protocol-buffer format is written into lines of the text format as its
    // messages arrive. Anything else is read as the text format.
    void OnBodyStart(const HttpHeaderMap& headers);

    // The job's limits; without a call nothing but prom_max_scrape_size_default applies.
    void SetLimits(const ScrapeConfig& config);
    // A scrape that passed a limit is not tried again: the next attempt would too.
    bool MayRetry() const { return mRefusal == Refusal::kNone; }
    // Sample lines dropped for their length and TYPE lines refused, this scrape.
    uint64_t LinesRefused() const { return mSamplesTooLong + mTypeLinesRefused; }

    // The time the scrape went out (system milliseconds), which its groups carry in
    // place of the planned one given at construction.
    void SetScrapeTime(uint64_t ms) { mScrapeTimestampMilliSec = ms; }
    // Adds the unfinished last line when it is a sample, and empties the cache.
    void FlushCache();
    // Keys 15 to 22 on the current group. A scrape that failed, or that the scraper
    // refused (its limit then names the state), keeps no sample: the group carries its
    // outcome only.
    void SetAutoMetricMeta(bool up, const std::string& state, double durationSeconds);
    // Pushes the groups held and then the current one (keys 19 and 21 and the target
    // labels set), and starts a fresh one. A group the full queue refuses waits in the
    // scraper (LeavePending).
    void SendMetrics();
    // The scrape is over: groups still waiting for room are offered again on the
    // timer thread every 10 ms, in order, until the queue takes them, is gone, or the
    // owner is cancelled. Never waits on the calling thread.
    void LeavePending();
    bool HasPending() const { return !mPending.empty(); }
    // Offers the waiting groups to the queue again; true when none is left.
    bool PushPending();
    // Ready for another scrape, or another attempt of this one: nothing cached,
    // nothing counted, a fresh group.
    void Reset();
    void SetTargetLabels(PipelineEventGroup& group) const;
    // Queues the group behind those waiting and pushes what the queue takes now; a
    // group is dropped with a DEBUG line when the queue or the owner is gone.
    void PushEventGroup(PipelineEventGroup&& group);

    // The longest line kept, whole or in pieces (process-wide); a longer sample
    // line is dropped whole and counted in mSamplesTooLong.
    static size_t CacheLimit();

    uint64_t mRawSize = 0;
    uint64_t mStreamIndex = 0;
    uint64_t mCurrStreamSize = 0;
    std::string mCache;
    PipelineEventGroup mEventGroup;
    std::string mStreamId;
    uint64_t mScrapeSamplesScraped = 0;
    uint64_t mSamplesTooLong = 0;
    EventPool* mEventPool;
    QueueKey mQueueKey;
    size_t mInputIndex;
    Labels mTargetLabels;
    uint64_t mScrapeTimestampMilliSec;

private:
    enum class Refusal { kNone, kBodySize, kSampleLimit, kMalformed };
    enum class Format { kText, kOpenMetrics, kProtobuf };

    size_t Write(const char* buffer, size_t n);
    // A whole line of the body; false once the scrape is refused.
    bool AddLine(std::string_view line);
    // The bytes of a protocol-buffer body; 0 once the scrape is refused, else n.
    size_t WriteProtobuf(const char* buffer, size_t n);
    void SetFormatMeta(PipelineEventGroup& group) const;
    void AddEvent(const char* line, size_t size);
    // A second "# TYPE" line for a metric is refused: counted, and named once a scrape.
    void CheckTypeLine(std::string_view line);
    // `start` is the dropped line, or as much of it as has arrived.
    void DropLongLine(std::string_view start);
    // Ends the scrape as refused: what it holds goes at once.
    void Refuse(Refusal refusal);
    // The current group, full, waits with the others for the end of the scrape.
    void HoldGroup();
    void DropHeld();

    std::shared_ptr<const BaseScheduler> mOwner;
    // Full groups of the scrape under way, oldest first.
    std::deque<std::unique_ptr<ProcessQueueItem>> mHeld;
    // Groups sent that the full queue has not taken yet, oldest first.
    std::deque<std::unique_ptr<ProcessQueueItem>> mPending;
    // The cache overflowed: the rest of that line, up to its newline, is dropped too.
    bool mSkipToNewline = false;
    bool mBodyWanted = true;
    // Most body bytes and sample lines held; 0 for no limit.
    uint64_t mMaxBodyBytes = 0;
    uint64_t mMaxSampleLines = 0;
    // One group for the whole scrape (enable_prom_stream_scrape off, or a sample limit
    // that counts after the metric relabelling rules).
    bool mOneGroup;
    Refusal mRefusal = Refusal::kNone;
    Format mFormat = Format::kText;
    // An OpenMetrics body's "# EOF" has come: what follows is no part of it.
    bool mAfterEof = false;
    ProtoExposition mProto;
    std::string mMalformed; // why a body was not well formed
    // Metric names that had a "# TYPE" line this scrape.
    HashSet64 mTypedNames;
    uint64_t mTypeLinesRefused = 0;
    std::string mFirstRefusedTypeLine;
};

} // namespace prom
} // namespace ferrow
