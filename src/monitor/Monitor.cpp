/*
 * Holds the agent's identity and its own metrics record, and passes the latest agent and runner
 * readings between threads. Creating the singleton fills the host strings; Init then builds the
 * record's labels from them and creates the gauges that other components write. The host address
 * can change at run time and has its own lock, while the stored readings share a mutex and are
 * handed out as copies.
 */
#include "monitor/Monitor.h"

#include <memory>
#include <mutex>

#include "app_config/AppConfig.h"
#include "common/MachineInfoUtil.h"
#include "logger/Logger.h"
#include "monitor/MetricManager.h"
#include "monitor/metric_models/MetricConstants.h"

namespace ferrow {

std::string HarvaneMonitor::mHostname;
std::string HarvaneMonitor::mOsDetail;
std::string HarvaneMonitor::mProductVersion;
std::string HarvaneMonitor::mProductName;
std::string HarvaneMonitor::mStartTime;
std::atomic<int32_t> HarvaneMonitor::sStartTimeSeconds{0};

namespace {
// The host address, published whole and swapped, never changed in place. A plain lock
// around the pointer: copying it is all a reader does under it.
std::mutex sIpAddrMutex;
std::shared_ptr<const std::string> sIpAddr;

std::string OrUnknown(const std::string& value) {
    return value.empty() ? "unknown" : value;
}
} // namespace

// Only the pointer is copied under the lock; the string is copied afterwards, while the local
// reference keeps it alive even if SetIpAddr swaps in another. Before the first SetIpAddr the
// result is empty.
std::string HarvaneMonitor::GetIpAddr() {
    std::shared_ptr<const std::string> ip;
    {
        std::lock_guard<std::mutex> lock(sIpAddrMutex);
        ip = sIpAddr;
    }
    return ip ? *ip : std::string();
}

void HarvaneMonitor::SetIpAddr(std::string ip) {
    // Built before the lock is taken, so the allocation does not hold up readers. As it is
    // declared before the guard, it is also destroyed after it.
    std::shared_ptr<const std::string> next = std::make_shared<const std::string>(std::move(ip));
    std::lock_guard<std::mutex> lock(sIpAddrMutex);
    sIpAddr.swap(next); // the old address is released after the lock
}

HarvaneMonitor* HarvaneMonitor::GetInstance() {
    // Never destroyed: the self-monitor, resource monitor and file input write the
    // gauges until the process has ended.
    static HarvaneMonitor* sInstance = new HarvaneMonitor();
    return sInstance;
}

HarvaneMonitor::HarvaneMonitor() {
    mHostname = GetHostName();
    SetIpAddr(GetHostIp());
    mOsDetail = GetOsDetail();
    const AppConfig* config = AppConfig::GetInstance();
    // Read from the configuration once, at creation; a later change there does not reach these
    // strings.
    mProductVersion = OrUnknown(config->GetProductVersion());
    mProductName = OrUnknown(config->GetProductName());
}

void HarvaneMonitor::Init(const std::string& instanceId, const std::string& uuid) {
    LOG_INFO(sLogger, ("Harvane monitor", "started"));
    mInstanceId = instanceId;

    // The label values are copied here, so changing mStartTime or mHostname after Init does not
    // alter the record.
    MetricLabels labels = {
        {METRIC_LABEL_KEY_INSTANCE_ID, instanceId},
        {METRIC_LABEL_KEY_START_TIME, mStartTime},
        {METRIC_LABEL_KEY_HOSTNAME, mHostname},
        {METRIC_LABEL_KEY_OS, OS_NAME},
        {METRIC_LABEL_KEY_OS_DETAIL, mOsDetail},
        {METRIC_LABEL_KEY_UUID, uuid},
        {METRIC_LABEL_KEY_VERSION, QUENLO_VERSION},
    };
    DynamicMetricLabels dynamicLabels;
    // The project label is added only if SetProjectsLabel was called before; a callable set later
    // is not picked up, since the record takes its dynamic labels at creation.
    if (mProjects) {
        dynamicLabels.emplace_back(METRIC_LABEL_KEY_PROJECT, mProjects);
    }
    // Must come before the gauges, which are created through the handle that this call binds to
    // the record.
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(
        mMetricsRecordRef, METRIC_CATEGORY_AGENT, std::move(labels), std::move(dynamicLabels));
    mAgentCpu = mMetricsRecordRef.CreateDoubleGauge(METRIC_AGENT_CPU);
    mAgentMemory = mMetricsRecordRef.CreateIntGauge(METRIC_AGENT_MEMORY);
    mAgentGoMemory = mMetricsRecordRef.CreateIntGauge(METRIC_AGENT_MEMORY_GO);
    mAgentGoRoutinesTotal = mMetricsRecordRef.CreateIntGauge(METRIC_AGENT_GO_ROUTINES_TOTAL);
    mAgentOpenFdTotal = mMetricsRecordRef.CreateIntGauge(METRIC_AGENT_OPEN_FD_TOTAL);
    mAgentPipelineConfigTotal = mMetricsRecordRef.CreateIntGauge(METRIC_AGENT_PIPELINE_CONFIG_TOTAL);
}

void HarvaneMonitor::Stop() {
    LOG_INFO(sLogger, ("Harvane monitor", "stopped successfully"));
}

bool HarvaneMonitor::GetAgentMetric(SelfMonitorMetricEvent& metric) {
    std::lock_guard<std::mutex> lock(mGlobalMetricsMux);
    // Copied under the lock, so the caller can use its reading while SetAgentMetric replaces the
    // stored one.
    metric = mAgentMetric;
    return true;
}

bool HarvaneMonitor::GetRunnerMetric(const std::string& runnerName, SelfMonitorMetricEvent& metric) {
    if (runnerName.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mGlobalMetricsMux);
    // Uses find because operator[] would insert an empty reading for an unknown runner, and the
    // next query would then report success.
    auto it = mRunnerMetrics.find(runnerName);
    if (it == mRunnerMetrics.end()) {
        return false;
    }
    metric = it->second;
    return true;
}

void HarvaneMonitor::SetAgentMetric(const SelfMonitorMetricEvent& metric) {
    std::lock_guard<std::mutex> lock(mGlobalMetricsMux);
    mAgentMetric = metric;
}

void HarvaneMonitor::SetRunnerMetric(const std::string& runnerName, const SelfMonitorMetricEvent& metric) {
    if (runnerName.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mGlobalMetricsMux);
    // Creates the entry at a runner's first reading and overwrites it afterwards, so only the
    // latest reading per name is kept.
    mRunnerMetrics[runnerName] = metric;
}

} // namespace ferrow
