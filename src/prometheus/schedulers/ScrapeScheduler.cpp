/*
 * Runs one target's scrape loop as a chain in which each completion arranges the next request.
 * ScheduleNext installs a fresh pair of futures and pushes a timer event; the context future's
 * callback, CheckQueue, either lets the request go or puts it off by a second; the response future
 * ends in OnResponse, which skips, retries or reports the turn and then calls ScheduleNext again.
 * ScrapeOnce shares the request builder and the reporting but adds no link to the chain. mLock
 * guards mValidState and both futures, and once Cancel has cleared the flag no new future is
 * installed.
 */
#include "prometheus/schedulers/ScrapeScheduler.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>

#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "common/http/HttpConstant.h"
#include "common/timer/HttpRequestTimerEvent.h"
#include "logger/Logger.h"
#include "monitor/MetricManager.h"
#include "monitor/metric_models/MetricConstants.h"
#include "prometheus/PromClock.h"
#include "prometheus/PromSelfMonitor.h"
#include "prometheus/Utils.h"
#include "prometheus/component/StreamScraper.h"
#include "prometheus/schedulers/PromHttpRequest.h"
#include "prometheus/schedulers/ScrapeConfig.h"

namespace ferrow {

namespace {

constexpr int32_t kHttpUnauthorized = 401;

// The counters that OnMetricResult adds to under a status code; a key used there has to be listed
// here too. The map is built on the first call, so it does not depend on the order in which static
// objects are initialised.
const std::unordered_map<std::string, MetricType>& ScrapeMetricKeys() {
    static const std::unordered_map<std::string, MetricType> sKeys = {
        {METRIC_OUT_EVENTS_TOTAL, METRIC_TYPE_COUNTER},
        {METRIC_OUT_SIZE_BYTES, METRIC_TYPE_COUNTER},
        {METRIC_PLUGIN_PROM_SCRAPE_TIME_MS, METRIC_TYPE_COUNTER},
    };
    return sKeys;
}

} // namespace

// The timeout is capped at UINT32_MAX because the request takes it as a 32-bit number: 5000000000
// becomes 4294967295 here instead of wrapping in the later cast.
ScrapeScheduler::ScrapeScheduler(std::shared_ptr<ScrapeConfig> scrapeConfigPtr,
                                 std::string host,
                                 int32_t port,
                                 std::string scheme,
                                 std::string metricsPath,
                                 uint64_t scrapeIntervalSeconds,
                                 uint64_t scrapeTimeoutSeconds,
                                 QueueKey queueKey,
                                 size_t inputIndex,
                                 PromTargetInfo targetInfo)
    : mScrapeConfigPtr(std::move(scrapeConfigPtr)),
      mHost(std::move(host)),
      mPort(port),
      mTargetInfo(std::move(targetInfo)),
      mMetricsPath(std::move(metricsPath)),
      mScheme(std::move(scheme)),
      mScrapeTimeoutSeconds(static_cast<int64_t>(std::min<uint64_t>(scrapeTimeoutSeconds, UINT32_MAX))),
      mQueueKey(queueKey),
      mInputIndex(inputIndex) {
    // Set in the body because the member belongs to the base class. The cap keeps a huge unsigned
    // interval from turning negative in the conversion.
    mInterval = static_cast<int64_t>(std::min<uint64_t>(scrapeIntervalSeconds, INT64_MAX));
}

ScrapeScheduler::~ScrapeScheduler() = default;

// Creates two sets of metrics under the same labels: the self-monitor's, split by status code, and
// the plain counters of this target. OnMetricResult leaves the first set out when this was not
// called.
void ScrapeScheduler::InitSelfMonitor(const MetricLabels& defaultLabels) {
    mSelfMonitor = std::make_shared<PromSelfMonitorUnsafe>();
    MetricLabels labels = defaultLabels;
    labels.emplace_back(METRIC_LABEL_KEY_INSTANCE, mTargetInfo.mInstance);
    mSelfMonitor->InitMetricManager(ScrapeMetricKeys(), labels);
    // The labels are moved away here, so the self-monitor has to take them first.
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(mMetricsRecordRef, METRIC_CATEGORY_PLUGIN_SOURCE,
                                                        std::move(labels));
    mPromDelayTotal = mMetricsRecordRef.CreateCounter(METRIC_PLUGIN_PROM_SCRAPE_DELAY_TOTAL);
    mPluginTotalDelayMs = mMetricsRecordRef.CreateCounter(METRIC_TOTAL_DELAY_MS);
    mDiscardedEvents = mMetricsRecordRef.CreateCounter(METRIC_DISCARDED_EVENTS_TOTAL);
    mSkippedScrapes = mMetricsRecordRef.CreateCounter(METRIC_PLUGIN_PROM_SCRAPE_SKIPPED_TOTAL);
}

// Arranges the next planned request, or cleans up when the scheduler has been cancelled. It takes
// mLock exclusively, so no caller may hold that lock.
void ScrapeScheduler::ScheduleNext() {
    auto self = std::static_pointer_cast<ScrapeScheduler>(shared_from_this());
    auto future = std::make_shared<PromResponseFuture>();
    future->AddDoneCallback([self](HttpResponse& response, uint64_t sentMs) {
        self->OnResponse(response, sentMs);
        return true;
    });
    auto isContextValid = std::make_shared<PromContextFuture>();
    isContextValid->AddDoneCallback([self] { return self->CheckQueue(); });
    // Each callback holds its own reference, which goes when its future lets the callback go.
    self.reset();

    std::shared_ptr<PromResponseFuture> oldFuture;
    std::shared_ptr<PromContextFuture> oldIsContextValid;
    {
        std::lock_guard<ReadWriteLock> lock(mLock);
        // The test and the installation form one locked step. A Cancel that comes earlier keeps
        // the new pair out; one that comes later finds the pair in the members and cancels it,
        // even if the event has yet to be pushed.
        if (mValidState) {
            mFuture = std::move(future);
            mIsContextValidFuture = std::move(isContextValid);
        } else {
            oldFuture = mFuture;
            oldIsContextValid = mIsContextValidFuture;
        }
    }
    // A moved-from shared_ptr is null, so a pointer still set here means that the flag was false
    // and nothing was installed.
    if (future) {
        // Cancelled: the new pair goes (with the scheduler it holds), the current one
        // is cancelled where Cancel has not done it yet.
        if (oldFuture) {
            oldFuture->Cancel();
        }
        if (oldIsContextValid) {
            oldIsContextValid->Cancel();
        }
        return;
    }
    PromPushTimerEvent(BuildScrapeTimerEvent(GetNextExecTime()));
}

// Replaces only the response future. Its callback reports the result without ExecDone or
// ScheduleNext, so neither the grid nor the chain moves on; a request that was never sent leaves
// no trace in the metrics.
void ScrapeScheduler::ScrapeOnce(int64_t steadyNs) {
    auto self = std::static_pointer_cast<ScrapeScheduler>(shared_from_this());
    auto future = std::make_shared<PromResponseFuture>();
    future->AddDoneCallback([self](HttpResponse& response, uint64_t sentMs) {
        if (!response.NotSent()) {
            self->OnMetricResult(response, sentMs);
        }
        return true;
    });
    {
        std::lock_guard<ReadWriteLock> lock(mLock);
        if (!mValidState) {
            return;
        }
        mFuture = std::move(future);
    }
    PromPushTimerEvent(BuildScrapeTimerEvent(steadyNs));
}

void ScrapeScheduler::Cancel() {
    std::shared_ptr<PromResponseFuture> future;
    std::shared_ptr<PromContextFuture> isContextValid;
    {
        // The flag and the copies belong under one lock: a ScheduleNext running at the same time
        // either has its futures copied here or sees the cleared flag.
        std::lock_guard<ReadWriteLock> lock(mLock);
        mValidState = false;
        future = mFuture;
        isContextValid = mIsContextValidFuture;
    }
    // Never a future's lock under the scheduler's: a running callback takes them the
    // other way round.
    if (future) {
        future->Cancel();
    }
    if (isContextValid) {
        isContextValid->Cancel();
    }
}

// Decides whether a 401 deserves another try, at most once per planned scrape. The credential
// files are read only when no recent enough refresh is found, and then the retry depends on the
// header having really changed.
bool ScrapeScheduler::ShouldRetryAuthorization() {
    if (mAuthRetried) {
        return false;
    }
    const int64_t sinceUpdate = mLatestScrapeTime - mScrapeConfigPtr->GetLastUpdateTime();
    // Credentials re-read within the interval before the planned time may postdate
    // the headers this request was built with.
    const bool refreshed = sinceUpdate > kNanosPerSecond - 1 && sinceUpdate / kNanosPerSecond <= mInterval;
    return refreshed || mScrapeConfigPtr->UpdateAuthorization();
}

// A first 401 that may be retried is neither reported nor followed by ExecDone, so the retry still
// belongs to the same planned scrape. If that also ends in 401, mAuthRetried blocks a third
// request: the result is reported, the turn ends and the flag is cleared for the next one.
void ScrapeScheduler::OnResponse(HttpResponse& response, uint64_t sentMs) {
    if (response.NotSent()) {
        // Its next turn came while it waited for a transfer: the turn is skipped, and
        // the next one goes out on the grid as it comes.
        AddCounter(mSkippedScrapes, 1);
        ExecDone();
        mAuthRetried = false;
    } else if (response.GetStatusCode() == kHttpUnauthorized && ShouldRetryAuthorization()) {
        mAuthRetried = true;
        LOG_WARNING(sLogger, ("retry", mTargetInfo.mHash));
    } else {
        OnMetricResult(response, sentMs);
        ExecDone();
        mAuthRetried = false;
    }
    ScheduleNext();
}

bool ScrapeScheduler::CheckQueue() {
    if (ProcessQueueManager::GetInstance()->IsValidToPush(mQueueKey)) {
        return true;
    }
    // The delay has to come before ScheduleNext, which reads the execution time for the new event.
    // That call also installs new futures, so the request refused by the false below is replaced,
    // not reused.
    DelayExecTime(1);
    mScrapeDelaySeconds.fetch_add(1);
    AddCounter(mPromDelayTotal, 1);
    ScheduleNext();
    return false;
}

std::unique_ptr<TimerEvent> ScrapeScheduler::BuildScrapeTimerEvent(int64_t steadyNs) {
    // The response built below owns this scraper through its deleter; the raw pointer is only
    // borrowed for SetLimits and the retry check.
    auto* scraper = new prom::StreamScraper(Labels(mTargetInfo.mLabels), mQueueKey, mInputIndex, mTargetInfo.mHash,
                                            mEventPool, mLatestScrapeTime, shared_from_this());
    scraper->SetLimits(*mScrapeConfigPtr);
    HttpResponse response(
        scraper, [](void* p) { delete static_cast<prom::StreamScraper*>(p); }, prom::StreamScraper::MetricWriteCallback,
        // A transport retry starts the body again from its first byte.
        [](void* p) { static_cast<prom::StreamScraper*>(p)->Reset(); });
    response.SetStatusListener(
        [](void* p, int32_t status) { static_cast<prom::StreamScraper*>(p)->OnAnswerStatus(status); });
    response.SetBodyStartListener(
        [](void* p, const HttpHeaderMap& headers) { static_cast<prom::StreamScraper*>(p)->OnBodyStart(headers); });

    // An interval of 60 s with a timeout of 10 s gives 60 / 10 - 1 = 5; 15 s with 10 s gives 1 - 1
    // = 0. A timeout of 0 also gives 0, which avoids the division by zero.
    const int64_t maxTry = mScrapeTimeoutSeconds > 0 ? std::max<int64_t>(mInterval / mScrapeTimeoutSeconds - 1, 0) : 0;
    std::map<std::string, std::string> headers;
    mScrapeConfigPtr->CopyRequestHeaders(headers);
    std::optional<CurlTLS> tls;
    if (mScrapeConfigPtr->mEnableTLS) {
        tls = mScrapeConfigPtr->mTLS;
    }
    std::shared_ptr<PromResponseFuture> future;
    std::shared_ptr<PromContextFuture> isContextValid;
    {
        // ScheduleNext and Cancel may touch these members from other threads, so they are copied
        // under the lock. If Cancel came first, the request carries futures that are already
        // cancelled.
        std::shared_lock<ReadWriteLock> lock(mLock);
        future = mFuture;
        isContextValid = mIsContextValidFuture;
    }
    auto request
        = std::make_unique<PromHttpRequest>(HttpRequestSpec{.method = "GET",
                                                            .useHttps = mScheme == "https",
                                                            .host = mHost,
                                                            .port = mPort,
                                                            .path = mMetricsPath,
                                                            .header = std::move(headers),
                                                            .timeout = static_cast<uint32_t>(mScrapeTimeoutSeconds),
                                                            .maxTryCnt = static_cast<uint32_t>(maxTry),
                                                            .followRedirects = mScrapeConfigPtr->mFollowRedirects,
                                                            .tls = std::move(tls)},
                                            std::move(response),
                                            std::move(future),
                                            std::move(isContextValid));
    // A scrape past a limit would pass it again.
    request->mRetryCheck = [scraper] { return scraper->MayRetry(); };
    // The job's scrapes share the transfers with the other jobs', and one still waiting
    // for a transfer when its next turn comes is not sent.
    request->mShare = mScrapeConfigPtr->mJobName;
    // The latest moment at which this request may still go out, one interval after its own time:
    // with 15 s, a scrape due at second 100 has until second 115.
    const int64_t nextTurnNs = AddNs(steadyNs, ScaleNs(mInterval, kNanosPerSecond));
    return std::make_unique<HttpRequestTimerEvent>(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steadyNs)), std::move(request),
        [nextTurnNs](std::unique_ptr<AsynHttpRequest>&& r) {
            r->mSendBy = PromRunnerTime(nextTurnNs);
            return PromAddRequest(std::move(r));
        });
}

// Reports one finished scrape: first the counters and the failure line, then the last data and the
// outcome through the scraper. The body may be absent, in which case the size counts as 0 and the
// scraper steps are left out.
void ScrapeScheduler::OnMetricResult(HttpResponse& response, uint64_t sentMs) {
    auto* scraper = response.GetBody<prom::StreamScraper>();
    // A scrape is stamped, and timed, from when it went out: it may have waited for a
    // transfer after its planned time. One that never went out keeps the plan.
    const int64_t startMs = sentMs != 0 ? static_cast<int64_t>(sentMs) : mLatestScrapeTime / 1000000;
    if (scraper != nullptr) {
        scraper->SetScrapeTime(static_cast<uint64_t>(std::max<int64_t>(startMs, 0)));
    }
    const int64_t nowMs = PromSystemNowNs() / 1000000;
    // Both ends are wall-clock times, so a clock set back during the scrape could make the
    // difference negative; it then counts as 0.
    const uint64_t durationMs = static_cast<uint64_t>(std::max<int64_t>(nowMs - startMs, 0));
    const int32_t statusCode = response.GetStatusCode();
    const auto networkStatus = static_cast<uint32_t>(response.GetNetworkStatus().mKind);
    const uint64_t rawSize = scraper != nullptr ? scraper->mRawSize : 0;
    if (mSelfMonitor) {
        const auto statusForClass = static_cast<uint64_t>(std::max<int32_t>(statusCode, 0));
        mSelfMonitor->AddCounter(METRIC_OUT_EVENTS_TOTAL, statusForClass, 1);
        mSelfMonitor->AddCounter(METRIC_OUT_SIZE_BYTES, statusForClass, rawSize);
        mSelfMonitor->AddCounter(METRIC_PLUGIN_PROM_SCRAPE_TIME_MS, statusForClass, durationMs);
    }
    std::string state;
    // A network failure takes precedence over the status code, so a transfer that breaks after a
    // 200 is named by its network error and counts as down.
    if (networkStatus != 0) {
        state = NetworkStatusName(networkStatus);
    } else if (statusCode == HTTP_STATUS_OK) {
        state = NetworkStatusName(0);
    } else {
        state = HttpStatusName(static_cast<uint64_t>(std::max<int32_t>(statusCode, 0)));
    }
    const bool up = networkStatus == 0 && statusCode == HTTP_STATUS_OK;
    // A scrape refused at a limit was told with its reason; the transfer's own failure,
    // which only says the body was not taken, would add a misleading line.
    const bool refused = scraper != nullptr && !scraper->MayRetry();
    if (statusCode != HTTP_STATUS_OK && !refused) {
        if (mFailureLog) {
            // One line per cause and period for all the job's targets, not one per scrape.
            mFailureLog->Note(std::to_string(statusCode) + " " + state,
                              {statusCode, mTargetInfo.mHash, response.GetNetworkStatus().mErrMsg},
                              1,
                              PromSteadyNowNs());
        } else {
            LOG_WARNING(sLogger,
                        ("scrape failed, status code", statusCode)("target", mTargetInfo.mHash)(
                            "curl msg", response.GetNetworkStatus().mErrMsg));
        }
    }
    if (scraper != nullptr) {
        ++scraper->mStreamIndex;
        // What the scraper still holds back is flushed only after a full, successful transfer; a
        // failed scrape still sends its outcome.
        if (up) {
            scraper->FlushCache();
        }
        // The duration goes out in seconds, so 250 ms becomes 0.25. The outcome has to be set
        // before SendMetrics.
        scraper->SetAutoMetricMeta(up, state, static_cast<double>(durationMs) * 0.001);
        scraper->SendMetrics();
        scraper->LeavePending();
        // Capped to fit the 32-bit field: a body of 3000000000 bytes is stored as 2147483647.
        // Until the first report with a scraper the field keeps its initial -1.
        mScrapeResponseSizeBytes.store(
            static_cast<int32_t>(std::min<uint64_t>(rawSize, std::numeric_limits<int32_t>::max())));
        // Read before the Reset below, which puts the scraper back to its starting state.
        AddCounter(mDiscardedEvents, scraper->LinesRefused());
        scraper->Reset();
    }
    AddCounter(mPluginTotalDelayMs, durationMs);
}

} // namespace ferrow
