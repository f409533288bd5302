// A one-shot completion of the scraping schedulers: an ordered list of callbacks that
// runs at most once, or never when the future is cancelled first. Callbacks run under
// the future's lock, so a Cancel from another thread waits for them to end; a Cancel
// from inside a running callback (its scheduler was cancelled meanwhile) neither
// blocks nor releases that lock. The callbacks, which hold their scheduler, are
// dropped as soon as the future is done, so no scheduler outlives its last future.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "monitor/ReadWriteLock.h"

namespace ferrow {

template <typename... Args>
class PromFuture {
public:
    using Callback = std::function<bool(Args...)>;

    enum State : int32_t { kPending = 0, kDone = 2 };

    PromFuture() = default;
    PromFuture(const PromFuture&) = delete;
    PromFuture& operator=(const PromFuture&) = delete;

    // Only while the future is still private to its creator.
    void AddDoneCallback(Callback&& callback) { mCallbacks.push_back(std::move(callback)); }

    // Runs the callbacks in order until one returns false (then false); true when all
    // ran, and true without running anything once the future is done. An empty
    // callback throws std::bad_function_call; the future is done all the same.
    bool Process(Args... args) {
        std::vector<Callback> finished;
        bool result = true;
        {
            std::unique_lock<ReadWriteLock> lock(mLock);
            if (mState.load(std::memory_order_relaxed) != kPending) {
                return true;
            }
            mProcessingThread.store(std::this_thread::get_id());
            struct Finish {
                PromFuture& future;
                std::vector<Callback>& finished;
                ~Finish() {
                    future.mState.store(kDone);
                    future.mProcessingThread.store(std::thread::id());
                    finished.swap(future.mCallbacks);
                }
            } finish{*this, finished};
            for (auto& callback : mCallbacks) {
                if (!callback(args...)) {
                    result = false;
                    break;
                }
            }
        }
        // `finished` (and the schedulers its callbacks hold) goes after the lock.
        return result;
    }

    // The future becomes done without running anything more. From inside Process it
    // only marks the future cancelled; Process makes it done as it returns.
    void Cancel() {
        if (mProcessingThread.load() == std::this_thread::get_id()) {
            mCancelled.store(true);
            return;
        }
        std::vector<Callback> dropped;
        {
            std::unique_lock<ReadWriteLock> lock(mLock);
            if (mState.load(std::memory_order_relaxed) == kPending) {
                mState.store(kDone);
                mCancelled.store(true);
            }
            dropped.swap(mCallbacks);
        }
    }

    bool IsDone() const { return mState.load() == kDone; }
    // True when Cancel came before the future was processed to its end.
    bool IsCancelled() const { return mCancelled.load(); }

private:
    std::atomic<int32_t> mState{kPending};
    std::atomic<bool> mCancelled{false};
    // The thread inside Process, so that its own Cancel does not wait for itself.
    std::atomic<std::thread::id> mProcessingThread{};
    ReadWriteLock mLock;
    std::vector<Callback> mCallbacks;
};

} // namespace ferrow
