#include "file_server/polling/PollingThread.h"

#include <algorithm>
#include <system_error>

#include "common/ThreadName.h"
#include "file_server/FileServerClock.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

constexpr int kPauseSteps = 10;

} // namespace

PollingThread::~PollingThread() {
    mRunningFlag.store(false);
    if (mPollingThread.joinable()) {
        mPollingThread.join();
    }
}

void PollingThread::Start() {
    bool expected = false;
    if (!mRunningFlag.compare_exchange_strong(expected, true)) {
        return;
    }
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

void PollingThread::Stop() {
    mRunningFlag.store(false);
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
    mInIteration = true;
}

void PollingThread::LeaveIteration() {
    {
        std::lock_guard<std::mutex> lock(mGateMutex);
        mInIteration = false;
    }
    mGate.notify_all();
}

void PollingThread::Polling() {
    LOG_INFO(sLogger, (mNames.started, "started"));
    while (mRunningFlag.load()) {
        RunIteration();
        // Ten steps of a tenth of the interval, so a stop is seen within one step; at
        // least 1 ms, so a tiny interval does not spin.
        const int64_t stepMs = std::max<int64_t>(1, IntervalMs() / kPauseSteps);
        for (int step = 0; step < kPauseSteps && mRunningFlag.load(); ++step) {
            FileServerSleepMs(stepMs);
        }
    }
    if (mNames.loopDoneAtInfo) {
        LOG_INFO(sLogger, (mNames.loopDone, mNames.loopDoneValue));
    } else {
        LOG_DEBUG(sLogger, (mNames.loopDone, mNames.loopDoneValue));
    }
}

PollingIterationScope::PollingIterationScope(PollingThread& thread) : mThread(thread) {
    mThread.EnterIteration();
}

PollingIterationScope::~PollingIterationScope() {
    mThread.LeaveIteration();
}

} // namespace ferrow
