#include "runner/FlusherRunner.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_config/AppConfig.h"
#include "common/FerrowCommonFlags.h"
#include "common/IdleWait.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/limiter/RateLimiter.h"
#include "collection_pipeline/plugin/interface/HttpFlusher.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueItem.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/ThreadEnd.h"
#include "common/ThreadName.h"
#include "common/TimeUtil.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"
#include "monitor/MetricManager.h"
#include "monitor/metric_models/MetricConstants.h"
#include "runner/SendGiveUp.h"
#include "runner/SendingRoad.h"
#include "runner/sink/http/HttpSink.h"

DEFINE_int32(flusher_runner_exit_timeout_sec, 60, "");
// Read by the runner and by the log-service flusher's completion handling.
DEFINE_int32(discard_send_fail_interval, 21600, "discard data when send fail after 6 * 3600 seconds");

namespace ferrow {

namespace {

constexpr char kMaxBytesPerSecKey[] = "max_bytes_per_sec";
constexpr int32_t kDefaultMaxBytesPerSec = 26214400;
// An instance configuration may set at least 1 MiB per second.
constexpr int32_t kMinInstanceMaxBytesPerSec = 1048576;
// From 30 MiB per second on the limit is not enforced at all.
constexpr int32_t kFlowControlOffLimit = 31457280;
// With items queued (waiting for a limiter, a retry or the wire) a pass looks again after
// this long; with none, only a push, a release or Stop is awaited.
constexpr int32_t kIdleWaitMs = 1000;
constexpr int32_t kEmptyWaitMs
    = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kIdleRefreshInterval).count());
constexpr std::chrono::milliseconds kConcurrencyPoll(10);
constexpr int32_t kBackOffPollMs = 100;
constexpr char kZaqFlusherName[] = "flusher_zaq";
constexpr uint32_t kDiskBufferAttempts = 3;
// A quitting thread ends after the item at hand: this is for a thread that cannot.
constexpr std::chrono::seconds kQuitWait(5);

} // namespace

FlusherRunner* FlusherRunner::GetInstance() {
    return &SendingRoad::GetInstance()->Runner();
}

FlusherRunner::FlusherRunner(HttpSink* sink, SenderQueueManager* queues, WallClock clock, Sleeper sleeper)
    : mQueues(queues),
      mSink(sink),
      mClock(OrSystemClock(std::move(clock))),
      mSleeper(OrRealSleep(std::move(sleeper))) {
}

FlusherRunner::~FlusherRunner() {
    if (mCallbackRegistered) {
        AppConfig::GetInstance()->RegisterCallback(kMaxBytesPerSecKey, nullptr);
    }
    StopNow();
}

void FlusherRunner::StopNow() {
    mQuit.store(true);
    mStopFlag.store(true);
    mQueues->Trigger();
    if (mThreadRes.valid()) {
        mThreadRes.wait();
    }
}

void FlusherRunner::Quit() {
    mQuit.store(true);
    mStopFlag.store(true);
    mQueues->Trigger();
    // A thread still running after the wait holds only the items it took; Settle
    // claims each idle item for one side.
    WaitForThreadEnd(mThreadRes, kQuitWait);
}

void FlusherRunner::SetDiskBufferHandOff(std::function<DiskBufferHandOff(SenderQueueItem*, uint32_t)> handOff) {
    if (!handOff) {
        return;
    }
    mDiskBufferHandOff = std::move(handOff);
    mHasDiskBufferHandOff.store(true, std::memory_order_release);
}

bool FlusherRunner::Init(std::function<bool()> isExiting) {
    mIsExiting = std::move(isExiting);
    LoadModuleConfig(true);
    if (!mCallbackRegistered) {
        mCallback = [this] { return LoadModuleConfig(false); };
        AppConfig::GetInstance()->RegisterCallback(kMaxBytesPerSecKey, &mCallback);
        mCallbackRegistered = true;
    }
    if (!mMetricsRecordRef.IsBound()) {
        WriteMetrics::GetInstance()->CreateMetricsRecordRef(
            mMetricsRecordRef, METRIC_CATEGORY_RUNNER, {{METRIC_LABEL_KEY_RUNNER_NAME, "flusher_runner"}});
        mInItemsTotal = mMetricsRecordRef.CreateCounter("in_items_total");
        mInItemDataSizeBytes = mMetricsRecordRef.CreateCounter("in_size_bytes");
        mOutItemsTotal = mMetricsRecordRef.CreateCounter("out_items_total");
        mTotalDelayMs = mMetricsRecordRef.CreateTimeCounter("total_delay_ms");
        mLastRunTime = mMetricsRecordRef.CreateIntGauge("last_run_time");
        mInItemRawDataSizeBytes = mMetricsRecordRef.CreateCounter("in_raw_size_bytes");
        mWaitingItemsTotal = mMetricsRecordRef.CreateIntGauge("waiting_items_total");
    }
    mStopFlag.store(false);
    mThreadRes = std::async(std::launch::async, &FlusherRunner::Run, this);
    return true;
}

void FlusherRunner::Stop() {
    Stop(std::chrono::seconds(FLAGS_flusher_runner_exit_timeout_sec));
}

void FlusherRunner::Stop(std::chrono::milliseconds timeout) {
    mStopFlag.store(true);
    mQueues->Trigger();
    if (!mThreadRes.valid()) {
        return;
    }
    if (timeout.count() > 0 && WaitForThreadEnd(mThreadRes, timeout)) {
        LOG_INFO(sLogger, ("flusher runner", "stopped successfully"));
        return;
    }
    LOG_WARNING(sLogger, ("flusher runner", "forced to stopped"));
}

bool FlusherRunner::LoadModuleConfig(bool /*isInit*/) {
    AppConfig* config = AppConfig::GetInstance();
    const int32_t limit = config->MergeInt32(
        kDefaultMaxBytesPerSec,
        config->GetMaxBytePerSec(),
        kMaxBytesPerSecKey,
        [](const std::string& key, const int32_t& value) {
            return key != kMaxBytesPerSecKey || value >= kMinInstanceMaxBytesPerSec;
        });
    config->SetMaxBytePerSec(limit);
    UpdateSendFlowControl();
    return true;
}

void FlusherRunner::UpdateSendFlowControl() {
    const int32_t limit = AppConfig::GetInstance()->GetMaxBytePerSec();
    if (limit >= kFlowControlOffLimit) {
        mSendFlowControl.store(false);
    }
    LOG_INFO(sLogger,
             ("send byte per second limit", limit)("send flow control",
                                                   mSendFlowControl.load() ? "enable" : "disable"));
}

void FlusherRunner::ReleaseSendingSlot() {
    mSendingCnt.fetch_sub(1);
    // The slot matters to an idle item (a limiter or the cap held it back) and to a stop
    // waiting for the queues to drain; with every item sent or being sent the next push
    // wakes the thread, and a wake now would be a pass for nothing after every request.
    if (mStopFlag.load() || mQueues->HasIdleItem()) {
        mQueues->Trigger();
    }
}

void FlusherRunner::PutBack(SenderQueueItem* item) {
    mQueues->DecreaseSendingCount(item->mQueueKey, item);
    // Once idle, a later pass or the exit's settling may take the item.
    item->mStatus.store(SendingStatus::IDLE, std::memory_order_release);
}

void FlusherRunner::Run() {
    SetThreadName("flusher_runner");
    LOG_INFO(sLogger, ("flusher runner", "started"));
    std::vector<SenderQueueItem*> items;
    while (true) {
        const auto passStart = mClock();
        SetIntGauge(mLastRunTime,
                    static_cast<uint64_t>(
                        std::chrono::duration_cast<std::chrono::seconds>(passStart.time_since_epoch()).count()));
        const bool exiting = IsExiting();
        items.clear();
        mQueues->GetAvailableItems(items, exiting ? -1 : AppConfig::GetInstance()->GetSendRequestGlobalConcurrency());
        if (items.empty()) {
            mQueues->Wait(mQueues->IsAllQueueEmpty() ? kEmptyWaitMs : kIdleWaitMs);
        } else {
            LOG_TRACE(sLogger, ("got items from sender queue, cnt", items.size()));
            for (const SenderQueueItem* item : items) {
                AddCounter(mInItemDataSizeBytes, item->mData.size());
                AddCounter(mInItemRawDataSizeBytes, item->mRawSize);
            }
            AddCounter(mInItemsTotal, items.size());
            AddIntGauge(mWaitingItemsTotal, items.size());
            size_t waitingOutBackOff = 0;
            for (SenderQueueItem* item : items) {
                if (mQuit.load()) {
                    // Back untouched, for whoever settles the queues.
                    PutBack(item);
                    AddIntGauge(mWaitingItemsTotal, static_cast<uint64_t>(-1));
                    continue;
                }
                LOG_TRACE(sLogger,
                          ("got item from sender queue, item address", static_cast<void*>(item))(
                              "config-flusher-dst", QueueKeyManager::GetInstance()->GetName(item->mQueueKey))(
                              "wait time", FormatDurationMs(passStart - item->mEnqueTime))("try cnt",
                                                                                          item->mTryCnt));
                if (!IsExiting() && mSendFlowControl.load()) {
                    RateLimiter::FlowControl(static_cast<int32_t>(item->mRawSize),
                                             mLastSendTime,
                                             mLastSendByte,
                                             true,
                                             mClock,
                                             mSleeper);
                }
                AddIntGauge(mWaitingItemsTotal, static_cast<uint64_t>(-1));
                if (!Dispatch(item)) {
                    ++waitingOutBackOff;
                    continue;
                }
                AddCounter(mOutItemsTotal, 1);
                AddTimeCounter(mTotalDelayMs, mClock() - passStart);
            }
            if (waitingOutBackOff == items.size()) {
                // Only items waiting out their back-off (at exit, whose fetch hands out
                // every idle one): look again shortly, or at the next push or release.
                mQueues->Wait(kBackOffPollMs);
            }
        }
        if (mQuit.load() || (mStopFlag.load() && mQueues->IsAllQueueEmpty())) {
            return;
        }
    }
}

bool FlusherRunner::GoesToDiskBuffer(const SenderQueueItem* item) const {
    return mHasDiskBufferHandOff.load(std::memory_order_acquire) && item->mFlusher->Name() == kZaqFlusherName;
}

void FlusherRunner::ReportDiscarded(const char* what, const std::string& detail, const std::string& destination) {
    AlarmManager::GetInstance()->SendAlarm(DISCARD_DATA_ALARM,
                                           std::string(what) + ": " + detail
                                               + "\taction: discard data\tconfig-flusher-dst: " + destination);
}

bool FlusherRunner::Dispatch(SenderQueueItem* item) {
    if (item->mFlusher->BypassesHttpSink()) {
        mQueues->RemoveItem(item->mQueueKey, item);
        return true;
    }
    // At exit the log-service flusher's items go to the disk buffer instead of the wire;
    // what no buffer can take is sent within the exit's time, as in full drain mode.
    if (IsExiting() && !FLAGS_enable_full_drain_mode && GoesToDiskBuffer(item)) {
        const DiskBufferHandOff handOff = mDiskBufferHandOff(item, kDiskBufferAttempts);
        if (handOff != DiskBufferHandOff::NOT_TAKEN) {
            if (handOff == DiskBufferHandOff::REFUSED) {
                // The buffer's writer has ended (this thread outlived a stop that timed
                // out): the item is lost and nobody else reports it.
                const std::string name = QueueKeyManager::GetInstance()->GetName(item->mQueueKey);
                LOG_ERROR(sLogger,
                          ("failed to keep data in the disk buffer", "disk buffer writer stopped")(
                              "action", "discard data")("config-flusher-dst", name));
                ReportDiscarded("failed to keep data in the disk buffer", "disk buffer writer stopped", name);
            }
            if (handOff != DiskBufferHandOff::KEPT) {
                NoteUnsent(*item);
            }
            mQueues->RemoveItem(item->mQueueKey, item);
            return true;
        }
    }
    if (IsExiting() && item->mNotBefore > mClock()) {
        // The exit's fetch ignores the back-off of an item whose send failed: it still
        // waits it out, so that the exit's time is not spent resending at once.
        PutBack(item);
        return false;
    }
    PushToHttpSink(item, true);
    return true;
}

void FlusherRunner::NoteUnsent(const SenderQueueItem& item) {
    if (item.mSourcePositions.empty() || item.mFlusher == nullptr || !item.mFlusher->HasContext()) {
        return;
    }
    const std::string& config = item.mFlusher->GetContext().GetConfigName();
    std::lock_guard<std::mutex> lock(mLeftMux);
    for (const SourcePosition& position : item.mSourcePositions) {
        ferrow::NoteUnsent(mUnsent, config, position);
    }
}

bool FlusherRunner::IsReadAgain(const SenderQueueItem& item) {
    // The exit's checkpoint goes back to the first line of each file an item holds; an
    // item without its files' positions (metrics, scrapes) cannot be read again.
    return !item.mSourcePositions.empty() && item.mFlusher != nullptr && item.mFlusher->HasContext()
        && std::all_of(item.mSourcePositions.begin(), item.mSourcePositions.end(), [](const SourcePosition& position) {
               return position.IsSet();
           });
}

void FlusherRunner::CountLeft(const SenderQueueItem& item) {
    NoteUnsent(item);
    std::lock_guard<std::mutex> lock(mLeftMux);
    Left& tally = mLeft[item.mQueueKey];
    Count& count = IsReadAgain(item) ? tally.readAgain : tally.lost;
    ++count.items;
    count.rawBytes += item.mRawSize;
}

UnsentPositions FlusherRunner::TakeUnsentPositions() {
    std::lock_guard<std::mutex> lock(mLeftMux);
    return std::exchange(mUnsent, {});
}

void FlusherRunner::Settle(bool countHeld) {
    TakeQueued();
    if (countHeld) {
        CountHeld();
    }
    ReportLeft();
}

void FlusherRunner::TakeQueued() {
    std::vector<SenderQueueItem*> items;
    const auto settle = [&](SenderQueueItem* item) {
        if (item->mFlusher->BypassesHttpSink()) {
            return;
        }
        // The sink has stopped: even in full drain mode the buffer is the last way out.
        const DiskBufferHandOff handOff
            = GoesToDiskBuffer(item) ? mDiskBufferHandOff(item, kDiskBufferAttempts) : DiskBufferHandOff::REFUSED;
        if (handOff == DiskBufferHandOff::REPORTED) {
            NoteUnsent(*item);
        } else if (handOff != DiskBufferHandOff::KEPT) {
            CountLeft(*item);
        }
    };
    // The fetch claims each idle item; the extra buffers refill the queues as they empty.
    do {
        items.clear();
        mQueues->GetAvailableItems(items, -1);
        for (SenderQueueItem* item : items) {
            settle(item);
            mQueues->RemoveItem(item->mQueueKey, item);
        }
    } while (!items.empty());
    // What still waits behind a queue whose every slot is being sent: no removal will
    // let it in any more.
    for (const std::unique_ptr<SenderQueueItem>& item : mQueues->TakeExtraBufferItems()) {
        settle(item.get());
    }
}

void FlusherRunner::CountHeld() {
    // A request still under way may or may not have arrived: its lines are read again.
    mQueues->ForEachHeldItem([this](const SenderQueueItem& item) {
        NoteUnsent(item);
        std::lock_guard<std::mutex> lock(mLeftMux);
        Left& tally = mLeft[item.mQueueKey];
        ++(IsReadAgain(item) ? tally.readAgain : tally.lost).held;
    });
}

void FlusherRunner::ReportLeft() {
    std::map<QueueKey, Left> left;
    {
        std::lock_guard<std::mutex> lock(mLeftMux);
        left.swap(mLeft);
    }
    const auto text = [](const Count& count) {
        return std::to_string(count.items) + " items queued (" + std::to_string(count.rawBytes) + " raw bytes), "
            + std::to_string(count.held) + " items still being sent";
    };
    const auto add = [](Count& total, const Count& count) {
        total.items += count.items;
        total.rawBytes += count.rawBytes;
        total.held += count.held;
    };
    Count lost;
    std::string destinations;
    for (const auto& [key, tally] : left) {
        const std::string name = QueueKeyManager::GetInstance()->GetName(key);
        if (!tally.lost.Empty()) {
            LOG_ERROR(sLogger,
                      ("data left at exit", text(tally.lost))("action", "discard data")("config-flusher-dst", name));
            add(lost, tally.lost);
            destinations.append(destinations.empty() ? "" : ", ").append(name);
        }
        // Not lost while its file is there: no discard alarm, which would page for a
        // stop that lost nothing.
        if (!tally.readAgain.Empty()) {
            LOG_WARNING(sLogger,
                        ("data left at exit, read again after the next start", text(tally.readAgain))(
                            "action", "read its lines again from their files")("config-flusher-dst", name));
        }
    }
    // One alarm: the manager keeps a single message per type and target.
    if (!destinations.empty()) {
        ReportDiscarded("data left at exit", text(lost), destinations);
    }
}

void FlusherRunner::PushToHttpSink(SenderQueueItem* item, bool withLimit) {
    if (withLimit) {
        const int32_t cap = AppConfig::GetInstance()->GetSendRequestGlobalConcurrency();
        while (!IsExiting() && !mQuit.load() && mSendingCnt.load() >= cap) {
            mSleeper(kConcurrencyPoll);
        }
    }
    const QueueKey key = item->mQueueKey;
    auto* flusher = dynamic_cast<HttpFlusher*>(item->mFlusher);
    std::unique_ptr<HttpSinkRequest> request;
    bool keepItem = false;
    std::string errMsg;
    if (flusher != nullptr && flusher->BuildRequest(item, request, &keepItem, &errMsg) && request) {
        // The hand-over's time is the request's: the item stays as it was pushed.
        request->mEnqueueTime = mClock();
        // Counted before the hand-over: once queued, the request may be finished and its
        // slot released, and the cap check must never see it missing.
        const int32_t sending = mSendingCnt.fetch_add(1) + 1;
        LOG_TRACE(sLogger,
                  ("send item to http sink, item address", static_cast<void*>(item))(
                      "config-flusher-dst", QueueKeyManager::GetInstance()->GetName(key))("sending cnt", sending));
        mSink->EnqueueRequest(std::move(request));
        return;
    }
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(mClock() - item->mEnqueTime).count();
    if (keepItem && !SendGiveUp::Reached(std::chrono::seconds(age))) {
        LOG_TRACE(sLogger,
                  ("failed to build request", "retry later")("item address", static_cast<void*>(item))(
                      "config-flusher-dst", QueueKeyManager::GetInstance()->GetName(key)));
        PutBack(item);
        return;
    }
    // An operator reads the item by what it held and how long it waited, not by where it
    // was in memory.
    LOG_WARNING(sLogger,
                ("failed to build request", "discard item")("item bytes", item->mData.size())(
                    "item raw bytes", item->mRawSize)("queued seconds", age)(
                    "config-flusher-dst", QueueKeyManager::GetInstance()->GetName(key)));
    mQueues->DecreaseSendingCount(key, item);
    mQueues->RemoveItem(key, item);
}

} // namespace ferrow
