// The sending thread. Each pass takes the items that may go now from its road's sender
// queues, holds the agent's outgoing byte rate under "max_bytes_per_sec", and either
// removes an item at once (flushers that bypass the HTTP sink) or has its HttpFlusher
// build a request that it queues on the HTTP sink, under a global cap on requests in
// flight (the sending count, released by the sink). The agent's runner is the agent's
// sending road's (SendingRoad), which orders its start and exit, and lives until the
// process ends.
#pragma once

#include <gflags/gflags_declare.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "collection_pipeline/queue/QueueKey.h"
#include "common/WallClock.h"
#include "models/SourcePosition.h"
#include "monitor/metric_models/MetricRecord.h"
#include "runner/DiskBufferHandOff.h"

DECLARE_int32(flusher_runner_exit_timeout_sec);
DECLARE_int32(discard_send_fail_interval);

namespace ferrow {

class HttpSink;
class SenderQueueItem;
class SenderQueueManager;

class FlusherRunner {
public:
    static FlusherRunner* GetInstance();

    // The agent uses GetInstance; a sending road, or a test, builds one that sends
    // through `sink`, its road's (which may still be under construction), what it takes
    // from `queues`. `clock` and `sleeper` (empty: the system's) drive the flow control,
    // the concurrency poll and the items' ages.
    FlusherRunner(HttpSink* sink, SenderQueueManager* queues, WallClock clock = nullptr, Sleeper sleeper = nullptr);
    // Unregisters the reload and ends the thread as StopNow does.
    ~FlusherRunner();
    FlusherRunner(const FlusherRunner&) = delete;
    FlusherRunner& operator=(const FlusherRunner&) = delete;

    // Loads the byte-rate limit, registers its reload and starts the thread. `isExiting`
    // is the agent's exit flag (empty: never exiting). Always true.
    bool Init(std::function<bool()> isExiting = nullptr);
    // Lets the thread drain the queues and waits up to flusher_runner_exit_timeout_sec
    // (or `timeout`); a thread that does not end in time is reported and left running.
    void Stop();
    void Stop(std::chrono::milliseconds timeout);

    // Ends the thread after the item at hand, whatever is left queued, and waits for it
    // (Quit: at most a few seconds); the items it had taken and not handed on go back
    // to their queues. StopNow is for owners that destroy a runner (the agent's never is).
    void StopNow();
    void Quit();
    // At exit, after Quit and the sink's stop, on the stopping thread: takes every idle
    // item still queued, also those waiting behind a queue still being sent; the
    // log-service flusher's go to the disk buffer, the others,
    // those the buffer does not take and those still held by a sink that did not stop in
    // time are counted, in one error line per destination and one discard alarm; those
    // whose lines the next start reads again from their files in one warning per
    // destination and no alarm.
    // Exactly-once items still being sent are left to their checkpoints. Without
    // `countHeld` those still held are left for a later Settle, which sees what their
    // completions made of them. TakeQueued, CountHeld with `countHeld`, then ReportLeft.
    void Settle(bool countHeld);
    // The steps of Settle: the idle items; the items still held; the error lines and the
    // alarm for everything counted since the last report.
    void TakeQueued();
    void CountHeld();
    void ReportLeft();
    // An item lost at exit that nobody else reports: counted for ReportLeft, and its
    // files' positions noted. Any thread.
    void CountLeft(const SenderQueueItem& item);
    // Where the files of what was lost at exit (sent nowhere, written to no buffer
    // file) start being lost, per configuration; emptied by the call.
    UnsentPositions TakeUnsentPositions();

    // Recomputes "max_bytes_per_sec" from the instance configurations. Always true.
    bool LoadModuleConfig(bool isInit);
    // Builds the item's request and queues it on the sink; with `withLimit` first waits
    // while the cap on requests in flight is reached. The item stays its queue's.
    void PushToHttpSink(SenderQueueItem* item, bool withLimit = true);
    // One request left the sink; the thread is woken only if that may let it send.
    void ReleaseSendingSlot();
    // A hand-out of `item` ended without a send (not dispatched, no request, no
    // transfer started): its limiter units go back and it turns idle, which is the
    // caller's last touch of it.
    void PutBack(SenderQueueItem* item);

    // Where the log-service flusher's items go at exit (set by that flusher's shared
    // start-up, which sits above the runner): (item, attempts) -> what became of it. The
    // runner removes the item afterwards and counts a refused one in the discard alarm.
    // Once; also while the thread runs.
    void SetDiskBufferHandOff(std::function<DiskBufferHandOff(SenderQueueItem*, uint32_t)> handOff);
    bool IsExiting() const { return mIsExiting && mIsExiting(); }
    // Whether Init started the thread (which may have ended since).
    bool IsStarted() const { return mThreadRes.valid(); }

    int32_t GetSendingCount() const { return mSendingCnt.load(); }
    bool IsFlowControlOn() const { return mSendFlowControl.load(); }

private:
    void Run();
    // False when the item went back to wait out its back-off.
    bool Dispatch(SenderQueueItem* item);
    // Whether a disk buffer is set and takes the item (a log-service flusher's).
    bool GoesToDiskBuffer(const SenderQueueItem* item) const;
    // Raises DISCARD_DATA_ALARM for data of `destination` (one or a list).
    static void ReportDiscarded(const char* what, const std::string& detail, const std::string& destination);
    // Notes the positions of the files of an item that is neither sent nor buffered.
    void NoteUnsent(const SenderQueueItem& item);
    void UpdateSendFlowControl();

    SenderQueueManager* mQueues;
    HttpSink* mSink;
    WallClock mClock;
    Sleeper mSleeper;
    std::function<bool()> mIsExiting;
    std::function<DiskBufferHandOff(SenderQueueItem*, uint32_t)> mDiskBufferHandOff;
    // Published after the hand-off is set, read before it is called.
    std::atomic<bool> mHasDiskBufferHandOff{false};
    std::function<bool()> mCallback;
    bool mCallbackRegistered = false;
    std::future<void> mThreadRes;
    std::atomic<bool> mStopFlag{false};
    std::atomic<bool> mQuit{false};
    std::atomic<int32_t> mSendingCnt{0};
    // The flow-control window; sending thread only.
    int64_t mLastSendTime = 0;
    int64_t mLastSendByte = 0;
    std::atomic<bool> mSendFlowControl{true};

    // What exit found left, per destination, until ReportLeft; and the positions of the
    // files whose data was lost.
    struct Count {
        size_t items = 0;
        size_t rawBytes = 0;
        size_t held = 0;
        bool Empty() const { return items == 0 && held == 0; }
    };
    // What goes nowhere, and what the next start reads again from its files.
    struct Left {
        Count lost;
        Count readAgain;
    };
    // Whether the exit's checkpoint takes every file of the item back to its lines.
    static bool IsReadAgain(const SenderQueueItem& item);
    std::mutex mLeftMux;
    std::map<QueueKey, Left> mLeft;
    UnsentPositions mUnsent;

    MetricsRecordRef mMetricsRecordRef;
    CounterPtr mInItemsTotal;
    CounterPtr mInItemDataSizeBytes;
    CounterPtr mOutItemsTotal;
    TimeCounterPtr mTotalDelayMs;
    IntGaugePtr mLastRunTime;
    CounterPtr mInItemRawDataSizeBytes;
    IntGaugePtr mWaitingItemsTotal;
};

} // namespace ferrow
