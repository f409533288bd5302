// The one process-wide server behind all Prometheus inputs: it holds one target
// subscriber per scrape job, starts the timer and asynchronous HTTP threads they run
// on, lends them its event pool, registers this agent with the operator service (and
// unregisters it on Stop), and publishes its own record. Plug-ins reach it through
// GetInstance; tests build their own with options.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/WallClock.h"
#include "common/http/HttpResponse.h"
#include "models/EventPool.h"
#include "monitor/ReadWriteLock.h"
#include "monitor/metric_models/MetricRecord.h"
#include "runner/InputRunner.h"

namespace ferrow {

class TargetSubscriberScheduler;

// What a 200 answer to the registration says about this agent's unregister time.
struct RegisterAnswer {
    enum class Unregister { kUnchanged, kCleared, kSet, kUnreadable };
    bool parsed = true; // false: a body that is no JSON (`error` says why)
    std::string error;
    Unregister unregister = Unregister::kUnchanged;
    uint64_t unregisterMs = 0; // with kSet
};
// Reads the body: an empty one says nothing, "unRegisterMs" counts only as a string
// (empty: cleared; an unsigned decimal number, a sign allowed, "-" negating it modulo
// 2^64: set; anything else: unreadable).
RegisterAnswer ReadRegisterAnswer(const std::string& body);

class PrometheusInputRunner : public InputRunner {
public:
    struct Options {
        std::string operatorHost; // empty: no operator, no registration
        int32_t operatorPort = 8888;
        std::string podName;
        // The pauses of the operator tasks; a real sleep when empty.
        Sleeper sleeper;
        uint32_t operatorTimeoutSeconds = 10;
    };

    // Built from the flags `operator_service`, `operator_service_port` and
    // `_pod_name_` on the first call; lives until the process ends.
    static PrometheusInputRunner* GetInstance();

    // Joins the agent's input-runner list; the destructor leaves it. Every group built
    // from the runner's event pool must be gone before the runner.
    explicit PrometheusInputRunner(Options options);
    ~PrometheusInputRunner() override;

    // Starts the threads and the registration task; nothing while started.
    void Init() override;
    // Cancels every job, ends registration and unregisters; nothing while stopped.
    void Stop() override;
    bool HasRegisteredPlugins() const override;
    void EventGC() override;

    // Takes over the job's subscriber (replacing one held under its id), prepares and
    // starts it. `labels` are the handing plug-in's record labels.
    void UpdateScrapeInput(std::shared_ptr<TargetSubscriberScheduler> scheduler,
                           const MetricLabels& labels,
                           const std::string& project);
    // Cancels and drops whatever the id holds.
    void RemoveScrapeInput(const std::string& jobId);
    // Cancels and drops the job only while the id still holds `owner`'s subscriber;
    // true when it did. A pipeline stopping after another took its job over leaves the
    // newer one running.
    bool RemoveScrapeInput(const std::string& jobId, const std::weak_ptr<TargetSubscriberScheduler>& owner);
    // The distinct projects of the jobs, by job id, space-separated.
    std::string GetJobProjects() const;

    // The operator calls. SendOperatorRequest returns status 0 after a transfer failure.
    HttpResponse SendOperatorRequest(const std::string& path);
    void RunRegistration();
    void RunUnregistration();

    uint64_t GetUnregisterTimeMs() const { return mUnregisterTimeMs.load(); }
    // The subscriber held under the id; null when none.
    std::shared_ptr<TargetSubscriberScheduler> GetSubscriber(const std::string& jobId) const;
    const MetricsRecordRef& GetMetricsRecordRef() const { return mMetricsRecordRef; }
    EventPool& GetEventPool() { return mEventPool; }

private:
    struct Job {
        std::shared_ptr<TargetSubscriberScheduler> scheduler;
        std::string pipelineName; // of the plug-in that handed it over
    };

    void CancelAllSubscribers();
    void SubscribeAllNow();

    bool mStarted = false;
    std::mutex mStartStopMutex;
    std::mutex mOperatorCallMutex;
    std::atomic<bool> mRegistrationActive{true};
    std::future<void> mRegistrationTask;

    std::string mOperatorHost;
    int32_t mOperatorPort;
    std::string mPodName;
    Sleeper mSleeper;
    uint32_t mOperatorTimeoutSeconds;

    EventPool mEventPool{true};

    mutable ReadWriteLock mSubscriberLock;
    std::map<std::string, Job> mSubscribers;
    std::atomic<uint64_t> mUnregisterTimeMs{0};

    mutable ReadWriteLock mJobProjectLock;
    std::map<std::string, std::string> mJobProjects;

    MetricsRecordRef mMetricsRecordRef;
    CounterPtr mRegisterRetryCounter;
    IntGaugePtr mRegisterStateGauge;
    IntGaugePtr mJobsTotalGauge;
};

} // namespace ferrow
