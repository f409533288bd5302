#include "monitor/self_monitor/SelfMonitorServer.h"

#include <algorithm>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ThreadCacheRelease.h"
#include "common/ThreadName.h"
#include "logger/Logger.h"
#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"
#include "monitor/AlarmManager.h"
#include "monitor/MetricManager.h"
#include "monitor/Monitor.h"
#include "monitor/MonitorClock.h"
#include "monitor/metric_models/MetricConstants.h"
#include "runner/ProcessorRunner.h"

namespace ferrow {

namespace {

constexpr int64_t kMetricsPeriodSeconds = 59; // a pass when more than this has gone by
constexpr int64_t kAlarmPeriodSeconds = 2;
// Series of a category without a rule: the interval a rule has when not configured.
constexpr int32_t kDefaultSendInterval = 10;
constexpr std::chrono::seconds kStopTimeout(1);

int32_t NowSeconds() {
    return static_cast<int32_t>(MonitorNowSeconds());
}

} // namespace

SelfMonitorServer* SelfMonitorServer::GetInstance() {
    // Never destroyed: inputs unbind from their destructors until the process ends.
    static SelfMonitorServer* sInstance = new SelfMonitorServer();
    return sInstance;
}

SelfMonitorServer::~SelfMonitorServer() {
    {
        std::lock_guard<std::mutex> lock(mStateMux);
        mIsRunning = false;
    }
    mWakeCv.notify_all();
    if (mWorker.valid()) {
        mWorker.wait();
    }
}

void SelfMonitorServer::Init() {
    mWorker = std::async(std::launch::async, &SelfMonitorServer::Run, this);
}

void SelfMonitorServer::Stop() {
    AlarmManager::GetInstance()->ForceToSend();
    {
        std::lock_guard<std::mutex> lock(mStateMux);
        mIsRunning = false;
    }
    mWakeCv.notify_all();
    if (!mWorker.valid()) {
        return;
    }
    if (mWorker.wait_for(kStopTimeout) == std::future_status::ready) {
        // Releasing the ended worker's state joins its thread.
        mWorker = std::future<void>();
        LOG_INFO(sLogger, ("self-monitor", "stopped successfully"));
    } else {
        LOG_WARNING(sLogger, ("self-monitor", "forced to stopped"));
    }
}

bool SelfMonitorServer::Wake(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mStateMux);
    const uint64_t request = ++mWakeRequests;
    mWakeCv.notify_all();
    return mServedCv.wait_for(lock, timeout, [&] { return mWakesServed >= request; });
}

int64_t SelfMonitorServer::NextLookSeconds() const {
    std::lock_guard<std::mutex> lock(mStateMux);
    return mNextLook;
}

void SelfMonitorServer::Run() {
    SetThreadName("self_monitor");
    LOG_INFO(sLogger, ("self-monitor", "started"));
    int32_t lastMetricsTime = NowSeconds();
    int32_t lastAlarmTime = lastMetricsTime;
    // The first second at which a pass is due; a wall clock stepped back is looked at
    // again after one alarm period, as it may step forward again.
    const auto nextLook = [&](int64_t now) {
        return std::min({static_cast<int64_t>(lastMetricsTime) + kMetricsPeriodSeconds + 1,
                         static_cast<int64_t>(lastAlarmTime) + kAlarmPeriodSeconds + 1,
                         now + kAlarmPeriodSeconds + 1});
    };
    // Whether the group of the last metrics pass may still be freed in its pipeline.
    bool releaseAfterGroup = false;
    std::unique_lock<std::mutex> lock(mStateMux);
    mNextLook = nextLook(lastMetricsTime);
    while (mIsRunning) {
        // Asleep until a pass is due: the passes come at the seconds a one-second tick
        // would have run them, without its wake-ups in between.
        const int64_t wait = std::max<int64_t>(0, mNextLook - MonitorNowSeconds());
        mWakeCv.wait_for(lock, std::chrono::seconds(wait), [&] { return !mIsRunning || mWakeRequests != mWakesServed; });
        if (!mIsRunning) {
            break;
        }
        const uint64_t requests = mWakeRequests;
        // The differences in 64 bits: a clock far off the stored time must not overflow.
        const int32_t now = NowSeconds();
        bool metricsPass = false;
        if (static_cast<int64_t>(now) - lastMetricsTime > kMetricsPeriodSeconds) {
            SendMetrics();
            lastMetricsTime = now;
            metricsPass = true;
        }
        if (static_cast<int64_t>(now) - lastAlarmTime > kAlarmPeriodSeconds) {
            SendAlarms();
            lastAlarmTime = now;
            if (!metricsPass && releaseAfterGroup) {
                ReleaseMemory();
                releaseAfterGroup = false;
            }
        }
        if (metricsPass) {
            ReleaseMemory();
            releaseAfterGroup = true;
        }
        mNextLook = nextLook(now);
        mWakesServed = requests;
        mServedCv.notify_all();
    }
    lock.unlock();
    SendMetrics();
    SendAlarms();
    lock.lock();
    mWakesServed = mWakeRequests;
    mServedCv.notify_all();
}

void SelfMonitorServer::ReleaseMemory() {
    ReleaseThreadCache();
}

void SelfMonitorServer::UpdateMetricPipeline(const CollectionPipelineContext* context,
                                             size_t inputIndex,
                                             const SelfMonitorMetricRules& rules) {
    {
        std::lock_guard<ReadWriteLock> lock(mMetricBindingLock);
        mMetricContext = context;
        mMetricQueueKey = context->GetProcessQueueKey();
        mMetricInputIndex = inputIndex;
        mMetricRules = rules;
    }
    LOG_INFO(sLogger, ("self-monitor metrics pipeline", "updated"));
}

void SelfMonitorServer::RemoveMetricPipeline(const CollectionPipelineContext* context) {
    {
        std::lock_guard<ReadWriteLock> lock(mMetricBindingLock);
        if (context == nullptr || mMetricContext != context) {
            return;
        }
        mMetricContext = nullptr;
        mMetricQueueKey = -1;
        mMetricInputIndex = 0;
    }
    LOG_INFO(sLogger, ("self-monitor metrics pipeline", "removed"));
}

void SelfMonitorServer::UpdateAlarmPipeline(const CollectionPipelineContext* context, size_t inputIndex) {
    {
        std::lock_guard<ReadWriteLock> lock(mAlarmBindingLock);
        mAlarmContext = context;
        mAlarmQueueKey = context->GetProcessQueueKey();
        mAlarmInputIndex = inputIndex;
    }
    LOG_INFO(sLogger, ("self-monitor alarms pipeline", "updated"));
}

void SelfMonitorServer::RemoveAlarmPipeline(const CollectionPipelineContext* context) {
    {
        std::lock_guard<ReadWriteLock> lock(mAlarmBindingLock);
        if (context == nullptr || mAlarmContext != context) {
            return;
        }
        mAlarmContext = nullptr;
        mAlarmQueueKey = -1;
        mAlarmInputIndex = 0;
    }
    LOG_INFO(sLogger, ("self-monitor alarms pipeline", "removed"));
}

struct SelfMonitorServer::MetricsPass {
    PipelineEventGroup& group;
    // (key, index in the group's events) of every series written straight into the group.
    std::vector<std::pair<uint64_t, uint32_t>> direct;
};

namespace {

// Adds `from`'s values to `into` as a merge of two readings of one key does: counters
// summed, gauges replaced. Value names are the process-wide copies.
void MergeValues(const UntypedMultiDoubleValues& from, UntypedMultiDoubleValues& into) {
    for (auto it = from.ValuesBegin(); it != from.ValuesEnd(); ++it) {
        UntypedMultiDoubleValue value = it->second;
        UntypedMultiDoubleValue held;
        if (value.MetricType == UntypedValueMetricType::MetricTypeCounter && into.GetValue(it->first, held)) {
            value.Value += held.Value;
        }
        into.SetValueNoCopy(it->first, value);
    }
}

// Two readings of one key in a pass leave one event, as merging them in the map did:
// the later ones are merged into the first and dropped, the order of the rest kept.
void MergeRepeatedKeys(std::vector<std::pair<uint64_t, uint32_t>>& direct, PipelineEventGroup& group) {
    std::sort(direct.begin(), direct.end());
    EventsContainer& events = group.MutableEvents();
    bool dropped = false;
    size_t first = 0;
    for (size_t i = 1; i < direct.size(); ++i) {
        if (direct[i].first != direct[first].first) {
            first = i;
            continue;
        }
        auto* into = events[direct[first].second].Cast<MetricEvent>().GetValue<UntypedMultiDoubleValues>();
        MergeValues(*events[direct[i].second].Cast<MetricEvent>().GetValue<UntypedMultiDoubleValues>(), *into);
        events[direct[i].second] = PipelineEventPtr();
        dropped = true;
    }
    if (dropped) {
        events.erase(std::remove_if(events.begin(), events.end(), [](const PipelineEventPtr& e) { return !e; }),
                     events.end());
    }
}

} // namespace

void SelfMonitorServer::SendMetrics() {
    // Also the registry's only snapshot: it reclaims destroyed components' records.
    ReadMetrics::GetInstance()->UpdateMetrics();
    std::shared_lock<ReadWriteLock> lock(mMetricBindingLock);
    if (mMetricContext == nullptr) {
        ReadMetrics::GetInstance()->ReleaseSnapshot();
        return;
    }
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    // The address is copied: it can be replaced at run time while the group is queued.
    group.SetTagKeyNoCopy(INNER_SOURCE_TAG_KEY, HarvaneMonitor::GetIpAddr());
    group.SetMetadata(EventGroupMetaKey::INTERNAL_DATA_TYPE, INNER_METRIC_DATA_TYPE);
    MetricsPass pass{group, {}};
    // Reading by reading, in list order, into the event map or the group: no list of
    // every reading.
    ReadMetrics::GetInstance()->ReadAsSelfMonitorMetricEvents(
        [this, &pass](SelfMonitorMetricEvent& reading) { ApplyMetricRules(reading, pass); });
    ReadMetrics::GetInstance()->ReleaseSnapshot();
    MergeRepeatedKeys(pass.direct, group);
    FillMetricGroup(group);
    if (!group.GetEvents().empty()) {
        // One attempt; a refused group is dropped.
        ProcessorRunner::GetInstance()->PushQueue(mMetricQueueKey, mMetricInputIndex, std::move(group), 1);
    }
}

void SelfMonitorServer::ApplyMetricRules(SelfMonitorMetricEvent& event, MetricsPass& pass) {
    const SelfMonitorMetricRules& rules = mMetricRules;
    const std::string& category = event.GetCategory();
    const SelfMonitorMetricRule* rule = nullptr;
    // The agent and runner snapshots are handed over before the rule is consulted,
    // so they stay current when the rule is disabled.
    if (category == METRIC_CATEGORY_AGENT) {
        HarvaneMonitor::GetInstance()->SetAgentMetric(event);
        rule = &rules.mAgentMetricsRule;
    } else if (category == METRIC_CATEGORY_RUNNER) {
        HarvaneMonitor::GetInstance()->SetRunnerMetric(event.GetLabel(METRIC_LABEL_KEY_RUNNER_NAME), event);
        rule = &rules.mRunnerMetricsRule;
    } else if (category == METRIC_CATEGORY_PIPELINE) {
        rule = &rules.mPipelineMetricsRule;
    } else if (category == METRIC_CATEGORY_PLUGIN_SOURCE) {
        rule = &rules.mPluginSourceMetricsRule;
    } else if (category == METRIC_CATEGORY_PLUGIN) {
        rule = &rules.mPluginMetricsRule;
    } else if (category == METRIC_CATEGORY_COMPONENT) {
        rule = &rules.mComponentMetricsRule;
    }
    if (rule == nullptr) {
        // Stored and sent without a rule, at the interval of an unconfigured one.
        event.SetInterval(kDefaultSendInterval);
        Merge(event, pass);
    } else {
        ApplyRule(*rule, event, pass);
    }
}

void SelfMonitorServer::ApplyRule(const SelfMonitorMetricRule& rule, SelfMonitorMetricEvent& event, MetricsPass& pass) {
    if (!rule.mEnable) {
        mEventMap.erase(event.GetKey());
        return;
    }
    event.SetInterval(static_cast<int32_t>(rule.mInterval));
    Merge(event, pass);
}

void SelfMonitorServer::Merge(SelfMonitorMetricEvent& event, MetricsPass& pass) {
    auto it = mEventMap.find(event.GetKey());
    if (it != mEventMap.end()) {
        it->second.Merge(event);
    } else if (event.GetInterval() <= 1) {
        // Sent at every pass: an entry would be sent at once and then hold only zeroed
        // counters and the gauges the next reading replaces, so the reading goes
        // straight into the group and the idle series costs nothing between passes.
        pass.direct.emplace_back(event.GetKey(), static_cast<uint32_t>(pass.group.GetEvents().size()));
        event.ReadAsMetricEvent(pass.group.AddMetricEvent());
    } else {
        // A copy: the reading's storage serves the next one, and the copy's is sized to it.
        mEventMap.emplace(event.GetKey(), event);
    }
}

void SelfMonitorServer::FillMetricGroup(PipelineEventGroup& group) {
    for (auto it = mEventMap.begin(); it != mEventMap.end();) {
        // Asked of every entry on every pass: it counts the passes.
        if (it->second.ShouldSend()) {
            it->second.ReadAsMetricEvent(group.AddMetricEvent());
        }
        if (it->second.ShouldDelete()) {
            it = mEventMap.erase(it);
        } else {
            ++it;
        }
    }
}

void SelfMonitorServer::SendAlarms() {
    std::shared_lock<ReadWriteLock> lock(mAlarmBindingLock);
    // Until an alarms pipeline is bound the alarms wait in the manager, merged: those
    // raised at start-up, before the first configuration scan built it, are the ones an
    // operator most needs.
    if (mAlarmContext == nullptr) {
        return;
    }
    std::vector<PipelineEventGroup> groups;
    AlarmManager::GetInstance()->FlushAlarms(groups);
    for (PipelineEventGroup& group : groups) {
        if (group.GetEvents().empty()) {
            continue;
        }
        ProcessorRunner::GetInstance()->PushQueue(mAlarmQueueKey, mAlarmInputIndex, std::move(group), 1);
    }
}

} // namespace ferrow
