// The thread and pause protocol both pollers share: a loop of iterations with a pause
// between them that a stop ends at once, a hold that parks the loop between two
// iterations, and a stop that joins. The hold is a flag and a condition variable rather
// than a mutex kept across two calls, so HoldOn and Resume may come from different
// threads; a hold taken before the thread runs stays in force. Both pollers leave alone
// the directories whose changes inotify reports.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "file_server/FileCollectionThread.h"

namespace ferrow {

class PollingThread : public FileCollectionThread {
public:
    // The texts a poller logs its life cycle with.
    struct Names {
        const char* pause;       // "... pause": starts / succeeded
        const char* resume;      // "... resume": starts / succeeded
        const char* started;     // (started, "started") when the loop begins
        const char* joinFailed;  // error key when the join fails
        const char* stopped;     // (stopped, "stop") after Stop
        const char* loopDone;    // logged when the loop ends
        bool loopDoneAtInfo;     // else at debug level, with an empty value
        const char* loopDoneValue;
        const char* thread;      // the thread's name
    };

    explicit PollingThread(const Names& names) : mNames(names) {}
    ~PollingThread() override;
    PollingThread(const PollingThread&) = delete;
    PollingThread& operator=(const PollingThread&) = delete;

    // Prepares the poller (OnStart) and starts its thread; a second call while running
    // does nothing, so two starts never race two loops over one cache.
    void Start() override;
    // Start without the thread, for tests that drive iterations themselves.
    void StartWithoutThreadForTest();
    // Returns once no iteration runs; none starts until Resume.
    void HoldOn() override;
    void Resume() override;
    // Ends the loop after its current iteration, or its pause at once, and joins it (no
    // time-out; while held, only after Resume). The agent never calls it.
    void Stop();
    bool IsRunning() const { return mRunningFlag.load(); }
    // From HoldOn's start until Resume.
    bool IsHeld() const { return mHoldOnFlag.load(); }
    // Waits until `count` iterations have ended since Start, at most `timeout`; true if
    // they have. Tests use it instead of holding the poller again and again, which can
    // keep a slow thread out of its iteration.
    bool WaitForIterationsForTest(uint64_t count, std::chrono::milliseconds timeout);

    // Since when inotify reports every change in a directory, -1 when it does not
    // (empty: never). Before Start.
    using CoverageStart = std::function<int64_t(const std::string& dir)>;
    void SetInotifyCoverage(CoverageStart start) { mCoverageStart = std::move(start); }
    // Whether the files of the directory go without polling: inotify has covered it
    // for longer than ignore_file_modify_timeout plus two directory iterations. Until
    // then a file that was recent when its watch began may still need its first
    // modification event from the pollers, as the existing-file scan is capped.
    bool IsCoveredByInotify(const std::string& dir) const;

protected:
    friend class PollingIterationScope;

    // Runs before the thread starts, with the running flag set.
    virtual void OnStart() = 0;
    // One iteration, gated by the hold: the poller's own work runs between these two.
    void EnterIteration();
    void LeaveIteration();
    // Scans test this before every configuration, directory entry or record.
    bool ShouldGoOn() const { return mRunningFlag.load() && !mHoldOnFlag.load(); }

    virtual void RunIteration() = 0;
    // The pause between two iterations, in milliseconds, read at each pause.
    virtual int64_t IntervalMs() const = 0;

    std::atomic<bool> mRunningFlag{false};
    std::atomic<bool> mHoldOnFlag{false};

private:
    void Polling();
    // Clears the running flag and ends a pause in progress.
    void EndPause();

    const Names mNames;
    std::mutex mGateMutex;
    std::condition_variable mGate;
    bool mInIteration = false;
    uint64_t mIterationsDone = 0; // guarded by mGateMutex
    std::mutex mPauseMutex;
    std::condition_variable mPauseEnd;
    CoverageStart mCoverageStart;
    std::thread mPollingThread;
};

// Gates one iteration for its scope.
class PollingIterationScope {
public:
    explicit PollingIterationScope(PollingThread& thread);
    ~PollingIterationScope();
    PollingIterationScope(const PollingIterationScope&) = delete;
    PollingIterationScope& operator=(const PollingIterationScope&) = delete;

private:
    PollingThread& mThread;
};

} // namespace ferrow
