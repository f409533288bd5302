// The process-wide service behind the host-monitoring inputs. It owns the host
// collectors and drives each enabled one as a chain of collections: a timer event
// falls due, the collection runs on the runner's thread pool, the filled group goes
// into the pipeline's process queue, and the next event is scheduled one interval on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "collection_pipeline/queue/QueueKey.h"
#include "host_monitor/HostMonitorTimerEvent.h"
#include "host_monitor/ThreadPool.h"
#include "runner/InputRunner.h"

namespace ferrow {

class BaseCollector;
class TimerEvent;

class HostMonitorInputRunner : public InputRunner {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using SteadyClock = std::function<TimePoint()>;
    // Takes a timer event; the default hands it to the shared timer.
    using EventSink = std::function<void(std::unique_ptr<TimerEvent>&&)>;
    // Waits for the pool's stop within the time-out; false when it did not end in time.
    using StopWait = std::function<bool(std::future<void>&)>;

    // The singleton, with the agent's collector table, the steady clock and the shared
    // timer; built on first use and destroyed at exit.
    static HostMonitorInputRunner* GetInstance();

    // A runner with its own table (each collector under its name) and seams; empty
    // callables take the production defaults. A runner enters the pipeline manager's
    // list for the life of the process.
    explicit HostMonitorInputRunner(std::vector<std::unique_ptr<BaseCollector>> collectors,
                                    SteadyClock clock = nullptr,
                                    EventSink sink = nullptr);
    ~HostMonitorInputRunner() override;

    // Starts the pool (and the shared timer); calls after the first do nothing until a
    // Stop. Waits for a stop that timed out to finish first.
    void Init() override;
    // Disables every collector and stops the pool, waiting for it at most 3 s; a pool
    // that takes longer is left to finish on its own thread.
    void Stop() override;
    bool HasRegisteredPlugins() const override;

    // Enables each known name with the interval of the same position and the target,
    // as a new chain whose first collection is due at once; earlier chains of that
    // collector end. Unknown names and names without a positive interval are logged
    // and skipped.
    void UpdateCollector(const std::vector<std::string>& collectorNames,
                         const std::vector<uint32_t>& intervals,
                         QueueKey processQueueKey,
                         size_t inputIndex);
    // Disables each known name; their chains end when they next come up.
    void RemoveCollector(const std::vector<std::string>& collectorNames);

    // From the timer thread: whether the chain of `generation` due at `execTime` is
    // still wanted.
    bool IsCollectorValid(TimePoint execTime, const std::string& collectorName, uint64_t generation) const;
    // From the timer thread: hands the due collection to the pool, or skips it (and
    // schedules the next) while the process queue refuses data.
    void ScheduleOnce(const TimePoint& execTime, HostMonitorTimerEvent::CollectConfig& config);
    // Schedules the chain's next collection: the first one a whole number of intervals
    // after `lastExecTime` that is not in the past.
    void PushNextTimerEvent(const TimePoint& lastExecTime, const HostMonitorTimerEvent::CollectConfig& config);

    // For tests: replaces the bounded wait of Stop.
    void SetStopWait(StopWait wait);
    const ThreadPool& GetThreadPool() const { return mThreadPool; }

private:
    struct CollectorInstance {
        bool mEnabled = false;
        TimePoint mRegisterTime{};
        uint64_t mGeneration = 0;
        std::unique_ptr<BaseCollector> mCollector;
    };

    HostMonitorInputRunner();

    static size_t PoolThreadCount(size_t collectorCount);
    void Collect(const HostMonitorTimerEvent::CollectConfig& config, TimePoint execTime);
    void PushEvent(TimePoint execTime, const HostMonitorTimerEvent::CollectConfig& config);

    std::atomic<bool> mStarted{false};
    SteadyClock mClock;
    EventSink mSink;
    bool mUsesSharedTimer = false;
    StopWait mStopWait;
    // The thread that stops the pool, kept while it outlives Stop's wait; only the
    // thread that calls Init and Stop touches it.
    std::future<void> mStopping;

    mutable std::shared_mutex mTableMux;
    std::unordered_map<std::string, CollectorInstance> mCollectors;
    ThreadPool mThreadPool;
};

} // namespace ferrow
