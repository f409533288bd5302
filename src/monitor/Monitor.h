// The agent monitor: the host identity that every report of the agent carries (static
// strings filled when the monitor is created; the address behind its getter), the
// agent's own metrics record with its six gauges, and the latest snapshots of the agent
// and runner records. A singleton that is never destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "monitor/metric_models/MetricRecord.h"
#include "monitor/metric_models/SelfMonitorMetricEvent.h"

namespace ferrow {

// Constants shared across the agent.
inline constexpr char OS_NAME[] = "Linux";
inline constexpr char DEFAULT_CONTENT_KEY[] = "content";
inline constexpr char DEFAULT_TYPE_KEY[] = "__type__";
inline constexpr char DEFAULT_DATE_TYPE_KEY[] = "date_type";
inline constexpr char DEFAULT_AGENT_CONFIG_NAME[] = "harvane_config.json";

class HarvaneMonitor {
public:
    // Created on first use; the creation fills the host identity below.
    static HarvaneMonitor* GetInstance();

    HarvaneMonitor(const HarvaneMonitor&) = delete;
    HarvaneMonitor& operator=(const HarvaneMonitor&) = delete;

    // Creates the agent record with the application's instance id and UUID among its
    // labels, and its gauges. Once, at agent start, after mStartTime is set.
    void Init(const std::string& instanceId, const std::string& uuid);
    // The record and the snapshots stay.
    void Stop();
    // The value of the agent record's "project" label, asked at every collection (the
    // log-service flusher's projects); before Init.
    void SetProjectsLabel(std::function<std::string()> projects) { mProjects = std::move(projects); }

    // Always true; an empty reading until the self-monitor stored one.
    bool GetAgentMetric(SelfMonitorMetricEvent& metric);
    // False, leaving `metric` untouched, for an empty name or a runner without snapshot.
    bool GetRunnerMetric(const std::string& runnerName, SelfMonitorMetricEvent& metric);
    void SetAgentMetric(const SelfMonitorMetricEvent& metric);
    // An empty name stores nothing.
    void SetRunnerMetric(const std::string& runnerName, const SelfMonitorMetricEvent& metric);

    // The agent record's gauges: empty before Init, so writers check before they write.
    const DoubleGaugePtr& GetCpuGauge() const { return mAgentCpu; }
    const IntGaugePtr& GetMemoryGauge() const { return mAgentMemory; }
    const IntGaugePtr& GetGoMemoryGauge() const { return mAgentGoMemory; }
    const IntGaugePtr& GetGoRoutinesTotalGauge() const { return mAgentGoRoutinesTotal; }
    const IntGaugePtr& GetOpenFdTotalGauge() const { return mAgentOpenFdTotal; }
    const IntGaugePtr& GetPipelineConfigTotalGauge() const { return mAgentPipelineConfigTotal; }
    const MetricsRecordRef& GetMetricsRecordRef() const { return mMetricsRecordRef; }

    // The application's instance id as Init received it; empty before Init. Written once
    // at start-up, before the threads that read it start.
    const std::string& GetInstanceId() const { return mInstanceId; }
    // A copy of the host address the agent reports. The resource monitor may replace it
    // at run time, so readers take it here and never see a half-written address.
    static std::string GetIpAddr();
    static void SetIpAddr(std::string ip);

    static std::string mHostname;
    static std::string mOsDetail;
    static std::string mProductVersion;
    static std::string mProductName;
    static std::string mStartTime;
    // The agent's start in seconds since the epoch, the moment its instance id names;
    // 0 until the application sets it at start-up. Any thread.
    static int32_t GetStartTimeSeconds() { return sStartTimeSeconds.load(std::memory_order_relaxed); }
    static void SetStartTimeSeconds(int32_t seconds) { sStartTimeSeconds.store(seconds, std::memory_order_relaxed); }

private:
    HarvaneMonitor();
    ~HarvaneMonitor() = default;

    static std::atomic<int32_t> sStartTimeSeconds;

    std::string mInstanceId;
    std::function<std::string()> mProjects;
    std::mutex mGlobalMetricsMux;
    SelfMonitorMetricEvent mAgentMetric;
    std::unordered_map<std::string, SelfMonitorMetricEvent> mRunnerMetrics;

    MetricsRecordRef mMetricsRecordRef;
    DoubleGaugePtr mAgentCpu;
    IntGaugePtr mAgentMemory;
    IntGaugePtr mAgentGoMemory;
    IntGaugePtr mAgentGoRoutinesTotal;
    IntGaugePtr mAgentOpenFdTotal;
    IntGaugePtr mAgentPipelineConfigTotal;
};

} // namespace ferrow
