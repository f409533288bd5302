#include "runner/SendingRoad.h"

#include <algorithm>
#include <string>
#include <utility>

#include "collection_pipeline/PipelineServices.h"
#include "common/http/HttpRequest.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

constexpr std::chrono::milliseconds kDrainPoll(10);

} // namespace

SendingRoad* SendingRoad::GetInstance() {
    // Never destroyed: threads left running after "forced to stopped" must not meet
    // destroyed queues, runner or sink.
    static SendingRoad* sInstance = [] {
        auto* road = new SendingRoad(nullptr, {}, nullptr, nullptr);
        PipelineServices::SetAgentSending(road);
        return road;
    }();
    return sInstance;
}

// The agent's sender queues are its road's.
SenderQueueManager* SenderQueueManager::GetInstance() {
    return &SendingRoad::GetInstance()->Queues();
}

SendingRoad::SendingRoad(HttpSink::CurlCalls calls, WallClock clock, Sleeper sleeper)
    : SendingRoad(SenderQueueManager::GetInstance(), std::move(calls), std::move(clock), std::move(sleeper)) {
}

SendingRoad::SendingRoad(SenderQueueManager* queues, HttpSink::CurlCalls calls, WallClock clock, Sleeper sleeper)
    : mOwnQueues(queues == nullptr ? std::optional<SenderQueueManager>(std::in_place) : std::nullopt),
      mQueues(queues == nullptr ? &*mOwnQueues : queues),
      mClock(OrSystemClock(std::move(clock))),
      mSleeper(OrRealSleep(std::move(sleeper))),
      mRunner(&mSink, mQueues, mClock, mSleeper),
      mSink(&mRunner, std::move(calls)) {
}

SendingRoad::~SendingRoad() {
    mRunner.StopNow();
}

void SendingRoad::SetDiskBuffer(DiskBufferHooks hooks) {
    mRunner.SetDiskBufferHandOff(hooks.handOff);
    mDiskBuffer = std::move(hooks);
}

void SendingRoad::GiveBack(std::unique_ptr<SenderQueueItem>&& item) {
    // A copy taken while it was being handed out: idle again for the next fetch.
    item->mStatus.store(SendingStatus::IDLE, std::memory_order_release);
    const QueueKey key = item->mQueueKey;
    if (mQueues->PushQueue(key, std::move(item)) != 0 && item != nullptr) {
        mRunner.CountLeft(*item);
    }
}

bool SendingRoad::Start(std::function<bool()> isExiting) {
    const bool ready = mSink.Init();
    mRunner.Init(std::move(isExiting));
    return ready;
}

bool SendingRoad::WaitUntilSettled(std::chrono::system_clock::time_point deadline) {
    // An item is in a queue or in the buffer's hands at any time, so the two checks in
    // this order never both miss it.
    const auto settled = [this] { return mQueues->IsAllQueueEmpty() && !DiskBufferBusy(); };
    while (!settled()) {
        if (mClock() >= deadline) {
            return false;
        }
        mSleeper(kDrainPoll);
    }
    return true;
}

void SendingRoad::Drain() {
    const int timeout = std::max(FLAGS_flusher_runner_exit_timeout_sec, 0);
    const auto deadline = mClock() + std::chrono::seconds(timeout);
    mRunnerDeadline = deadline;
    if (!mQueues->IsAllQueueEmpty()) {
        // Before the wait, which a service that does not answer stretches to these bounds.
        size_t items = 0;
        for (const auto& [key, count] : mQueues->HeldItemCounts()) {
            items += count;
        }
        LOG_INFO(sLogger,
                 ("exit waits for the sender queues", "each item sent or handed to the disk buffer")("items", items)(
                     "at most", std::to_string(timeout) + " s (flusher_runner_exit_timeout_sec)")(
                     "then for the http sink at most",
                     std::to_string(FLAGS_http_sink_exit_timeout_sec) + " s (http_sink_exit_timeout_sec)")(
                     "a request under way ends within",
                     std::to_string(FLAGS_default_http_request_timeout_sec)
                         + " s and its body's time (default_http_request_timeout_sec)"));
    }
    if (!WaitUntilSettled(deadline)) {
        // Out of time: what is queued is settled now, so that its count, and the
        // buffer's, reach the self-monitor's last alarm pass. What is still being sent
        // is counted by Stop, once its completion has run or no longer can.
        EndThreads(std::chrono::milliseconds(0));
        mRunner.Settle(false);
    }
    if (mDiskBuffer.reportDiscards) {
        mDiskBuffer.reportDiscards();
    }
}

void SendingRoad::Stop() {
    if (!mThreadsEnded) {
        const auto deadline
            = mRunnerDeadline.value_or(mClock() + std::chrono::seconds(std::max(FLAGS_flusher_runner_exit_timeout_sec, 0)));
        // What came since the drain (the pipelines' last batches), and what the buffer
        // handed back, still goes out while the runner runs.
        if (mRunner.IsStarted()) {
            WaitUntilSettled(deadline);
        }
        EndThreads(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - mClock()),
                            std::chrono::milliseconds(0)));
    }
    // The queues, once neither thread takes from them, and before the buffer ends: what
    // a stop that timed out left still goes into it.
    mRunner.TakeQueued();
    if (mDiskBuffer.stop) {
        mDiskBuffer.stop();
        // What the buffer could not write came back into the queues.
        mRunner.TakeQueued();
    }
    mRunner.CountHeld();
    mRunner.ReportLeft();
}

void SendingRoad::EndThreads(std::chrono::milliseconds runnerTimeout) {
    mThreadsEnded = true;
    mRunner.Stop(runnerTimeout);
    // Nothing hands the sink a request from here on but the sink's own completions,
    // and what they put back stays put for the settling.
    mRunner.Quit();
    mSink.Stop();
}

} // namespace ferrow
