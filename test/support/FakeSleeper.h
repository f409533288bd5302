// A sleeper for components that take one as a callable next to their clock: every
// sleep blocks until the test releases it or a stop is requested, so the test decides
// when a periodic thread runs its next pass. Safe to use from several threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>

namespace ferrow::test {

class FakeSleeper {
public:
    using Duration = std::chrono::steady_clock::duration;

    // A callable sleeping on this sleeper; the sleeper must outlive it.
    std::function<void(Duration, std::stop_token)> AsFunction() {
        return [this](Duration period, std::stop_token stop) { Sleep(period, stop); };
    }

    // Sleeps entered so far.
    size_t Entered() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntered;
    }
    // Sleeps entered when their stop was already requested: a thread that ends at its
    // stop enters none.
    size_t EnteredAfterStop() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEnteredAfterStop;
    }
    // The period the last sleep asked for.
    Duration LastPeriod() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLastPeriod;
    }
    // True once `count` sleeps were entered; false after `timeout`.
    bool WaitEntered(size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, timeout, [&] { return mEntered >= count; });
    }
    // Ends the sleeps entered so far; returns their count.
    size_t Release() {
        size_t entered = 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            entered = mEntered;
            mReleased = entered;
        }
        mChanged.notify_all();
        return entered;
    }
    // Ends the sleep in progress and waits until the sleeper is entered again: one
    // whole pass of the sleeping thread has run. False after `timeout`.
    bool RunPass(std::chrono::milliseconds timeout) { return WaitEntered(Release() + 1, timeout); }

private:
    void Sleep(Duration period, std::stop_token stop) {
        std::unique_lock<std::mutex> lock(mMutex);
        const size_t ticket = ++mEntered;
        if (stop.stop_requested()) {
            ++mEnteredAfterStop;
        }
        mLastPeriod = period;
        mChanged.notify_all();
        mChanged.wait(lock, stop, [&] { return mReleased >= ticket; });
    }

    mutable std::mutex mMutex;
    mutable std::condition_variable_any mChanged;
    size_t mEntered = 0;
    size_t mReleased = 0;
    size_t mEnteredAfterStop = 0;
    Duration mLastPeriod{};
};

} // namespace ferrow::test
