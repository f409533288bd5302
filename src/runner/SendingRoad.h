// The sending road: the flusher runner and the HTTP sink, wired to each other over the
// sender queues, and the one order in which they start and end. At exit every item
// still queued is sent, handed to the disk buffer (set from above by the log-service
// flusher's start-up) or counted in the discard alarm, also when a stop times out. The
// agent's road (GetInstance, behind FlusherRunner::GetInstance and
// HttpSink::GetInstance) lives until the process ends; tests build their own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "common/WallClock.h"
#include "runner/DiskBufferHandOff.h"
#include "runner/FlusherRunner.h"
#include "runner/sink/http/HttpSink.h"

namespace ferrow {

class SendingRoad {
public:
    static SendingRoad* GetInstance();

    // `calls` go to the sink; `clock` and `sleeper` (empty: the system's) to the runner
    // and to the drain's wait.
    explicit SendingRoad(HttpSink::CurlCalls calls = {}, WallClock clock = nullptr, Sleeper sleeper = nullptr);
    // Ends the runner's thread after the pass at hand, then the sink's, which may still
    // release the runner's slots.
    ~SendingRoad();
    SendingRoad(const SendingRoad&) = delete;
    SendingRoad& operator=(const SendingRoad&) = delete;

    // The disk buffer's side of the exit. Also after Start.
    void SetDiskBuffer(DiskBufferHooks hooks);
    // The sink, then the runner that queues on it. `isExiting` is the agent's exit flag
    // (empty: never exiting). False, as HttpSink::Init: the sink has no multi handle yet.
    bool Start(std::function<bool()> isExiting = nullptr);

    // Exit, before the self-monitor's last passes: waits until the runner has emptied
    // the sender queues (sent, or handed to the disk buffer) or
    // flusher_runner_exit_timeout_sec has passed, then has the disk buffer report what
    // it dropped, so that the alarm still reaches the alarm pipeline. Emptied, both
    // threads go on; out of time, both end as in Stop and the idle items still queued
    // are handed to the disk buffer or counted first.
    void Drain();
    // Exit, last, in this order: the runner, which drains what came since, within what
    // the drain left of its time-out; the sink; what is still queued then (a stop that
    // timed out), handed to the disk buffer or counted in the discard alarm; the disk
    // buffer, which writes what it holds. After a drain out of time only the last two.
    void Stop();

    FlusherRunner& Runner() { return mRunner; }
    HttpSink& Sink() { return mSink; }

private:
    // The runner within `runnerTimeout`, then its thread after the item at hand, then
    // the sink.
    void EndThreads(std::chrono::milliseconds runnerTimeout);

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
