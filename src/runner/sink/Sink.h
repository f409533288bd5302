// The queue in front of a sending thread: the flusher runner appends requests, the
// sink's own thread takes them from the front. No bound of its own: the flusher
// runner's cap on requests in flight limits it.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace ferrow {

template <typename T>
class Sink {
public:
    virtual bool Init() = 0;
    virtual void Stop() = 0;

    void EnqueueRequest(std::unique_ptr<T>&& request) {
        std::lock_guard<std::mutex> lock(mMux);
        mQueue.push_back(std::move(request));
        mCond.notify_all();
        WakeLocked();
    }

protected:
    ~Sink() = default;

    // Called under the queue lock after a request was queued, for a sink whose thread
    // may be waiting elsewhere than on the condition variable.
    virtual void WakeLocked() {}

    std::deque<std::unique_ptr<T>> mQueue;
    std::mutex mMux;
    std::condition_variable mCond;
};

} // namespace ferrow
