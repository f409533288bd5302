/*
 * Runs a poller's iterations on its own thread and lets other threads park or end that loop. Two
 * separate waits carry the control: the gate pairs HoldOn and Resume with the scope object a
 * poller puts around its iteration, and the pause wait between iterations is the one a stop cuts
 * short. The running flag decides whether the loop goes round again; the hold flag only keeps the
 * next iteration from entering.
 */
#include "file_server/polling/PollingThread.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <system_error>

#include "common/ThreadName.h"
#include "file_server/FileServerClock.h"
#include "logger/Logger.h"

DECLARE_int32(ignore_file_modify_timeout);
DECLARE_int32(dirfile_check_interval_ms);

namespace ferrow {

PollingThread::~PollingThread() {
    // A std::thread destroyed while still joinable ends the process, so the loop is ended and
    // joined here if Stop has not done it.
    EndPause();
    if (mPollingThread.joinable()) {
        mPollingThread.join();
    }
}

void PollingThread::Start() {
    bool expected = false;
    if (!mRunningFlag.compare_exchange_strong(expected, true)) {
        return;
    }
    // OnStart finishes before the thread exists, so the loop sees all it prepared without further
    // locking.
    OnStart();
    mPollingThread = std::thread([this] {
        SetThreadName(mNames.thread);
        Polling();
    });
}

void PollingThread::StartWithoutThreadForTest() {
    bool expected = false;
    if (mRunningFlag.compare_exchange_strong(expected, true)) {
        OnStart();
    }
}

void PollingThread::EndPause() {
    {
        // The flag changes under the pause mutex so that the notification cannot fall between the
        // waiter's test of the flag and its sleep, which would leave Stop waiting for the rest of
        // the interval.
        std::lock_guard<std::mutex> lock(mPauseMutex);
        mRunningFlag.store(false);
    }
    mPauseEnd.notify_all();
}

void PollingThread::Stop() {
    EndPause();
    if (mPollingThread.joinable()) {
        try {
            mPollingThread.join();
        } catch (const std::system_error&) {
            LOG_ERROR(sLogger, (mNames.joinFailed, "0"));
        }
    }
    LOG_INFO(sLogger, (mNames.stopped, "stop"));
}

void PollingThread::HoldOn() {
    LOG_INFO(sLogger, (mNames.pause, "starts"));
    {
        std::unique_lock<std::mutex> lock(mGateMutex);
        // Raised before the wait: scans that test ShouldGoOn break off early, and no further
        // iteration passes the gate. Called from inside an iteration, this would wait for itself
        // forever.
        mHoldOnFlag.store(true);
        mGate.wait(lock, [this] { return !mInIteration; });
    }
    LOG_INFO(sLogger, (mNames.pause, "succeeded"));
}

void PollingThread::Resume() {
    LOG_INFO(sLogger, (mNames.resume, "starts"));
    {
        std::lock_guard<std::mutex> lock(mGateMutex);
        mHoldOnFlag.store(false);
    }
    mGate.notify_all();
    LOG_INFO(sLogger, (mNames.resume, "succeeded"));
}

void PollingThread::EnterIteration() {
    std::unique_lock<std::mutex> lock(mGateMutex);
    mGate.wait(lock, [this] { return !mHoldOnFlag.load(); });
    // Set under the same lock as the test above, so HoldOn either sees this iteration and waits
    // for it or stops it from entering.
    mInIteration = true;
}

void PollingThread::LeaveIteration() {
    {
        std::lock_guard<std::mutex> lock(mGateMutex);
        mInIteration = false;
        ++mIterationsDone;
    }
    mGate.notify_all();
}

bool PollingThread::WaitForIterationsForTest(uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mGateMutex);
    return mGate.wait_for(lock, timeout, [&] { return mIterationsDone >= count; });
}

void PollingThread::Polling() {
    LOG_INFO(sLogger, (mNames.started, "started"));
    while (mRunningFlag.load()) {
        RunIteration();
        // One wait that Stop cuts short, rather than steps that look at the flag; at
        // least 1 ms, so a tiny interval does not spin.
        FileServerWaitMs(std::max<int64_t>(1, IntervalMs()), mPauseMutex, mPauseEnd, [this] {
            return !mRunningFlag.load();
        });
    }
    if (mNames.loopDoneAtInfo) {
        LOG_INFO(sLogger, (mNames.loopDone, mNames.loopDoneValue));
    } else {
        LOG_DEBUG(sLogger, (mNames.loopDone, mNames.loopDoneValue));
    }
}

bool PollingThread::IsCoveredByInotify(const std::string& dir) const {
    if (!mCoverageStart) {
        return false;
    }
    const int64_t since = mCoverageStart(dir);
    // Multiplying before dividing keeps half seconds: a timeout of 60 and an interval of 1500 ms
    // give 60 + 3000 / 1000 = 63, so a directory counts as covered from the 64th second on.
    const int64_t settled = FLAGS_ignore_file_modify_timeout + 2 * FLAGS_dirfile_check_interval_ms / 1000;
    return since >= 0 && FileServerSteadySec() - since > settled;
}

PollingIterationScope::PollingIterationScope(PollingThread& thread) : mThread(thread) {
    mThread.EnterIteration();
}

PollingIterationScope::~PollingIterationScope() {
    mThread.LeaveIteration();
}

} // namespace ferrow
