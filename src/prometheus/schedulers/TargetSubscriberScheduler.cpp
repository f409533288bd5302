#include "prometheus/schedulers/TargetSubscriberScheduler.h"

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "app_config/AppConfig.h"
#include "common/JsonUtil.h"
#include "common/http/HttpConstant.h"
#include "common/timer/HttpRequestTimerEvent.h"
#include "logger/Logger.h"
#include "monitor/MetricManager.h"
#include "monitor/Monitor.h"
#include "monitor/metric_models/MetricConstants.h"
#include "monitor/metric_models/SelfMonitorMetricEvent.h"
#include "prometheus/PromClock.h"
#include "prometheus/PromSelfMonitor.h"
#include "prometheus/PrometheusConstants.h"
#include "prometheus/Utils.h"
#include "prometheus/schedulers/PromHttpRequest.h"
#include "prometheus/schedulers/ScrapeConfig.h"

namespace ferrow {

namespace {

constexpr uint32_t kSubscribeTimeoutSeconds = 5;
constexpr int64_t kDelayResetNs = 4999999999;
constexpr char kDiscoveryFailed[] = "http service discovery from operator failed";
constexpr char kHttpSinkRunner[] = "http_sink";
constexpr char kOutFailedItemsTotal[] = "out_failed_items_total";
constexpr char kAddressLabel[] = "__address__";
constexpr char kSchemeLabel[] = "__scheme__";
constexpr char kMetricsPathLabel[] = "__metrics_path__";
constexpr char kParamPrefix[] = "__param_";
constexpr char kScrapeIntervalLabel[] = "__scrape_interval__";
constexpr char kScrapeTimeoutLabel[] = "__scrape_timeout__";

// The load every job reports: delay seconds gathered from the scrape schedulers of all
// jobs since the last reset.
std::atomic<uint64_t> sDelaySecondsTotal{0};
std::atomic<int64_t> sDelayResetSteadyNs{PromSteadyNowNs()};

const std::unordered_map<std::string, MetricType>& SubscribeMetricKeys() {
    static const std::unordered_map<std::string, MetricType> sKeys = {
        {METRIC_PLUGIN_PROM_SUBSCRIBE_TOTAL, METRIC_TYPE_COUNTER},
        {METRIC_PLUGIN_PROM_SUBSCRIBE_TIME_MS, METRIC_TYPE_COUNTER},
    };
    return sKeys;
}

uint64_t NowMs() {
    return static_cast<uint64_t>(PromSystemNowNs() / kNanosPerMilli);
}

uint64_t ElapsedMs(uint64_t sinceMs) {
    const uint64_t now = NowMs();
    return now > sinceMs ? now - sinceMs : 0;
}

// The decimal number at the start of `text` as the standard conversion reads it
// (leading blanks and a sign allowed, stopping at the first non-digit); false
// without digits or outside 1 to 65535, where no TCP port is.
bool ParsePort(const std::string& text, int32_t& port) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < 1 || value > 65535) {
        return false;
    }
    port = static_cast<int32_t>(value);
    return true;
}

// Digits and a unit, as a duration is written, whatever its size.
bool IsWrittenAsDuration(const std::string& text) {
    return text.size() >= 2 && (text.back() == 's' || text.back() == 'm')
        && std::all_of(text.begin(), text.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

// A duration label of a target: absent, empty, zero or no duration at all gives the
// job's value; a duration longer than a day refuses the target (false), as its times
// would lie beyond the clock's reach.
bool TargetDuration(const Labels& labels, const char* name, int64_t jobSeconds, int64_t& seconds) {
    const std::string text = labels.Get(name);
    seconds = jobSeconds;
    if (text.empty()) {
        return true;
    }
    int64_t parsed = 0;
    if (!ParseDuration(text, parsed)) {
        if (!IsWrittenAsDuration(text)) {
            return true;
        }
        seconds = 0;
        return false;
    }
    if (parsed != 0) {
        seconds = parsed;
    }
    return true;
}

std::string HashHex(uint64_t hash) {
    char text[17];
    std::snprintf(text, sizeof(text), "%016" PRIx64, hash);
    return std::string(text, 16);
}

} // namespace

TargetSubscriberScheduler::TargetSubscriberScheduler() = default;

TargetSubscriberScheduler::~TargetSubscriberScheduler() = default;

bool TargetSubscriberScheduler::Init(const Json::Value& scrapeConfig) {
    mScrapeConfigPtr = std::make_shared<ScrapeConfig>();
    if (!mScrapeConfigPtr->Init(scrapeConfig)) {
        return false;
    }
    mJobName = mScrapeConfigPtr->mJobName;
    mInterval = kIntervalSeconds;
    return true;
}

void TargetSubscriberScheduler::InitSelfMonitor(const MetricLabels& labels) {
    mDefaultLabels = labels;
    mDefaultLabels.emplace_back(METRIC_LABEL_KEY_JOB, mJobName);
    mDefaultLabels.emplace_back(METRIC_LABEL_KEY_POD_NAME, mPodName);
    mDefaultLabels.emplace_back(METRIC_LABEL_KEY_SERVICE_HOST, mServiceHost);
    mDefaultLabels.emplace_back(METRIC_LABEL_KEY_SERVICE_PORT, std::to_string(mServicePort));

    mSelfMonitor = std::make_shared<PromSelfMonitorUnsafe>();
    mSelfMonitor->InitMetricManager(SubscribeMetricKeys(), mDefaultLabels);
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(mMetricsRecordRef, METRIC_CATEGORY_PLUGIN_SOURCE,
                                                        MetricLabels(mDefaultLabels));
    mPromSubscriberTargets = mMetricsRecordRef.CreateIntGauge(METRIC_PLUGIN_PROM_SUBSCRIBE_TARGETS);
    mTotalDelayMs = mMetricsRecordRef.CreateCounter(METRIC_TOTAL_DELAY_MS);
}

std::shared_ptr<PromResponseFuture> TargetSubscriberScheduler::NewResponseFuture(bool onGrid) {
    auto self = std::static_pointer_cast<TargetSubscriberScheduler>(shared_from_this());
    auto future = std::make_shared<PromResponseFuture>();
    if (onGrid) {
        future->AddDoneCallback([self](HttpResponse& response, uint64_t sendTimeMs) {
            self->OnSubscription(response, sendTimeMs);
            self->ExecDone();
            self->ScheduleNext();
            return true;
        });
    } else {
        future->AddDoneCallback([self](HttpResponse& response, uint64_t sendTimeMs) {
            self->OnSubscription(response, sendTimeMs);
            return true;
        });
    }
    return future;
}

bool TargetSubscriberScheduler::SetCurrentFuture(const std::shared_ptr<PromResponseFuture>& future) {
    std::lock_guard<ReadWriteLock> lock(mLock);
    if (!mValidState) {
        return false;
    }
    std::erase_if(mReplacedFutures, [](const auto& f) { return f->IsDone(); });
    if (mFuture && !mFuture->IsDone()) {
        mReplacedFutures.push_back(mFuture);
    }
    mFuture = future;
    return true;
}

void TargetSubscriberScheduler::ScheduleNext() {
    auto future = NewResponseFuture(true);
    if (!SetCurrentFuture(future)) {
        std::shared_ptr<PromResponseFuture> current;
        {
            std::shared_lock<ReadWriteLock> lock(mLock);
            current = mFuture;
        }
        if (current) {
            current->Cancel();
        }
        return;
    }
    PromPushTimerEvent(BuildTimerEvent(GetNextExecTime(), std::move(future)));
}

void TargetSubscriberScheduler::SubscribeOnce(int64_t steadyNs) {
    auto future = NewResponseFuture(false);
    if (!SetCurrentFuture(future)) {
        return;
    }
    PromPushTimerEvent(BuildTimerEvent(steadyNs, std::move(future)));
}

void TargetSubscriberScheduler::Cancel() {
    std::vector<std::shared_ptr<PromResponseFuture>> futures;
    {
        std::lock_guard<ReadWriteLock> lock(mLock);
        mValidState = false;
        futures.swap(mReplacedFutures);
        if (mFuture) {
            futures.push_back(mFuture);
        }
    }
    // A completion running now finishes before its future's Cancel returns; whatever it
    // started is cancelled below.
    for (auto& future : futures) {
        future->Cancel();
    }
    CancelAllScrapeSchedulers();
}

void TargetSubscriberScheduler::CancelAllScrapeSchedulers() {
    std::shared_lock<ReadWriteLock> lock(mScrapeSchedulerLock);
    for (auto& [hash, scheduler] : mScrapeSchedulerMap) {
        scheduler->Cancel();
    }
}

std::unique_ptr<TimerEvent> TargetSubscriberScheduler::BuildSubscriberTimerEvent(int64_t steadyNs) {
    std::shared_ptr<PromResponseFuture> future;
    {
        std::shared_lock<ReadWriteLock> lock(mLock);
        future = mFuture;
    }
    return BuildTimerEvent(steadyNs, std::move(future));
}

std::unique_ptr<TimerEvent> TargetSubscriberScheduler::BuildTimerEvent(int64_t steadyNs,
                                                                       std::shared_ptr<PromResponseFuture> future) {
    std::map<std::string, std::string> headers = {
        {"Accept", "application/json"},
        {"X-Prometheus-Refresh-Interval-Seconds", "5"},
        {"User-Agent", "prometheus_" + mPodName},
    };
    {
        std::shared_lock<ReadWriteLock> lock(mLock);
        if (!mETag.empty()) {
            headers["If-None-Match"] = mETag;
        }
    }
    // A job's target list grows with the cluster.
    HttpResponse response;
    response.SetMaxBodyBytes(HttpResponse::kBulkMaxBodyBytes);
    auto request = std::make_unique<PromHttpRequest>(
        "GET", false, mServiceHost, mServicePort, "/jobs/" + PercentEncode(mJobName) + "/targets",
        "collector_id=" + mPodName, headers, BuildCollectorStatus(), std::move(response), kSubscribeTimeoutSeconds, 1,
        std::move(future), nullptr, false, std::nullopt);
    return std::make_unique<HttpRequestTimerEvent>(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steadyNs)), std::move(request),
        [](std::unique_ptr<AsynHttpRequest>&& r) { return PromAddRequest(std::move(r)); });
}

std::string TargetSubscriberScheduler::BuildCollectorStatus() {
    SelfMonitorMetricEvent agent;
    HarvaneMonitor::GetInstance()->GetAgentMetric(agent);
    SelfMonitorMetricEvent httpSink;
    HarvaneMonitor::GetInstance()->GetRunnerMetric(kHttpSinkRunner, httpSink);

    Json::Value status(Json::objectValue);
    Json::Value& agentInfo = status["AgentInfo"];
    agentInfo["CpuUsage"] = agent.GetGauge(METRIC_AGENT_CPU);
    agentInfo["CpuLimit"] = static_cast<double>(AppConfig::GetInstance()->GetCpuUsageUpLimit());
    agentInfo["MemUsage"] = agent.GetGauge(METRIC_AGENT_MEMORY);
    agentInfo["MemLimit"] = static_cast<Json::Int64>(AppConfig::GetInstance()->GetMemUsageUpLimit());
    agentInfo["HttpSinkInItemsTotal"] = static_cast<Json::UInt64>(httpSink.GetCounter(METRIC_IN_ITEMS_TOTAL));
    agentInfo["HttpSinkOutFailed"] = static_cast<Json::UInt64>(httpSink.GetCounter(kOutFailedItemsTotal));
    {
        std::shared_lock<ReadWriteLock> lock(mScrapeSchedulerLock);
        if (!mScrapeSchedulerMap.empty()) {
            Json::Value& targets = status["TargetsInfo"];
            targets = Json::Value(Json::arrayValue);
            for (const auto& [hash, scheduler] : mScrapeSchedulerMap) {
                Json::Value target(Json::objectValue);
                target["Hash"] = hash;
                target["Size"] = scheduler->mScrapeResponseSizeBytes.load();
                targets.append(std::move(target));
                const int32_t delay = scheduler->mScrapeDelaySeconds.exchange(0);
                sDelaySecondsTotal.fetch_add(static_cast<uint64_t>(std::max<int32_t>(delay, 0)));
            }
        }
    }
    agentInfo["ScrapeDelaySeconds"] = static_cast<Json::UInt64>(sDelaySecondsTotal.load());
    const int64_t now = PromSteadyNowNs();
    if (now - sDelayResetSteadyNs.load() > kDelayResetNs) {
        sDelaySecondsTotal.store(0);
        sDelayResetSteadyNs.store(now);
    }
    return status.toStyledString();
}

void TargetSubscriberScheduler::ResetScrapeDelayForTest(int64_t steadyNs) {
    sDelaySecondsTotal.store(0);
    sDelayResetSteadyNs.store(steadyNs);
}

void TargetSubscriberScheduler::OnSubscription(HttpResponse& response, uint64_t sendTimeMs) {
    // A completion that outlived Cancel (its request was already under way) must not
    // start scrapes that nobody would cancel.
    if (IsCancelled()) {
        return;
    }
    const int32_t status = response.GetStatusCode();
    if (mSelfMonitor) {
        const auto statusForClass = static_cast<uint64_t>(std::max<int32_t>(status, 0));
        mSelfMonitor->AddCounter(METRIC_PLUGIN_PROM_SUBSCRIBE_TOTAL, statusForClass, 1);
        mSelfMonitor->AddCounter(METRIC_PLUGIN_PROM_SUBSCRIBE_TIME_MS, statusForClass, ElapsedMs(sendTimeMs));
    }
    if (status != HTTP_STATUS_OK) {
        return;
    }
    const std::string* body = response.GetBody<std::string>();
    std::vector<PromTargetInfo> targets;
    if (body == nullptr || !ParseScrapeSchedulerGroup(*body, targets)) {
        return;
    }
    auto newMap = BuildScrapeSchedulerSet(targets);
    if (!UpdateScrapeScheduler(newMap)) {
        return;
    }
    // Only an answer that was applied may be named in If-None-Match: after a malformed
    // one the operator would otherwise answer "not modified" until its list changes.
    const auto& header = response.GetHeader();
    const auto etag = header.find(std::string(prometheus::ETAG));
    if (etag != header.end()) {
        std::lock_guard<ReadWriteLock> lock(mLock);
        mETag = etag->second;
    }
    size_t total = 0;
    {
        std::shared_lock<ReadWriteLock> lock(mScrapeSchedulerLock);
        total = mScrapeSchedulerMap.size();
    }
    SetIntGauge(mPromSubscriberTargets, total);
    AddCounter(mTotalDelayMs, ElapsedMs(sendTimeMs));
}

bool TargetSubscriberScheduler::ParseScrapeSchedulerGroup(const std::string& body,
                                                          std::vector<PromTargetInfo>& targets) {
    Json::Value root;
    std::string error;
    if (!ParseJsonString(body, root, error) || !root.isArray()) {
        LOG_ERROR(sLogger, (kDiscoveryFailed, "Failed to parse JSON: " + error)("job", mJobName));
        return false;
    }
    std::vector<PromTargetInfo> parsed;
    parsed.reserve(root.size());
    for (const Json::Value& element : root) {
        if (!element.isObject()) {
            LOG_ERROR(sLogger, (kDiscoveryFailed, "Invalid target group item found")("job", mJobName));
            return false;
        }
        std::string instance;
        bool collected = false;
        const Json::Value& targetList = element["targets"];
        if (targetList.isArray()) {
            for (const Json::Value& target : targetList) {
                if (!target.isString()) {
                    LOG_ERROR(sLogger, (kDiscoveryFailed, "Invalid target item found")("job", mJobName));
                    return false;
                }
                if (!collected) {
                    instance = target.asString();
                    collected = true;
                }
            }
        }
        if (!collected) {
            continue;
        }
        std::vector<std::pair<std::string, std::string>> groupLabels;
        const Json::Value& labels = element["labels"];
        if (labels.isObject()) {
            for (auto it = labels.begin(); it != labels.end(); ++it) {
                if (it->isArray() || it->isObject()) {
                    LOG_ERROR(sLogger, (kDiscoveryFailed, "Invalid label value found")("job", mJobName));
                    return false;
                }
                groupLabels.emplace_back(it.name(), it->asString());
            }
        }
        PromTargetInfo info;
        for (const auto& [name, value] : groupLabels) {
            info.mLabels.Set(name, value);
        }
        const std::string address = info.mLabels.Get(kAddressLabel);
        info.mHash = mJobName + address + HashHex(info.mLabels.Hash());
        info.mInstance = std::move(instance);
        for (const auto& [name, values] : mScrapeConfigPtr->mParams) {
            if (!values.empty()) {
                info.mLabels.Set(kParamPrefix + name, values.front());
            }
        }
        for (const auto& [name, value] : groupLabels) {
            info.mLabels.Set(name, value);
        }
        if (info.mLabels.Get(METRIC_LABEL_KEY_JOB).empty()) {
            info.mLabels.Set(METRIC_LABEL_KEY_JOB, mJobName);
        }
        if (info.mLabels.Get(kSchemeLabel).empty()) {
            info.mLabels.Set(kSchemeLabel, mScrapeConfigPtr->mScheme);
        }
        if (info.mLabels.Get(kMetricsPathLabel).empty()) {
            info.mLabels.Set(kMetricsPathLabel, mScrapeConfigPtr->mMetricsPath);
        }
        if (!address.empty()) {
            parsed.push_back(std::move(info));
        }
    }
    targets = std::move(parsed);
    return true;
}

TargetSubscriberScheduler::ScrapeSchedulerMap
TargetSubscriberScheduler::BuildScrapeSchedulerSet(std::vector<PromTargetInfo>& targets) {
    ScrapeSchedulerMap result;
    result.reserve(targets.size());
    const ScrapeConfig& config = *mScrapeConfigPtr;
    for (PromTargetInfo& target : targets) {
        {
            // The running scheduler of a hash stays, so a new one would only be dropped.
            std::shared_lock<ReadWriteLock> lock(mScrapeSchedulerLock);
            if (mScrapeSchedulerMap.count(target.mHash) != 0) {
                result.emplace(target.mHash, nullptr);
                continue;
            }
        }
        Labels& labels = target.mLabels;
        if (!config.mRelabelConfigs.Process(labels)) {
            continue;
        }
        labels.DropMetaLabels();
        if (labels.Count() == 0) {
            continue;
        }
        const std::string address = labels.Get(kAddressLabel);
        if (labels.Get(METRIC_LABEL_KEY_INSTANCE).empty()) {
            labels.Set(METRIC_LABEL_KEY_INSTANCE, address);
        }
        const std::string labelScheme = labels.Get(kSchemeLabel);
        int32_t port = 0;
        const size_t colon = address.find(':');
        if (colon != std::string::npos) {
            if (!ParsePort(address.substr(colon + 1), port)) {
                continue;
            }
        } else if (labelScheme == "http") {
            port = 80;
        } else if (labelScheme == "https") {
            port = 443;
        } else {
            continue;
        }
        std::string host = address.substr(0, colon);
        const std::string scheme = labelScheme.empty() ? config.mScheme : labelScheme;
        std::string path = labels.Get(kMetricsPathLabel);
        if (path.empty()) {
            path = config.mMetricsPath;
        }
        if (path.empty() || path.front() != '/') {
            path.insert(0, "/");
        }
        std::string query;
        const size_t prefixLength = sizeof(kParamPrefix) - 1;
        labels.ForEach([&](const std::string& name, const std::string& value) {
            if (name.size() > prefixLength && name.compare(0, prefixLength, kParamPrefix) == 0) {
                query += query.empty() ? "" : "&";
                query.append(name, prefixLength, std::string::npos).append("=").append(value);
            }
        });
        if (!query.empty()) {
            path += path.find('?') == std::string::npos ? '?' : '&';
            path += query;
        }
        int64_t interval = 0;
        int64_t timeout = 0;
        const bool intervalValid
            = TargetDuration(labels, kScrapeIntervalLabel, config.mScrapeIntervalSeconds, interval);
        const bool timeoutValid = TargetDuration(labels, kScrapeTimeoutLabel, config.mScrapeTimeoutSeconds, timeout);
        if (!intervalValid || !timeoutValid || interval == 0 || timeout == 0) {
            // A refused label shows as 0, its text beside it.
            LOG_ERROR(sLogger,
                      ("job", mJobName)("scrapeIntervalSeconds:", interval)("scrapeTimeoutSeconds:", timeout)(
                          kScrapeIntervalLabel, labels.Get(kScrapeIntervalLabel))(kScrapeTimeoutLabel,
                                                                                  labels.Get(kScrapeTimeoutLabel)));
            continue;
        }
        auto scheduler = std::make_shared<ScrapeScheduler>(mScrapeConfigPtr, std::move(host), port, scheme, path,
                                                           static_cast<uint64_t>(interval),
                                                           static_cast<uint64_t>(timeout), mQueueKey, mInputIndex,
                                                           target);
        scheduler->SetEventPool(mEventPool);
        const uint64_t nowMs = NowMs();
        const int64_t delayNs = ScaleNs(
            static_cast<int64_t>(HashedStartDelayMs(target.mHash, static_cast<uint64_t>(interval), nowMs)),
            kNanosPerMilli);
        scheduler->SetFirstExecTime(AddNs(PromSteadyNowNs(), delayNs), AddNs(PromSystemNowNs(), delayNs));
        scheduler->InitSelfMonitor(mDefaultLabels);
        result[target.mHash] = std::move(scheduler);
    }
    return result;
}

bool TargetSubscriberScheduler::UpdateScrapeScheduler(ScrapeSchedulerMap& newMap) {
    std::lock_guard<ReadWriteLock> lock(mScrapeSchedulerLock);
    // Checked under the map's lock: a Cancel that comes later walks the map after this
    // and stops what is started here.
    if (IsCancelled()) {
        return false;
    }
    size_t removed = 0;
    for (auto it = mScrapeSchedulerMap.begin(); it != mScrapeSchedulerMap.end();) {
        if (newMap.count(it->first) == 0) {
            it->second->Cancel();
            it = mScrapeSchedulerMap.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    size_t added = 0;
    for (auto& [hash, scheduler] : newMap) {
        if (!scheduler || mScrapeSchedulerMap.count(hash) != 0) {
            continue;
        }
        mScrapeSchedulerMap.emplace(hash, scheduler);
        const uint64_t nowMs = NowMs();
        const auto interval = static_cast<uint64_t>(scheduler->GetInterval());
        // Signed, so that a long interval cannot wrap the window below 0.
        const auto d = static_cast<__int128>(nowMs + HashedStartDelayMs(hash, interval, nowMs));
        const auto i = static_cast<__int128>(interval) * 1000;
        const auto unregister = static_cast<__int128>(mUnregisterTimeMs);
        // A target the agent takes over from one that unregisters: scrape it now
        // rather than leave a gap of up to two intervals.
        if (mUnregisterTimeMs != 0 && d - 2 * i < unregister && unregister < d - i) {
            LOG_INFO(sLogger, ("scrape zero cost", nowMs));
            scheduler->SetScheduleTime(PromSteadyNowNs(), PromSystemNowNs());
        }
        scheduler->ScheduleNext();
        ++added;
    }
    LOG_INFO(sLogger,
             ("prom job", mJobName)("targets removed", removed)("added", added)("total",
                                                                                 mScrapeSchedulerMap.size()));
    return true;
}

std::string TargetSubscriberScheduler::GetETag() const {
    std::shared_lock<ReadWriteLock> lock(mLock);
    return mETag;
}

TargetSubscriberScheduler::ScrapeSchedulerMap TargetSubscriberScheduler::GetScrapeSchedulers() const {
    std::shared_lock<ReadWriteLock> lock(mScrapeSchedulerLock);
    return mScrapeSchedulerMap;
}

} // namespace ferrow
