// The agent's background HTTP client: one thread driving a libcurl multi handle that
// carries every AsynHttpRequest handed to it side by side. Each request comes back to
// its owner exactly once, through OnSendDone on the runner thread, after retries of
// network failures; the runner then deletes it. Requests are taken from the queue as
// soon as they arrive (AddRequest wakes the thread), so a slow transfer never holds
// back the ones queued behind it, up to `async_curl_max_transfers` at once (and a
// tenth of the open-file limit): each transfer holds a socket, and the rest wait in
// the order they came.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "common/http/HttpRequest.h"

// libcurl's own spelling of a multi handle; repeating the typedef is harmless.
typedef void CURLM;

namespace ferrow {

class AsynCurlRunner {
public:
    static AsynCurlRunner* GetInstance();

    // Starts the thread; false (and an ERROR line) when libcurl gives no multi handle.
    // While the thread of an earlier start still drains, that thread is kept.
    bool Init();
    // Queues the request (also before Init); always true.
    bool AddRequest(std::unique_ptr<AsynHttpRequest>&& request);
    // Asks the thread to end once the queue and the transfers are done and waits for
    // it at most 1 s; nothing in flight is cancelled.
    void Stop();
    // Requests waiting to be handed to libcurl.
    size_t GetQueuedCount() const;

    AsynCurlRunner(const AsynCurlRunner&) = delete;
    AsynCurlRunner& operator=(const AsynCurlRunner&) = delete;
    // Drops the queued requests without OnSendDone and waits for the transfers in flight.
    ~AsynCurlRunner();

private:
    AsynCurlRunner() = default;

    void Run(CURLM* multi, size_t maxTransfers);
    bool AddToMultiHandle(CURLM* multi, std::unique_ptr<AsynHttpRequest>& request);
    void HandleCompletedTransfers(CURLM* multi, int& runningCnt);
    void Complete(std::unique_ptr<AsynHttpRequest>& request);
    // Gives the bodies paused by their sinks another go, kResumePausedMs apart.
    void ResumePaused();

    std::mutex mLifecycleMux; // serialises Init and Stop; guards mThreadRes
    std::future<void> mThreadRes;

    mutable std::mutex mQueueMux; // guards the queue, mMulti and the decision of the thread to end
    std::deque<std::unique_ptr<AsynHttpRequest>> mQueue;
    CURLM* mMulti = nullptr; // set while a thread runs that can be woken
    std::atomic_bool mStopFlag{false};

    // Easy handles whose body the sink paused (its consumer had no room), and when they
    // were last resumed; the runner thread's alone.
    std::vector<void*> mPaused;
    std::chrono::steady_clock::time_point mLastResume;
    size_t mInMulti = 0; // easy handles in the multi handle; the runner thread's alone
};

} // namespace ferrow
