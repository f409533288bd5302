#include "host_monitor/ThreadPool.h"

#include <utility>

namespace ferrow {

ThreadPool::ThreadPool(size_t threadCount) : mThreadCount(threadCount) {
}

ThreadPool::~ThreadPool() {
    if (mRunning.load()) {
        Stop();
    }
}

void ThreadPool::Start() {
    mRunning.store(true);
    for (size_t i = 0; i < mThreadCount; ++i) {
        mWorkers.emplace_back(&ThreadPool::Run, this);
    }
}

void ThreadPool::Add(Task task) {
    if (!mRunning.load()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mTasks.push_back(std::move(task));
    }
    mCv.notify_one();
}

void ThreadPool::Stop() {
    {
        // Under the mutex, so a worker about to wait sees the flag or the wake-up.
        std::lock_guard<std::mutex> lock(mMutex);
        mRunning.store(false);
    }
    mCv.notify_all();
    for (std::thread& worker : mWorkers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

void ThreadPool::Run() {
    while (mRunning.load()) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            if (!mTasks.empty()) {
                task = std::move(mTasks.front());
                mTasks.pop_front();
            } else if (mRunning.load()) {
                // One wait: whatever woke the worker, it looks at the flag again.
                mCv.wait(lock);
            }
        }
        if (task) {
            task();
        }
    }
}

} // namespace ferrow
