// Scrapes one Prometheus target on the grid of its scrape interval. Each execution is
// a GET whose body streams into a new StreamScraper; just before the send the timer
// thread checks that the pipeline's process queue takes data, else the scrape waits a
// second. The completion (on the HTTP runner thread) ends the scrape and arranges the
// next one. Created, started and cancelled by the job's target subscriber.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "collection_pipeline/queue/QueueKey.h"
#include "monitor/metric_models/MetricRecord.h"
#include "prometheus/labels/Labels.h"
#include "prometheus/schedulers/BaseScheduler.h"
#include "prometheus/schedulers/LogFold.h"

namespace ferrow {

class PromSelfMonitorUnsafe;
class ScrapeConfig;
class TimerEvent;

// One target as the operator reports it.
struct PromTargetInfo {
    Labels mLabels; // after relabelling
    std::string mInstance; // the group's first "targets" entry
    std::string mHash; // job name, "__address__" and the labels' hash in 16 hex digits
    uint64_t mIdentity = 0; // the hash of the labels after relabelling: what the target is
};

// A failed scrape as its folded warning shows it.
struct ScrapeFailure {
    int32_t statusCode = 0;
    std::string target; // the target hash
    std::string curlMsg;
};
using ScrapeFailureLog = LogFold<ScrapeFailure>;

class ScrapeScheduler : public BaseScheduler {
public:
    ScrapeScheduler(std::shared_ptr<ScrapeConfig> scrapeConfigPtr,
                    std::string host,
                    int32_t port,
                    std::string scheme,
                    std::string metricsPath,
                    uint64_t scrapeIntervalSeconds,
                    uint64_t scrapeTimeoutSeconds,
                    QueueKey queueKey,
                    size_t inputIndex,
                    PromTargetInfo targetInfo);
    ~ScrapeScheduler() override;

    void InitSelfMonitor(const MetricLabels& defaultLabels);
    // Where failed scrapes are told, folded by cause with the job's other targets;
    // without one each failure is a warning of its own.
    void SetFailureLog(std::shared_ptr<ScrapeFailureLog> log) { mFailureLog = std::move(log); }
    std::string GetId() const { return mTargetInfo.mHash; }
    const PromTargetInfo& GetTargetInfo() const { return mTargetInfo; }
    const std::string& GetHost() const { return mHost; }
    int32_t GetPort() const { return mPort; }
    const std::string& GetScheme() const { return mScheme; }
    const std::string& GetMetricsPath() const { return mMetricsPath; }
    int64_t GetTimeout() const { return mScrapeTimeoutSeconds; }

    void ScheduleNext() override;
    // One scrape at `steadyNs`, off the grid and arranging nothing after it.
    void ScrapeOnce(int64_t steadyNs);
    // Clears the valid flag first, then cancels the current futures: no request of
    // this scheduler is sent, reported or pushed from after it returned.
    void Cancel() override;

    std::unique_ptr<TimerEvent> BuildScrapeTimerEvent(int64_t steadyNs);
    // The end of one scrape that went out at `sentMs` (system milliseconds; 0: never):
    // self-monitor, the last group and its outcome.
    void OnMetricResult(HttpResponse& response, uint64_t sentMs);

    // Read (and reset) by the target subscriber on its own thread.
    std::atomic<int32_t> mScrapeDelaySeconds{0};
    std::atomic<int32_t> mScrapeResponseSizeBytes{-1};
    // When the subscriber admitted it, among its others (a sequence number).
    uint64_t mAdmission = 0;

private:
    void OnResponse(HttpResponse& response, uint64_t sentMs);
    bool CheckQueue();
    bool ShouldRetryAuthorization();

    std::shared_ptr<ScrapeConfig> mScrapeConfigPtr;
    std::string mHost;
    int32_t mPort;
    PromTargetInfo mTargetInfo;
    std::string mMetricsPath;
    std::string mScheme;
    int64_t mScrapeTimeoutSeconds;
    QueueKey mQueueKey;
    size_t mInputIndex;
    // A credential retry was made for the planned scrape under way; the grid step clears it.
    bool mAuthRetried = false;

    std::shared_ptr<ScrapeFailureLog> mFailureLog;
    std::shared_ptr<PromSelfMonitorUnsafe> mSelfMonitor;
    MetricsRecordRef mMetricsRecordRef;
    CounterPtr mPromDelayTotal;
    CounterPtr mPluginTotalDelayMs;
    CounterPtr mDiscardedEvents; // sample lines over the length limit
    CounterPtr mSkippedScrapes; // turns whose scrape never went out
};

} // namespace ferrow
