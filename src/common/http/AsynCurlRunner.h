// The agent's background HTTP client: one thread driving a libcurl multi handle that
// carries every AsynHttpRequest handed to it side by side. Each request comes back to
// its owner exactly once, through OnSendDone on the runner thread, after retries of
// network failures; the runner then deletes it. Requests are taken from the queue as
// soon as they arrive (AddRequest wakes the thread), so a slow transfer never holds
// back the ones queued behind it, up to `async_curl_max_transfers` at once (and a
// tenth of the open-file limit): each transfer holds a socket. Beyond that the waiting
// requests are admitted share by share (a request's mShare: a scrape job, the target
// lists), the share with the fewest transfers first and a few transfers kept free for
// each share that has fewer, so that a share of unanswered requests slows only itself.
// A request whose turn passes while it waits (mSendBy) completes unsent.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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
    // Transfers the share carries now; the runner thread changes it.
    size_t GetInFlight(const std::string& share) const;

    AsynCurlRunner(const AsynCurlRunner&) = delete;
    AsynCurlRunner& operator=(const AsynCurlRunner&) = delete;
    // Drops the queued requests without OnSendDone and waits for the transfers in flight.
    ~AsynCurlRunner();

private:
    AsynCurlRunner() = default;

    // The requests of one share that wait, and how many it carries.
    struct Share {
        std::deque<std::unique_ptr<AsynHttpRequest>> queue;
        size_t inFlight = 0;
        uint64_t lastAdmitted = 0; // admission sequence number, for turns among equals
        std::chrono::steady_clock::time_point lastSeen;
    };

    void Run(CURLM* multi, size_t maxTransfers);
    // Moves into `admitted` the requests the free transfers go to, and into `passed`
    // those whose turn has passed; mQueueMux held.
    void Admit(size_t maxTransfers,
               std::vector<std::unique_ptr<AsynHttpRequest>>& admitted,
               std::vector<std::unique_ptr<AsynHttpRequest>>& passed);
    // Whether a free transfer may go to `share` while the others that carry fewer than
    // their reserve wait for theirs; mQueueMux held.
    bool MayTake(const std::string& share, size_t maxTransfers, std::chrono::steady_clock::time_point now) const;
    // The transfer of a request of `share` ended (or never began).
    void Release(const std::string& share);
    bool AddToMultiHandle(CURLM* multi, std::unique_ptr<AsynHttpRequest>& request);
    void HandleCompletedTransfers(CURLM* multi, int& runningCnt);
    void Complete(std::unique_ptr<AsynHttpRequest>& request);
    // Gives the bodies paused by their sinks another go, kResumePausedMs apart.
    void ResumePaused();

    std::mutex mLifecycleMux; // serialises Init and Stop; guards mThreadRes
    std::future<void> mThreadRes;

    mutable std::mutex mQueueMux; // guards the shares, mMulti and the decision of the thread to end
    std::unordered_map<std::string, Share> mShares;
    size_t mQueued = 0; // requests waiting in all shares
    uint64_t mAdmissions = 0;
    std::chrono::steady_clock::time_point mNextPassedScan;
    CURLM* mMulti = nullptr; // set while a thread runs that can be woken
    std::atomic_bool mStopFlag{false};

    // Easy handles whose body the sink paused (its consumer had no room), and when they
    // were last resumed; the runner thread's alone.
    std::vector<void*> mPaused;
    std::chrono::steady_clock::time_point mLastResume;
    size_t mInMulti = 0; // easy handles in the multi handle; the runner thread's alone
};

} // namespace ferrow
