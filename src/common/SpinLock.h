// A one-byte lock for very short critical sections (a few loads and stores), where a
// mutex would cost more than the work it guards.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>

namespace ferrow {

class SpinLock {
public:
    SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() {
        for (unsigned attempt = 0; mFlag.exchange(1, std::memory_order_acquire) == 1; ++attempt) {
            if (attempt % 2 == 0) {
                sched_yield();
            } else {
                int oldState = 0;
                pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
                struct timespec ts = {0, 1000};
                nanosleep(&ts, nullptr);
                pthread_setcancelstate(oldState, nullptr);
            }
        }
    }
    void unlock() { mFlag.store(0, std::memory_order_release); }

private:
    std::atomic<unsigned char> mFlag{0};
};

} // namespace ferrow
