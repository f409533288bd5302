// The sending road: the sender queues, the flusher runner that takes from them and the
// HTTP sink it hands requests to, and the one order in which they start and end (Start,
// Drain, Stop below). Its threads: the runner's and the sink's. The road hands each
// member its peers. At exit every item still queued is sent (what no buffer can take,
// within the exit's time), handed to the disk buffer (the log-service flusher's, reached
// only through the hooks it sets) or counted in the discard alarm, also when a stop
// times out. The agent's road (GetInstance, behind the three's GetInstance) owns all
// three until the process ends; tests build roads of their own over the agent's queues.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "collection_pipeline/SendingIntake.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/WallClock.h"
#include "runner/DiskBufferHandOff.h"
#include "runner/FlusherRunner.h"
#include "runner/sink/http/HttpSink.h"

namespace ferrow {

class SendingRoad : public SendingIntake {
public:
    static SendingRoad* GetInstance();

    // A test's road: a runner and a sink of its own over the agent's sender queues, into
    // which every flusher pushes and its completions hand items back. `calls` go to the
    // sink; `clock` and `sleeper` (empty: the system's) to the runner and to the drain's
    // wait.
    explicit SendingRoad(HttpSink::CurlCalls calls = {}, WallClock clock = nullptr, Sleeper sleeper = nullptr);
    // Ends the runner's thread after the pass at hand, then the sink's, which may still
    // release the runner's slots, then the queues the road owns.
    ~SendingRoad() override;
    SendingRoad(const SendingRoad&) = delete;
    SendingRoad& operator=(const SendingRoad&) = delete;

    // The disk buffer's side of the exit. Also after Start.
    void SetDiskBuffer(DiskBufferHooks hooks);
    // An item the disk buffer took at exit and could not write: back into its queue,
    // to be sent or counted like any other. Any thread.
    void GiveBack(std::unique_ptr<SenderQueueItem>&& item);
    // The sink, then the runner that queues on it. `isExiting` is the agent's exit flag
    // (empty: never exiting). False, as HttpSink::Init: the sink has no multi handle yet.
    bool Start(std::function<bool()> isExiting = nullptr);

    // Exit, before the self-monitor's last passes: waits until the runner has emptied
    // the sender queues (sent, or handed to the disk buffer) and the buffer has written
    // or handed back what it took, or flusher_runner_exit_timeout_sec has passed, then
    // has the disk buffer report what it dropped, so that the alarm still reaches the
    // alarm pipeline. Emptied, both threads go on; out of time, both end as in Stop and
    // the idle items still queued are handed to the disk buffer or counted first.
    void Drain();
    // Exit, last, in this order: the runner, which drains what came since, within what
    // the drain left of its time-out; the sink; the queues, which nothing takes from any
    // more: what they still hold (a stop that timed out) is handed to the disk buffer or
    // counted in the discard alarm; the disk buffer, which writes what it holds; what it
    // handed back, counted. After a drain out of time only the last three.
    void Stop();
    // Per configuration and file, where what the exit lost begins, for the exit's
    // checkpoint; emptied by the call.
    UnsentPositions TakeUnsentPositions() { return mRunner.TakeUnsentPositions(); }

    // A completion's immediate resend: the runner's, without the cap.
    void ResendNow(SenderQueueItem* item) override { mRunner.PushToHttpSink(item, false); }

    SenderQueueManager& Queues() { return *mQueues; }
    FlusherRunner& Runner() { return mRunner; }
    HttpSink& Sink() { return mSink; }

private:
    // Over `queues`; null: over queues of the road's own (the agent's road).
    SendingRoad(SenderQueueManager* queues, HttpSink::CurlCalls calls, WallClock clock, Sleeper sleeper);

    // The runner within `runnerTimeout`, then its thread after the item at hand, then
    // the sink.
    void EndThreads(std::chrono::milliseconds runnerTimeout);
    // Waits until the queues are empty and the disk buffer idle, or `deadline`; true
    // when they are.
    bool WaitUntilSettled(std::chrono::system_clock::time_point deadline);
    bool DiskBufferBusy() const { return mDiskBuffer.busy && mDiskBuffer.busy(); }

    // First: made before, and ended after, the threads that use them.
    std::optional<SenderQueueManager> mOwnQueues;
    SenderQueueManager* mQueues;
    WallClock mClock;
    Sleeper mSleeper;
    FlusherRunner mRunner;
    HttpSink mSink;
    DiskBufferHooks mDiskBuffer;
    // Set by Drain: the runner's stop waits until then at most.
    std::optional<std::chrono::system_clock::time_point> mRunnerDeadline;
    // Main thread only.
    bool mThreadsEnded = false;
};

} // namespace ferrow
