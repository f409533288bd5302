// A reader-writer lock that serves a waiting writer before new readers, so that a
// writer is never held off by a stream of readers. Used by the metric reader and the
// self-monitor's pipeline bindings.
#pragma once

#include <pthread.h>

namespace ferrow {

class ReadWriteLock {
public:
    ReadWriteLock() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&mLock, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    ~ReadWriteLock() { pthread_rwlock_destroy(&mLock); }
    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;

    // Lockable and SharedLockable, for std::unique_lock and std::shared_lock.
    void lock() { pthread_rwlock_wrlock(&mLock); }
    void unlock() { pthread_rwlock_unlock(&mLock); }
    void lock_shared() { pthread_rwlock_rdlock(&mLock); }
    void unlock_shared() { pthread_rwlock_unlock(&mLock); }

private:
    pthread_rwlock_t mLock;
};

} // namespace ferrow
