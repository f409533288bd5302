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

// The transfers kept free for a share that carries fewer: a quarter of the cap split
// among the shares in use, one to four each. A share counts as in use for a while after
// its last request, so that a job scraping once a minute keeps its reserve between. A
// share past its reserve leaves a sixteenth of the cap (at most four) to shares not
// seen yet.
constexpr size_t kMaxReserve = 4;
constexpr auto kShareMemory = std::chrono::minutes(10);
// How often the waiting requests are looked at for turns that passed.
constexpr auto kPassedScanInterval = std::chrono::milliseconds(100);
constexpr int kPassedScanMs = 100;

} // namespace

AsynCurlRunner* AsynCurlRunner::GetInstance() {
    static AsynCurlRunner sInstance;
    return &sInstance;
}

AsynCurlRunner::~AsynCurlRunner() {
    std::unordered_map<std::string, Share> dropped;
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        mStopFlag = true;
        dropped.swap(mShares);
        mQueued = 0;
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
    Share& share = mShares[request->mShare];
    share.lastSeen = std::chrono::steady_clock::now();
    share.queue.push_back(std::move(request));
    ++mQueued;
    if (mMulti != nullptr) {
        curl_multi_wakeup(mMulti);
    }
    return true;
}

size_t AsynCurlRunner::GetQueuedCount() const {
    std::lock_guard<std::mutex> lock(mQueueMux);
    return mQueued;
}

size_t AsynCurlRunner::GetInFlight(const std::string& share) const {
    std::lock_guard<std::mutex> lock(mQueueMux);
    auto it = mShares.find(share);
    return it == mShares.end() ? 0 : it->second.inFlight;
}

bool AsynCurlRunner::MayTake(const std::string& share,
                             size_t maxTransfers,
                             std::chrono::steady_clock::time_point now) const {
    auto inUse = [&](const Share& other) {
        return !other.queue.empty() || other.inFlight > 0 || now - other.lastSeen < kShareMemory;
    };
    size_t total = 0;
    size_t others = 0;
    size_t own = 0;
    for (const auto& [name, other] : mShares) {
        total += other.inFlight;
        if (name == share) {
            own = other.inFlight;
        } else if (inUse(other)) {
            ++others;
        }
    }
    if (total >= maxTransfers) {
        return false;
    }
    // A share below its reserve takes what is free: the shares below theirs split it.
    const size_t reserve = std::clamp<size_t>(maxTransfers / (4 * (others + 1)), 1, kMaxReserve);
    if (own < reserve) {
        return true;
    }
    // Past it, a share leaves free what each other share in use lacks of its reserve,
    // and room for a share that comes later (a job started while another's targets hold
    // every transfer).
    size_t held = std::min(kMaxReserve, maxTransfers / 16);
    for (const auto& [name, other] : mShares) {
        if (name != share && inUse(other) && other.inFlight < reserve) {
            held += reserve - other.inFlight;
        }
    }
    return maxTransfers - total > held;
}

void AsynCurlRunner::Admit(size_t maxTransfers,
                           std::vector<std::unique_ptr<AsynHttpRequest>>& admitted,
                           std::vector<std::unique_ptr<AsynHttpRequest>>& passed) {
    if (mQueued == 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= mNextPassedScan) {
        mNextPassedScan = now + kPassedScanInterval;
        for (auto it = mShares.begin(); it != mShares.end();) {
            Share& share = it->second;
            for (auto r = share.queue.begin(); r != share.queue.end();) {
                if ((*r)->mSendBy <= now) {
                    passed.push_back(std::move(*r));
                    r = share.queue.erase(r);
                    --mQueued;
                } else {
                    ++r;
                }
            }
            // A share long unused is forgotten (its reserve with it).
            if (share.queue.empty() && share.inFlight == 0 && now - share.lastSeen >= kShareMemory) {
                it = mShares.erase(it);
            } else {
                ++it;
            }
        }
    }
    while (mQueued > 0) {
        // The share that carries the fewest, the one admitted least lately among equals.
        Share* best = nullptr;
        for (auto& [name, share] : mShares) {
            if (share.queue.empty()) {
                continue;
            }
            if (best != nullptr
                && (share.inFlight > best->inFlight
                    || (share.inFlight == best->inFlight && share.lastAdmitted >= best->lastAdmitted))) {
                continue;
            }
            if (MayTake(name, maxTransfers, now)) {
                best = &share;
            }
        }
        if (best == nullptr) {
            return;
        }
        std::unique_ptr<AsynHttpRequest> request = std::move(best->queue.front());
        best->queue.pop_front();
        --mQueued;
        if (request->mSendBy <= now) {
            passed.push_back(std::move(request));
            continue;
        }
        ++best->inFlight;
        best->lastAdmitted = ++mAdmissions;
        best->lastSeen = now;
        admitted.push_back(std::move(request));
    }
}

void AsynCurlRunner::Release(const std::string& share) {
    std::lock_guard<std::mutex> lock(mQueueMux);
    auto it = mShares.find(share);
    if (it != mShares.end() && it->second.inFlight > 0) {
        --it->second.inFlight;
        it->second.lastSeen = std::chrono::steady_clock::now();
    }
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
    std::vector<std::unique_ptr<AsynHttpRequest>> admitted;
    std::vector<std::unique_ptr<AsynHttpRequest>> passed;
    while (true) {
        bool waiting = false;
        {
            std::lock_guard<std::mutex> lock(mQueueMux);
            Admit(maxTransfers, admitted, passed);
            waiting = mQueued > 0;
        }
        for (auto& request : passed) {
            LOG_DEBUG(sLogger, ("request not sent, its turn passed, request address", Address(request))(
                                   "host", request->mHost));
            request->mResponse.SetNotSent();
            request->mResponse.SetNetworkStatus(NetworkStatusKind::OtherError,
                                                "not sent: its turn passed while it waited for a transfer");
            Complete(request);
        }
        passed.clear();
        for (auto& request : admitted) {
            LOG_DEBUG(sLogger,
                      ("got request from queue, request address", Address(request))("try cnt", request->mTryCnt));
            if (AddToMultiHandle(multi, request)) {
                ++runningCnt;
            } else {
                Release(request->mShare);
            }
        }
        admitted.clear();

        const size_t carried = mInMulti;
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
            if (mQueued == 0 && mStopFlag) {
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
        if (waiting && mInMulti < carried) {
            continue; // completions made room for requests that wait
        }

        // Returns early on socket activity, on libcurl's own timers and when woken by
        // AddRequest or Stop; requests that wait are looked at for passed turns.
        int waitMs = runningCnt == 0 ? kIdleWaitMs : (mPaused.empty() ? kBusyWaitMs : kResumePausedMs);
        if (waiting) {
            waitMs = std::min(waitMs, kPassedScanMs);
        }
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
    request->OnSending();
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
                // The retry keeps the share's transfer.
                if (AddToMultiHandle(multi, request)) {
                    ++runningCnt;
                } else {
                    Release(request->mShare);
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
        Release(request->mShare);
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
