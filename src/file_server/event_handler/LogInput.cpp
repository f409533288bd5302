#include "file_server/event_handler/LogInput.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <random>

#include <fcntl.h>
#include <json/json.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_config/AgentPaths.h"
#include "checkpoint/CheckPointManager.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/PipelineServices.h"
#include "common/FileSystemUtil.h"
#include "common/JsonFile.h"
#include "common/ThreadCacheRelease.h"
#include "common/ThreadName.h"
#include "file_server/event_handler/HistoryFileImporter.h"
#include "file_server/reader/FileReaderOptions.h"
#include "monitor/AlarmManager.h"
#include "common/FerrowCommonFlags.h"
#include "common/IdleWait.h"
#include "file_server/ConfigManager.h"
#include "file_server/EventDispatcher.h"
#include "file_server/FileServer.h"
#include "file_server/FileServerClock.h"
#include "file_server/event/BlockedEventManager.h"
#include "file_server/event/Event.h"
#include "file_server/event_handler/EventHandler.h"
#include "file_server/event_handler/LogInputServices.h"
#include "file_server/event_handler/NormalEventHandler.h"
#include "file_server/polling/PollingEventQueue.h"
#include "file_server/reader/LogFileReader.h"
#include "logger/Logger.h"
#include "monitor/Monitor.h"
#include "monitor/metric_models/MetricRecord.h"

DEFINE_int32(check_symbolic_link_interval, 120, "seconds");
DEFINE_int32(check_base_dir_interval, 60, "seconds");
DEFINE_int32(check_timeout_interval, 600, "seconds");
// The idle wait ends at an event or the next due check; this bounds it only where no
// wake-up descriptor could be made. 0 or less: no idle wait at all.
DEFINE_int32(log_input_thread_wait_interval, 20 * 1000, "microseconds");
DEFINE_int64(read_fs_events_interval, 20 * 1000, "microseconds");
DEFINE_int32(check_handler_timeout_interval, 180, "seconds");
DEFINE_int32(dump_inotify_watcher_interval, 180, "seconds");
DEFINE_int32(clear_config_match_interval, 600, "seconds");
DEFINE_int32(check_block_event_interval, 1, "seconds");
DEFINE_int32(read_local_event_interval, 60, "seconds");
DEFINE_int32(quiet_time_busy_files,
             100,
             "a slowly growing file is read about once a second, not as it grows, only while at least this many files "
             "were read in this second and the one before; 0: every file is read as it grows");
DEFINE_int32(quiet_time_long_busy_files,
             2000,
             "a slowly growing file is read about every four seconds while at least this many files were read in "
             "the last six seconds; 0: never");
DEFINE_bool(force_close_file_on_container_stopped,
            false,
            "whether close file handler immediately when associate container stopped");

namespace ferrow {

namespace {

constexpr int32_t kMetricsInterval = 40;
constexpr int32_t kMemorySweepInterval = 600;
constexpr int32_t kMaxSleepCount = 50;
constexpr int64_t kThrottleSleepMs = 20;
constexpr int32_t kFirstRunSpreadSec = 60;
constexpr int64_t kQuietSweepUs = 10 * 1000 * 1000;

// A MODIFY reported by the file system. The agent's own events (handed back by the
// handlers, released by the blocked-event manager, made from checkpoints) carry a
// configuration name and are read at once.
bool IsFileSystemModify(const Event& event) {
    return event.GetType() == EVENT_MODIFY && event.GetConfigName().empty();
}

// The key a file-system MODIFY's quiet time goes by: its file's name, so that the
// poller's (which carries the file's dev and inode) and inotify's (which does not) of
// one file wait and are counted as one.
int64_t QuietKeyOf(const Event& event) {
    if (event.GetDev() != 0 || event.GetInode() != 0) {
        return event.ComputeNameKey();
    }
    return event.GetHashKey() != 0 ? event.GetHashKey() : event.ComputeHashKey();
}

// The period of the clock a look at `us` fell into; none for no look (negative).
int64_t LookSecond(int64_t us) {
    return us < 0 ? std::numeric_limits<int64_t>::min() : us / LogInput::kQuietLookUs;
}

bool IsDue(int32_t now, int32_t last, int32_t interval) {
    return now - last >= interval;
}

const char* TypeName(int32_t type) {
    static constexpr std::pair<int32_t, const char*> kNames[] = {{EVENT_CREATE, "CREATE"},
                                                                 {EVENT_MODIFY, "MODIFY"},
                                                                 {EVENT_MOVED_FROM, "MOVED_FROM"},
                                                                 {EVENT_MOVED_TO, "MOVED_TO"},
                                                                 {EVENT_DELETE, "DELETE"},
                                                                 {EVENT_DELETE_SELF, "DELETE_SELF"},
                                                                 {EVENT_CONTAINER_STOPPED, "CONTAINER_STOPPED"}};
    for (const auto& [bit, name] : kNames) {
        if ((type & bit) != 0) {
            return name;
        }
    }
    return "";
}

// source, or source/object when the event names an entry of it.
std::string EventPath(const Event& event) {
    return event.GetObject().empty() ? event.GetSource() : PathJoin(event.GetSource(), event.GetObject());
}

// An event that takes a file or a directory away: a deletion, a move out, a stop.
bool TakesAway(const Event& event) {
    return (event.GetType() & (EVENT_DELETE_SELF | EVENT_DELETE | EVENT_MOVED_FROM | EVENT_CONTAINER_STOPPED)) != 0;
}

bool IsUnder(const std::string& path, const std::string& dir) {
    return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0
        && (path.size() == dir.size() || path[dir.size()] == '/');
}

} // namespace

LogInput* LogInput::GetInstance() {
    static LogInput* sInstance = [] {
        EventDispatcher* dispatcher = EventDispatcher::GetInstance();
        BlockedEventManager* blocked = BlockedEventManager::GetInstance();
        auto* input = new LogInput(
            std::make_unique<FileDiscoveryServices>(*dispatcher, *blocked, *PollingEventQueue::GetInstance()));
        dispatcher->SetEventSink(input);
        ConfigManager::GetInstance()->SetSharedHandlerFactory(
            [dispatcher] { return new NormalEventHandler(*dispatcher); });
        return input;
    }();
    return sInstance;
}

LogInput::LogInput(std::unique_ptr<LogInputServices> services, MetricsRecordRef* record, PipelineServices* pipelines)
    : mServices(std::move(services)),
      mMetricsRecord(record != nullptr ? record : &FileServer::GetInstance()->GetMetricsRecordRef()),
      mPipelines(pipelines != nullptr ? *pipelines : PipelineServices::Agent()),
      mBaseDirCheckInterval(FLAGS_check_base_dir_interval),
      mSymlinkCheckInterval(FLAGS_check_symbolic_link_interval) {
    // The offsets come from a generator of this unit: seeding the process's generator
    // would give every agent the same offsets, and reseed every other user of it.
    mOffsetDraw = [generator = std::minstd_rand(std::random_device{}())]() mutable {
        return static_cast<uint32_t>(generator());
    };
    // Without it the loop falls back to the condition variable and its bounded wait.
    mWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    mServices->SetWakeUp([this] { Wake(); });
    mServices->SetQueuedModifyCheck(
        [this](std::span<const int64_t> keys, std::span<uint8_t> queued) { mQueuedModifyKeys.ContainsEach(keys, queued); });
}

LogInput::~LogInput() {
    mServices->SetWakeUp(nullptr);
    mServices->SetQueuedModifyCheck(nullptr);
    if (mThread.joinable()) {
        mThread.join();
    }
    if (mWakeFd >= 0) {
        close(mWakeFd);
    }
    for (Event* event : mEventDeque) {
        delete event;
    }
    for (const Waiting& waiting : mWaiting) {
        delete waiting.event;
    }
}

bool LogInput::MarkStarted() {
    std::lock_guard<std::mutex> lock(mStartMutex);
    if (mStarted) {
        return false;
    }
    mPauseFlag.store(false);
    mStarted = true;
    mLastRunTimeGauge = mMetricsRecord->CreateIntGauge("last_run_time");
    mWatchedDirsGauge = mMetricsRecord->CreateIntGauge("watched_dirs_total");
    mActiveReadersGauge = mMetricsRecord->CreateIntGauge("active_readers_total");
    mEnableMultiConfigsGauge = mMetricsRecord->CreateIntGauge("enable_multi_configs");
    return true;
}

void LogInput::Start() {
    if (!MarkStarted()) {
        return;
    }
    std::promise<void> done;
    {
        std::lock_guard<std::mutex> lock(mThreadFutureMutex);
        mThreadFuture = done.get_future();
    }
    mThread = std::thread([this, done = std::move(done)]() mutable {
        SetThreadName("log_input");
        ProcessLoop();
        done.set_value();
    });
}

void LogInput::StartOnThisThreadForTest() {
    MarkStarted();
    InitLoop();
}

bool LogInput::RunPassForTest() {
    BeginPass();
    const bool goOn = RunPass();
    EndPass();
    if (!goOn) {
        mPauseFlag.store(true);
    }
    return goOn;
}

void LogInput::BeginPass() {
    std::unique_lock<std::mutex> lock(mLoopGateMutex);
    mLoopGate.wait(lock, [this] { return !mHeld; });
    mInPass = true;
}

void LogInput::EndPass() {
    {
        std::lock_guard<std::mutex> lock(mLoopGateMutex);
        mInPass = false;
    }
    mLoopGate.notify_all();
}

void LogInput::HoldOn() {
    if (IsExiting()) {
        LOG_INFO(sLogger, ("input event handle daemon", "stop starts"));
        std::lock_guard<std::mutex> lock(mThreadFutureMutex);
        if (!mThreadFuture.valid()) {
            return;
        }
        // The loop sees the exit at the end of its pass, which an idle wait would delay.
        Wake();
        mThreadFuture.wait();
        TakeQueuedCreations();
        LOG_INFO(sLogger, ("input event handle daemon", "stopped successfully"));
        return;
    }
    LOG_INFO(sLogger, ("input event handle daemon pause", "starts"));
    mPauseFlag.store(true);
    {
        std::unique_lock<std::mutex> lock(mLoopGateMutex);
        mHeld = true;
        // A pass in its idle wait ends it at once.
        Wake();
        mLoopGate.wait(lock, [this] { return !mInPass; });
    }
    // The blocks the last passes pushed are processed while the loop is held.
    mPipelines.ProcessQueues().SettleOwedWakes();
    LOG_INFO(sLogger, ("input event handle daemon pause", "succeeded"));
}

void LogInput::Resume() {
    LOG_INFO(sLogger, ("event handle daemon resume", "starts"));
    mPauseFlag.store(false);
    {
        std::lock_guard<std::mutex> lock(mLoopGateMutex);
        mHeld = false;
    }
    mLoopGate.notify_all();
    LOG_INFO(sLogger, ("event handle daemon resume", "succeeded"));
}

void LogInput::TakeQueuedCreations() {
    // A file created just before the stop has no reader yet, so the final checkpoint
    // would not name it; renamed while the agent is down, it would never be found again.
    // Its reader is made (nothing is read) for the final dump to keep it; other events
    // stay queued.
    // Polling gives no file creations, only modifications: inotify alone is read.
    mServices->ReadInotifyEvents(mScratch);
    Queue(mScratch);
    std::deque<Event*> kept;
    while (Event* event = PopEventQueue()) {
        if (event->IsCreate() && !event->IsDir()) {
            ProcessEvent(event);
        } else {
            kept.push_back(event);
        }
    }
    for (Event* event : kept) {
        PushEventQueue(event);
    }
}

void LogInput::PushEventQueue(std::vector<Event*>& events) {
    for (Event* event : events) {
        PushEventQueue(event);
    }
    events.clear();
}

void LogInput::PushEventQueue(Event* event) {
    // The held-event table hands its events out under their own keys: at each feedback
    // of a full queue every held event comes back, and computing each key again (a text
    // of the event hashed) cost more than the rest of its way.
    const int64_t key = event->GetHeldQueueKey() != -1 ? event->GetHashKey() : event->ComputeHashKey();
    // Only a plain MODIFY is redundant while one of its key waits: the reader reads
    // everything new when the pending one is handled. The poller's MODIFY of a file is
    // also redundant while inotify's of its name waits, which reads the name's readers
    // as the poller's would; not the other way round: inotify's finds the file the name
    // leads to now.
    if (event->GetType() == EVENT_MODIFY && !mQueuedModifyKeys.Insert(key)) {
        delete event;
        return;
    }
    event->SetHashKey(key);
    const bool fileSystemModify = IsFileSystemModify(*event);
    const int64_t quietKey = fileSystemModify ? QuietKeyOf(*event) : key;
    if (quietKey != key && mQueuedModifyKeys.Contains(quietKey)) {
        mQueuedModifyKeys.Erase(key);
        delete event;
        return;
    }
    if (!mQuiet.empty() && fileSystemModify) {
        if (auto quiet = mQuiet.find(quietKey); quiet != mQuiet.end() && quiet->second.untilUs != 0) {
            if (FileServerSteadyUs() < quiet->second.untilUs) {
                mWaiting.push_back({quiet->second.untilUs, event});
                std::push_heap(mWaiting.begin(), mWaiting.end(), std::greater<>());
                return;
            }
            quiet->second.untilUs = 0;
        }
    }
    if (!mWaiting.empty() && TakesAway(*event)) {
        ReleaseWaitingUnder(*event);
    }
    mEventDeque.push_back(event);
}

void LogInput::ReleaseWaitingUnder(const Event& event) {
    // Handled before the writes held under it, the event would close or drop their
    // readers (a stopped container's, a removed directory's) with the tail unread.
    const std::string path = EventPath(event);
    auto held = [&](const Waiting& waiting) {
        const std::string& source = waiting.event->GetSource();
        return source == event.GetSource() || IsUnder(source, path);
    };
    const auto firstReleased = std::partition(mWaiting.begin(), mWaiting.end(), std::not_fn(held));
    if (firstReleased == mWaiting.end()) {
        return;
    }
    std::sort(firstReleased, mWaiting.end(), [](const Waiting& a, const Waiting& b) { return a.dueUs < b.dueUs; });
    for (auto it = firstReleased; it != mWaiting.end(); ++it) {
        ForgetQuiet(QuietKeyOf(*it->event));
        mEventDeque.push_back(it->event);
    }
    mWaiting.erase(firstReleased, mWaiting.end());
    std::make_heap(mWaiting.begin(), mWaiting.end(), std::greater<>());
}

void LogInput::ReleaseDue(int64_t nowUs) {
    while (!mWaiting.empty() && mWaiting.front().dueUs <= nowUs) {
        std::pop_heap(mWaiting.begin(), mWaiting.end(), std::greater<>());
        mEventDeque.push_back(mWaiting.back().event);
        mWaiting.pop_back();
    }
    if (nowUs - mLastQuietSweepUs >= kQuietSweepUs) {
        std::erase_if(mQuiet, [nowUs](const auto& entry) {
            return entry.second.untilUs <= nowUs && nowUs - entry.second.lastLookUs >= kBusyPeriods * kQuietLookUs;
        });
        mLastQuietSweepUs = nowUs;
    }
}

void LogInput::NoteDispatched(int64_t key) {
    if (!mReadNoted) {
        // Nothing read: the key is not quiet, but what its reads took stays measured.
        if (auto quiet = mQuiet.find(key); quiet != mQuiet.end()) {
            quiet->second.untilUs = 0;
        }
        return;
    }
    const int64_t nowUs = FileServerSteadyUs();
    Quiet& quiet = mQuiet[key];
    CountBusy(quiet.lastLookUs, nowUs);
    bool slow = false;
    if (quiet.lastLookUs < 0) {
        // The first look's bytes were written over a time nobody knows: they stand for
        // the rate until the first window is over, so that a busy file read from a
        // backlog is not held before it is measured.
        quiet.lastRate = mNotedBytes;
        slow = mNotedBytes < kSmallLookBytes;
    } else {
        quiet.windowUs += nowUs - quiet.lastLookUs;
        quiet.windowBytes += mNotedBytes;
        if (quiet.windowUs >= kQuietLookUs) {
            quiet.lastRate = quiet.windowBytes * kQuietLookUs / quiet.windowUs;
            quiet.windowUs = 0;
            quiet.windowBytes = 0;
        }
        slow = quiet.lastRate < kSmallLookBytes && quiet.windowBytes < kSmallLookBytes;
    }
    quiet.lastLookUs = nowUs;
    // A file or a few are read as they grow: held, a copy and truncate takes a quiet
    // time's writes away unread, and every line would be late by it. Only the looks of
    // many files at once cost enough to be worth that.
    const int64_t busy = GetBusyFileCount();
    const bool many = FLAGS_quiet_time_busy_files > 0 && busy >= FLAGS_quiet_time_busy_files;
    const bool crowd
        = FLAGS_quiet_time_long_busy_files > 0 && BusyOver(kLongQuietReach) >= FLAGS_quiet_time_long_busy_files;
    quiet.untilUs = slow && many ? QuietEndUs(nowUs, key, crowd ? kLongQuietPeriods : 1) : 0;
}

void LogInput::ForgetQuiet(int64_t key) {
    const auto quiet = mQuiet.find(key);
    if (quiet == mQuiet.end()) {
        return;
    }
    UncountLook(quiet->second.lastLookUs);
    mQuiet.erase(quiet);
}

void LogInput::CountBusy(int64_t lastLookUs, int64_t nowUs) {
    const int64_t second = LookSecond(nowUs);
    if (second != mBusySecond) {
        // The periods the clock passed count nobody yet; a clock that went back or far
        // ahead leaves no count standing.
        if (second > mBusySecond && second - mBusySecond < kBusyPeriods) {
            for (int64_t passed = mBusySecond + 1; passed <= second; ++passed) {
                mBusyIn[BusySlot(passed)] = 0;
            }
        } else {
            mBusyIn.fill(0);
        }
        mBusySecond = second;
    }
    if (LookSecond(lastLookUs) == second) {
        return;
    }
    UncountLook(lastLookUs);
    ++mBusyIn[BusySlot(second)];
}

void LogInput::UncountLook(int64_t lastLookUs) {
    const int64_t last = LookSecond(lastLookUs);
    if (lastLookUs < 0 || last > mBusySecond || mBusySecond - last >= kBusyPeriods) {
        return;
    }
    int64_t& count = mBusyIn[BusySlot(last)];
    if (count > 0) {
        --count;
    }
}

int64_t LogInput::BusyOver(int64_t periods) const {
    int64_t busy = 0;
    for (int64_t back = 0; back < periods; ++back) {
        busy += mBusyIn[BusySlot(mBusySecond - back)];
    }
    return busy;
}

int64_t LogInput::QuietEndUs(int64_t nowUs, int64_t key, int64_t periods) {
    // Files looked at together (written at once) would be looked at together again each
    // period, their groups one burst through the pipeline whose blocks the allocator's
    // caches keep. A moment of each quiet time's length taken from the key spreads
    // them; a busy file is looked at once a length, at its moment.
    const int64_t length = periods * kQuietLookUs;
    const int64_t moment = static_cast<int64_t>(static_cast<uint64_t>(key) % kQuietMoments);
    const int64_t phase = moment * (length / kQuietMoments);
    const int64_t earliest = nowUs + length / 2;
    const int64_t wait = ((phase - earliest) % length + length) % length;
    return earliest + wait;
}

Event* LogInput::PopEventQueue() {
    if (mEventDeque.empty()) {
        return nullptr;
    }
    Event* event = mEventDeque.front();
    mEventDeque.pop_front();
    if (event->GetType() == EVENT_MODIFY) {
        mQueuedModifyKeys.Erase(event->GetHashKey());
    }
    return event;
}

void LogInput::Queue(std::vector<Event*>& events) {
    if (!events.empty()) {
        PushEventQueue(events);
    }
}

void LogInput::TryReadEvents(bool force) {
    if (mPauseFlag.load()) {
        return;
    }
    const int64_t nowUs = FileServerSteadyUs();
    // At exit nothing waits: the drain reads every file to its end.
    ReleaseDue(IsExiting() ? std::numeric_limits<int64_t>::max() : nowUs);
    if (force || nowUs - mLastInotifyReadTimeUs >= FLAGS_read_fs_events_interval) {
        mServices->ReadInotifyEvents(mScratch);
        Queue(mScratch);
        mLastInotifyReadTimeUs = nowUs;
    }
    mServices->GetFeedbackEvents(mScratch);
    Queue(mScratch);
    mServices->GetPollingEvents(mScratch);
    Queue(mScratch);
    mServices->GetContainerStoppedEvents(mScratch);
    Queue(mScratch);
    mLastReadEventTime.store(FileServerNowSec32());
}

void LogInput::ProcessEvent(Event* event) {
    std::unique_ptr<Event> owned(event);
    // A held event handed back while its queue refuses again goes back unlooked at: a
    // feedback hands out as many as the queue took when asked, and a read that pushes
    // more than one group, or another producer, can fill it first; each look a stat,
    // the reader's maps and a copy for nothing. The order and the time of the reads
    // stay those of the looks.
    if (const int64_t heldFor = event->GetHeldQueueKey(); heldFor != -1) {
        const int64_t now = FileServerSteadySec();
        if (mServices->HoldAgainIfRefused(owned, now)) {
            HoldAgainTheRestOf(heldFor, now);
            return;
        }
        event->SetHeldQueueKey(-1);
    }
    const std::string& source = event->GetSource();
    LOG_DEBUG(sLogger,
              ("process event, type", std::string(event->IsDir() ? "ISDIR | " : "") + TypeName(event->GetType()))(
                  "dir", source)("filename", event->GetObject())("config", event->GetConfigName()));
    if ((event->GetType() & EVENT_DELETE_SELF) != 0) {
        mServices->UnregisterAllDir(source);
    } else if (event->IsDir() && event->IsMoveFrom()) {
        mServices->UnregisterAllDir(EventPath(*event));
    } else if (event->IsDir() && event->IsContainerStopped()) {
        if (FLAGS_force_close_file_on_container_stopped) {
            mServices->UnregisterAllDir(EventPath(*event));
        } else {
            mServices->StopAllDir(EventPath(*event), event->GetContainerID());
        }
    } else if (EventHandler* handler = mServices->FindDirHandler(source); handler != nullptr) {
        const bool fileSystemModify = IsFileSystemModify(*event);
        mReadNoted = false;
        mNotedBytes = 0;
        handler->Handle(*event);
        if (fileSystemModify) {
            NoteDispatched(QuietKeyOf(*event));
        }
        mServices->PropagateTimeout(source);
    } else if (!event->IsDeleted()) {
        LOG_DEBUG(sLogger,
                  ("LogInput handle event, find no handler", "register for it")("type", event->GetType())(
                      "wd", event->GetWd())("source", source)("object", event->GetObject())("inode",
                                                                                            event->GetInode()));
        if (mServices->RegisterDirectory(source, event->GetObject())) {
            if (EventHandler* registered = mServices->FindDirHandler(source); registered != nullptr) {
                registered->Handle(*event);
                mServices->PropagateTimeout(source);
            }
        }
    }
}

void LogInput::HoldAgainTheRestOf(int64_t queueKey, int64_t now) {
    // A feedback hands back its queue's held events together, so they follow one
    // another in the deque: each going back through a pass of the loop of its own (the
    // kernel's events, the pollers, the checks, the clock) costs more than the read.
    while (!mEventDeque.empty() && mEventDeque.front()->GetHeldQueueKey() == queueKey) {
        mHeldAgain.emplace_back(PopEventQueue());
    }
    if (!mHeldAgain.empty()) {
        mServices->HoldAgain(mHeldAgain, now);
        mHeldAgain.clear();
    }
}

void LogInput::RefreshGauges(int32_t /*now*/) {
    if (mLastRunTimeGauge) {
        mLastRunTimeGauge->Set(mLastReadEventTime.load());
    }
    if (const IntGaugePtr& openFds = HarvaneMonitor::GetInstance()->GetOpenFdTotalGauge(); openFds) {
        openFds->Set(LogFileReader::sOpenedFileCount.load());
    }
    if (mWatchedDirsGauge) {
        mWatchedDirsGauge->Set(mServices->GetWatchedDirCount());
    }
    if (mActiveReadersGauge) {
        mActiveReadersGauge->Set(CheckPointManager::Instance()->GetCheckPointCount());
    }
}

void LogInput::InitLoop() {
    mLoopThreadId.store(std::this_thread::get_id());
    mServices->RefreshAllWatchTimes();
    const int32_t now = FileServerSteadySec32();
    mLastReadEventTime.store(FileServerNowSec32());
    auto spread = [&] { return now - static_cast<int32_t>(mOffsetDraw() % kFirstRunSpreadSec); };
    mChecks.lastBlockCheck = now;
    mChecks.lastLocalEventRead = now;
    mChecks.lastTimeoutCheck = now;
    mChecks.lastBaseDirCheck = spread();
    mChecks.lastSymlinkCheck = spread();
    mChecks.lastHandlerTimeoutCheck = spread();
    mChecks.lastWatcherDump = spread();
    mChecks.lastMemorySweep = spread();
    mLastInotifyReadTimeUs = 0;
    mChecks.lastCacheClear = spread();
    mLastMetricsTime = spread();
}

void LogInput::ProcessLoop() {
    LOG_INFO(sLogger, ("event handle daemon", "started"));
    InitLoop();
    bool goOn = true;
    while (goOn) {
        BeginPass();
        goOn = RunPass();
        EndPass();
    }
    SettleProcessingWakes(true);
    mPauseFlag.store(true);
}

bool LogInput::RunPass() {
    TryReadEvents(false);
    if (Event* event = PopEventQueue(); event != nullptr) {
        ProcessEvent(event);
        mLastEventTime = FileServerSteadySec32();
        mWorkedSinceRelease = true;
        SettleProcessingWakes(mPauseFlag.load() || IsExiting());
    } else {
        SettleProcessingWakes(true);
        if (mWorkedSinceRelease && FileServerSteadySec32() - mLastEventTime >= kThreadCacheIdleRelease.count()) {
            ReleaseThreadCache();
            mWorkedSinceRelease = false;
        }
        IdleWait();
    }
    RunChecks(FileServerSteadySec32());
    if (!IsExiting()) {
        return true;
    }
    return FLAGS_enable_full_drain_mode && !mServices->IsAllFileRead();
}

void LogInput::SettleProcessingWakes(bool now) {
    ProcessQueueManager* queues = &mPipelines.ProcessQueues();
    const uint32_t owed = queues->OwedWakes();
    if (owed == 0) {
        mFirstOwedWakeUs = -1;
        return;
    }
    const int64_t nowUs = FileServerSteadyUs();
    if (mFirstOwedWakeUs < 0) {
        mFirstOwedWakeUs = nowUs;
    }
    if (now || owed >= kOwedWakePushes || nowUs - mFirstOwedWakeUs >= kOwedWakeUs) {
        queues->SettleOwedWakes();
        mFirstOwedWakeUs = -1;
    }
}

void LogInput::IdleWait() {
    if (FLAGS_log_input_thread_wait_interval <= 0) {
        return;
    }
    if (mWakeFd < 0) {
        std::unique_lock<std::mutex> lock(mWakeMutex);
        mWakeCondition.wait_for(lock, std::chrono::microseconds(FLAGS_log_input_thread_wait_interval), [this] {
            return mWakePending;
        });
        mWakePending = false;
        return;
    }
    // Every producer wakes the loop: the kernel through the inotify descriptor, the
    // others through the wake-up. So the loop sleeps until one of them or its next
    // check, rather than looking every few milliseconds.
    int64_t nowUs = FileServerSteadyUs();
    pollfd fds[2] = {{mWakeFd, POLLIN, 0}, {mServices->InotifyFd(), POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    PollFor(fds, count, MillisecondsToNextCheck(nowUs));
    if (count == 2 && (fds[1].revents & POLLIN) != 0) {
        // inotify is read at most once per read_fs_events_interval.
        nowUs = FileServerSteadyUs();
        const int64_t spacingUs = mLastInotifyReadTimeUs + FLAGS_read_fs_events_interval - nowUs;
        if (spacingUs > 0) {
            PollFor(fds, 1, (spacingUs + 999) / 1000);
        }
    }
}

void LogInput::PollFor(pollfd* fds, nfds_t count, int64_t ms) {
    fds[0].revents = 0;
    if (count > 1) {
        fds[1].revents = 0;
    }
    if (::poll(fds, count, static_cast<int>(ms)) > 0 && (fds[0].revents & POLLIN) != 0) {
        uint64_t wakeUps = 0;
        while (read(mWakeFd, &wakeUps, sizeof(wakeUps)) < 0 && errno == EINTR) {
        }
    }
}

int64_t LogInput::MillisecondsToNextCheck(int64_t nowUs) {
    const CheckTimes& c = mChecks;
    int64_t due = std::numeric_limits<int64_t>::max();
    auto at = [&due](int64_t second) { due = std::min(due, second); };
    // Only held events make the blocked-event check worth a wake-up.
    if (mServices->HasBlockedEvents()) {
        at(int64_t{c.lastBlockCheck} + FLAGS_check_block_event_interval);
    }
    at(int64_t{c.lastLocalEventRead} + FLAGS_read_local_event_interval);
    at(int64_t{mLastMetricsTime} + kMetricsInterval);
    if (mMemoryPressureFlag.load()) {
        at(int64_t{c.lastMemorySweep} + kMemorySweepInterval + 1);
    }
    at(int64_t{c.lastTimeoutCheck} + FLAGS_check_timeout_interval);
    at(int64_t{c.lastBaseDirCheck} + mBaseDirCheckInterval);
    at(int64_t{c.lastSymlinkCheck} + mSymlinkCheckInterval);
    at(int64_t{c.lastHandlerTimeoutCheck} + FLAGS_check_handler_timeout_interval);
    at(int64_t{c.lastWatcherDump} + FLAGS_dump_inotify_watcher_interval + 1);
    at(int64_t{c.lastCacheClear} + FLAGS_clear_config_match_interval + 1);
    // A check falls due when the clock's second reaches `due`; a clock set back does
    // not put the loop to sleep for long.
    const int64_t longest = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleRefreshInterval).count();
    int64_t ms = std::clamp(due * 1000 - nowUs / 1000, int64_t{0}, longest);
    if (!mWaiting.empty()) {
        ms = std::min(ms, std::max<int64_t>((mWaiting.front().dueUs - nowUs + 999) / 1000, 0));
    }
    return ms;
}

void LogInput::Wake() {
    if (mWakeFd >= 0) {
        const uint64_t one = 1;
        while (write(mWakeFd, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        mWakePending = true;
    }
    mWakeCondition.notify_one();
}

void LogInput::RunChecks(int32_t now) {
    CheckTimes& c = mChecks;
    if (IsDue(now, c.lastBlockCheck, FLAGS_check_block_event_interval)) {
        mServices->GetBlockTimeoutEvents(mScratch, now);
        Queue(mScratch);
        c.lastBlockCheck = now;
    }
    if (IsDue(now, c.lastLocalEventRead, FLAGS_read_local_event_interval)) {
        ProcessLocalEvents();
        c.lastLocalEventRead = now;
    }
    if (IsDue(now, mLastMetricsTime, kMetricsInterval)) {
        RefreshGauges(now);
        mLastMetricsTime = now;
    }
    if (mMemoryPressureFlag.load() && now - c.lastMemorySweep > kMemorySweepInterval) {
        c.lastMemorySweep = now;
        c.lastTimeoutCheck = 0;
        c.lastBaseDirCheck = 0;
        c.lastSymlinkCheck = 0;
        c.lastHandlerTimeoutCheck = 0;
    }
    if (IsDue(now, c.lastTimeoutCheck, FLAGS_check_timeout_interval)) {
        mServices->SendTimeoutEvents();
        c.lastTimeoutCheck = now;
    }
    if (IsDue(now, c.lastBaseDirCheck, mBaseDirCheckInterval)) {
        mServices->RegisterHandlers();
        c.lastBaseDirCheck = now;
    }
    if (IsDue(now, c.lastSymlinkCheck, mSymlinkCheckInterval)) {
        mServices->CheckSymbolicLinks();
        c.lastSymlinkCheck = now;
    }
    if (IsDue(now, c.lastHandlerTimeoutCheck, FLAGS_check_handler_timeout_interval)) {
        mServices->CheckAllHandlersTimeout();
        c.lastHandlerTimeoutCheck = now;
    }
    if (now - c.lastWatcherDump > FLAGS_dump_inotify_watcher_interval) {
        mServices->DumpInotifyWatcherDirs();
        c.lastWatcherDump = now;
    }
    if (now - c.lastCacheClear > FLAGS_clear_config_match_interval) {
        mServices->ClearConfigMatchCache();
        c.lastCacheClear = now;
    }
}

void LogInput::SetCpuUsageSource(CpuUsageSource source) {
    mCpuUsageSource.store(source ? std::make_shared<const CpuUsageSource>(std::move(source)) : nullptr);
}

void LogInput::ThrottleByCpuUsage() {
    const std::shared_ptr<const CpuUsageSource> source = mCpuUsageSource.load();
    if (!source) {
        return;
    }
    // Another thread (the history importer's) only sleeps: the deque, the inotify
    // carry buffer and the dispatcher have no lock.
    const bool gather = IsLoopThread();
    const int32_t sleeps = mSleepCount.load();
    for (int32_t i = 1; i <= sleeps; ++i) {
        if (mPauseFlag.load()) {
            return;
        }
        FileServerSleepMs(kThrottleSleepMs);
        if (gather && i % 5 == 0) {
            TryReadEvents(true);
        }
    }
    if (mPauseFlag.load()) {
        return;
    }
    const int32_t now = FileServerSteadySec32();
    int32_t last = mLastThrottleAdjustTime.load();
    // One adjustment per second, whichever thread comes first.
    if (now <= last || !mLastThrottleAdjustTime.compare_exchange_strong(last, now)) {
        return;
    }
    const auto [usage, limit] = (*source)();
    AdjustSleepCount(usage / limit);
}

void LogInput::AdjustSleepCount(float cpuUsageLevel) {
    int32_t count = mSleepCount.load();
    int32_t next = count;
    do {
        if (cpuUsageLevel >= 1.5f) {
            next = std::min(count + 5, kMaxSleepCount);
        } else if (cpuUsageLevel >= 1.2) {
            next = std::min(count + 2, kMaxSleepCount);
        } else if (cpuUsageLevel >= 1.0f) {
            next = count < kMaxSleepCount ? count + 1 : count;
        } else if (cpuUsageLevel >= 0.9) {
            next = count;
        } else if (cpuUsageLevel >= 0.6) {
            next = count > 0 ? count - 1 : count;
        } else if (cpuUsageLevel >= 0.3) {
            next = std::max(count - 2, 0);
        } else {
            next = std::max(count - 5, 0);
        }
    } while (!mSleepCount.compare_exchange_weak(count, next));
    LOG_DEBUG(sLogger, ("cpuUsageLevel", static_cast<double>(cpuUsageLevel))("sleepCount", next));
}

namespace {

// The file decides what the agent reads, so only a regular file that no one but the
// agent's user or root could have written is taken. The descriptor stays open while
// it is parsed, so the file checked is the file read.
class LocalEventFile {
public:
    explicit LocalEventFile(const std::string& path) : mFd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {}
    ~LocalEventFile() {
        if (mFd >= 0) {
            close(mFd);
        }
    }
    LocalEventFile(const LocalEventFile&) = delete;
    LocalEventFile& operator=(const LocalEventFile&) = delete;

    bool IsOpen() const { return mFd >= 0; }
    // Empty when the file may be trusted, else why not.
    std::string Refusal() const {
        struct stat info {};
        if (fstat(mFd, &info) != 0) {
            return "cannot stat";
        }
        if (!S_ISREG(info.st_mode)) {
            return "not a regular file";
        }
        if (info.st_uid != geteuid() && info.st_uid != 0) {
            return "owned by another user";
        }
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return "writable by group or others";
        }
        return {};
    }
    int Parse(Json::Value& out) const { return ParseConfig("/proc/self/fd/" + std::to_string(mFd), out); }

private:
    int mFd;
};

bool ReadEntryString(const Json::Value& entry, const char* key, std::string& out) {
    if (!entry.isMember(key) || !entry[key].isString()) {
        return false;
    }
    out = entry[key].asString();
    return true;
}

} // namespace

bool LogInput::ProcessLocalEvents() {
    const std::string path = GetLocalEventDataFilePath();
    Json::Value root;
    int status = kParseConfigNotFound;
    {
        LocalEventFile file(path);
        if (file.IsOpen()) {
            const std::string refusal = file.Refusal();
            if (!refusal.empty()) {
                LOG_WARNING(sLogger, ("local event file refused", path)("reason", refusal));
                return false;
            }
            status = file.Parse(root);
        }
    }
    LOG_DEBUG(sLogger, ("load local events", path)("result", status));
    if (status != kParseConfigOk || !root.isArray()) {
        return false;
    }
    FLAGS_quenlo_discard_old_data = false;
    LOG_INFO(sLogger, ("load local events", path)("event count", root.size()));

    FileServer* server = FileServer::GetInstance();
    for (const Json::Value& entry : root) {
        if (!entry.isObject()) {
            continue;
        }
        HistoryFileEvent event;
        if (!ReadEntryString(entry, "dir", event.dir) || !ReadEntryString(entry, "name", event.fileName)
            || !ReadEntryString(entry, "config", event.configName) || event.dir.empty() || event.fileName.empty()) {
            continue;
        }
        // Names lie within the directory.
        if (event.fileName.find('/') != std::string::npos || event.fileName.find("..") != std::string::npos) {
            LOG_WARNING(sLogger, ("local event refused, name leaves its dir", event.fileName)("dir", event.dir));
            continue;
        }
        if (event.dir.back() == '/') {
            event.dir.pop_back();
        }
        const FileReaderConfig readerConfig = server->GetFileReaderConfig(event.configName);
        if (readerConfig.first == nullptr || readerConfig.second == nullptr) {
            LOG_WARNING(sLogger, ("can not find config", event.configName));
            continue;
        }
        std::vector<std::string> names;
        if (!GetAllFiles(event.dir, event.fileName, names)) {
            LOG_WARNING(sLogger, ("get all files", "failed")("dir", event.dir)("file name", event.fileName));
            continue;
        }
        const CollectionPipelineContext& ctx = *readerConfig.second;
        LOG_INFO(sLogger,
                 ("process local event, dir", event.dir)("file name", event.fileName)("config", event.configName)(
                     "project", ctx.GetProjectName())("logstore", ctx.GetLogstoreName()));
        AlarmManager::GetInstance()->SendAlarm(LOAD_LOCAL_EVENT_ALARM,
                                               "process local event, dir:" + event.dir + ", file name:"
                                                   + event.fileName + ", config:" + event.configName
                                                   + ", file count:" + std::to_string(names.size()),
                                               ctx.GetRegion(),
                                               ctx.GetProjectName(),
                                               ctx.GetConfigName(),
                                               ctx.GetLogstoreName());
        if (mLocalEventSink) {
            mLocalEventSink(event);
        } else {
            HistoryFileImporter::GetInstance()->PushEvent(event);
        }
    }
    // Emptied, so that each request is acted on once; a file that cannot be opened for
    // writing repeats its entries next time.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
    }
    return true;
}

} // namespace ferrow
