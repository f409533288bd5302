// A fixed ring of N requests between one producer thread and one consumer thread: the
// polling form retries on a short sleep, the semaphore form blocks on free and filled
// slot counts. One slot always stays free, so that a full ring and an empty one differ.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace ferrow {

template <typename T, size_t N>
class AbstractCircularBuffer {
public:
    virtual ~AbstractCircularBuffer() = default;
    virtual bool TryPush(const T& item) = 0;
    virtual void Push(const T& item) = 0;
    virtual bool TryPop(T& item) = 0;
    virtual void Pop(T& item) = 0;
    virtual size_t Size() = 0;
};

template <typename T, size_t N>
class CircularBuffer : public AbstractCircularBuffer<T, N> {
public:
    bool TryPush(const T& item) override {
        const size_t write = mWriteIndex.load(std::memory_order_relaxed);
        const size_t next = (write + 1) % (N + 1);
        if (next == mReadIndex.load(std::memory_order_acquire)) {
            return false;
        }
        mSlots[write] = item;
        // The slot is written before the consumer can see the new index.
        mWriteIndex.store(next, std::memory_order_release);
        mCount.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    void Push(const T& item) override {
        while (!TryPush(item)) {
            Pause();
        }
    }
    bool TryPop(T& item) override {
        const size_t read = mReadIndex.load(std::memory_order_relaxed);
        if (read == mWriteIndex.load(std::memory_order_acquire)) {
            return false;
        }
        item = mSlots[read];
        // The slot is copied out before the producer may write it again.
        mReadIndex.store((read + 1) % (N + 1), std::memory_order_release);
        mCount.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }
    void Pop(T& item) override {
        while (!TryPop(item)) {
            Pause();
        }
    }
    size_t Size() override { return static_cast<size_t>(mCount.load(std::memory_order_relaxed)); }

private:
    void Pause() const {
        if (mRetryIntervalUs >= 1) {
            std::this_thread::sleep_for(std::chrono::microseconds(mRetryIntervalUs));
        }
    }

    int32_t mRetryIntervalUs = 10;
    std::atomic<size_t> mWriteIndex{0};
    std::atomic<size_t> mReadIndex{0};
    std::array<T, N + 1> mSlots{};
    std::atomic<int64_t> mCount{0};
};

template <typename T, size_t N>
class CircularBufferSem : public CircularBuffer<T, N> {
public:
    // Waits for a free slot.
    void Push(const T& item) override {
        mFree.Wait();
        CircularBuffer<T, N>::TryPush(item);
        mFilled.Post();
    }
    // Waits for a filled slot.
    void Pop(T& item) override {
        mFilled.Wait();
        CircularBuffer<T, N>::TryPop(item);
        mFree.Post();
    }
    // The non-blocking forms keep both counts in step with the ring.
    bool TryPush(const T& item) override {
        if (!mFree.TryWait()) {
            return false;
        }
        CircularBuffer<T, N>::TryPush(item);
        mFilled.Post();
        return true;
    }
    bool TryPop(T& item) override {
        if (!mFilled.TryWait()) {
            return false;
        }
        CircularBuffer<T, N>::TryPop(item);
        mFree.Post();
        return true;
    }

private:
    class Semaphore {
    public:
        explicit Semaphore(int64_t count) : mCount(count) {}
        void Wait() {
            std::unique_lock<std::mutex> lock(mMutex);
            mCondition.wait(lock, [this] { return mCount > 0; });
            --mCount;
        }
        bool TryWait() {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mCount <= 0) {
                return false;
            }
            --mCount;
            return true;
        }
        void Post() {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                ++mCount;
            }
            mCondition.notify_one();
        }

    private:
        std::mutex mMutex;
        std::condition_variable mCondition;
        int64_t mCount;
    };

    Semaphore mFree{static_cast<int64_t>(N)};
    Semaphore mFilled{0};
};

} // namespace ferrow
