// "flusher_zaq": delivers a pipeline's data to the log service. Init checks the
// parameters, sets up the batcher, the compressor, the two serializers and the sender
// queue with its region, project and logstore concurrency limiters (shared by every
// flusher of the process that names the same ones); Send batches groups by tag set,
// serializes and compresses each finished batch and pushes it into the sender queue,
// from which the flusher runner takes it. The plug-in host bridge and the status
// reporter use objects that never ran Init: they set the plain members themselves and
// send through the bridge form of Send.
#pragma once

#include <gflags/gflags_declare.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "collection_pipeline/batch/Batcher.h"
#include "collection_pipeline/plugin/interface/HttpFlusher.h"
#include "collection_pipeline/queue/SenderQueueItem.h"
#include "collection_pipeline/serializer/ZAQSerializer.h"
#include "common/WallClock.h"
#include "common/compression/Compressor.h"
#include "monitor/metric_models/MetricTypes.h"

DECLARE_int32(batch_send_interval);
DECLARE_int32(merge_log_count_limit);
DECLARE_int32(batch_send_metric_size);
DECLARE_int32(send_check_real_ip_interval);
DECLARE_int32(unauthorized_send_retrytimes);
DECLARE_int32(unauthorized_allowed_delay_after_reset);
DECLARE_int32(profile_data_send_retrytimes);
DECLARE_int32(unknow_error_try_max);
DECLARE_bool(enable_metricstore_channel);
DECLARE_double(zaq_serialize_size_expansion_ratio);
DECLARE_int32(zaq_request_dscp);

namespace zaq_logs {
enum ZaqCompressType : int;
enum ZaqTelemetryType : int;
} // namespace zaq_logs

namespace ferrow {

struct ParamTable;

class AnswerPacedLimiter;
class ConcurrencyLimiter;
class FlusherRunner;
class SendingRoad;

// The name checks of the values that end up in a request's host and path; the disk
// buffer applies them to what it reads back too.
bool IsValidProjectName(const std::string& name);
bool IsValidEndpointName(const std::string& name);
bool IsValidLogstoreName(const std::string& name);
struct RangeCheckpoint;
class ZAQSenderQueueItem;
struct ZAQResponse;
enum class SendOutcome : int32_t;

// The next sequence number of each pack-id prefix (hashed with its project and
// logstore). An entry unused for a day is dropped, so the table does not grow for the
// life of the process; a prefix seen again after that starts over at 0. Thread-safe.
class PackSequenceTable {
public:
    static constexpr int64_t kEntryLifetimeSecs = 86400;
    static constexpr int64_t kSweepIntervalSecs = 60;

    // `clock` (empty: the system clock) gives the last-use times and the sweeps.
    explicit PackSequenceTable(WallClock clock = nullptr);

    // The sequence for `hash` (0 for a new or expired one); the next call gets one more.
    uint32_t GetAndIncrease(uint64_t hash);
    size_t Size() const;

private:
    struct Entry {
        uint32_t mSequence = 0;
        int64_t mLastUse = 0;
    };

    int64_t NowSeconds() const;

    WallClock mClock;
    mutable std::mutex mMux;
    std::unordered_map<uint64_t, Entry> mEntries;
    int64_t mLastSweep = 0;
};

// One limiter per region, project and (project, logstore) while some queue holds it;
// the next lookup after the last holder is gone makes a fresh one, through the factory
// when one is set (a test's limiters that watch the outcomes; empty restores).
using ConcurrencyLimiterFactory = std::function<std::shared_ptr<ConcurrencyLimiter>(
    const std::string& description, uint32_t maxConcurrency, uint32_t minConcurrency)>;
void SetConcurrencyLimiterFactory(ConcurrencyLimiterFactory factory);
std::shared_ptr<ConcurrencyLimiter> GetRegionConcurrencyLimiter(const std::string& region);
std::shared_ptr<ConcurrencyLimiter> GetProjectConcurrencyLimiter(const std::string& project);
std::shared_ptr<ConcurrencyLimiter> GetLogstoreConcurrencyLimiter(const std::string& project,
                                                                  const std::string& logstore);
// Keys the three maps hold; a key goes once its limiter is gone and another is made.
size_t CountLimiterEntries();

// What the completion of a failed send does with the item.
enum class FailAction : int32_t {
    RetryNow = 0,
    RetryLater = 1,
    Discard = 2,
};

// Send runs on the processing threads, Flush on the thread of the time-out flush and
// the bridge form on the plug-in host's threads; apart from the batcher's lock none
// takes a lock of the flusher. The members written by Init are read unlocked after the
// pipeline has started.
class FlusherZAQ : public HttpFlusher {
public:
    // A put-back item waits 1 s after its first failure, twice as long after each
    // further one, at most 30 s.
    static constexpr std::chrono::seconds kRetryLaterFirstDelay{1};
    static constexpr std::chrono::seconds kRetryLaterMaxDelay{30};
    // An expired request is resent at once at most this many times in a row.
    static constexpr uint32_t kMaxRetryNowInARow = 2;

    static const std::string sName;

    static const ParamTable sParams; // the keys Init reads
    // The parameters this flusher reads itself; none goes to the plug-in host.
    static const std::unordered_set<std::string> sNativeParams;

    FlusherZAQ();

    const std::string& Name() const override { return sName; }
    // False, with the mandatory-parameter error, when "Project", "Logstore" (logs and
    // metrics) or "Endpoint" is missing, empty or not a valid name; other problems
    // are reported and their defaults kept.
    bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) override;
    // Both always true; they count the project's started flushers.
    bool Start() override;
    bool Stop(bool isPipelineRemoving) override;
    // False when any data of the call was discarded.
    bool Send(PipelineEventGroup&& group) override;
    bool Flush(size_t key) override;
    bool FlushAll() override;
    // The bridge form: `data` is one log group serialized by the plug-in host, for
    // `logstore` (empty: the flusher's own). Without a context the queue is that of
    // the name project + "-" + logstore, created on first use. False when the data was
    // discarded.
    bool Send(std::string&& data, const std::string& shardHashKey, const std::string& logstore);
    bool SendFromPluginHost(std::string&& data,
                            const std::string& shardHashKey,
                            const std::string& logstore) override {
        return Send(std::move(data), shardHashKey, logstore);
    }
    void GetSendLimits(std::map<std::string, std::shared_ptr<ConcurrencyLimiter>>& limiters,
                       uint32_t& maxRate) const override;

    // The signed write request of one of this flusher's items (the previous request in
    // `request` is destroyed); the item's host becomes its project + "." + endpoint.
    // False, with the item to be dropped (`keepItem` false) and a rate-limited error and
    // alarm, only when the flusher has no endpoint.
    bool BuildRequest(SenderQueueItem* item,
                      std::unique_ptr<HttpSinkRequest>& request,
                      bool* keepItem,
                      std::string* errMsg) override;
    // Judges the answer to one of this flusher's items: success commits an exactly-once
    // checkpoint and removes the item; a failure tells the limiters, then resends the
    // item at once, puts it back for a later try after its back-off, or discards it
    // with an alarm. Runs on the HTTP sink's thread.
    void OnSendDone(const HttpResponse& response, SenderQueueItem* item) override;
    // An exactly-once range not yet stored as sent is stored so once the transfer has
    // handed the service the whole body (RangeCheckpoint::NoteSent).
    void CustomizeCurlHandle(HttpSinkRequest* request, CURL* curl) override;

    // The clock of the completion's age gate, warning thinning and back-off (empty:
    // the system clock), and the runner an item is resent through at once (null: the
    // sending road of the pipeline's services). Set before the first send.
    void SetClock(WallClock clock) { mClock = OrSystemClock(std::move(clock)); }
    void SetRunner(FlusherRunner* runner) { mRunner = runner; }
    // The time-out of requests built from now on (0: default_http_request_timeout_sec);
    // may change while the sending thread builds requests.
    void SetRequestTimeoutSecs(uint32_t seconds) { mRequestTimeoutSecs.store(seconds, std::memory_order_relaxed); }

    // The MD5 of the values of the shard-hash-key tags, joined by "_".
    std::string GetShardHashKey(const BatchedEvents& batch) const;
    // Sets the batch's "__pack_id__" tag: hash of its prefix, "-", the prefix's next
    // sequence number, both in upper-case hexadecimal. The text lives in the batch's
    // first source buffer.
    void AddPackId(BatchedEvents& batch) const;

    // Once per process: starts the client side of the service and the flushers' disk
    // buffer, and gives `road` (the agent's sending road) the buffer's side of the exit.
    // Always true.
    static bool InitResource(SendingRoad& road);
    // Stops what InitResource started; false when it never ran.
    static bool RecycleResourceIfNotUsed();
    static std::string GetDefaultRegion();
    // Every project of a started flusher, each followed by one space.
    static std::string GetAllProjects();
    static void RemoveProjectRegion(const std::string& project, const std::string& region);
    static zaq_logs::ZaqCompressType ToZaqCompressType(CompressType type);
    // The process-wide table the pack ids are numbered from.
    static PackSequenceTable& GetPackSequenceTable();

    const Batcher<ZAQEventBatchStatus>& GetBatcher() const { return mBatcher; }
    const ZAQEventGroupListSerializer* GetGroupListSerializer() const { return mGroupListSerializer.get(); }

    // Plain data, so that the bridge and the status reporter can set them.
    std::string mProject;
    std::string mLogstore;
    std::string mRegion;
    // Never read from the parameters.
    std::string mTessuid;
    std::string mEndpoint;
    // Logs (0) unless "TelemetryType" says otherwise.
    zaq_logs::ZaqTelemetryType mTelemetryType = static_cast<zaq_logs::ZaqTelemetryType>(0);
    std::vector<std::string> mShardHashKeys;
    // Bytes per second; 0 means no limit.
    uint32_t mMaxSendRate = 0;
    // Null: data is sent uncompressed.
    std::unique_ptr<Compressor> mCompressor;
    std::string mSubpath;

private:
    void GeneratePluginHostConfig(const Json::Value& config, Json::Value& optionalGoPipeline) const;
    bool SerializeAndPush(std::vector<BatchedEventsList>&& lists);
    bool SerializeAndPush(BatchedEventsList&& batches);
    bool SerializeAndPush(PipelineEventGroup&& group);
    // Serializes and compresses one batch; false, reported and alarmed, when it is
    // dropped. `rawSize` is the serialized length. With `before`, a batch over the size
    // limit is cut between events into groups within it, each with a pack id of its
    // own: the last in `output`, those before it in `before`, in order; an event over
    // the limit on its own is left out, counted in the report and alarmed, and
    // `refusedSome` set.
    bool SerializeAndCompress(BatchedEvents&& batch,
                              std::string& output,
                              uint64_t& rawSize,
                              std::vector<CompressedLogGroup>* before = nullptr,
                              bool* refusedSome = nullptr);
    bool PushToQueue(QueueKey key, std::unique_ptr<SenderQueueItem>&& item, uint32_t retryTimes);
    // A new item stamped with this flusher's project and region.
    std::unique_ptr<SenderQueueItem> MakeItem(std::string&& data,
                                              uint64_t rawSize,
                                              QueueKey key,
                                              const std::string& logstore,
                                              RawDataType type,
                                              bool bufferOrNot,
                                              std::shared_ptr<RangeCheckpoint> checkpoint,
                                              std::string shardHashKey) const;

    // The action of step 3 of a failed answer, with its detail, suggestion and counter.
    FailAction ClassifyFailure(SendOutcome outcome,
                               const ZAQResponse& answer,
                               ZAQSenderQueueItem& item,
                               const std::string& configName,
                               std::chrono::system_clock::time_point now,
                               std::string& detail,
                               std::string& suggestion);
    void ReportNoEndpoint(const std::string& project);
    // "<the item's project>.<this flusher's endpoint>": where its requests go.
    std::string HostOf(const ZAQSenderQueueItem& item) const;

    WallClock mClock = OrSystemClock(nullptr);
    FlusherRunner* mRunner = nullptr;
    std::atomic<uint32_t> mRequestTimeoutSecs{0};
    // When a refused key was last warned about, in seconds: one key signs every item of
    // the flusher, so its refusals share one warning per interval.
    std::atomic<int64_t> mLastKeyRefusalWarnTime{0};
    // Of an exactly-once pipeline: the pacer its ranges' answers are told to.
    std::shared_ptr<AnswerPacedLimiter> mAnswerPacer;

    Batcher<ZAQEventBatchStatus> mBatcher;
    std::unique_ptr<ZAQEventGroupSerializer> mGroupSerializer;
    std::unique_ptr<ZAQEventGroupListSerializer> mGroupListSerializer;

    // Null until Init; every use is null-safe.
    CounterPtr mSendCnt;
    CounterPtr mSendDoneCnt;
    CounterPtr mSuccessCnt;
    CounterPtr mDiscardCnt;
    CounterPtr mNetworkErrorCnt;
    CounterPtr mServerErrorCnt;
    CounterPtr mShardWriteQuotaErrorCnt;
    CounterPtr mProjectQuotaErrorCnt;
    CounterPtr mUnauthErrorCnt;
    CounterPtr mParamsErrorCnt;
    CounterPtr mSequenceIdErrorCnt;
    CounterPtr mRequestExpiredErrorCnt;
    CounterPtr mOtherErrorCnt;
};

} // namespace ferrow
