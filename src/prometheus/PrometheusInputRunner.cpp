/*
 * Runs the scrape jobs of the process and keeps the agent registered with its operator.
 * UpdateScrapeInput prepares a subscriber, stores it under its job id and schedules it; the
 * RemoveScrapeInput overloads cancel and drop it. Init starts the shared threads and a background
 * registration, whose success makes the held subscribers subscribe at once; Stop undoes this in a
 * fixed order and unregisters last. The job map and the project map have a lock each, the start
 * state has a mutex, and another keeps the two operator tasks from overlapping.
 */
#include "prometheus/PrometheusInputRunner.h"

#include <gflags/gflags.h>
#include <json/json.h>

#include <boost/lexical_cast/try_lexical_convert.hpp>
#include <chrono>
#include <set>
#include <shared_mutex>
#include <utility>

#include "common/HashUtil.h"
#include "common/JsonUtil.h"
#include "common/StringTools.h"
#include "common/ThreadEnd.h"
#include "common/http/AsynCurlRunner.h"
#include "common/http/Curl.h"
#include "common/http/HttpConstant.h"
#include "common/http/HttpRequest.h"
#include "common/timer/Timer.h"
#include "logger/Logger.h"
#include "monitor/MetricManager.h"
#include "monitor/Monitor.h"
#include "monitor/metric_models/MetricConstants.h"
#include "prometheus/PromClock.h"
#include "prometheus/Utils.h"
#include "prometheus/schedulers/TargetSubscriberScheduler.h"

DECLARE_string(operator_service);
DECLARE_int32(operator_service_port);
DECLARE_string(_pod_name_);

namespace ferrow {

namespace {

constexpr char kRunnerName[] = "prometheus_runner";
constexpr char kRegisterStateMetric[] = "client_register_state";
constexpr char kJobsTotalMetric[] = "jobs_total";
constexpr char kRegisterRetryMetric[] = "client_register_retry_total";
constexpr char kRegisterPath[] = "/register_collector";
constexpr char kUnregisterPath[] = "/unregister_collector";
constexpr char kUnregisterMsKey[] = "unRegisterMs";
constexpr uint64_t kSubscribeIntervalSeconds = TargetSubscriberScheduler::kIntervalSeconds;
// Bounds unregistration, which Stop waits for; registration has no such bound and retries while
// its flag is set.
constexpr int kUnregisterAttempts = 3;
constexpr auto kOperatorPause = std::chrono::seconds(1);

} // namespace

// Sorts the body into outcomes that RunRegistration acts on. Only a body that is not JSON clears
// `parsed`; an empty body keeps the defaults, which mean success with nothing to change.
RegisterAnswer ReadRegisterAnswer(const std::string& body) {
    RegisterAnswer answer;
    if (body.empty()) {
        return answer;
    }
    Json::Value document;
    if (!ParseJsonString(body, document, answer.error)) {
        answer.parsed = false;
        return answer;
    }
    // Valid JSON without a string under the key leaves kUnchanged: {"unRegisterMs": 5000} has a
    // number there and is ignored, while {"unRegisterMs": "5000"} sets 5000.
    if (!document.isObject() || !document.isMember(kUnregisterMsKey) || !document[kUnregisterMsKey].isString()) {
        return answer;
    }
    const std::string text = document[kUnregisterMsKey].asString();
    if (text.empty()) {
        answer.unregister = RegisterAnswer::Unregister::kCleared;
    } else if (boost::conversion::try_lexical_convert(text, answer.unregisterMs)) {
        answer.unregister = RegisterAnswer::Unregister::kSet;
    } else {
        answer.unregister = RegisterAnswer::Unregister::kUnreadable;
    }
    return answer;
}

PrometheusInputRunner* PrometheusInputRunner::GetInstance() {
    // Flags are read once, when the first call builds the static object, so they must have their
    // final values by then.
    static PrometheusInputRunner sInstance(Options{
        FLAGS_operator_service, FLAGS_operator_service_port, FLAGS__pod_name_, nullptr, 10});
    return &sInstance;
}

PrometheusInputRunner::PrometheusInputRunner(Options options)
    : mOperatorHost(std::move(options.operatorHost)),
      mOperatorPort(options.operatorPort),
      mPodName(std::move(options.podName)),
      mSleeper(OrRealSleep(std::move(options.sleeper))),
      mOperatorTimeoutSeconds(options.operatorTimeoutSeconds) {
    MetricLabels labels = {
        {METRIC_LABEL_KEY_RUNNER_NAME, kRunnerName},
        {METRIC_LABEL_KEY_INSTANCE_ID, HarvaneMonitor::GetInstance()->GetInstanceId()},
        {METRIC_LABEL_KEY_POD_NAME, mPodName},
        {METRIC_LABEL_KEY_SERVICE_HOST, mOperatorHost},
        {METRIC_LABEL_KEY_SERVICE_PORT, std::to_string(mOperatorPort)},
    };
    // The projects label is a callback because jobs come and go after the record is made. It takes
    // mJobProjectLock, so the record must not be read by code that holds that lock exclusively.
    DynamicMetricLabels dynamicLabels = {{METRIC_LABEL_KEY_PROJECT, [this] { return GetJobProjects(); }}};
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(mMetricsRecordRef, METRIC_CATEGORY_RUNNER, std::move(labels),
                                                        std::move(dynamicLabels));
    mRegisterStateGauge = mMetricsRecordRef.CreateIntGauge(kRegisterStateMetric);
    mJobsTotalGauge = mMetricsRecordRef.CreateIntGauge(kJobsTotalMetric);
    mRegisterRetryCounter = mMetricsRecordRef.CreateCounter(kRegisterRetryMetric);
}

PrometheusInputRunner::~PrometheusInputRunner() {
    // A registration task still running uses this object.
    mRegistrationActive.store(false);
    // The future is valid only if Init started a registration, and waiting on an invalid one is
    // undefined. With the flag already false, the task ends after the request or pause it is in.
    if (mRegistrationTask.valid()) {
        mRegistrationTask.wait();
    }
    mRegisterRetryCounter.reset();
    mRegisterStateGauge.reset();
    mJobsTotalGauge.reset();
    // The record's dynamic label calls back into this object; the record goes first.
    mMetricsRecordRef = MetricsRecordRef();
    std::lock_guard<ReadWriteLock> subscribers(mSubscriberLock);
    mSubscribers.clear();
}

// The flag and the mutex make repeated or concurrent calls start things once. The timer and HTTP
// threads start even without an operator host; just the registration is left out then.
void PrometheusInputRunner::Init() {
    std::lock_guard<std::mutex> lock(mStartStopMutex);
    if (mStarted) {
        return;
    }
    LOG_INFO(sLogger, ("PrometheusInputRunner", "Start"));
    mStarted = true;
    Timer::GetInstance()->Init();
    AsynCurlRunner::GetInstance()->Init();
    LOG_INFO(sLogger, ("PrometheusInputRunner", "register"));
    if (mOperatorHost.empty()) {
        return;
    }
    // Set before the task starts, since RunRegistration tests it first and would otherwise return
    // without one attempt, as after an earlier Stop.
    mRegistrationActive.store(true);
    mRegistrationTask = std::async(std::launch::async, [this] { RunRegistration(); });
}

// The order matters: registration is told to end first, then the HTTP runner stops, then the
// subscribers are cancelled and dropped, and the operator is told last. The start/stop mutex is
// held throughout, so an Init called meanwhile waits until unregistration has finished.
void PrometheusInputRunner::Stop() {
    std::lock_guard<std::mutex> lock(mStartStopMutex);
    if (!mStarted) {
        return;
    }
    mStarted = false;
    mRegistrationActive.store(false);
    WaitForThreadEnd(mRegistrationTask, std::chrono::seconds(1));
    LOG_INFO(sLogger, ("PrometheusInputRunner", "stop asyn curl runner"));
    AsynCurlRunner::GetInstance()->Stop();
    LOG_INFO(sLogger, ("PrometheusInputRunner", "cancel all target subscribers"));
    // Cancel comes before the map is cleared, because a scheduler may be shared with other holders
    // and dropping the map's pointer alone would not stop it.
    CancelAllSubscribers();
    {
        std::lock_guard<ReadWriteLock> subscribers(mSubscriberLock);
        mSubscribers.clear();
    }
    if (!mOperatorHost.empty()) {
        LOG_INFO(sLogger, ("PrometheusInputRunner", "unregister"));
        // Waiting here makes Stop synchronous: it returns after a success or after the last failed
        // attempt and its pause.
        std::async(std::launch::async, [this] { RunUnregistration(); }).wait();
    }
    LOG_INFO(sLogger, ("PrometheusInputRunner", "Stop"));
}

bool PrometheusInputRunner::HasRegisteredPlugins() const {
    std::shared_lock<ReadWriteLock> lock(mSubscriberLock);
    return !mSubscribers.empty();
}

void PrometheusInputRunner::EventGC() {
    mEventPool.CheckGC();
}

// Hands a job to the runner in steps that depend on each other: drop the old holder of the id,
// give the new scheduler its operator, labels, event pool and first run time, store it, and only
// then schedule it.
void PrometheusInputRunner::UpdateScrapeInput(std::shared_ptr<TargetSubscriberScheduler> scheduler,
                                              const MetricLabels& labels,
                                              const std::string& project) {
    const std::string jobId = scheduler->GetId();
    std::string pipelineName;
    for (const auto& [key, value] : labels) {
        if (key == METRIC_LABEL_KEY_PIPELINE_NAME) {
            pipelineName = value;
            break;
        }
    }
    {
        // The shared lock covers just this comparison. It must be released before
        // RemoveScrapeInput below, which takes the same lock exclusively.
        std::shared_lock<ReadWriteLock> lock(mSubscriberLock);
        auto it = mSubscribers.find(jobId);
        // Two pipelines sharing a job name: the later one wins, and says so.
        if (it != mSubscribers.end() && it->second.pipelineName != pipelineName) {
            LOG_WARNING(sLogger,
                        ("prometheus job taken over", "")("job", jobId)("prev pipeline", it->second.pipelineName)(
                            "curr pipeline", pipelineName));
        }
    }
    RemoveScrapeInput(jobId);

    scheduler->SetOperator(mOperatorHost, mOperatorPort);
    scheduler->SetPodName(mPodName);
    scheduler->InitSelfMonitor(labels);
    scheduler->SetUnregisterTimeMs(mUnregisterTimeMs.load());
    scheduler->SetEventPool(&mEventPool);
    const int64_t systemNs = PromSystemNowNs();
    // The delay is derived from the job id, so jobs spread over the subscribe interval instead of
    // starting together. The helper works in milliseconds and the clocks in nanoseconds, hence the
    // division and the multiplication: a delay of 3000 ms becomes 3000000000 ns.
    const auto delayNs = static_cast<int64_t>(HashedStartDelayMs(
                             jobId, kSubscribeIntervalSeconds, static_cast<uint64_t>(systemNs / kNanosPerMilli)))
        * kNanosPerMilli;
    // The same delay is added to both clocks, so the steady and the system time name the same
    // moment.
    scheduler->SetFirstExecTime(PromSteadyNowNs() + delayNs, systemNs + delayNs);
    {
        // Stored before it is scheduled, so the job can be found and cancelled by its id from its
        // first run on.
        std::lock_guard<ReadWriteLock> lock(mSubscriberLock);
        mSubscribers[jobId] = Job{scheduler, pipelineName};
    }
    scheduler->ScheduleNext();
    {
        std::shared_lock<ReadWriteLock> lock(mSubscriberLock);
        SetIntGauge(mJobsTotalGauge, mSubscribers.size());
    }
    std::lock_guard<ReadWriteLock> lock(mJobProjectLock);
    mJobProjects[jobId] = project;
}

void PrometheusInputRunner::RemoveScrapeInput(const std::string& jobId) {
    {
        std::lock_guard<ReadWriteLock> lock(mSubscriberLock);
        auto it = mSubscribers.find(jobId);
        if (it != mSubscribers.end()) {
            // Cancelled under the exclusive lock, so no other thread can find the job in the map
            // between its cancellation and its removal.
            it->second.scheduler->Cancel();
            mSubscribers.erase(it);
            SetIntGauge(mJobsTotalGauge, mSubscribers.size());
        }
    }
    std::lock_guard<ReadWriteLock> lock(mJobProjectLock);
    mJobProjects.erase(jobId);
}

bool PrometheusInputRunner::RemoveScrapeInput(const std::string& jobId,
                                              const std::weak_ptr<TargetSubscriberScheduler>& owner) {
    {
        // The ownership test and the removal share one exclusive lock; otherwise another pipeline
        // could take the id over in between and lose its new subscriber.
        std::lock_guard<ReadWriteLock> lock(mSubscriberLock);
        auto it = mSubscribers.find(jobId);
        // Compared by control block: a scheduler freed and another made at its address
        // never match.
        if (it == mSubscribers.end() || owner.owner_before(it->second.scheduler)
            || it->second.scheduler.owner_before(owner)) {
            return false;
        }
        it->second.scheduler->Cancel();
        mSubscribers.erase(it);
        SetIntGauge(mJobsTotalGauge, mSubscribers.size());
    }
    std::lock_guard<ReadWriteLock> lock(mJobProjectLock);
    mJobProjects.erase(jobId);
    return true;
}

std::shared_ptr<TargetSubscriberScheduler> PrometheusInputRunner::GetSubscriber(const std::string& jobId) const {
    std::shared_lock<ReadWriteLock> lock(mSubscriberLock);
    auto it = mSubscribers.find(jobId);
    return it == mSubscribers.end() ? nullptr : it->second.scheduler;
}

// Walks the map in job id order and keeps the first sight of each project: jobs a, b and c with
// projects p1, p2 and p1 give "p1 p2".
std::string PrometheusInputRunner::GetJobProjects() const {
    std::shared_lock<ReadWriteLock> lock(mJobProjectLock);
    std::set<std::string> seen;
    std::string result;
    for (const auto& [jobId, project] : mJobProjects) {
        if (!seen.insert(project).second) {
            continue;
        }
        if (!result.empty()) {
            result += ' ';
        }
        result += project;
    }
    return result;
}

// A shared lock is enough, since the map itself is not changed; Stop clears it afterwards under
// the exclusive lock.
void PrometheusInputRunner::CancelAllSubscribers() {
    std::shared_lock<ReadWriteLock> lock(mSubscriberLock);
    for (auto& [jobId, job] : mSubscribers) {
        job.scheduler->Cancel();
    }
}

// Called once registration succeeds, so that jobs handed over earlier need not wait for their
// scheduled time.
void PrometheusInputRunner::SubscribeAllNow() {
    std::shared_lock<ReadWriteLock> lock(mSubscriberLock);
    for (auto& [jobId, job] : mSubscribers) {
        job.scheduler->SubscribeOnce(PromSteadyNowNs());
    }
}

HttpResponse PrometheusInputRunner::SendOperatorRequest(const std::string& path) {
    std::unique_ptr<HttpRequest> request = std::make_unique<HttpRequest>(HttpRequestSpec{
        .method = "GET",
        .host = mOperatorHost,
        .port = mOperatorPort,
        .path = path,
        .query = "pod_name=" + mPodName,
        .timeout = mOperatorTimeoutSeconds});
    HttpResponse response;
    if (!SendHttpRequest(request, response)) {
        // The address and the reason beside the fixed pairs: the operator must tell an
        // address that is wrong from a service that is down.
        LOG_ERROR(sLogger,
                  ("curl error", "")("url", path)("pod_name", mPodName)(
                      "address", mOperatorHost + ":" + std::to_string(mOperatorPort))(
                      "reason", response.GetNetworkStatus().mErrMsg));
        // Both operator tasks compare the status with 200, so 0 sends a failed transfer down the
        // same retry path as a refusing answer.
        response.SetStatusCode(0);
    }
    return response;
}

// Repeats the request until a 200 answer arrives or the flag is cleared. The mutex is held for the
// whole loop, so an unregistration cannot be sent while a registration is still under way.
void PrometheusInputRunner::RunRegistration() {
    std::lock_guard<std::mutex> lock(mOperatorCallMutex);
    int32_t attempts = 0;
    while (mRegistrationActive.load()) {
        ++attempts;
        HttpResponse response = SendOperatorRequest(kRegisterPath);
        if (response.GetStatusCode() == HTTP_STATUS_OK) {
            const std::string* body = response.GetBody<std::string>();
            const RegisterAnswer answer = body != nullptr ? ReadRegisterAnswer(*body) : RegisterAnswer{};
            // The body is not null here, because the default answer used for a missing body counts
            // as parsed. After the log entry the unregister time stays as it was and registration
            // still succeeds.
            if (!answer.parsed) {
                // Told by size, digest and where it failed: the answer is not quoted.
                LOG_ERROR(sLogger,
                          ("register failed, parse response failed", JsonErrorInOneLine(RedactedJsonError(answer.error)))(
                              "size", body->size())("md5", CalculateMD5(*body))(
                              "error offset", JsonErrorOffset(*body, answer.error)));
            }
            if (answer.unregister == RegisterAnswer::Unregister::kCleared) {
                mUnregisterTimeMs.store(0);
            } else if (answer.unregister == RegisterAnswer::Unregister::kUnreadable) {
                // A time the agent cannot read ends the task: no state, no discovery
                // until the next Init.
                return;
            } else if (answer.unregister == RegisterAnswer::Unregister::kSet) {
                mUnregisterTimeMs.store(answer.unregisterMs);
                // The time is moved one second earlier. fetch_sub returns the value before the
                // subtraction, so 1000 is taken off again for the log: an answer of 5000 leaves
                // 4000 stored and logs 4000.
                const uint64_t stored = mUnregisterTimeMs.fetch_sub(1000) - 1000;
                LOG_INFO(sLogger, (kUnregisterMsKey, stored));
            }
            SetIntGauge(mRegisterStateGauge, 1);
            LOG_INFO(sLogger, ("Register Success", mPodName));
            // Done after the unregister time is stored.
            SubscribeAllNow();
            return;
        }
        AddCounter(mRegisterRetryCounter, 1);
        // Each failure adds to the retry counter, but only attempts 10, 20, 30 and so on are
        // logged, which keeps a long outage from flooding the log.
        if (attempts % 10 == 0) {
            LOG_INFO(sLogger, ("register failed, retried", attempts)("statusCode", response.GetStatusCode()));
        }
        // The flag is tested again only after this pause, so a stop request can take a request
        // plus a pause to be noticed.
        mSleeper(kOperatorPause);
    }
}

// Waits on the mutex for a registration still running, then makes a bounded number of attempts.
// The gauge drops to 0 only on a 200 answer; after the last failure it keeps its value.
void PrometheusInputRunner::RunUnregistration() {
    std::lock_guard<std::mutex> lock(mOperatorCallMutex);
    for (int attempt = 0; attempt < kUnregisterAttempts; ++attempt) {
        HttpResponse response = SendOperatorRequest(kUnregisterPath);
        if (response.GetStatusCode() == HTTP_STATUS_OK) {
            LOG_INFO(sLogger, ("Unregister Success", mPodName));
            SetIntGauge(mRegisterStateGauge, 0);
            return;
        }
        LOG_ERROR(sLogger, ("unregister failed, statusCode", response.GetStatusCode()));
        mSleeper(kOperatorPause);
    }
}

} // namespace ferrow
