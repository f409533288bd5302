// A fixed number of worker threads taking argument-less tasks from one first-in,
// first-out queue; the host monitor's collections run on it. A stopped pool keeps the
// tasks no worker took, and runs them if it is started again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ferrow {

class ThreadPool {
public:
    using Task = std::function<void()>;

    explicit ThreadPool(size_t threadCount);
    // Stops a running pool; tasks still queued are destroyed unrun.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Starts a fresh set of workers. Start and Stop must not run at the same time.
    void Start();
    // Queues the task when the pool runs; otherwise drops it silently. Tasks must not
    // throw. Any thread.
    void Add(Task task);
    // Wakes every worker and joins them; a running task completes, queued ones stay.
    // Never from a worker of this pool.
    void Stop();

    bool IsRunning() const { return mRunning.load(); }
    size_t ThreadCount() const { return mThreadCount; }
    // Worker handles held, joined ones included (each Start appends a set).
    size_t WorkerCount() const { return mWorkers.size(); }

private:
    void Run();

    std::atomic<bool> mRunning{false};
    std::mutex mMutex;
    std::condition_variable mCv;
    const size_t mThreadCount;
    std::vector<std::thread> mWorkers;
    std::deque<Task> mTasks;
};

} // namespace ferrow
