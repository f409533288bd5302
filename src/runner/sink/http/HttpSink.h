// The HTTP sink: one thread driving one libcurl multi handle that carries every request
// the flusher runner queues. A failed transfer is retried at once up to the request's
// maximum try count of attempts (the agent's flushers ask for one and decide about
// resends themselves); a finished request goes to its item's flusher (OnTransferDone, then
// OnSendDone) on this thread, and each request that leaves the sink releases one
// sending slot of the flusher runner. The agent's sink is the agent's sending road's
// (SendingRoad) and lives until the process ends.
#pragma once

#include <gflags/gflags_declare.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>

#include "monitor/metric_models/MetricRecord.h"
#include "runner/sink/Sink.h"
#include "runner/sink/http/HttpSinkRequest.h"

DECLARE_int32(http_sink_exit_timeout_sec);

typedef void CURL;
typedef void CURLM;
typedef void CURLSH;

namespace ferrow {

class FlusherRunner;

class HttpSink : public Sink<HttpSinkRequest> {
public:
    // The libcurl calls a test can make fail or count; an empty member keeps libcurl's own.
    struct CurlCalls {
        std::function<CURLM*()> createMulti;
        std::function<CURL*(HttpSinkRequest&, curl_slist*&)> createEasy;
        // A libcurl multi result code; 0 added.
        std::function<int(CURLM*, CURL*)> addHandle;
        // Ends the multi handle's poll.
        std::function<void(CURLM*)> wakeup;
    };

    static HttpSink* GetInstance();

    // The agent uses GetInstance; a sending road, or a test, builds one that releases
    // the slots of `runner`, its road's, which may still be under construction.
    explicit HttpSink(FlusherRunner* runner, CurlCalls calls = {});
    // Deletes the requests still queued; waits for a thread still running.
    ~HttpSink();
    HttpSink(const HttpSink&) = delete;
    HttpSink& operator=(const HttpSink&) = delete;

    // Starts the thread. False, logged, when no multi handle can be created yet: the
    // thread then keeps trying once a second, and sending starts once one is made.
    bool Init() override;
    // Lets the thread finish what it holds and waits up to http_sink_exit_timeout_sec.
    void Stop() override;

    // True while the thread has its multi handle.
    bool IsReady() const { return mReady.load(); }

private:
    void Run(CURLM* multi);
    void DriveTransfers(CURLM* multi);
    // True when the transfer runs (the pointer is then released); false leaves the
    // request, already handled, with the caller, who deletes it.
    bool StartTransfer(CURLM* multi, std::unique_ptr<HttpSinkRequest>& request);
    void CollectCompletedTransfers(CURLM* multi, int& running);
    // Takes the front request; null when the queue is empty.
    std::unique_ptr<HttpSinkRequest> TakeRequest();
    void LogTaken(const HttpSinkRequest& request) const;
    CURLM* CreateMulti();
    void WakeLocked() override;

    FlusherRunner* mRunner;
    CurlCalls mCalls;
    std::future<void> mThreadRes;
    std::atomic<bool> mStopFlag{false};
    std::atomic<bool> mReady{false};
    // The multi handle a queued request wakes: set while the thread drives transfers, null
    // while it waits on the condition; guarded by the queue lock.
    CURLM* mWakeMulti = nullptr;
    // Transfers running; sink thread only.
    int64_t mSending = 0;
    // The TLS sessions every transfer of the sink shares, so that a new connection to a
    // service resumes an earlier session instead of a full handshake; sink thread only
    // (the transfers run on it), null when libcurl gives none.
    CURLSH* mShare = nullptr;

    MetricsRecordRef mMetricsRecordRef;
    CounterPtr mInItemsTotal;
    IntGaugePtr mLastRunTime;
    CounterPtr mOutSuccessfulItemsTotal;
    CounterPtr mOutFailedItemsTotal;
    TimeCounterPtr mSuccessfulItemTotalResponseTimeMs;
    TimeCounterPtr mFailedItemTotalResponseTimeMs;
    IntGaugePtr mSendingItemsTotal;
    IntGaugePtr mSendConcurrency;
};

} // namespace ferrow
