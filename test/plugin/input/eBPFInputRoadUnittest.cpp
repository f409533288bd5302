// The eBPF inputs on the configuration road, in process: pipeline files in a local
// directory, the real watcher, registry, pipeline manager, processing thread and file
// flusher, the real eBPF server and the scripted driver. Each scan is run by the test,
// as the main loop runs it.
#include <gtest/gtest.h>
#include <json/json.h>
#include <spdlog/async.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "config/watcher/PipelineConfigWatcher.h"
#include "plugin/PluginRegistryLoader.h"
#include "runner/ProcessorRunner.h"
#include "test/support/ChildProcess.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"
#include "test/support/ebpf_driver/eBPFServerTestSupport.h"

namespace ferrow {
namespace {

using holvet::PluginType;

// A pipeline file: `inputs` (JSON objects' text) into the file flusher writing `output`.
// `padding` changes the file's size, so that the watcher sees every rewrite.
std::string PipelineText(const std::string& inputs, const std::string& output, int padding = 0) {
    return R"({"inputs": [)" + inputs + R"(], "flushers": [{"Type": "flusher_file", "FilePath": ")" + output
        + R"("}])" + std::string(padding, ' ') + "}";
}

constexpr char kProcessSecurity[] = R"({"Type": "input_process_security"})";

// `count` security events for the process type, numbered from `first`, at second
// 1700000000 + number and nanosecond number, as one feed line.
std::string SecurityEvents(int first, int count) {
    std::string line = R"({"kind":"security","type":3,"events":[)";
    for (int i = first; i < first + count; ++i) {
        if (i != first) {
            line += ",";
        }
        const int64_t ns = (1700000000LL + i) * 1000000000LL + i;
        line += R"({"tags":[["call_name","sys_enter_execve"],["seq",")" + std::to_string(i) + R"("]],"time":)"
            + std::to_string(ns) + "}";
    }
    return line + "]}";
}

// The non-empty lines of `path` and of the files it was rotated into (a new flusher
// rotates the file it opens), oldest first, each parsed.
std::vector<Json::Value> OutputLines(const std::string& path) {
    const std::filesystem::path file(path);
    std::vector<std::string> files;
    for (int i = 9; i >= 1; --i) {
        files.push_back((file.parent_path() / file.stem()).string() + "." + std::to_string(i) + file.extension().string());
    }
    files.push_back(path);
    std::vector<Json::Value> lines;
    for (const std::string& name : files) {
        for (Json::Value& line : test::CompleteJsonLines(test::ReadAll(name))) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

class eBPFInputRoadTest : public ebpf::servertest::eBPFServerFixture {
protected:
    void SetUp() override {
        eBPFServerFixture::SetUp();
        if (!spdlog::thread_pool()) {
            spdlog::init_thread_pool(8192, 1);
        }
        LoadPlugins(*PluginRegistry::GetInstance());
        mConfigDir = mDir.Path() + "/local";
        std::filesystem::create_directories(mConfigDir);
        PipelineConfigWatcher::GetInstance()->AddSource(mConfigDir);
        ProcessorRunner::GetInstance()->Init();
    }
    void TearDown() override {
        for (const std::string& name : CollectionPipelineManager::GetInstance()->GetAllConfigNames()) {
            CollectionPipelineManager::GetInstance()->FindConfigByName(name)->Stop(true);
        }
        ProcessorRunner::GetInstance()->Stop();
        CollectionPipelineManager::GetInstance()->ClearAllPipelines();
        eBPFServerFixture::TearDown();
    }

    void Write(const std::string& name, const std::string& text) { mDir.Write("local/" + name + ".json", text); }
    void Remove(const std::string& name) { std::filesystem::remove(mConfigDir + "/" + name + ".json"); }
    static void Scan() {
        auto [pipelines, tasks] = PipelineConfigWatcher::GetInstance()->CheckConfigDiff();
        if (!pipelines.IsEmpty()) {
            CollectionPipelineManager::GetInstance()->UpdatePipelines(pipelines);
        }
    }
    static bool Runs(const std::string& name) {
        return CollectionPipelineManager::GetInstance()->FindConfigByName(name) != nullptr;
    }
    std::vector<std::string> TakeCalls() {
        std::vector<std::string> calls = Calls();
        Driver().ClearCalls();
        return calls;
    }
    // Waits until `path` holds `count` lines and returns them.
    std::vector<Json::Value> WaitForLines(const std::string& path, size_t count) {
        std::vector<Json::Value> lines;
        test::WaitUntil(
            [&] {
                lines = OutputLines(path);
                return lines.size() >= count;
            },
            test::kWaitTimeout);
        return lines;
    }

    std::string mConfigDir;
};

TEST_F(eBPFInputRoadTest, SecurityEventsFollowThePipelineFile) {
    const std::string output = mDir.Path() + "/out-a.json";
    Write("cfg-a", PipelineText(kProcessSecurity, output));
    Scan();
    ASSERT_TRUE(Runs("cfg-a"));
    EXPECT_EQ(std::vector<std::string>{"init 3 0"}, TakeCalls());

    // Ten events become ten lines, with their tags as contents and their times.
    ASSERT_TRUE(Driver().Feed(SecurityEvents(0, 10)));
    std::vector<Json::Value> lines = WaitForLines(output, 10);
    ASSERT_EQ(10U, lines.size());
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("sys_enter_execve", lines[i]["call_name"].asString());
        EXPECT_EQ(std::to_string(i), lines[i]["seq"].asString());
        EXPECT_EQ(1700000000 + i, lines[i]["__time__"].asInt64());
    }

    // Changed: the type is suspended, then updated with the new pipeline's options;
    // events fed across the replacement wait in the driver and all arrive.
    ASSERT_TRUE(Driver().Feed(SecurityEvents(10, 5)));
    Write("cfg-a", PipelineText(R"({"Type": "input_process_security", "ProbeConfig": {}})", output, 1));
    Scan();
    ASSERT_TRUE(Driver().Feed(SecurityEvents(15, 5)));
    const std::vector<test::DriverCall> calls = Driver().Calls();
    ASSERT_EQ(2U, calls.size());
    EXPECT_EQ("suspend", calls[0].entry);
    EXPECT_EQ(2, calls[0].operation);
    EXPECT_EQ("update", calls[1].entry);
    EXPECT_EQ(1, calls[1].operation);
    ASSERT_EQ(1U, calls[1].options.size());
    EXPECT_EQ(5U, calls[1].options[0].mCallNames.size());
    Driver().ClearCalls();
    lines = WaitForLines(output, 20);
    ASSERT_EQ(20U, lines.size());
    std::set<std::string> seqs;
    for (const Json::Value& line : lines) {
        seqs.insert(line["seq"].asString());
    }
    EXPECT_EQ(20U, seqs.size());

    // A second configuration with the input waits while the first runs.
    const std::string outputB = mDir.Path() + "/out-b.json";
    Write("cfg-b", PipelineText(kProcessSecurity, outputB));
    Scan();
    EXPECT_FALSE(Runs("cfg-b"));
    EXPECT_TRUE(TakeCalls().empty());

    // Deleted: the type is released, and the waiting configuration is built at the scan.
    Remove("cfg-a");
    Scan();
    EXPECT_FALSE(Runs("cfg-a"));
    EXPECT_TRUE(Runs("cfg-b"));
    EXPECT_EQ((std::vector<std::string>{"removep 3 3", "init 3 0"}), TakeCalls());
    EXPECT_EQ("cfg-b", Server()->GetLoadedPipelineName(PluginType::PROCESS_SECURITY));
}

// A change that drops the input leaves the type suspended and held under the
// configuration's name: no other configuration takes it until the input is back.
TEST_F(eBPFInputRoadTest, DroppedInputKeepsTheTypeHeld) {
    const std::string output = mDir.Path() + "/out-a.json";
    Write("cfg-a", PipelineText(kProcessSecurity, output));
    Scan();
    ASSERT_TRUE(Runs("cfg-a"));
    EXPECT_EQ(std::vector<std::string>{"init 3 0"}, TakeCalls());

    Write("cfg-a", PipelineText(R"({"Type": "input_file_security"})", output, 1));
    Scan();
    ASSERT_TRUE(Runs("cfg-a"));
    EXPECT_EQ((std::vector<std::string>{"suspend 3 2", "init 4 0"}), TakeCalls());
    EXPECT_EQ("cfg-a", Server()->GetLoadedPipelineName(PluginType::PROCESS_SECURITY));

    test::LogCapture log;
    Write("cfg-b", PipelineText(kProcessSecurity, mDir.Path() + "/out-b.json"));
    Scan();
    EXPECT_FALSE(Runs("cfg-b"));
    EXPECT_TRUE(log.Contains({"warning", "InputProcessSecurity.cpp", "pipeline already loaded:PROCESS_SECURITY",
                              "prev pipeline:cfg-a", "curr pipeline:cfg-b"}))
        << log.All();
    EXPECT_TRUE(TakeCalls().empty());

    Remove("cfg-b");
    // A singleton input stands alone in its pipeline: putting the input back drops the
    // file input, whose type A now holds suspended in turn.
    Write("cfg-a", PipelineText(kProcessSecurity, output, 2));
    Scan();
    ASSERT_TRUE(Runs("cfg-a"));
    EXPECT_EQ((std::vector<std::string>{"suspend 4 2", "update 3 1"}), TakeCalls());
    EXPECT_EQ("cfg-a", Server()->GetLoadedPipelineName(PluginType::FILE_SECURITY));

    // The resumed type delivers into A's new pipeline.
    ASSERT_TRUE(Driver().Feed(SecurityEvents(0, 3)));
    EXPECT_EQ(3U, WaitForLines(output, 3).size());
}

} // namespace
} // namespace ferrow
