/*
 * Keeps each collector going as a self-renewing chain: UpdateCollector pushes the first event, the
 * timer takes a due one through IsCollectorValid to ScheduleOnce, a pool worker runs Collect, and
 * Collect pushes the successor through PushNextTimerEvent. The timer thread, the workers and the
 * callers that register collectors share the table under mTableMux. A chain ends once its entry is
 * disabled or carries another generation. Init has to run before collections fall due, because a
 * pool that is not running drops the task and its chain.
 */
#include "host_monitor/HostMonitorInputRunner.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "common/ThreadEnd.h"
#include "common/timer/Timer.h"
#include "host_monitor/collector/BaseCollector.h"
#include "host_monitor/collector/CPUCollector.h"
#include "host_monitor/collector/ProcessEntityCollector.h"
#include "logger/Logger.h"
#include "models/PipelineEventGroup.h"
#include "runner/ProcessorRunner.h"

DEFINE_int32(host_monitor_thread_pool_size, 3, "host monitor thread pool size");

namespace ferrow {

namespace {

// The time-out message in Stop spells this value out, so the two have to change together.
constexpr std::chrono::seconds kStopTimeout(3);

std::vector<std::unique_ptr<BaseCollector>> DefaultCollectors() {
    std::vector<std::unique_ptr<BaseCollector>> collectors;
    collectors.push_back(std::make_unique<ProcessEntityCollector>());
    collectors.push_back(std::make_unique<CPUCollector>());
    return collectors;
}

} // namespace

HostMonitorInputRunner* HostMonitorInputRunner::GetInstance() {
    static HostMonitorInputRunner sInstance;
    return &sInstance;
}

HostMonitorInputRunner::HostMonitorInputRunner() : HostMonitorInputRunner(DefaultCollectors()) {
}

HostMonitorInputRunner::HostMonitorInputRunner(std::vector<std::unique_ptr<BaseCollector>> collectors,
                                               SteadyClock clock,
                                               EventSink sink)
    : mClock(clock ? std::move(clock) : SteadyClock(&std::chrono::steady_clock::now)),
      mSink(std::move(sink)),
      mThreadPool(PoolThreadCount(collectors.size())) {
    if (!mSink) {
        // Built before this runner, the timer is destroyed after it, so the destructor
        // can still stop it: no event may reach a destroyed runner.
        Timer* timer = Timer::GetInstance();
        mSink = [timer](std::unique_ptr<TimerEvent>&& event) { timer->PushEvent(std::move(event)); };
        mUsesSharedTimer = true;
    }
    SetStopWait(nullptr);
    for (std::unique_ptr<BaseCollector>& collector : collectors) {
        const std::string name = collector->Name();
        mCollectors[name].mCollector = std::move(collector);
    }
}

HostMonitorInputRunner::~HostMonitorInputRunner() {
    // The pool and the collectors outlive the thread that stops the pool, and every
    // collection ends before the collectors go.
    if (mStopping.valid()) {
        // Members are destroyed in reverse order of declaration, so the pool would go before
        // mStopping's own destructor could wait for the thread still joining the workers.
        mStopping.wait();
    }
    if (mThreadPool.IsRunning()) {
        mThreadPool.Stop();
    }
    if (mUsesSharedTimer) {
        Timer::GetInstance()->Stop();
    }
}

size_t HostMonitorInputRunner::PoolThreadCount(size_t collectorCount) {
    // With the default flag of 3, two collectors get two threads. A flag of 0 or below counts as
    // 1, and an empty table still gets one thread.
    const size_t wanted = static_cast<size_t>(std::max<int32_t>(1, FLAGS_host_monitor_thread_pool_size));
    return std::max<size_t>(1, std::min(collectorCount, wanted));
}

void HostMonitorInputRunner::SetStopWait(StopWait wait) {
    if (!wait) {
        wait = [](std::future<void>& stopping) {
            return WaitForThreadEnd(stopping, kStopTimeout);
        };
    }
    mStopWait = std::move(wait);
}

void HostMonitorInputRunner::Init() {
    if (mStarted.exchange(true)) {
        return;
    }
    LOG_INFO(sLogger, ("HostMonitorInputRunner", "Start"));
    if (mStopping.valid()) {
        // A stop that outlived its wait: the pool's Start and Stop never run at once.
        mStopping.get();
    }
    mThreadPool.Start();
    if (mUsesSharedTimer) {
        Timer::GetInstance()->Init();
    }
}

void HostMonitorInputRunner::Stop() {
    if (!mStarted.exchange(false)) {
        return;
    }
    {
        // Disabling comes first: events that fall due fail IsCollectorValid, and tasks the pool
        // keeps for its next start find their entry disabled or re-registered and return. The lock
        // ends with this scope, before the wait, because a worker in Collect needs it to finish.
        std::unique_lock<std::shared_mutex> lock(mTableMux);
        for (auto& [name, entry] : mCollectors) {
            entry.mEnabled = false;
        }
    }
    // ThreadPool::Stop joins its workers without a time limit, so it runs on a thread of its own
    // and the wait below can give up on it.
    mStopping = std::async(std::launch::async, [this] { mThreadPool.Stop(); });
    if (mStopWait(mStopping)) {
        // This leaves mStopping invalid, so the next Init and the destructor have nothing to wait
        // for; after a time-out it stays valid and they do wait.
        mStopping.get();
        LOG_INFO(sLogger, ("host monitor runner", "stop successfully"));
    } else {
        LOG_ERROR(sLogger, ("host monitor runner stop timeout 3 seconds", "forced to stopped, may cause thread leak"));
    }
}

bool HostMonitorInputRunner::HasRegisteredPlugins() const {
    std::shared_lock<std::shared_mutex> lock(mTableMux);
    return std::any_of(mCollectors.begin(), mCollectors.end(),
                       [](const auto& item) { return item.second.mEnabled; });
}

void HostMonitorInputRunner::UpdateCollector(const std::vector<std::string>& collectorNames,
                                             const std::vector<uint32_t>& intervals,
                                             QueueKey processQueueKey,
                                             size_t inputIndex) {
    // Held while the sink is called too, so a sink that called back into a method taking mTableMux
    // would deadlock.
    std::unique_lock<std::shared_mutex> lock(mTableMux);
    // Names and intervals pair by position, so a skipped name does not shift the rest: with names
    // {a, cpu} and intervals {5, 15}, cpu gets 15 even if a is unknown. Of a name listed twice,
    // the last valid entry wins.
    for (size_t i = 0; i < collectorNames.size(); ++i) {
        const std::string& name = collectorNames[i];
        auto it = mCollectors.find(name);
        if (it == mCollectors.end()) {
            LOG_ERROR(sLogger, ("host monitor", "collector not support")("collector", name));
            continue;
        }
        // An interval of 0 would never move the chain forward.
        if (i >= intervals.size() || intervals[i] == 0) {
            LOG_ERROR(sLogger, ("host monitor", "invalid interval")("collector", name));
            continue;
        }
        CollectorInstance& entry = it->second;
        entry.mEnabled = true;
        entry.mRegisterTime = mClock();
        // Retires earlier chains without searching for their events: when the count goes from 4 to
        // 5, whatever still carries 4 fails the comparison in IsCollectorValid or Collect.
        ++entry.mGeneration;
        HostMonitorTimerEvent::CollectConfig config{name, processQueueKey, inputIndex,
                                                    std::chrono::seconds(intervals[i]), entry.mGeneration};
        // Read after the registration time, so never earlier than it.
        PushEvent(mClock(), config);
        LOG_INFO(sLogger, ("host monitor", "add new collector")("collector", name));
    }
}

void HostMonitorInputRunner::RemoveCollector(const std::vector<std::string>& collectorNames) {
    std::unique_lock<std::shared_mutex> lock(mTableMux);
    for (const std::string& name : collectorNames) {
        auto it = mCollectors.find(name);
        if (it != mCollectors.end()) {
            // The generation stays; the next UpdateCollector raises it, so enabling the collector
            // again cannot revive an old chain.
            it->second.mEnabled = false;
        }
    }
}

bool HostMonitorInputRunner::IsCollectorValid(TimePoint execTime,
                                              const std::string& collectorName,
                                              uint64_t generation) const {
    std::shared_lock<std::shared_mutex> lock(mTableMux);
    auto it = mCollectors.find(collectorName);
    if (it == mCollectors.end()) {
        return false;
    }
    const CollectorInstance& entry = it->second;
    return entry.mEnabled && entry.mGeneration == generation && execTime >= entry.mRegisterTime;
}

void HostMonitorInputRunner::ScheduleOnce(const TimePoint& execTime, HostMonitorTimerEvent::CollectConfig& config) {
    if (!ProcessQueueManager::GetInstance()->IsValidToPush(config.mProcessQueueKey)) {
        LOG_WARNING(sLogger, ("host monitor push process queue failed", "discard data")("collector", config.mCollectorName));
        PushNextTimerEvent(execTime, config);
        return;
    }
    // A pool that does not run drops the task, and with it the chain.
    mThreadPool.Add([this, config, execTime] { Collect(config, execTime); });
}

void HostMonitorInputRunner::Collect(const HostMonitorTimerEvent::CollectConfig& config, TimePoint execTime) {
    // Declared before the lock: a group that was not pushed goes after the lock is released.
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    // Held for the whole collection: collections never overlap.
    std::unique_lock<std::shared_mutex> lock(mTableMux);
    const std::string& name = config.mCollectorName;
    auto it = mCollectors.find(name);
    if (it == mCollectors.end()) {
        LOG_ERROR(sLogger, ("collector not found, will not collect again", "discard data")("collector", name));
        return;
    }
    CollectorInstance& entry = it->second;
    // Checked again because the table may have changed while the task waited in the pool.
    // Returning here pushes no successor, which ends the chain.
    if (!entry.mEnabled || entry.mGeneration != config.mGeneration) {
        LOG_DEBUG(sLogger, ("collector not enabled, may be caused by config update", "discard data")("collector", name));
        return;
    }
    bool collected = false;
    // Tells an exception, already logged, from a collector that returned false, so a failure is
    // logged once.
    bool threw = false;
    // A throwing collector fails this collection only; its chain goes on.
    try {
        collected = entry.mCollector->Collect(config, &group);
    } catch (const std::exception& e) {
        threw = true;
        LOG_ERROR(sLogger, ("host monitor collect data failed", "collect error")("collector", name)("error", e.what()));
    } catch (...) {
        threw = true;
        LOG_ERROR(sLogger, ("host monitor collect data failed", "collect error")("collector", name)("error", "unknown"));
    }
    if (collected) {
        const size_t size = group.GetEvents().size();
        LOG_DEBUG(sLogger, ("host monitor", "collect data")("collector", name)("size", size));
        if (size > 0
            && !ProcessorRunner::GetInstance()->PushQueue(config.mProcessQueueKey, config.mInputIndex, std::move(group), 1)) {
            LOG_ERROR(sLogger, ("host monitor push process queue failed", "discard data")("collector", name));
        }
    } else if (!threw) {
        LOG_ERROR(sLogger, ("host monitor collect data failed", "collect error")("collector", name));
    }
    // Reached after a success, an empty group, a failure, an exception and a refused push alike,
    // so none of them ends the chain.
    PushNextTimerEvent(execTime, config);
}

void HostMonitorInputRunner::PushNextTimerEvent(const TimePoint& lastExecTime,
                                                const HostMonitorTimerEvent::CollectConfig& config) {
    // No catch-up after an overrun: missed periods are skipped, the phase is kept.
    TimePoint next = lastExecTime + config.mInterval;
    const TimePoint now = mClock();
    if (now > next) {
        const auto behind = now - next;
        // Rounds the delay up to whole intervals. With an interval of 10 s, a last run due at 100
        // and now at 125, next starts at 110, 15 s behind; (15 + 10 - 1 ns) / 10 truncates to 2,
        // giving 130. With now at 120 the quotient is 1 and next is 120, due at once. A zero
        // interval would divide by zero; UpdateCollector lets none in.
        next += config.mInterval * ((behind + config.mInterval - std::chrono::nanoseconds(1)) / config.mInterval);
    }
    PushEvent(next, config);
}

void HostMonitorInputRunner::PushEvent(TimePoint execTime, const HostMonitorTimerEvent::CollectConfig& config) {
    // The event holds a bare pointer to this runner, so a sink must not run it after the runner is
    // gone.
    mSink(std::make_unique<HostMonitorTimerEvent>(execTime, config, this));
}

} // namespace ferrow
