#include "common/http/AsynCurlRunner.h"

#include <curl/curl.h>
#include <gflags/gflags.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "common/IdleWait.h"
#include "common/ThreadName.h"
#include "common/http/Curl.h"
#include "logger/Logger.h"

DEFINE_int32(async_curl_max_transfers,
             1024,
             "most transfers the asynchronous HTTP runner carries at once; the rest wait in order");

namespace ferrow {

namespace {

// Each transfer holds a socket: the runner keeps to a tenth of the open-file limit
// whatever the flag says, so that readers, sinks and the log keep theirs.
constexpr rlim_t kOpenFilesPerTransfer = 10;
constexpr size_t kMinTransfers = 16;

size_t TransferCap() {
    size_t cap = static_cast<size_t>(std::max(FLAGS_async_curl_max_transfers, 1));
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        cap = std::min<size_t>(cap, std::max<size_t>(limit.rlim_cur / kOpenFilesPerTransfer, kMinTransfers));
    }
    return cap;
}

// AddRequest and Stop wake the poll, and libcurl's own timers end it while transfers
// run: an idle runner has nothing to look at before then.
constexpr int kIdleWaitMs = static_cast<int>(std::chrono::milliseconds(kIdleRefreshInterval).count());
constexpr int kBusyWaitMs = 1000;
// A paused body waits for room where only its own transfer waits; it is offered
// again this often.
constexpr int kResumePausedMs = 10;

const void* Address(const std::unique_ptr<AsynHttpRequest>& request) {
    return static_cast<const void*>(request.get());
}

} // namespace

AsynCurlRunner* AsynCurlRunner::GetInstance() {
    static AsynCurlRunner sInstance;
    return &sInstance;
}

AsynCurlRunner::~AsynCurlRunner() {
    std::deque<std::unique_ptr<AsynHttpRequest>> dropped;
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        mStopFlag = true;
        dropped.swap(mQueue);
        if (mMulti != nullptr) {
            curl_multi_wakeup(mMulti);
        }
    }
    if (mThreadRes.valid()) {
        mThreadRes.wait();
    }
}

bool AsynCurlRunner::Init() {
    std::lock_guard<std::mutex> lifecycle(mLifecycleMux);
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        if (mMulti != nullptr) {
            // The thread of an earlier start has not decided to end: it carries on.
            mStopFlag = false;
            return true;
        }
    }
    if (mThreadRes.valid()) {
        // That thread has decided to end and only cleans up its multi handle.
        mThreadRes.wait();
    }
    InitCurlGlobal();
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        LOG_ERROR(sLogger, ("failed to init async curl runner", "failed to init curl client"));
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        mMulti = multi;
        mStopFlag = false;
    }
    mThreadRes = std::async(std::launch::async, &AsynCurlRunner::Run, this, multi, TransferCap());
    return true;
}

bool AsynCurlRunner::AddRequest(std::unique_ptr<AsynHttpRequest>&& request) {
    std::lock_guard<std::mutex> lock(mQueueMux);
    mQueue.push_back(std::move(request));
    if (mMulti != nullptr) {
        curl_multi_wakeup(mMulti);
    }
    return true;
}

size_t AsynCurlRunner::GetQueuedCount() const {
    std::lock_guard<std::mutex> lock(mQueueMux);
    return mQueue.size();
}

void AsynCurlRunner::Stop() {
    std::lock_guard<std::mutex> lifecycle(mLifecycleMux);
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        mStopFlag = true;
        if (mMulti != nullptr) {
            curl_multi_wakeup(mMulti);
        }
    }
    if (!mThreadRes.valid()) {
        return;
    }
    if (mThreadRes.wait_for(std::chrono::seconds(1)) == std::future_status::ready) {
        mThreadRes.get();
        LOG_INFO(sLogger, ("async curl runner", "stopped successfully"));
    } else {
        LOG_WARNING(sLogger, ("async curl runner", "forced to stopped"));
    }
}

void AsynCurlRunner::Run(CURLM* multi, size_t maxTransfers) {
    SetThreadName("async_curl");
    int runningCnt = 0;
    std::deque<std::unique_ptr<AsynHttpRequest>> arrived;
    while (true) {
        // Requests are admitted in the order they were added while fewer than
        // maxTransfers are carried (each holds a socket); the rest wait in the queue.
        const size_t room = maxTransfers - std::min(maxTransfers, mInMulti);
        if (room > 0) {
            std::lock_guard<std::mutex> lock(mQueueMux);
            const size_t take = std::min(room, mQueue.size());
            std::move(mQueue.begin(), mQueue.begin() + static_cast<std::ptrdiff_t>(take), std::back_inserter(arrived));
            mQueue.erase(mQueue.begin(), mQueue.begin() + static_cast<std::ptrdiff_t>(take));
        }
        for (auto& request : arrived) {
            LOG_DEBUG(sLogger,
                      ("got request from queue, request address", Address(request))("try cnt", request->mTryCnt));
            if (AddToMultiHandle(multi, request)) {
                ++runningCnt;
            }
        }
        arrived.clear();

        if (runningCnt > 0) {
            CURLMcode code = curl_multi_perform(multi, &runningCnt);
            if (code != CURLM_OK) {
                LOG_ERROR(sLogger,
                          ("failed to call curl_multi_perform", "sleep 100ms and retry")("errMsg",
                                                                                        curl_multi_strerror(code)));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            HandleCompletedTransfers(multi, runningCnt);
            ResumePaused();
        }

        if (runningCnt == 0 && mStopFlag) {
            std::unique_lock<std::mutex> lock(mQueueMux);
            if (mQueue.empty() && mStopFlag) {
                mMulti = nullptr; // from now on nobody wakes this handle
                lock.unlock();
                CURLMcode code = curl_multi_cleanup(multi);
                if (code != CURLM_OK) {
                    LOG_ERROR(sLogger,
                              ("failed to cleanup curl multi handle", "exit anyway")("errMsg",
                                                                                    curl_multi_strerror(code)));
                }
                return;
            }
            continue;
        }
        if (mInMulti < maxTransfers) {
            std::lock_guard<std::mutex> lock(mQueueMux);
            if (!mQueue.empty()) {
                continue; // completions made room for requests that wait
            }
        }

        // Returns early on socket activity, on libcurl's own timers and when woken by
        // AddRequest or Stop.
        const int waitMs = runningCnt == 0 ? kIdleWaitMs : (mPaused.empty() ? kBusyWaitMs : kResumePausedMs);
        CURLMcode code = curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
        if (code != CURLM_OK) {
            LOG_ERROR(sLogger, ("failed to call curl_multi_poll", "sleep 100ms")("errMsg", curl_multi_strerror(code)));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

bool AsynCurlRunner::AddToMultiHandle(CURLM* multi, std::unique_ptr<AsynHttpRequest>& request) {
    if (!request->mUploadFilePath.empty()) {
        request->mResponse.SetNetworkStatus(NetworkStatusKind::OtherError,
                                            "file upload is not supported by this sender");
        LOG_ERROR(sLogger,
                  ("failed to send request", "file upload is not supported by this sender")("request address",
                                                                                           Address(request)));
        Complete(request);
        return false;
    }
    curl_slist* headers = nullptr;
    CURL* curl = CreateCurlHandlerForRequest(*request, request->mResponse, headers);
    if (curl == nullptr) {
        request->mResponse.SetNetworkStatus(NetworkStatusKind::OtherError, "failed to init curl handler");
        LOG_ERROR(sLogger,
                  ("failed to send request", "failed to init curl handler")("request address", Address(request)));
        Complete(request);
        return false;
    }
    request->mHeaderList = headers;
    request->mResponse.SetPauseNote(&mPaused, curl);
    curl_easy_setopt(curl, CURLOPT_PRIVATE, request.get());
    request->mLastSendTime = std::chrono::system_clock::now();
    CURLMcode code = curl_multi_add_handle(multi, curl);
    if (code != CURLM_OK) {
        request->mResponse.SetNetworkStatus(NetworkStatusKind::OtherError,
                                            "failed to add the easy curl handle to multi_handle");
        LOG_ERROR(sLogger,
                  ("failed to send request", "failed to add the easy curl handle to multi_handle")(
                      "errMsg", curl_multi_strerror(code))("request address", Address(request)));
        curl_easy_cleanup(curl);
        curl_slist_free_all(request->mHeaderList);
        request->mHeaderList = nullptr;
        Complete(request);
        return false;
    }
    request.release(); // owned by the easy handle until the transfer completes
    ++mInMulti;
    return true;
}

void AsynCurlRunner::HandleCompletedTransfers(CURLM* multi, int& runningCnt) {
    FinishedTransfer done;
    while (NextFinishedTransfer(multi, done)) {
        std::unique_ptr<AsynHttpRequest> request(static_cast<AsynHttpRequest*>(done.request));
        const auto result = static_cast<CURLcode>(done.result);
        // A transfer may end while paused (its time-out): it is resumed no more.
        std::erase(mPaused, done.handle);
        --mInMulti;
        if (request == nullptr) {
            continue;
        }
        curl_slist_free_all(request->mHeaderList);
        request->mHeaderList = nullptr;
        HttpResponse& response = request->mResponse;
        if (result != CURLE_OK) {
            SetTransferFailure(response, done.result, done.osErrno);
            const std::string& errMsg = response.GetNetworkStatus().mErrMsg;
            if (IsRetriable(*request, response) && request->IsRetryAllowed()) {
                LOG_DEBUG(sLogger,
                          ("failed to send http request", "retry immediately")("request address", Address(request))(
                              "host", request->mHost)("try cnt", request->mTryCnt)("errMsg", errMsg));
                ++request->mTryCnt;
                // Nothing a failed attempt received may reach the owner.
                response.Reset();
                if (AddToMultiHandle(multi, request)) {
                    ++runningCnt;
                }
                continue;
            }
            LOG_DEBUG(sLogger,
                      ("failed to send http request", "abort")("request address", Address(request))(
                          "host", request->mHost)("try cnt", request->mTryCnt)("errMsg", errMsg));
        } else {
            response.SetStatusCode(static_cast<int32_t>(done.statusCode));
            response.SetResponseTime(done.totalUs / 1000);
            response.SetNetworkStatus(NetworkStatusKind::Success, std::string());
            LOG_DEBUG(sLogger,
                      ("send http request succeeded, request address", Address(request))("host", request->mHost)(
                          "response time", std::to_string(response.GetResponseTimeMs()) + "ms")(
                          "try cnt", request->mTryCnt)("errMsg", curl_easy_strerror(result)));
        }
        Complete(request);
    }
}

void AsynCurlRunner::ResumePaused() {
    const auto now = std::chrono::steady_clock::now();
    if (mPaused.empty() || now - mLastResume < std::chrono::milliseconds(kResumePausedMs)) {
        return;
    }
    mLastResume = now;
    // A sink that still has no room pauses again, noting its handle anew.
    std::vector<void*> paused;
    paused.swap(mPaused);
    for (void* handle : paused) {
        curl_easy_pause(static_cast<CURL*>(handle), CURLPAUSE_CONT);
    }
}

void AsynCurlRunner::Complete(std::unique_ptr<AsynHttpRequest>& request) {
    // An owner's failure must not end the thread that carries everybody's requests.
    try {
        request->OnSendDone(request->mResponse);
    } catch (const std::exception& e) {
        LOG_ERROR(sLogger,
                  ("exception in send done callback", "request dropped")("request address", Address(request))(
                      "errMsg", e.what()));
    } catch (...) {
        LOG_ERROR(sLogger,
                  ("exception in send done callback", "request dropped")("request address", Address(request))(
                      "errMsg", "unknown exception"));
    }
}

} // namespace ferrow
