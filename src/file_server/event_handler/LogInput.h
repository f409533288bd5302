// The file input's event-handling thread ("event handle daemon"). It gathers file
// events from inotify, the blocked-event manager, the polling threads and container
// stops into one FIFO that keeps at most one pending plain MODIFY per file and
// pipeline, hands each event to the handler of its directory, and between events runs
// the periodic house-keeping of file discovery. A file system MODIFY of a file whose
// last one was read in a small read a moment ago waits out that moment, and the writes
// that come meanwhile merge into it: a file appended every few milliseconds is read a
// few times a second, each read taking many writes. All event-driven reading of log files
// happens on this thread, inside the handlers. The file server drives it through
// FileCollectionThread; the dispatcher hands it events through EventSink.
//
// Threads: the deque and its key set have no lock; they are used on the loop thread,
// or by others while the loop is held (HoldOn) or not yet started. The pause protocol
// is a gate the loop passes for each pass; a pending hold closes it before the next
// pass. HoldOn and Resume may come from different threads. Between events the loop
// sleeps on the inotify descriptor and a wake-up that the other producers, a hold and
// the stop signal, until its next periodic check falls due.
#pragma once

#include <poll.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/FlatKeySet.h"
#include "file_server/FileCollectionThread.h"
#include "file_server/event/EventSink.h"
#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

struct HistoryFileEvent;

class Event;
class LogInputServices;
class MetricsRecordRef;
class PipelineServices;

class LogInput : public FileCollectionThread, public EventSink {
public:
    // (CPU usage in cores, current CPU limit) of the agent.
    using CpuUsageSource = std::function<std::pair<float, float>()>;

    // The process's thread over the process's dispatcher, config manager, blocked-event
    // manager and polling queue, which it joins: it is their event sink, the wake-up of
    // the blocked-event manager, and the maker of the config manager's shared handler.
    // Created on first use, never destroyed.
    static LogInput* GetInstance();

    // `record` holds the gauges (null: the file server's record); the processing wake-ups
    // owed by the pushes are settled in `pipelines`' process queues (null: the agent's).
    explicit LogInput(std::unique_ptr<LogInputServices> services,
                      MetricsRecordRef* record = nullptr,
                      PipelineServices* pipelines = nullptr);
    // The loop must have ended (the exit check turned true) or never started.
    ~LogInput() override;
    LogInput(const LogInput&) = delete;
    LogInput& operator=(const LogInput&) = delete;

    // Starts the loop thread once; a later call does nothing.
    void Start() override;
    // While not exiting: returns once the loop is parked between two passes, where it
    // stays until Resume. While exiting: waits until the loop has ended, then makes
    // the readers of the files whose creation is still queued.
    void HoldOn() override;
    void Resume() override;
    // The loop ends through the exit check, not here.
    void Stop() {}

    // The application's exit test, read by the loop and by the readers' retries.
    // Installed before Start.
    void SetExitCheck(std::function<bool()> isExiting) { mExitCheck = std::move(isExiting); }
    bool IsExiting() const { return mExitCheck && mExitCheck(); }

    // Takes every event and leaves `events` empty; a plain MODIFY whose key is already
    // pending (queued or waiting) is deleted, and so is the poller's MODIFY of a file
    // (with its dev and inode) while inotify's of its name is. One without a
    // configuration name whose file's name is quiet waits until the quiet time ends.
    void PushEventQueue(std::vector<Event*>& events) override;
    void PushEventQueue(Event* event);
    // The oldest event, which the caller then owns; null when none is queued. Waiting
    // events join the queue once due, at the next gathering of events.
    Event* PopEventQueue();
    size_t GetQueuedEventCount() const { return mEventDeque.size(); }
    size_t GetWaitingEventCount() const { return mWaiting.size(); }

    // A key is quiet until QuietEndUs after the dispatch of a plain MODIFY without a
    // configuration name when its file grows by fewer than kSmallLookBytes a
    // kQuietLookUs and many files are read at once: at least `quiet_time_busy_files`
    // keys were looked at in this kQuietLookUs of the clock and the one before
    // (GetBusyFileCount). The rate: its reads (a refused process queue reads nothing)
    // over the last window of looks that spanned a kQuietLookUs at least, and over the
    // window under way, took fewer. Its next read then takes the writes of that time at
    // once; a file that grows faster is read as it grows, never held: held, a copy and
    // truncate would take the writes of the quiet time away unread. The rate is of the
    // time the reads cover, not of fixed periods: a file looked at once a period would
    // see two looks fall into one period as often as a look came a little early, and go
    // unheld. A second, shorter than a batch waits for its time-out: a thousand files
    // written every 50 ms cost a thousand looks and groups a second instead of five
    // thousand, each with its stat, its reads and its group's way through the pipeline.
    // One file, or a few, is read as it grows: what the hold saves there is small, and
    // what it costs (every line late by up to one and a half periods, those writes lost
    // to a copy and truncate) is not.
    static constexpr int64_t kQuietLookUs = 1000 * 1000;
    static constexpr int64_t kSmallLookBytes = 32 * 1024;
    // A quiet time ends at the key's own one of kQuietMoments moments of its length.
    // Ten: the files of a moment still reach the processing thread together, which
    // wakes once for them rather than once for each.
    static constexpr int64_t kQuietMoments = 10;
    // While at least `quiet_time_long_busy_files` keys were looked at within
    // kLongQuietReach periods, a quiet time is kLongQuietPeriods periods long, its
    // moments spread over them: at ten thousand files the looks and their groups, not
    // the bytes, are most of the agent's work, and each halving of them costs about a
    // fifth less CPU. A held line is then late by two to six seconds instead of a half
    // to one and a half, and a copy and truncate can take that many seconds of writes
    // away unread. The count spans the longest quiet time: counted over two periods, a
    // file held so would be missed half of the time, and the crowd would shrink by
    // being held.
    static constexpr int64_t kLongQuietPeriods = 4;
    static constexpr int64_t kLongQuietReach = kLongQuietPeriods * 3 / 2;
    // The end of the quiet time of `key` that starts at `nowUs`, `periods` kQuietLookUs
    // long: at least half of it and less than one and a half away.
    static int64_t QuietEndUs(int64_t nowUs, int64_t key, int64_t periods = 1);
    // The keys of plain MODIFY events without a configuration name that read something
    // (or were refused) in this kQuietLookUs of the clock and the one before.
    int64_t GetBusyFileCount() const { return BusyOver(2); }
    // Called by the modify handlers for each read (or refused read) of the event being
    // dispatched, with the bytes it took.
    void NoteRead(int64_t bytes) {
        mReadNoted = true;
        mNotedBytes += bytes;
    }

    // Gathers the events of all producers into the queue unless paused; inotify at most
    // every read_fs_events_interval unless forced.
    void TryReadEvents(bool force);
    // Hands the event to its directory's handler and deletes it.
    void ProcessEvent(Event* event);
    // Hands every valid entry of the local event file to the history importer, then
    // empties the file. False when the file was absent, refused or not an array.
    bool ProcessLocalEvents();
    // Tests: where the requests go instead of the process-wide importer (empty restores it).
    void SetLocalEventSinkForTest(std::function<void(const HistoryFileEvent&)> sink) {
        mLocalEventSink = std::move(sink);
    }
    void RefreshGauges(int32_t now);
    // Slows the calling reader down when the agent uses more CPU than its limit. Only
    // the loop thread also gathers events while it sleeps. Returns at once without a
    // CPU source.
    void ThrottleByCpuUsage();

    bool IsPaused() const { return mPauseFlag.load(); }
    // Whether a block read on this thread may leave the processing threads' wake-up
    // owed: the loop settles it after kOwedWakePushes pushes, kOwedWakeUs after the
    // first, and before it sleeps or is held. Ten thousand files read in small blocks
    // would otherwise wake a processing thread for each block.
    bool DefersProcessingWakes() const { return IsLoopThread(); }
    static constexpr uint32_t kOwedWakePushes = 4;
    static constexpr int64_t kOwedWakeUs = 2000;
    // Cuts the loop's idle wait short; from any thread.
    void Wake();
    // How long an idle pass at `nowUs` sleeps unless woken: until the earliest periodic
    // check falls due (the blocked-event check only while events are held), at most
    // kIdleRefreshInterval.
    int64_t MillisecondsToNextCheck(int64_t nowUs);
    // Makes the periodic checks run together every 600 s from now on.
    void SetMemoryPressure() { mMemoryPressureFlag.store(true); }
    void SetCpuUsageSource(CpuUsageSource source);
    int32_t GetLastReadEventTime() const { return mLastReadEventTime.load(); }
    int32_t GetSleepCount() const { return mSleepCount.load(); }

    // Tests: the draws of the checks' first-run offsets (taken modulo 60).
    void SetOffsetDrawForTest(std::function<uint32_t()> draw) { mOffsetDraw = std::move(draw); }
    // Tests: what Start does, without the thread: the caller becomes the loop thread
    // and runs passes itself; false once the loop would end.
    void StartOnThisThreadForTest();
    bool RunPassForTest();

private:
    struct CheckTimes {
        int32_t lastBlockCheck = 0;
        int32_t lastLocalEventRead = 0;
        int32_t lastTimeoutCheck = 0;
        int32_t lastBaseDirCheck = 0;
        int32_t lastSymlinkCheck = 0;
        int32_t lastHandlerTimeoutCheck = 0;
        int32_t lastWatcherDump = 0;
        int32_t lastMemorySweep = 0;
        int32_t lastCacheClear = 0;
    };

    bool MarkStarted();
    // Waits while held, then marks a pass in progress; EndPass lets a hold in.
    void BeginPass();
    void EndPass();
    void ProcessLoop();
    void InitLoop();
    // One pass; false when the loop ends.
    bool RunPass();
    void IdleWait();
    // Settles the owed wake-ups of the processing threads when due, or at once with
    // `now` (the loop goes to sleep, is held or stops).
    void SettleProcessingWakes(bool now);
    // Polls the wake-up (and the inotify descriptor when `count` is 2) up to `ms`, and
    // consumes the wake-ups that arrived.
    void PollFor(pollfd* fds, nfds_t count, int64_t ms);
    void RunChecks(int32_t now);
    void Queue(std::vector<Event*>& events);
    // Moves the waiting events due at `nowUs` into the queue; their keys stay pending.
    void ReleaseDue(int64_t nowUs);
    // Moves the writes held under what `event` takes away into the queue ahead of it.
    void ReleaseWaitingUnder(const Event& event);
    // After the dispatch of a plain MODIFY of `key` without a configuration name.
    void NoteDispatched(int64_t key);
    // Counts a look at `nowUs` of a key last looked at `lastLookUs` (-1: never).
    void CountBusy(int64_t lastLookUs, int64_t nowUs);
    // Drops the key's reads, and its look from the count.
    void ForgetQuiet(int64_t key);
    // Holds again the handed-back events of `queueKey` at the front of the queue, the
    // rest of a feedback's events behind one whose queue was just found refusing.
    void HoldAgainTheRestOf(int64_t queueKey, int64_t now);
    // On the stopping thread once the loop has ended.
    void TakeQueuedCreations();
    bool IsLoopThread() const { return std::this_thread::get_id() == mLoopThreadId.load(); }
    void AdjustSleepCount(float cpuUsageLevel);

    std::unique_ptr<LogInputServices> mServices;
    MetricsRecordRef* mMetricsRecord;
    PipelineServices& mPipelines;

    std::deque<Event*> mEventDeque;
    // The keys of the plain MODIFY events queued or waiting; asked for every inotify
    // record, so kept flat.
    FlatKeySet mQueuedModifyKeys;
    // Events held until their key's quiet time ends, earliest due first.
    struct Waiting {
        int64_t dueUs;
        Event* event;
        bool operator>(const Waiting& other) const { return dueUs > other.dueUs; }
    };
    std::vector<Waiting> mWaiting;
    // A key's reads: when its last look was (-1: none yet), the time and bytes of the window of looks
    // under way (a look's bytes were written since the look before it), the bytes a
    // kQuietLookUs of the last window that spanned one at least, and when its quiet time
    // ends (0: not quiet). Dropped when over and kBusyPeriods periods past the last
    // look, every kQuietSweepUs.
    struct Quiet {
        int64_t untilUs = 0;
        int64_t lastLookUs = -1;
        int64_t windowUs = 0;
        int64_t windowBytes = 0;
        int64_t lastRate = 0;
    };
    std::unordered_map<int64_t, Quiet> mQuiet;
    // The keys whose last look fell into each of the last kBusyPeriods kQuietLookUs of
    // the clock, the one numbered mBusySecond the latest, each in the slot of its
    // number. A key dropped from mQuiet had its last look kBusyPeriods periods ago at
    // least, so it is counted in none.
    static constexpr int64_t kBusyPeriods = 8;
    static_assert(kLongQuietReach <= kBusyPeriods);
    static size_t BusySlot(int64_t second) {
        return static_cast<size_t>(((second % kBusyPeriods) + kBusyPeriods) % kBusyPeriods);
    }
    // The keys last looked at in the latest `periods` of them.
    int64_t BusyOver(int64_t periods) const;
    // A key's last look, at `lastLookUs`, is counted no more.
    void UncountLook(int64_t lastLookUs);
    int64_t mBusySecond = 0;
    std::array<int64_t, kBusyPeriods> mBusyIn{};
    int64_t mLastQuietSweepUs = 0;
    bool mReadNoted = false;
    // When the loop first saw a wake-up owed; -1: none owed.
    int64_t mFirstOwedWakeUs = -1;
    int64_t mNotedBytes = 0;
    std::vector<Event*> mScratch;
    std::vector<std::unique_ptr<Event>> mHeldAgain;
    std::mutex mLoopGateMutex;
    std::condition_variable mLoopGate;
    bool mInPass = false;
    bool mHeld = false;
    const int32_t mBaseDirCheckInterval;
    const int32_t mSymlinkCheckInterval;
    int64_t mLastInotifyReadTimeUs = 0;
    std::atomic<bool> mPauseFlag{false};
    std::atomic<bool> mMemoryPressureFlag{false};
    int32_t mLastMetricsTime = 0;
    // The last pass that handled an event, and whether the thread's allocator cache has
    // been handed back since (ReleaseThreadCache): the start on thousands of files
    // leaves it full for as long as nothing happens.
    int32_t mLastEventTime = 0;
    bool mWorkedSinceRelease = false;
    CheckTimes mChecks;
    std::function<uint32_t()> mOffsetDraw;

    IntGaugePtr mLastRunTimeGauge;
    IntGaugePtr mWatchedDirsGauge;
    IntGaugePtr mActiveReadersGauge;
    IntGaugePtr mEnableMultiConfigsGauge;
    std::atomic<int32_t> mLastReadEventTime{0};

    std::function<bool()> mExitCheck;
    std::function<void(const HistoryFileEvent&)> mLocalEventSink;
    std::atomic<std::shared_ptr<const CpuUsageSource>> mCpuUsageSource;
    std::atomic<int32_t> mSleepCount{10};
    std::atomic<int32_t> mLastThrottleAdjustTime{0};

    std::mutex mStartMutex;
    bool mStarted = false;
    std::atomic<std::thread::id> mLoopThreadId{};
    std::thread mThread;
    std::mutex mThreadFutureMutex;
    std::future<void> mThreadFuture;

    // An eventfd that Wake writes and the idle wait polls; -1 when none could be made,
    // and then the condition variable below.
    int mWakeFd = -1;
    std::mutex mWakeMutex;
    std::condition_variable mWakeCondition;
    bool mWakePending = false;
};

} // namespace ferrow
