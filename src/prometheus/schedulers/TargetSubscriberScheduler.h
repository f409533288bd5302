// The target discovery of one scrape job: every 5 s it asks the operator service which
// targets this agent must scrape, sending a status body about its load and current
// targets, and keeps one ScrapeScheduler per listed target, starting new ones,
// cancelling vanished ones and leaving the rest running. Built by the Prometheus input
// from its configuration, prepared, started and cancelled by the PrometheusInputRunner.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collection_pipeline/queue/QueueKey.h"
#include "monitor/metric_models/MetricRecord.h"
#include "prometheus/schedulers/BaseScheduler.h"
#include "prometheus/schedulers/LogFold.h"
#include "prometheus/schedulers/ScrapeScheduler.h"

namespace Json {
class Value;
}

namespace ferrow {

class PromSelfMonitorUnsafe;
class ScrapeConfig;
class TimerEvent;
struct TargetGroup;

class TargetSubscriberScheduler : public BaseScheduler {
public:
    using ScrapeSchedulerMap = std::unordered_map<std::string, std::shared_ptr<ScrapeScheduler>>;

    // Between two discovery requests of a job.
    static constexpr int64_t kIntervalSeconds = 5;
    // Repeated lines of one cause (refused targets, failed scrapes) are folded into one
    // line per this period.
    static constexpr int64_t kLogFoldPeriodSeconds = 60;
    // A list longer than this, once in effect, is only hashed at the next requests: one
    // that differs is asked for again at once and kept then.
    static constexpr uint64_t kHashOnlyListBytes = 1 << 20;

    TargetSubscriberScheduler();
    ~TargetSubscriberScheduler() override;

    // Reads the job; the config is kept even when this fails (false, after the error
    // line of the config).
    bool Init(const Json::Value& scrapeConfig);
    std::string GetId() const { return mJobName; }

    // Set before the first ScheduleNext.
    void SetQueueKey(QueueKey key) { mQueueKey = key; }
    void SetInputIndex(size_t index) { mInputIndex = index; }
    void SetPodName(const std::string& podName) { mPodName = podName; }
    void SetOperator(const std::string& host, int32_t port) {
        mServiceHost = host;
        mServicePort = port;
    }
    // Milliseconds of the system clock; 0: none.
    void SetUnregisterTimeMs(uint64_t ms) { mUnregisterTimeMs = ms; }
    // `labels` and the job, pod and operator labels name the job's own records and
    // every scrape scheduler's; needs the operator and pod set first.
    void InitSelfMonitor(const MetricLabels& labels);

    void ScheduleNext() override;
    // One extra discovery request at `steadyNs`, off the grid; nothing once cancelled.
    void SubscribeOnce(int64_t steadyNs);
    // Stops every outstanding request and every scrape scheduler of the job.
    void Cancel() override;

    // The pieces of one discovery exchange, on the threads that run them.
    std::unique_ptr<TimerEvent> BuildSubscriberTimerEvent(int64_t steadyNs);
    std::string BuildCollectorStatus();
    // An answer the same as the one in effect (by a hash of its bytes) is not read
    // again, nor is one refused before.
    void OnSubscription(HttpResponse& response, uint64_t sendTimeMs);
    // Reads the answer group by group into `newMap`: a new scrape scheduler per target
    // hash that is not running yet, an empty pointer under each hash that is (the
    // running one stays), up to `prom_max_targets_per_job` targets; the rest, and the
    // targets that cannot be scraped, are told in one folded line per cause. False,
    // after an ERROR line, for an answer that is not an array of groups of string
    // targets and scalar labels. `cut`: the body is the first part of a longer answer
    // of `bytes` bytes, whose targets after the body's last complete group are refused.
    bool ParseScrapeSchedulerGroup(std::string& body, bool cut, uint64_t bytes, ScrapeSchedulerMap& newMap);
    // False, starting nothing, once the subscriber is cancelled.
    bool UpdateScrapeScheduler(ScrapeSchedulerMap& newMap);
    void CancelAllScrapeSchedulers();

    std::string GetETag() const;
    // The running scrape schedulers, copied under the lock.
    ScrapeSchedulerMap GetScrapeSchedulers() const;
    const std::shared_ptr<ScrapeConfig>& GetScrapeConfig() const { return mScrapeConfigPtr; }

    // The process-wide delay total of the status body starts again from 0 at `steadyNs`.
    static void ResetScrapeDelayForTest(int64_t steadyNs);

private:
    struct Drops;
    struct Admission;

    // One group of the answer: the running target it names again goes into `newMap`, a
    // new one among the admission's candidates, or its reason into `drops`.
    void AddTarget(TargetGroup& group, Admission& admission, ScrapeSchedulerMap& newMap, Drops& drops);
    // Keeps the running target of `hash` in `newMap`; false when none runs under it.
    bool KeepRunning(const std::string& hash, Admission& admission, ScrapeSchedulerMap& newMap);
    // Leaves out of `newMap` the `count` running targets kept there that were admitted last.
    void ShedNewest(ScrapeSchedulerMap& newMap, size_t count);
    // A list in effect again: what the job may hold now is given or taken back. True
    // when the list must be read again (it refused targets, and the job may take more).
    bool RecheckShare();
    void LogUpdate(size_t removed, size_t added, size_t total) const;
    std::shared_ptr<PromResponseFuture> NewResponseFuture(bool onGrid);
    // Makes `future` current; the one it replaces stays cancellable while in flight.
    // False when cancelled.
    bool SetCurrentFuture(const std::shared_ptr<PromResponseFuture>& future);
    std::unique_ptr<TimerEvent> BuildTimerEvent(int64_t steadyNs, std::shared_ptr<PromResponseFuture> future);

    QueueKey mQueueKey = -1;
    size_t mInputIndex = 0;
    std::string mPodName;
    std::string mServiceHost;
    int32_t mServicePort = 0;
    uint64_t mUnregisterTimeMs = 0;
    std::shared_ptr<ScrapeConfig> mScrapeConfigPtr;

    mutable ReadWriteLock mScrapeSchedulerLock;
    ScrapeSchedulerMap mScrapeSchedulerMap;
    // The running targets by their labels after relabelling; under the same lock.
    std::unordered_map<uint64_t, std::string> mIdentities;
    uint64_t mAdmissions = 0;
    // What the job could hold when its list was last read, and whether that list offered
    // more; used by the completions, one at a time.
    size_t mLastAllowed = 0;
    bool mLastLimited = false;

    std::string mJobName;
    std::string mETag; // guarded by mLock
    // The answer in effect and the last one refused, by the hash of their bytes; used
    // by the completions, one at a time.
    bool mHasApplied = false;
    uint64_t mAppliedDigest = 0;
    bool mHasRefused = false;
    uint64_t mRefusedDigest = 0;
    // Whether the next request keeps the answer or only hashes it; read where requests
    // are built.
    std::atomic<bool> mKeepNextList{true};
    // Targets refused, by reason (the example is an address); failed scrapes of the
    // job's targets.
    std::unique_ptr<LogFold<std::string>> mTargetDrops;
    std::shared_ptr<ScrapeFailureLog> mScrapeFailures;
    // Futures that a newer one replaced while their request was in flight; mLock.
    std::vector<std::shared_ptr<PromResponseFuture>> mReplacedFutures;

    std::shared_ptr<PromSelfMonitorUnsafe> mSelfMonitor;
    MetricsRecordRef mMetricsRecordRef;
    IntGaugePtr mPromSubscriberTargets;
    CounterPtr mTotalDelayMs;
    CounterPtr mSkippedRequests; // target-list requests whose turn passed unsent
    MetricLabels mDefaultLabels;
};

} // namespace ferrow
