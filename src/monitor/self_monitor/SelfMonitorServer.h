// The self-monitor server: one worker thread that turns the agent's own metrics and
// alarms into event groups. Every 60 s it snapshots the metric registry, folds the
// readings into its per-series events under the send rules of the bound metrics
// input and pushes the due series as one group; every 3 s it pushes the due alarms.
// Pipelines are bound by the internal metrics and alarms inputs; the server keeps
// copies of what it needs (queue key, input index, rules), so a binding never reads
// an input or a pipeline that has gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "collection_pipeline/queue/QueueKey.h"
#include "monitor/ReadWriteLock.h"
#include "monitor/metric_models/SelfMonitorMetricEvent.h"

namespace ferrow {

class CollectionPipelineContext;
class PipelineEventGroup;

// Whether and how often the series of one metric category are sent.
struct SelfMonitorMetricRule {
    bool mEnable = true;
    // In metrics passes; always fits a signed 32-bit count.
    int64_t mInterval = 10;
};

// One rule per category, in the order of the categories "agent", "runner", "pipeline",
// "plugin_source", "plugin", "component".
struct SelfMonitorMetricRules {
    SelfMonitorMetricRule mAgentMetricsRule;
    SelfMonitorMetricRule mRunnerMetricsRule;
    SelfMonitorMetricRule mPipelineMetricsRule;
    SelfMonitorMetricRule mPluginSourceMetricsRule;
    SelfMonitorMetricRule mPluginMetricsRule;
    SelfMonitorMetricRule mComponentMetricsRule;
};

class SelfMonitorServer {
public:
    // The agent's server, never destroyed.
    static SelfMonitorServer* GetInstance();

    // The agent uses GetInstance; tests and benchmarks build servers of their own.
    SelfMonitorServer() = default;
    // Ends a worker still running and waits for it.
    ~SelfMonitorServer();
    SelfMonitorServer(const SelfMonitorServer&) = delete;
    SelfMonitorServer& operator=(const SelfMonitorServer&) = delete;

    // Starts the worker. Once.
    void Init();
    // Ends the worker after its current pass, with a final metrics pass and a final
    // alarm pass that takes every pending alarm; waits up to 1 s for it. Without Init:
    // nothing to wait for, and no log.
    void Stop();

    // Binds the pipeline of `context` (its process queue, `inputIndex`) as the target
    // of the metric groups, with a copy of `rules`, in place of any earlier binding.
    void UpdateMetricPipeline(const CollectionPipelineContext* context,
                              size_t inputIndex,
                              const SelfMonitorMetricRules& rules);
    // Unbinds only when the binding is still the one of `context`; another pipeline's
    // binding stays.
    void RemoveMetricPipeline(const CollectionPipelineContext* context);
    void UpdateAlarmPipeline(const CollectionPipelineContext* context, size_t inputIndex);
    void RemoveAlarmPipeline(const CollectionPipelineContext* context);

    // Ends the worker's current wait early, as if it had run out, and
    // returns once the worker has looked at the clock and run the passes that were due.
    // False when no worker answered within `timeout`. For tests, which move the
    // monitor clock instead of waiting for it.
    bool Wake(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The monitor-clock second at which the worker looks at the clock next. For tests.
    int64_t NextLookSeconds() const;

    // One metrics pass and one alarm pass, as the worker runs them. For benchmarks.
    void SendMetrics();
    void SendAlarms();

private:
    void Run();
    // Hands the worker's allocator cache back and the free memory to the system
    // (ReleaseThreadCache). The worker calls it at the end of every metrics pass, whose
    // readings, events and group it has freed by then, and once more at the first alarm
    // pass after it, when the group has gone through its pipeline and been freed there:
    // the pass makes megabytes of such garbage with thousands of files, which would
    // otherwise stay resident until the main loop's periodic release.
    void ReleaseMemory();
    // The group a metrics pass fills and the keys of the series it wrote straight into it.
    struct MetricsPass;
    // The rules applied to one reading, which stays the caller's.
    void ApplyMetricRules(SelfMonitorMetricEvent& event, MetricsPass& pass);
    void ApplyRule(const SelfMonitorMetricRule& rule, SelfMonitorMetricEvent& event, MetricsPass& pass);
    void Merge(SelfMonitorMetricEvent& event, MetricsPass& pass);
    void FillMetricGroup(PipelineEventGroup& group);

    std::future<void> mWorker;
    mutable std::mutex mStateMux;
    bool mIsRunning = true;
    // Guarded by the state mutex.
    int64_t mNextLook = 0;
    std::condition_variable mWakeCv;
    // Wake requests made and answered; guarded by the state mutex.
    uint64_t mWakeRequests = 0;
    uint64_t mWakesServed = 0;
    std::condition_variable mServedCv;

    ReadWriteLock mMetricBindingLock;
    // The bound pipeline's context, only compared, never read: null when unbound.
    const CollectionPipelineContext* mMetricContext = nullptr;
    QueueKey mMetricQueueKey = -1;
    size_t mMetricInputIndex = 0;
    SelfMonitorMetricRules mMetricRules;
    // Touched by the worker only, inside a metrics pass.
    std::unordered_map<uint64_t, SelfMonitorMetricEvent> mEventMap;

    ReadWriteLock mAlarmBindingLock;
    const CollectionPipelineContext* mAlarmContext = nullptr;
    QueueKey mAlarmQueueKey = -1;
    size_t mAlarmInputIndex = 0;
};

} // namespace ferrow
