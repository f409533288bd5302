#include "runner/sink/http/HttpSink.h"

#include <curl/curl.h>
#include <gflags/gflags.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "app_config/AppConfig.h"
#include "collection_pipeline/plugin/interface/HttpFlusher.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueItem.h"
#include "common/IdleWait.h"
#include "common/ThreadEnd.h"
#include "common/ThreadName.h"
#include "common/TimeUtil.h"
#include "common/http/Curl.h"
#include "logger/Logger.h"
#include "monitor/MetricManager.h"
#include "monitor/metric_models/MetricConstants.h"
#include "runner/FlusherRunner.h"
#include "runner/SendingRoad.h"

DEFINE_int32(http_sink_exit_timeout_sec, 5, "");

namespace ferrow {

namespace {

constexpr std::chrono::milliseconds kMultiRetryPause(1000);
constexpr std::chrono::milliseconds kErrorPause(100);
constexpr long kMaxSelectWaitMs = 1999;
constexpr int kDefaultWaitMs = 1000;

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

HttpFlusher* FlusherOf(const SenderQueueItem* item) {
    return static_cast<HttpFlusher*>(item->mFlusher);
}

} // namespace

HttpSink* HttpSink::GetInstance() {
    return &SendingRoad::GetInstance()->Sink();
}

HttpSink::HttpSink(FlusherRunner* runner, CurlCalls calls) : mRunner(runner), mCalls(std::move(calls)) {
}

HttpSink::~HttpSink() {
    {
        std::lock_guard<std::mutex> lock(mMux);
        mStopFlag.store(true);
        WakeLocked();
    }
    // The idle thread waits on the condition, a transfer loop on the multi handle.
    mCond.notify_all();
    if (mThreadRes.valid()) {
        mThreadRes.wait();
    }
}

CURLM* HttpSink::CreateMulti() {
    if (mCalls.createMulti) {
        return mCalls.createMulti();
    }
    InitCurlGlobal();
    return curl_multi_init();
}

void HttpSink::WakeLocked() {
    if (mWakeMulti == nullptr) {
        return;
    }
    if (mCalls.wakeup) {
        mCalls.wakeup(mWakeMulti);
    } else {
        curl_multi_wakeup(mWakeMulti);
    }
}

bool HttpSink::Init() {
    CURLM* multi = CreateMulti();
    if (multi == nullptr) {
        LOG_ERROR(sLogger, ("failed to init http sink", "failed to init curl multi client"));
    }
    if (!mMetricsRecordRef.IsBound()) {
        WriteMetrics::GetInstance()->CreateMetricsRecordRef(
            mMetricsRecordRef, METRIC_CATEGORY_RUNNER, {{METRIC_LABEL_KEY_RUNNER_NAME, "http_sink"}});
        mInItemsTotal = mMetricsRecordRef.CreateCounter("in_items_total");
        mLastRunTime = mMetricsRecordRef.CreateIntGauge("last_run_time");
        mOutSuccessfulItemsTotal = mMetricsRecordRef.CreateCounter("out_successful_items_total");
        mOutFailedItemsTotal = mMetricsRecordRef.CreateCounter("out_failed_items_total");
        mSuccessfulItemTotalResponseTimeMs = mMetricsRecordRef.CreateTimeCounter("successful_response_time_ms");
        mFailedItemTotalResponseTimeMs = mMetricsRecordRef.CreateTimeCounter("failed_response_time_ms");
        mSendingItemsTotal = mMetricsRecordRef.CreateIntGauge("sending_items_total");
        mSendConcurrency = mMetricsRecordRef.CreateIntGauge("send_concurrency");
    }
    SetIntGauge(mSendConcurrency,
                static_cast<uint64_t>(std::max(AppConfig::GetInstance()->GetSendRequestGlobalConcurrency(), 0)));
    mStopFlag.store(false);
    // Without a multi handle the thread keeps trying to make one: nothing could be sent
    // otherwise, and the flusher runner's slots would fill up for good.
    mThreadRes = std::async(std::launch::async, &HttpSink::Run, this, multi);
    return multi != nullptr;
}

void HttpSink::Stop() {
    {
        // The idle thread ends now rather than at its next wake-up.
        std::lock_guard<std::mutex> lock(mMux);
        mStopFlag.store(true);
        mCond.notify_all();
    }
    if (!mThreadRes.valid()) {
        return;
    }
    const int timeout = FLAGS_http_sink_exit_timeout_sec;
    if (timeout > 0 && WaitForThreadEnd(mThreadRes, std::chrono::seconds(timeout))) {
        LOG_INFO(sLogger, ("http sink", "stopped successfully"));
        return;
    }
    LOG_WARNING(sLogger, ("http sink", "forced to stopped"));
}

std::unique_ptr<HttpSinkRequest> HttpSink::TakeRequest() {
    std::lock_guard<std::mutex> lock(mMux);
    if (mQueue.empty()) {
        return nullptr;
    }
    std::unique_ptr<HttpSinkRequest> request = std::move(mQueue.front());
    mQueue.pop_front();
    return request;
}

void HttpSink::LogTaken(const HttpSinkRequest& request) const {
    LOG_TRACE(sLogger,
              ("got item from flusher runner, item address", static_cast<const void*>(request.mItem))(
                  "config-flusher-dst", QueueKeyManager::GetInstance()->GetName(request.mItem->mQueueKey))(
                  "wait time", FormatDurationMs(std::chrono::system_clock::now() - request.mEnqueueTime))(
                  "try cnt", request.mTryCnt));
}

void HttpSink::Run(CURLM* multi) {
    SetThreadName("http_sink");
    LOG_INFO(sLogger, ("http sink", "started"));
    while (multi == nullptr) {
        std::unique_lock<std::mutex> lock(mMux);
        mCond.wait_for(lock, kMultiRetryPause);
        if (mStopFlag.load() && mQueue.empty()) {
            return;
        }
        lock.unlock();
        multi = CreateMulti();
        if (multi != nullptr) {
            LOG_INFO(sLogger, ("http sink", "curl multi client created, sending starts"));
        }
    }
    // As many idle connections are kept as requests may be in flight: libcurl's own
    // bound, four for each transfer still added, closes the oldest connection whenever
    // one comes back after a burst, and the next burst pays new handshakes for it.
    const int32_t concurrency = AppConfig::GetInstance()->GetSendRequestGlobalConcurrency();
    if (concurrency > 0) {
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(concurrency));
    }
    mShare = curl_share_init();
    if (mShare != nullptr && curl_share_setopt(mShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        curl_share_cleanup(mShare);
        mShare = nullptr;
    }
    mReady.store(true);
    while (true) {
        SetIntGauge(mLastRunTime, static_cast<uint64_t>(NowSeconds()));
        std::unique_ptr<HttpSinkRequest> request;
        {
            std::unique_lock<std::mutex> lock(mMux);
            // An enqueue and Stop wake the thread; it has nothing else to look at. A wake of
            // the multi handle now would only cut its next poll short, and nobody may wake a
            // handle that is being cleaned up.
            mWakeMulti = nullptr;
            mCond.wait_for(lock, kIdleRefreshInterval, [this] { return !mQueue.empty() || mStopFlag.load(); });
            if (mQueue.empty()) {
                if (!mStopFlag.load()) {
                    continue;
                }
                lock.unlock();
                mReady.store(false);
                CURLMcode code = curl_multi_cleanup(multi);
                if (code != CURLM_OK) {
                    LOG_ERROR(sLogger,
                              ("failed to cleanup curl multi handle", "exit anyway")("errMsg",
                                                                                    curl_multi_strerror(code)));
                }
                // Every easy handle is gone with its transfer.
                curl_share_cleanup(mShare);
                mShare = nullptr;
                return;
            }
            request = std::move(mQueue.front());
            mQueue.pop_front();
            // Until the thread waits here again, a request queued must end its poll.
            mWakeMulti = multi;
        }
        AddCounter(mInItemsTotal, 1);
        LogTaken(*request);
        if (StartTransfer(multi, request)) {
            SetIntGauge(mSendingItemsTotal, static_cast<uint64_t>(++mSending));
            DriveTransfers(multi);
        }
        // A request that did not start was handled there and is deleted here, once.
    }
}

void HttpSink::DriveTransfers(CURLM* multi) {
    int running = 1;
    while (running != 0) {
        SetIntGauge(mLastRunTime, static_cast<uint64_t>(NowSeconds()));
        CURLMcode code = curl_multi_perform(multi, &running);
        if (code != CURLM_OK) {
            LOG_ERROR(sLogger,
                      ("failed to call curl_multi_perform", "sleep 100ms and retry")("errMsg",
                                                                                    curl_multi_strerror(code)));
            std::this_thread::sleep_for(kErrorPause);
            continue;
        }
        CollectCompletedTransfers(multi, running);

        bool started = false;
        while (std::unique_ptr<HttpSinkRequest> request = TakeRequest()) {
            AddCounter(mInItemsTotal, 1);
            LogTaken(*request);
            if (StartTransfer(multi, request)) {
                ++running;
                SetIntGauge(mSendingItemsTotal, static_cast<uint64_t>(++mSending));
                started = true;
            }
        }
        if (started || running == 0) {
            continue;
        }

        long hint = -1;
        int waitMs = kDefaultWaitMs;
        code = curl_multi_timeout(multi, &hint);
        if (code != CURLM_OK) {
            LOG_WARNING(sLogger,
                        ("failed to call curl_multi_timeout", "use default timeout 1s")("errMsg",
                                                                                       curl_multi_strerror(code)));
        } else if (hint >= 0 && hint <= kMaxSelectWaitMs) {
            waitMs = static_cast<int>(hint);
        }
        // Returns early on socket activity and when a request is queued (WakeLocked);
        // unlike select it has no limit on descriptor numbers.
        code = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
        if (code != CURLM_OK) {
            LOG_ERROR(sLogger, ("failed to call curl_multi_poll", "sleep 100ms")("errMsg", curl_multi_strerror(code)));
            std::this_thread::sleep_for(kErrorPause);
        }
    }
}

bool HttpSink::StartTransfer(CURLM* multi, std::unique_ptr<HttpSinkRequest>& request) {
    SenderQueueItem* item = request->mItem;
    const QueueKey key = item->mQueueKey;
    curl_slist* headers = nullptr;
    CURL* curl = mCalls.createEasy ? mCalls.createEasy(*request, headers)
                                   : CreateCurlHandlerForRequest(*request, request->mResponse, headers);
    const char* failure = nullptr;
    std::string errMsg;
    if (curl == nullptr) {
        curl_slist_free_all(headers);
        failure = "failed to init curl handler";
    } else {
        request->mHeaderList = headers;
        if (mShare != nullptr) {
            curl_easy_setopt(curl, CURLOPT_SHARE, mShare);
        }
        FlusherOf(item)->CustomizeCurlHandle(request.get(), curl);
        curl_easy_setopt(curl, CURLOPT_PRIVATE, request.get());
        request->mLastSendTime = std::chrono::system_clock::now();
        const int code = mCalls.addHandle ? mCalls.addHandle(multi, curl)
                                          : static_cast<int>(curl_multi_add_handle(multi, curl));
        if (code == CURLM_OK) {
            request.release(); // held by the transfer until it finishes
            return true;
        }
        errMsg = curl_multi_strerror(static_cast<CURLMcode>(code));
        curl_easy_cleanup(curl);
        FlusherOf(item)->OnAddHandleFailed(request.get());
        failure = "failed to add the easy curl handle to multi_handle";
    }
    request->mResponse.SetNetworkStatus(NetworkStatusKind::OtherError, failure);
    AddCounter(mOutFailedItemsTotal, 1);
    LOG_ERROR(sLogger,
              ("failed to send request", failure)("errMsg", errMsg)(
                  "action", "put sender queue item back to sender queue")(
                  "item bytes", item->mData.size())("item raw bytes", item->mRawSize)(
                  "config-flusher-dst", QueueKeyManager::GetInstance()->GetName(key))(
                  "sending cnt", mRunner->GetSendingCount()));
    // The last touch of the item: once idle, the flusher runner may send it again.
    mRunner->PutBack(item);
    mRunner->ReleaseSendingSlot();
    return false;
}

void HttpSink::CollectCompletedTransfers(CURLM* multi, int& running) {
    FinishedTransfer done;
    while (NextFinishedTransfer(multi, done)) {
        SetIntGauge(mSendingItemsTotal, static_cast<uint64_t>(--mSending));
        std::unique_ptr<HttpSinkRequest> request(static_cast<HttpSinkRequest*>(done.request));
        if (request == nullptr) {
            continue;
        }
        SenderQueueItem* item = request->mItem;
        // The flusher may remove the item, and with it the last hold on its pipeline and
        // flusher: this copy keeps both until the handling is over. Fixed since the item
        // was made, the field needs no lock.
        const std::shared_ptr<CollectionPipeline> pipeline = item->mPipeline;
        const std::string name = QueueKeyManager::GetInstance()->GetName(item->mQueueKey);
        const auto elapsed = std::chrono::system_clock::now() - request->mLastSendTime;
        HttpResponse& response = request->mResponse;

        if (done.result != CURLE_OK) {
            AddCounter(mOutFailedItemsTotal, 1);
            AddTimeCounter(mFailedItemTotalResponseTimeMs, elapsed);
            SetTransferFailure(response, done.result, done.osErrno);
            const std::string& errMsg = response.GetNetworkStatus().mErrMsg;
            // mMaxTryCnt counts attempts, as in every sender: the flusher that built the
            // request decides about any send beyond them.
            if (IsRetriable(*request, response)) {
                LOG_DEBUG(sLogger,
                          ("failed to send http request", "retry immediately")("item address", static_cast<void*>(item))(
                              "config-flusher-dst", name)("try cnt", request->mTryCnt)("errMsg", errMsg));
                curl_slist_free_all(request->mHeaderList);
                request->mHeaderList = nullptr;
                ++request->mTryCnt;
                // Nothing a failed attempt received may reach the flusher.
                response.Reset();
                if (StartTransfer(multi, request)) {
                    ++running;
                    SetIntGauge(mSendingItemsTotal, static_cast<uint64_t>(++mSending));
                }
                // Not started: handled there, the item is idle again; deleted here, once.
                continue;
            }
            LOG_DEBUG(sLogger,
                      ("failed to send http request", "abort")("item address", static_cast<void*>(item))(
                          "config-flusher-dst", name)("response time", FormatDurationMs(elapsed))(
                          "try cnt", request->mTryCnt)("errMsg", errMsg)("sending cnt", mRunner->GetSendingCount()));
        } else {
            response.SetStatusCode(static_cast<int32_t>(done.statusCode));
            response.SetNetworkStatus(NetworkStatusKind::Success, std::string());
            LOG_TRACE(sLogger,
                      ("send http request succeeded, item address", static_cast<void*>(item))(
                          "config-flusher-dst", name)("response time", FormatDurationMs(elapsed))(
                          "try cnt", request->mTryCnt)("sending cnt", mRunner->GetSendingCount()));
            AddCounter(mOutSuccessfulItemsTotal, 1);
            AddTimeCounter(mSuccessfulItemTotalResponseTimeMs, elapsed);
        }
        // Also for a failure: the item keeps no send time of its own.
        response.SetResponseTime(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        // After the hand-over the item may be gone: nothing here touches it again.
        HttpFlusher* flusher = FlusherOf(item);
        flusher->OnTransferDone(request.get());
        flusher->OnSendDone(response, item);
        mRunner->ReleaseSendingSlot();
    }
}

} // namespace ferrow
