/*
 * Checks the process-wide monitor through its one instance: Init publishes an "agent" record whose
 * gauges other code writes, and a registry snapshot reads them back. The product name and version
 * come from the settings, with a fallback when those are empty. Stored agent and runner readings
 * are read back through an output argument. The monitor and the settings are shared by the whole
 * process, and the tests expect them untouched at the start, such as no gauge before Init or an
 * empty product name.
 */
#include "monitor/Monitor.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "app_config/AppConfig.h"
#include "app_config/loader/AppConfigLoader.h"
#include "monitor/MetricManager.h"
#include "test/support/LogCapture.h"
#include "test/support/MetricSnapshot.h"

namespace ferrow {

namespace {

// Keeps the container's order, so comparing the result with a list also checks the order in which
// the gauges are held.
std::vector<std::string> NamesOf(const auto& values) {
    std::vector<std::string> names;
    for (const auto& value : values) {
        names.push_back(value->GetName());
    }
    return names;
}

// The labels travel as JSON text inside the "labels" entry: for "first", GetLabel("runner_name")
// gives "first". The name is pasted in unescaped, so it must hold no quote or backslash.
SelfMonitorMetricEvent ReadingWithLabel(const std::string& runner) {
    return SelfMonitorMetricEvent(std::map<std::string, std::string>{
        {"labels", "{\"metric_category\":\"runner\",\"runner_name\":\"" + runner + "\"}"}});
}

} // namespace

TEST(HarvaneMonitorTest, AgentRecordWithItsLabelsAndSixGauges) {
    HarvaneMonitor* monitor = HarvaneMonitor::GetInstance();
    EXPECT_FALSE(monitor->GetCpuGauge()) << "no gauge before Init";
    EXPECT_FALSE(monitor->GetPipelineConfigTotalGauge());
    EXPECT_EQ("", monitor->GetInstanceId());
    // Set after GetInstance and before Init, so the record's labels can be compared with fixed
    // values instead of those of the machine.
    HarvaneMonitor::mStartTime = "2026-01-02 03:04:05";
    HarvaneMonitor::mHostname = "host-a";
    HarvaneMonitor::mOsDetail = "Linux; 6.1; #1; x86_64";
    test::LogCapture log;

    monitor->Init("instance-1", "UUID-1");

    EXPECT_TRUE(log.Contains({"info\t", "Harvane monitor:started"})) << log.All();
    EXPECT_EQ("instance-1", monitor->GetInstanceId());
    const MetricsRecordRef& ref = monitor->GetMetricsRecordRef();
    ASSERT_TRUE(ref.IsBound());
    EXPECT_EQ("agent", ref.GetCategory());
    const MetricLabels expected = {
        {"instance_id", "instance-1"}, {"start_time", "2026-01-02 03:04:05"},
        {"hostname", "host-a"},       {"os", "Linux"},
        {"os_detail", "Linux; 6.1; #1; x86_64"}, {"uuid", "UUID-1"},
        {"version", QUENLO_VERSION},
    };
    // Compares whole lists, so a label that is missing, added or in another place fails.
    EXPECT_EQ(expected, *ref.GetLabels());
    EXPECT_EQ(std::vector<std::string>{"cpu"}, NamesOf(ref->GetDoubleGauges()));
    EXPECT_EQ((std::vector<std::string>{"memory_used_mb", "go_memory_used_mb", "go_routines_total", "open_fd_total",
                                        "pipeline_config_total"}),
              NamesOf(ref->GetIntGauges()));

    // The gauges the owners write are the record's, and the record is published.
    SetDoubleGauge(monitor->GetCpuGauge(), 0.25);
    SetIntGauge(monitor->GetOpenFdTotalGauge(), 7);
    {
        // Records returns plain pointers, so the snapshot is a named object that lives through the
        // reads below.
        test::MetricSnapshot snapshot;
        std::vector<const MetricsRecordSnapshot*> agents = snapshot.Records("agent");
        ASSERT_EQ(1u, agents.size());
        SelfMonitorMetricEvent reading(*agents[0]);
        EXPECT_EQ("agent", reading.GetCategory());
        EXPECT_DOUBLE_EQ(0.25, reading.GetGauge("cpu"));
        EXPECT_DOUBLE_EQ(7, reading.GetGauge("open_fd_total"));
        EXPECT_EQ("instance-1", reading.GetLabel("instance_id"));
    }

    // Drops the start-up lines, so the match below can only come from Stop.
    log.Clear();
    monitor->Stop();
    EXPECT_TRUE(log.Contains({"info\t", "Harvane monitor:stopped successfully"})) << log.All();
    EXPECT_TRUE(monitor->GetMetricsRecordRef().IsBound()) << "the record stays after Stop";
}

TEST(HarvaneMonitorTest, EmptyProductNameAndVersionBecomeUnknown) {
    ASSERT_TRUE(AppConfig::GetInstance()->GetProductName().empty());
    HarvaneMonitor::GetInstance();
    EXPECT_EQ("unknown", HarvaneMonitor::mProductName);
    EXPECT_EQ("unknown", HarvaneMonitor::mProductVersion);
    EXPECT_FALSE(HarvaneMonitor::mHostname.empty());
    EXPECT_FALSE(HarvaneMonitor::mOsDetail.empty());
}

TEST(HarvaneMonitorTest, ProductNameAndVersionFromTheSettings) {
    setenv("JEX_FERROW_PRODUCT_NAME", "edge-box", 1);
    setenv("JEX_FERROW_PRODUCT_VERSION", "3.2.1", 1);
    // The settings file is an empty object, which leaves the environment as the source of both
    // values. Loading comes before GetInstance, after which the monitor's fields are read.
    AppConfigLoader(*AppConfig::GetInstance()).LoadResourceConf(Json::Value(Json::objectValue));
    HarvaneMonitor::GetInstance();
    EXPECT_EQ("edge-box", HarvaneMonitor::mProductName);
    EXPECT_EQ("3.2.1", HarvaneMonitor::mProductVersion);
}

TEST(HarvaneMonitorTest, AgentAndRunnerSnapshots) {
    HarvaneMonitor* monitor = HarvaneMonitor::GetInstance();
    // Filled beforehand, so a call that overwrites the reading can be told from one that leaves it
    // alone.
    SelfMonitorMetricEvent out = ReadingWithLabel("untouched");

    EXPECT_TRUE(monitor->GetAgentMetric(out));
    EXPECT_TRUE(out.GetLabels().empty()) << "an empty reading until one is stored";

    out = ReadingWithLabel("untouched");
    // Unlike the agent getter, this one reports a reading that was not stored, and then leaves the
    // output as it was.
    EXPECT_FALSE(monitor->GetRunnerMetric("", out));
    EXPECT_FALSE(monitor->GetRunnerMetric("http_sink", out));
    EXPECT_EQ("untouched", out.GetLabel("runner_name"));

    monitor->SetRunnerMetric("", ReadingWithLabel("nameless"));
    EXPECT_FALSE(monitor->GetRunnerMetric("", out));

    monitor->SetRunnerMetric("http_sink", ReadingWithLabel("first"));
    monitor->SetRunnerMetric("http_sink", ReadingWithLabel("second"));
    ASSERT_TRUE(monitor->GetRunnerMetric("http_sink", out));
    EXPECT_EQ("second", out.GetLabel("runner_name")) << "a new snapshot replaces the old one";

    // The helper only writes "runner_name", so the agent reading carries its mark there too; the
    // output still held "second" before this.
    monitor->SetAgentMetric(ReadingWithLabel("agent"));
    ASSERT_TRUE(monitor->GetAgentMetric(out));
    EXPECT_EQ("agent", out.GetLabel("runner_name"));
}

} // namespace ferrow
