#include "prometheus/schedulers/TargetSubscriberScheduler.h"

#include <gflags/gflags.h>
#include <json/json.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_set>

#include "app_config/AppConfig.h"
#include "common/http/HttpConstant.h"
#include "common/http/QueryString.h"
#include "common/timer/HttpRequestTimerEvent.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"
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
#include "prometheus/schedulers/TargetBudget.h"
#include "prometheus/schedulers/TargetList.h"

DEFINE_int32(prom_max_targets_per_job,
             10000,
             "most targets of one Prometheus job the agent scrapes; the operator's further targets are refused; "
             "0: no limit");

namespace ferrow {

namespace {

constexpr uint32_t kSubscribeTimeoutSeconds = 5;
constexpr char kTargetListShare[] = "prometheus target lists";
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

// Why a target of the answer is not scraped; the texts of the folded lines.
constexpr char kNoAddress[] = "no __address__ label";
constexpr char kDroppedByRelabel[] = "dropped by relabel_configs";
constexpr char kNoLabelLeft[] = "no label left after relabelling";
constexpr char kBadAddress[] = "__address__ is no host or [IPv6 address] with an optional :port";
constexpr char kBadPort[] = "port is no number from 1 to 65535";
constexpr char kNoPort[] = "no port, and __scheme__ is neither http nor https";
constexpr char kBadInterval[] = "__scrape_interval__ is no duration of at most a day";
constexpr char kBadTimeout[] = "__scrape_timeout__ is no duration of at most a day";
constexpr char kTimeoutPastInterval[] = "scrape timeout is greater than scrape interval";
constexpr char kPastTargetLimit[] = "more targets than the target_limit of";
constexpr char kDuplicate[] = "the same target after relabelling as another of the list";

// Host and port of a target address: "host", "host:port", "[v6]" or "[v6]:port"; the
// host of an IPv6 address keeps its brackets, as a URL writes it. Null when it can be
// scraped, else the reason.
const char* SplitAddress(const std::string& address, const std::string& scheme, std::string& host, int32_t& port) {
    // The address goes into the URL: nothing in it may start a path, a query, user
    // information or a second header line.
    const bool urlSafe = std::none_of(address.begin(), address.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\';
    });
    if (!urlSafe) {
        return kBadAddress;
    }
    size_t hostEnd = address.find(':');
    if (!address.empty() && address.front() == '[') {
        const size_t close = address.find(']');
        if (close == std::string::npos || close == 1) {
            return kBadAddress;
        }
        hostEnd = close + 1 == address.size() ? std::string::npos : close + 1;
        if (hostEnd != std::string::npos && address[hostEnd] != ':') {
            return kBadAddress;
        }
    }
    host = address.substr(0, hostEnd);
    if (host.empty()) {
        return kBadAddress;
    }
    if (hostEnd != std::string::npos) {
        return ParsePort(address.substr(hostEnd + 1), port) ? nullptr : kBadPort;
    }
    if (scheme == "http") {
        port = 80;
    } else if (scheme == "https") {
        port = 443;
    } else {
        return kNoPort;
    }
    return nullptr;
}

// A duration label of a target: absent, empty or zero gives the job's value; any other
// text that is no duration of at most a day refuses the target (false).
bool TargetDuration(const Labels& labels, const char* name, int64_t jobSeconds, int64_t& seconds) {
    const std::string text = labels.Get(name);
    seconds = jobSeconds;
    if (text.empty()) {
        return true;
    }
    int64_t parsed = 0;
    if (!ParseDuration(text, parsed)) {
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

TargetSubscriberScheduler::~TargetSubscriberScheduler() {
    TargetBudget::Instance().Remove(this);
}

bool TargetSubscriberScheduler::Init(const Json::Value& scrapeConfig) {
    mScrapeConfigPtr = std::make_shared<ScrapeConfig>();
    if (!mScrapeConfigPtr->Init(scrapeConfig)) {
        return false;
    }
    mJobName = mScrapeConfigPtr->mJobName;
    mInterval = kIntervalSeconds;
    // The writers hold the job's name, not the subscriber: a scrape scheduler may
    // outlive it.
    const std::string job = mJobName;
    constexpr int64_t kFoldNs = kLogFoldPeriodSeconds * kNanosPerSecond;
    mTargetDrops = std::make_unique<LogFold<std::string>>(
        kFoldNs, [job](const std::string& reason, const std::string& example, uint64_t count) {
            if (reason == kDroppedByRelabel) {
                // What the configuration asks for.
                LOG_INFO(sLogger,
                         ("prometheus targets dropped", reason)("job", job)("targets", count)("example", example));
            } else {
                LOG_WARNING(sLogger,
                            ("prometheus targets dropped", reason)("job", job)("targets", count)("example", example));
            }
        });
    mScrapeFailures = std::make_shared<ScrapeFailureLog>(
        kFoldNs, [job](const std::string&, const ScrapeFailure& failure, uint64_t count) {
            LOG_WARNING(sLogger,
                        ("scrape failed, status code", failure.statusCode)("target", failure.target)(
                            "curl msg", failure.curlMsg)("job", job)("failed scrapes", count));
        });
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
    mSkippedRequests = mMetricsRecordRef.CreateCounter(METRIC_PLUGIN_PROM_SUBSCRIBE_SKIPPED_TOTAL);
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
    // Its targets stop: the other jobs may take them.
    TargetBudget::Instance().Remove(this);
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
    // A job's target list grows with the cluster: what passes the cap is hashed, not kept.
    HttpResponse response
        = TargetListBody::MakeResponse(mKeepNextList.load() ? HttpResponse::kBulkMaxBodyBytes : size_t{0});
    auto request = std::make_unique<PromHttpRequest>(
        HttpRequestSpec{.method = "GET",
                        .host = mServiceHost,
                        .port = mServicePort,
                        .path = "/jobs/" + PercentEncode(mJobName) + "/targets",
                        .query = "collector_id=" + mPodName,
                        .header = std::move(headers),
                        .body = BuildCollectorStatus(),
                        .timeout = kSubscribeTimeoutSeconds,
                        .maxTryCnt = 1},
        std::move(response),
        std::move(future));
    // The target lists of all jobs are one share of the transfers, beside each job's
    // scrapes: a job whose targets do not answer cannot hold its own or another job's
    // list back. One still waiting when the next is due is not sent.
    request->mShare = kTargetListShare;
    const int64_t nextTurnNs = AddNs(steadyNs, kIntervalSeconds * kNanosPerSecond);
    return std::make_unique<HttpRequestTimerEvent>(
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steadyNs)), std::move(request),
        [nextTurnNs](std::unique_ptr<AsynHttpRequest>&& r) {
            r->mSendBy = PromRunnerTime(nextTurnNs);
            return PromAddRequest(std::move(r));
        });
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
    // One entry per target, written straight in the indented form of the rest: a
    // document node per target would cost more than the scrape of a small target.
    std::string targets;
    {
        std::shared_lock<ReadWriteLock> lock(mScrapeSchedulerLock);
        targets.reserve(mScrapeSchedulerMap.size() * (mJobName.size() + 80));
        for (const auto& [hash, scheduler] : mScrapeSchedulerMap) {
            targets.append(targets.empty() ? "" : ",\n")
                .append("\t\t{\n\t\t\t\"Hash\" : ")
                .append(Json::valueToQuotedString(hash.c_str()))
                .append(",\n\t\t\t\"Size\" : ")
                .append(std::to_string(scheduler->mScrapeResponseSizeBytes.load()))
                .append("\n\t\t}");
            const int32_t delay = scheduler->mScrapeDelaySeconds.exchange(0);
            sDelaySecondsTotal.fetch_add(static_cast<uint64_t>(std::max<int32_t>(delay, 0)));
        }
    }
    agentInfo["ScrapeDelaySeconds"] = static_cast<Json::UInt64>(sDelaySecondsTotal.load());
    const int64_t now = PromSteadyNowNs();
    if (now - sDelayResetSteadyNs.load() > kDelayResetNs) {
        sDelaySecondsTotal.store(0);
        sDelayResetSteadyNs.store(now);
    }
    std::string text = status.toStyledString();
    // "TargetsInfo" sorts after "AgentInfo": the last member, after the line that ends
    // the object before the final "}".
    const size_t end = text.rfind("\n}");
    if (!targets.empty() && end != std::string::npos) {
        text.insert(end, ",\n\t\"TargetsInfo\" : \n\t[\n" + targets + "\n\t]");
    }
    return text;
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
    const int64_t nowNs = PromSteadyNowNs();
    if (mTargetDrops) {
        mTargetDrops->Flush(nowNs);
        mScrapeFailures->Flush(nowNs);
    }
    if (response.NotSent()) {
        // The next request is due: it asks in its place.
        AddCounter(mSkippedRequests, 1);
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
    // Parsed in place, once: the answer is not read again.
    std::string* body = nullptr;
    uint64_t digest = 0;
    uint64_t bytes = 0;
    bool cut = false;
    if (TargetListBody* sink = TargetListBody::Of(response)) {
        body = &sink->MutableText();
        digest = sink->Digest();
        bytes = sink->Bytes();
        cut = sink->Cut();
    } else if (std::string* text = response.GetBody<std::string>()) {
        body = text;
        digest = XXH64(text->data(), text->size(), 0);
        bytes = text->size();
    } else {
        return;
    }
    bool known = mHasApplied && digest == mAppliedDigest;
    // The list in effect, while the job may take targets it refused: read again.
    if (known && RecheckShare()) {
        known = false;
        mHasApplied = false;
    }
    const TargetListBody* list = TargetListBody::Of(response);
    if (list != nullptr && !list->Kept()) {
        if (!known && !(mHasRefused && digest == mRefusedDigest)) {
            // Only hashed, and a list not seen before: asked for again at once, and kept.
            mKeepNextList.store(true);
            SubscribeOnce(PromSteadyNowNs());
            return;
        }
        if (!known) {
            return;
        }
    }
    // A long list is only hashed from now on, until it differs.
    mKeepNextList.store(bytes <= kHashOnlyListBytes);
    if (known) {
        // The answer in effect again: nothing to read, start or stop.
        size_t total = 0;
        {
            std::shared_lock<ReadWriteLock> lock(mScrapeSchedulerLock);
            total = mScrapeSchedulerMap.size();
        }
        LogUpdate(0, 0, total);
    } else {
        if (mHasRefused && digest == mRefusedDigest) {
            return; // reported when it came first
        }
        ScrapeSchedulerMap newMap;
        if (!ParseScrapeSchedulerGroup(*body, cut, bytes, newMap)) {
            mHasRefused = true;
            mRefusedDigest = digest;
            return;
        }
        if (!UpdateScrapeScheduler(newMap)) {
            return;
        }
        mHasApplied = true;
        mAppliedDigest = digest;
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

// The targets of one answer that are not scraped, by reason, with the first address of
// each.
struct TargetSubscriberScheduler::Drops {
    std::map<std::string, std::pair<std::string, uint64_t>> byReason;

    void Add(const char* reason, const std::string& example) {
        auto [it, added] = byReason.try_emplace(reason, example, 0);
        ++it->second.second;
    }
};

// What one answer offers: the running targets it names again (kept under their hash in
// the new map), the new ones in list order (built while fewer than `collect`), those
// past that, and the identities (the labels after relabelling) seen.
struct TargetSubscriberScheduler::Admission {
    size_t collect = 0;
    size_t running = 0;
    size_t kept = 0;
    std::vector<std::pair<std::string, std::shared_ptr<ScrapeScheduler>>> candidates;
    size_t uncounted = 0;
    std::unordered_set<uint64_t> identities;

    bool Full() const { return candidates.size() >= collect; }
};

bool TargetSubscriberScheduler::ParseScrapeSchedulerGroup(std::string& body,
                                                          bool cut,
                                                          uint64_t bytes,
                                                          ScrapeSchedulerMap& newMap) {
    const size_t perJob = static_cast<size_t>(std::max(FLAGS_prom_max_targets_per_job, 0));
    // At most what the job could hold were it to want as many as its own limit lets it:
    // no more candidates are built than may be taken.
    const size_t bound = TargetBudget::Instance().WouldGrant(this, perJob == 0 ? SIZE_MAX : perJob).share;
    Drops drops;
    Admission admission;
    admission.collect = std::min(perJob == 0 ? SIZE_MAX : perJob, bound);
    {
        std::shared_lock<ReadWriteLock> lock(mScrapeSchedulerLock);
        admission.running = mScrapeSchedulerMap.size();
    }
    const TargetListResult result = ReadTargetGroups(body, cut, [&](TargetGroup& group) {
        // Past what may be taken, a group is read only as far as telling a running
        // target by its labels; once every running one is found, not even that.
        if (admission.Full() && admission.kept >= admission.running) {
            ++admission.uncounted;
            return false;
        }
        AddTarget(group, admission, newMap, drops);
        return !(admission.Full() && admission.kept >= admission.running);
    });
    const char* error = nullptr;
    switch (result.error) {
        case TargetListError::None:
            break;
        case TargetListError::NotJson:
        case TargetListError::NotArray:
            LOG_ERROR(sLogger, (kDiscoveryFailed, "Failed to parse JSON: " + result.detail)("job", mJobName));
            return false;
        case TargetListError::GroupNotObject:
            error = "Invalid target group item found";
            break;
        case TargetListError::TargetNotString:
            error = "Invalid target item found";
            break;
        case TargetListError::LabelNotScalar:
            error = "Invalid label value found";
            break;
    }
    if (error != nullptr) {
        LOG_ERROR(sLogger, (kDiscoveryFailed, error)("job", mJobName));
        return false;
    }
    const uint64_t targetLimit = mScrapeConfigPtr->mTargetLimit;
    const size_t offered = admission.kept + admission.candidates.size() + admission.uncounted;
    // As Prometheus: more targets than the job's "target_limit" after relabelling, and
    // none of them is scraped.
    if (targetLimit != 0 && offered > targetLimit) {
        drops.byReason.emplace(std::string(kPastTargetLimit) + " " + std::to_string(targetLimit)
                                   + ": no target of the job is scraped",
                               std::make_pair(std::to_string(offered) + " targets", uint64_t{offered}));
        newMap.clear();
        admission.kept = 0;
        admission.candidates.clear();
        admission.uncounted = 0;
    }
    // Running targets first, whatever their place in the list, then new ones in list
    // order, within the job's limit and its share of the agent's.
    const size_t wanted = std::min(perJob == 0 ? SIZE_MAX : perJob, admission.kept + admission.candidates.size() + admission.uncounted);
    const TargetBudget::Grant grant = TargetBudget::Instance().Want(this, wanted);
    const size_t allowed = std::min(perJob == 0 ? SIZE_MAX : perJob, grant.share);
    const size_t keep = std::min(admission.kept, allowed);
    if (keep < admission.kept) {
        ShedNewest(newMap, admission.kept - keep);
    }
    size_t room = allowed - keep;
    if (grant.limit != 0) {
        const size_t free = grant.limit > grant.othersHeld + keep ? grant.limit - grant.othersHeld - keep : 0;
        room = std::min(room, free);
    }
    const size_t add = std::min(room, admission.candidates.size());
    for (size_t i = 0; i < add; ++i) {
        newMap.emplace(std::move(admission.candidates[i]));
    }
    const size_t refused = admission.candidates.size() - add + admission.uncounted;
    mLastAllowed = allowed;
    mLastLimited = refused > 0 || keep < admission.kept;
    // Said once per answer that differs from the last: an answer the same as the one in
    // effect is not read again.
    const int64_t nowNs = PromSteadyNowNs();
    for (const auto& [reason, entry] : drops.byReason) {
        mTargetDrops->Note(reason, entry.first, entry.second, nowNs);
    }
    if (refused > 0) {
        const bool own = perJob != 0 && allowed == perJob;
        const std::string limitName = own ? "prom_max_targets_per_job" : "prom_max_targets";
        const size_t limit = own ? perJob : allowed;
        const std::string message = "the targets past the limit of " + std::to_string(limit) + " (" + limitName
            + (own ? "" : ", the job's share") + ") are refused: " + std::to_string(refused) + ", job: " + mJobName;
        LOG_WARNING(sLogger,
                    ("prometheus target limit reached", "the targets past the limit are refused")("job", mJobName)(
                        "limit", limit)("of", limitName)("refused", refused));
        AlarmManager::GetInstance()->SendAlarm(DISCARD_DATA_ALARM, message);
    }
    if (cut) {
        const std::string message = "target list of " + std::to_string(bytes) + " bytes passes the "
            + std::to_string(body.size()) + " kept: the targets after the first " + std::to_string(result.groups)
            + " are refused, job: " + mJobName;
        LOG_WARNING(sLogger,
                    ("prometheus target list too long", "the targets after the kept part are refused")(
                        "job", mJobName)("bytes", bytes)("kept bytes", body.size())("targets read", result.groups));
        AlarmManager::GetInstance()->SendAlarm(DISCARD_DATA_ALARM, message);
    }
    return true;
}

bool TargetSubscriberScheduler::RecheckShare() {
    const size_t perJob = static_cast<size_t>(std::max(FLAGS_prom_max_targets_per_job, 0));
    const TargetBudget::Grant grant = TargetBudget::Instance().Current(this);
    const size_t allowed = std::min(perJob == 0 ? SIZE_MAX : perJob, grant.share);
    ScrapeSchedulerMap running;
    {
        std::shared_lock<ReadWriteLock> lock(mScrapeSchedulerLock);
        for (const auto& [hash, scheduler] : mScrapeSchedulerMap) {
            running.emplace(hash, nullptr);
        }
    }
    const size_t held = running.size();
    if (held > allowed) {
        // Another job came: this one gives back what passes its share now.
        ShedNewest(running, held - allowed);
        UpdateScrapeScheduler(running);
        mLastAllowed = allowed;
        mLastLimited = true;
        return false;
    }
    const size_t free = grant.limit == 0 ? SIZE_MAX
        : grant.limit > grant.othersHeld + held ? grant.limit - grant.othersHeld - held
                                                 : 0;
    return mLastLimited && held < allowed && free > 0;
}

void TargetSubscriberScheduler::ShedNewest(ScrapeSchedulerMap& newMap, size_t count) {
    // The targets admitted last go first: the longest-running keep their place.
    std::vector<std::pair<uint64_t, std::string>> kept;
    {
        std::shared_lock<ReadWriteLock> lock(mScrapeSchedulerLock);
        for (const auto& [hash, scheduler] : newMap) {
            auto it = mScrapeSchedulerMap.find(hash);
            if (!scheduler && it != mScrapeSchedulerMap.end()) {
                kept.emplace_back(it->second->mAdmission, hash);
            }
        }
    }
    std::sort(kept.begin(), kept.end(), std::greater<>());
    for (size_t i = 0; i < count && i < kept.size(); ++i) {
        newMap.erase(kept[i].second);
    }
}

void TargetSubscriberScheduler::AddTarget(TargetGroup& group,
                                          Admission& admission,
                                          ScrapeSchedulerMap& newMap,
                                          Drops& drops) {
    const ScrapeConfig& config = *mScrapeConfigPtr;
    PromTargetInfo target;
    for (const auto& [name, value] : group.labels) {
        target.mLabels.Set(name, value);
    }
    const std::string groupAddress = target.mLabels.Get(kAddressLabel);
    if (groupAddress.empty()) {
        drops.Add(kNoAddress, group.instance);
        return;
    }
    target.mHash = mJobName + groupAddress + HashHex(target.mLabels.Hash());
    // The running scheduler of a hash stays, so a new one would only be dropped.
    if (KeepRunning(target.mHash, admission, newMap)) {
        return;
    }
    if (admission.Full()) {
        ++admission.uncounted;
        return;
    }
    target.mInstance = std::move(group.instance);
    Labels& labels = target.mLabels;
    for (const auto& [name, values] : config.mParams) {
        if (!values.empty()) {
            labels.Set(kParamPrefix + name, values.front());
        }
    }
    // The group's own labels win over the job's parameters of the same name.
    for (const auto& [name, value] : group.labels) {
        labels.Set(name, value);
    }
    if (labels.Get(METRIC_LABEL_KEY_JOB).empty()) {
        labels.Set(METRIC_LABEL_KEY_JOB, mJobName);
    }
    if (labels.Get(kSchemeLabel).empty()) {
        labels.Set(kSchemeLabel, config.mScheme);
    }
    if (labels.Get(kMetricsPathLabel).empty()) {
        labels.Set(kMetricsPathLabel, config.mMetricsPath);
    }

    if (!config.mRelabelConfigs.Process(labels)) {
        drops.Add(kDroppedByRelabel, groupAddress);
        return;
    }
    labels.DropMetaLabels();
    if (labels.Count() == 0) {
        drops.Add(kNoLabelLeft, groupAddress);
        return;
    }
    const std::string address = labels.Get(kAddressLabel);
    if (labels.Get(METRIC_LABEL_KEY_INSTANCE).empty()) {
        labels.Set(METRIC_LABEL_KEY_INSTANCE, address);
    }
    const std::string labelScheme = labels.Get(kSchemeLabel);
    std::string host;
    int32_t port = 0;
    if (const char* reason = SplitAddress(address, labelScheme, host, port)) {
        drops.Add(reason, address);
        return;
    }
    const std::string scheme = labelScheme.empty() ? config.mScheme : labelScheme;
    std::string path = labels.Get(kMetricsPathLabel);
    if (path.empty()) {
        path = config.mMetricsPath;
    }
    if (path.empty() || path.front() != '/') {
        path.insert(0, "/");
    }
    // Names and values escaped as a URL query writes them, in name order.
    std::string query;
    const size_t prefixLength = sizeof(kParamPrefix) - 1;
    labels.ForEach([&](const std::string& name, const std::string& value) {
        if (name.size() > prefixLength && name.compare(0, prefixLength, kParamPrefix) == 0) {
            query += query.empty() ? "" : "&";
            AppendQueryEscaped(query, std::string_view(name).substr(prefixLength));
            query += '=';
            AppendQueryEscaped(query, value);
        }
    });
    if (!query.empty()) {
        path += path.find('?') == std::string::npos ? '?' : '&';
        path += query;
    }
    int64_t interval = 0;
    int64_t timeout = 0;
    if (!TargetDuration(labels, kScrapeIntervalLabel, config.mScrapeIntervalSeconds, interval)) {
        drops.Add(kBadInterval, address + " " + labels.Get(kScrapeIntervalLabel));
        return;
    }
    if (!TargetDuration(labels, kScrapeTimeoutLabel, config.mScrapeTimeoutSeconds, timeout)) {
        drops.Add(kBadTimeout, address + " " + labels.Get(kScrapeTimeoutLabel));
        return;
    }
    if (interval == 0 || timeout == 0) {
        LOG_ERROR(sLogger, ("job", mJobName)("scrapeIntervalSeconds:", interval)("scrapeTimeoutSeconds:", timeout));
        return;
    }
    if (timeout > interval) {
        // As Prometheus refuses such a target: a scrape would last into the next turn.
        drops.Add(kTimeoutPastInterval, address + " " + std::to_string(timeout) + "s > " + std::to_string(interval) + "s");
        return;
    }
    // A target is what it is after relabelling: groups that become the same label set
    // are one target, scraped once (the one running, else the first in the list).
    target.mIdentity = labels.Hash();
    std::string running;
    {
        std::shared_lock<ReadWriteLock> lock(mScrapeSchedulerLock);
        auto it = mIdentities.find(target.mIdentity);
        if (it != mIdentities.end()) {
            running = it->second;
        }
    }
    if (!running.empty() && KeepRunning(running, admission, newMap)) {
        return;
    }
    if (!admission.identities.insert(target.mIdentity).second) {
        drops.Add(kDuplicate, address);
        return;
    }
    const std::string hash = target.mHash;
    const uint64_t nowMs = NowMs();
    const int64_t delayNs = ScaleNs(
        static_cast<int64_t>(HashedStartDelayMs(hash, static_cast<uint64_t>(interval), nowMs)), kNanosPerMilli);
    auto scheduler = std::make_shared<ScrapeScheduler>(mScrapeConfigPtr, std::move(host), port, scheme,
                                                       std::move(path), static_cast<uint64_t>(interval),
                                                       static_cast<uint64_t>(timeout), mQueueKey, mInputIndex,
                                                       std::move(target));
    scheduler->SetEventPool(mEventPool);
    scheduler->SetFirstExecTime(AddNs(PromSteadyNowNs(), delayNs), AddNs(PromSystemNowNs(), delayNs));
    scheduler->InitSelfMonitor(mDefaultLabels);
    scheduler->SetFailureLog(mScrapeFailures);
    admission.candidates.emplace_back(hash, std::move(scheduler));
}

bool TargetSubscriberScheduler::KeepRunning(const std::string& hash, Admission& admission, ScrapeSchedulerMap& newMap) {
    uint64_t identity = 0;
    {
        std::shared_lock<ReadWriteLock> lock(mScrapeSchedulerLock);
        auto it = mScrapeSchedulerMap.find(hash);
        if (it == mScrapeSchedulerMap.end()) {
            return false;
        }
        identity = it->second->GetTargetInfo().mIdentity;
    }
    if (newMap.emplace(hash, nullptr).second) {
        ++admission.kept;
        admission.identities.insert(identity);
    }
    return true;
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
            mIdentities.erase(it->second->GetTargetInfo().mIdentity);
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
        mIdentities[scheduler->GetTargetInfo().mIdentity] = hash;
        scheduler->mAdmission = ++mAdmissions;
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
    TargetBudget::Instance().SetHeld(this, mScrapeSchedulerMap.size());
    LogUpdate(removed, added, mScrapeSchedulerMap.size());
    return true;
}

void TargetSubscriberScheduler::LogUpdate(size_t removed, size_t added, size_t total) const {
    LOG_INFO(sLogger, ("prom job", mJobName)("targets removed", removed)("added", added)("total", total));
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
