// The agent's own metrics from a pipeline file in a watched directory to the lines of
// a file flusher, in process: the real registry, watcher, pipeline manager, processing
// threads, batcher and file flusher, with the monitor clock moved by the test.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "config/ConfigDiff.h"
#include "config/watcher/PipelineConfigWatcher.h"
#include "monitor/MetricManager.h"
#include "monitor/Monitor.h"
#include "monitor/MonitorClock.h"
#include "monitor/metric_models/MetricConstants.h"
#include "monitor/self_monitor/SelfMonitorServer.h"
#include "plugin/PluginRegistryLoader.h"
#include "runner/ProcessorRunner.h"
#include "test/support/ChildProcess.h"
#include "test/support/FakeClock.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow {

namespace {

using test::ReadAll;
using test::WaitUntil;

constexpr std::chrono::seconds kTimeout(60);
test::FakeClock sClock(1700000000);

std::string MetricsPipeline(const std::string& output) {
    std::string rules;
    for (const char* key : {"Agent", "Runner", "Pipeline", "PluginSource", "Plugin", "Component"}) {
        rules += std::string(R"(, ")") + key + R"(": {"Interval": 1})";
    }
    return R"({"inputs": [{"Type": "input_internal_metrics")" + rules
        + R"(}], "flushers": [{"Type": "flusher_file", "FilePath": ")" + output + R"("}]})";
}

// The records of a file: each a compact JSON line followed by an empty line.
std::vector<Json::Value> Records(const std::string& path) {
    std::vector<Json::Value> records;
    std::istringstream in(ReadAll(path));
    std::string line;
    while (std::getline(in, line)) {
        Json::Value record;
        std::string errors;
        std::istringstream text(line);
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &record, &errors)) << line;
        EXPECT_EQ(std::string::npos, line.find_first_of("\n\t ")) << "compact: " << line;
        records.push_back(record);
        std::string empty;
        EXPECT_TRUE(std::getline(in, empty));
        EXPECT_EQ("", empty) << "an empty line after each record";
    }
    return records;
}

// The records of the probe series: "__labels__" holds its probe label.
std::vector<Json::Value> ProbeRecords(const std::string& path) {
    std::vector<Json::Value> probes;
    for (const Json::Value& record : Records(path)) {
        if (record["__labels__"].toStyledString().find("chain") != std::string::npos) {
            probes.push_back(record);
        }
    }
    return probes;
}

class SelfMonitorChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetMonitorClockSource([] { return sClock.Now(); });
        HarvaneMonitor::GetInstance(); // its creation sets the address
        HarvaneMonitor::SetIpAddr("192.0.2.7");
        std::filesystem::create_directories(mDir.File("local"));
        LoadPlugins(*PluginRegistry::GetInstance());
        PipelineConfigWatcher::GetInstance()->AddSource(mDir.File("local"));
        ProcessorRunner::GetInstance()->Init();
        SelfMonitorServer::GetInstance()->Init();
        ASSERT_TRUE(SelfMonitorServer::GetInstance()->Wake()); // the worker's start time is taken
        WriteMetrics::GetInstance()->CreateMetricsRecordRef(mRecord, METRIC_CATEGORY_PLUGIN, {{"probe", "chain"}});
        mCounter = mRecord.CreateCounter("n");
    }
    void TearDown() override {
        SelfMonitorServer::GetInstance()->Stop();
        PipelineConfigDiff diff;
        diff.mRemoved = CollectionPipelineManager::GetInstance()->GetAllConfigNames();
        CollectionPipelineManager::GetInstance()->UpdatePipelines(diff);
        ProcessorRunner::GetInstance()->Stop();
        PluginRegistry::GetInstance()->UnloadPlugins();
        SetMonitorClockSource(nullptr);
    }

    // Writes a pipeline file with a last write time past every earlier one.
    void WritePipeline(const std::string& name, const std::string& content) {
        const std::string path = mDir.Write("local/" + name, content);
        mWriteTime += std::chrono::seconds(10);
        std::filesystem::last_write_time(path, mWriteTime);
    }
    static void Scan() {
        auto [pipelines, tasks] = PipelineConfigWatcher::GetInstance()->CheckConfigDiff();
        if (!pipelines.IsEmpty()) {
            CollectionPipelineManager::GetInstance()->UpdatePipelines(pipelines);
        }
    }
    void MetricsPass(uint64_t count) {
        mCounter->Add(count);
        sClock.Advance(60);
        ASSERT_TRUE(SelfMonitorServer::GetInstance()->Wake());
    }
    static bool HasProbe(const std::string& path, size_t count) { return ProbeRecords(path).size() >= count; }

    test::TempDir mDir;
    std::filesystem::file_time_type mWriteTime = std::filesystem::file_time_type::clock::now();
    MetricsRecordRef mRecord;
    CounterPtr mCounter;
};

} // namespace

TEST_F(SelfMonitorChainTest, LocalPipelineFileWritesOneLinePerSeriesAcrossChanges) {
    const std::string first = mDir.File("first.json");
    const std::string second = mDir.File("second_output.json");
    test::LogCapture log;
    WritePipeline("self_metrics.json", MetricsPipeline(first));
    // Equally old, larger name: the singleton input is built once only.
    WritePipeline("zz_metrics.json", MetricsPipeline(mDir.File("never.json")));
    Scan();
    EXPECT_EQ(std::vector<std::string>{"self_metrics"}, CollectionPipelineManager::GetInstance()->GetAllConfigNames());
    EXPECT_FALSE(std::filesystem::exists(mDir.File("never.json"))) << "its flusher was never made";

    MetricsPass(7);
    ASSERT_TRUE(WaitUntil([&] { return HasProbe(first, 1); }, kTimeout)) << ReadAll(first);
    std::set<std::string> series;
    for (const Json::Value& record : Records(first)) {
        for (const char* key : {"__time__", "__labels__", "__name__", "__value__", "__source__", "__hostname__"}) {
            EXPECT_TRUE(record.isMember(key)) << key << " in " << record.toStyledString();
        }
        EXPECT_EQ("192.0.2.7", record["__source__"].asString());
        EXPECT_TRUE(series.insert(record["__name__"].asString() + record["__labels__"].toStyledString()).second)
            << "one line per series: " << record.toStyledString();
    }
    std::vector<Json::Value> probes = ProbeRecords(first);
    ASSERT_EQ(1u, probes.size());
    EXPECT_EQ("plugin", probes[0]["__name__"].asString());
    EXPECT_NE(std::string::npos, probes[0]["__value__"].toStyledString().find("7")) << probes[0].toStyledString();

    // A new output path: the next scan replaces the pipeline, and the next pass goes
    // only to the new file.
    WritePipeline("self_metrics.json", MetricsPipeline(second));
    Scan();
    MetricsPass(3);
    ASSERT_TRUE(WaitUntil([&] { return HasProbe(second, 1); }, kTimeout)) << ReadAll(second);
    EXPECT_EQ(1u, ProbeRecords(first).size()) << "not written twice";
    probes = ProbeRecords(second);
    ASSERT_EQ(1u, probes.size());
    EXPECT_NE(std::string::npos, probes[0]["__value__"].toStyledString().find("3")) << probes[0].toStyledString();

    // Deleting the file removes the pipeline; a later pass goes nowhere.
    std::filesystem::remove(mDir.File("local/self_metrics.json"));
    std::filesystem::remove(mDir.File("local/zz_metrics.json"));
    log.Clear();
    Scan();
    EXPECT_TRUE(CollectionPipelineManager::GetInstance()->GetAllConfigNames().empty());
    EXPECT_EQ(1u, log.Count({"self-monitor metrics pipeline:removed"})) << log.All();
    MetricsPass(5);
    EXPECT_EQ(1u, ProbeRecords(second).size());
    EXPECT_FALSE(std::filesystem::exists(mDir.File("never.json")));
}

// A new version without the input: the old pipeline is stopped as replaced, so its
// input stays bound until the pipeline is destroyed; passes after that read nothing
// of it (under AddressSanitizer, nothing freed).
TEST_F(SelfMonitorChainTest, UpdateDroppingTheInputLeavesNoBindingBehind) {
    const std::string output = mDir.File("metrics.json");
    WritePipeline("self_metrics.json", MetricsPipeline(output));
    Scan();
    test::LogCapture log;
    WritePipeline("self_metrics.json", R"({"inputs": [{"Type": "input_internal_alarms"}], "flushers": [{"Type": )"
                                       R"("flusher_file", "FilePath": ")"
                                           + mDir.File("alarms.json") + R"("}]})");
    Scan();
    EXPECT_EQ(1u, log.Count({"self-monitor alarms pipeline:updated"})) << log.All();
    ASSERT_TRUE(WaitUntil([&] { return log.Count({"self-monitor metrics pipeline:removed"}) == 1; }, kTimeout))
        << "the old input unbinds when its pipeline goes: " << log.All();
    MetricsPass(1);
    MetricsPass(1);
    EXPECT_TRUE(ProbeRecords(output).empty());
}

} // namespace ferrow
