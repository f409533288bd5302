// The inputs as pipelines use them: built and started by the real pipeline manager
// from configurations, with the agent's device runner under them. Processing is not
// started, so the test pops what reaches a pipeline's process queue itself.
#include "jex/plugin/input/device/InputDevice.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/plugin/instance/InputInstance.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "common/JsonUtil.h"
#include "common/TimeUtil.h"
#include "config/CollectionConfig.h"
#include "config/ConfigDiff.h"
#include "jex/plugin/input/socket/InputSocket.h"
#include "jex/server/device/DeviceInputRunner.h"
#include "models/RawEvent.h"
#include "plugin/PluginRegistryLoader.h"
#include "runner/ProcessorRunner.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ChildProcess.h"
#include "test/support/DeviceFiles.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"

namespace ferrow {
namespace {

using test::kDeviceNow;
using test::kDeviceTimeout;
using test::RawText;
using test::WaitUntil;

// The inputs text is spliced in as it stands, so it may hold several inputs parted by commas;
// their place in the list gives the input index that the cases check. The function returns a
// value, so it can only use EXPECT: malformed JSON marks the case as failed but does not stop it
// here.
CollectionConfig Config(const std::string& name, const std::string& inputs) {
    const std::string json = R"({"inputs": [)" + inputs + R"(], "flushers": [{"Type": "flusher_blackhole"}]})";
    auto detail = std::make_unique<Json::Value>();
    std::string error;
    EXPECT_TRUE(ParseJsonString(json, *detail, error)) << error;
    CollectionConfig config(name, std::move(detail));
    EXPECT_TRUE(config.Parse());
    return config;
}

// The path goes into the JSON unescaped, so it must not contain quotes or backslashes.
std::string DeviceInput(const std::string& path) {
    return R"({"Type": "input_device", "FilePaths": ")" + path + R"("})";
}

class InputDeviceTest : public ::testing::Test {
protected:
    // The agent's runner keeps a device it was given, open, for the life of the process,
    // and takes only a few: the cases share one terminal, as pipelines share a device.
    static void SetUpTestSuite() {
        // The null check keeps the one terminal when the suite is set up again in the same
        // process, for instance with repeated runs. It is never deleted, since the runner may
        // still hold it open after the last case.
        if (sPty == nullptr) {
            sPty = new test::PseudoTerminal();
        }
    }

    void SetUp() override {
        ASSERT_FALSE(mPty.SlavePath().empty()) << "no pseudo-terminal";
        mLog.emplace();
        LoadPlugins(*PluginRegistry::GetInstance());
        ProcessorRunner::GetInstance()->SetSleeper([](std::chrono::system_clock::duration) {});
        DeviceInputRunner* runner = DeviceInputRunner::GetInstance();
        // The runner now sleeps at the gate of the current case, which lets a test hold the reader
        // still while it writes. The pinned clock makes event timestamps exact values.
        runner->SetSleeper(mGate.AsSleeper());
        runner->SetClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(kDeviceNow)); });
    }
    void TearDown() override {
        // The gate opens before anything is stopped: a reader thread still parked in its sleep
        // could not finish, and stopping the runner could then hang.
        mGate.Open();
        // Removed as a deleted configuration removes them: stopping all pipelines stops
        // the runner but leaves the device enabled for a pipeline of the next case.
        PipelineConfigDiff diff;
        diff.mRemoved = Manager()->GetAllConfigNames();
        Manager()->UpdatePipelines(diff);
        Manager()->StopAllPipelines();
        Manager()->ClearAllPipelines();
        mLog.reset();
    }

    // The lines logged from here on; the capture outlives the runner's threads.
    test::LogCapture& Log() {
        // Lines from set-up and earlier steps are dropped, so a count covers only what the test
        // does next. The reference is to the one shared capture, so a second call empties what the
        // first returned.
        mLog->Clear();
        return *mLog;
    }

    static CollectionPipelineManager* Manager() { return CollectionPipelineManager::GetInstance(); }

    static void Add(CollectionConfig config) {
        PipelineConfigDiff diff;
        diff.mAdded.push_back(std::move(config));
        Manager()->UpdatePipelines(diff);
    }
    static void Modify(CollectionConfig config) {
        PipelineConfigDiff diff;
        diff.mModified.push_back(std::move(config));
        Manager()->UpdatePipelines(diff);
    }
    static void Remove(const std::string& name) {
        PipelineConfigDiff diff;
        diff.mRemoved.push_back(name);
        Manager()->UpdatePipelines(diff);
    }

    // The next item of the named pipeline's process queue (the only queue popped).
    static std::unique_ptr<ProcessQueueItem> Pop(const std::string& name) {
        std::unique_ptr<ProcessQueueItem> item;
        std::string configName;
        // The wait's result is not used: on a timeout the item stays null and the name empty, so
        // the check below fails and null is returned. Callers therefore assert that the item is
        // not null before reading it.
        WaitUntil([&] { return ProcessQueueManager::GetInstance()->PopItem(0, item, configName); }, kDeviceTimeout);
        EXPECT_EQ(name, configName);
        // Done with it, as a processing thread would be, so that the pipeline can stop.
        if (item && item->mInProcessPipeline) {
            item->mInProcessPipeline->SubInProcessCount();
            item->mInProcessPipeline.reset();
        }
        return item;
    }

    static inline test::PseudoTerminal* sPty = nullptr;
    test::PauseGate mGate;
    // Bound when the fixture object is constructed, before SetUp runs, so the terminal must
    // already exist by then; SetUpTestSuite sees to that.
    const test::PseudoTerminal& mPty = *sPty;
    // Optional so that the capture can begin in SetUp and end at a chosen point of TearDown, after
    // the pipelines are stopped, rather than with the fixture's members.
    std::optional<test::LogCapture> mLog;
};

TEST_F(InputDeviceTest, ThreeRecordsReachThePipelineAsOneRawEvent) {
    struct Case {
        const char* name;
        bool autoAdjust;
    };
    for (const Case& c : {Case{"local time", false}, Case{"server time", true}}) {
        SCOPED_TRACE(c.name);
        // Opened by the case before: closed again, so that the records are written
        // while the device's reader waits, or it may take them one by one.
        mGate.Close();
        AppConfig::GetInstance()->SetEnableLogTimeAutoAdjustForTest(c.autoAdjust);
        // The server time is put an hour ahead in both passes, so the first pass also shows that
        // the difference is ignored while adjustment is off.
        UpdateTimeDelta(time(nullptr) + 3600);
        test::LogCapture log;
        Add(Config("dev", DeviceInput(mPty.SlavePath())));
        ASSERT_NE(nullptr, Manager()->FindConfigByName("dev")) << log.All();
        // The key is read from the built pipeline and then looked for in the log, which ties the
        // device's registration to this pipeline's own queue.
        const QueueKey key = Manager()->FindConfigByName("dev")->GetContext().GetProcessQueueKey();
        EXPECT_EQ(1U, log.Count({"info\t", mPty.SlavePath() + ":Start"}));
        EXPECT_EQ(1U, log.Count({"info\t", "\tkey:" + std::to_string(key)}));
        // Writing before the reader is parked would let it pick up the first record alone, and the
        // single joined event expected below would not be certain.
        ASSERT_TRUE(WaitUntil([&] { return mGate.Parked() > 0; }, kDeviceTimeout));
        for (const char* record : {"6,1,2,-;one\n", "6,2,3,-;two\n", "6,3,4,-;three\n"}) {
            ASSERT_TRUE(mPty.Write(record));
        }
        mGate.Open();
        std::unique_ptr<ProcessQueueItem> item = Pop("dev");
        ASSERT_NE(nullptr, item);
        EXPECT_EQ("6,1,2,-;one\n6,2,3,-;two\n6,3,4,-;three\n", RawText(*item));
        // With adjustment off the stamp is exactly kDeviceNow; with it on, the time difference of
        // about 3600 seconds is added. The difference is read back because the second may turn
        // while it is being set.
        EXPECT_EQ(kDeviceNow + (c.autoAdjust ? GetTimeDelta() : 0), item->mEventGroup.GetEvents()[0]->GetTimestamp());
        EXPECT_TRUE(item->mEventGroup.GetTags().Empty());
        EXPECT_TRUE(item->mEventGroup.GetAllMetadata().empty());
        // Frees the name and the device for the next pass, which adds the same configuration as a
        // new one.
        Remove("dev");
    }
    // The setting belongs to the whole process, so it is put back for the cases that follow.
    AppConfig::GetInstance()->SetEnableLogTimeAutoAdjustForTest(false);
}

TEST_F(InputDeviceTest, AChangedConfigurationOnTheSamePathIsNotBuilt) {
    Add(Config("dev", DeviceInput(mPty.SlavePath())));
    const auto running = Manager()->FindConfigByName("dev");
    ASSERT_NE(nullptr, running);
    test::LogCapture& log = Log();
    // The replacement is built while the old pipeline still has the path enabled, so its device
    // input is refused and the whole update is dropped. The socket input in front would move the
    // device from index 0 to index 1, which makes the two pipelines' items distinguishable.
    Modify(Config("dev", R"({"Type": "input_socket"}, )" + DeviceInput(mPty.SlavePath())));
    EXPECT_EQ(1U, log.Count({"info\t", mPty.SlavePath() + ":file already add"}));
    EXPECT_EQ(1U, log.Count({"info\t", mPty.SlavePath() + ":file already enable"}));
    EXPECT_EQ(running, Manager()->FindConfigByName("dev")) << "the running pipeline stays";

    mGate.Open();
    ASSERT_TRUE(mPty.Write("still\n"));
    std::unique_ptr<ProcessQueueItem> item = Pop("dev");
    ASSERT_NE(nullptr, item);
    EXPECT_EQ("still\n", RawText(*item));
    // Index 0 is the old pipeline's; a registration overwritten by the failed update would show 1.
    EXPECT_EQ(0U, item->mInputIndex);
}

TEST_F(InputDeviceTest, ANewPipelineTakesOverTheDeviceOfARemovedOne) {
    Add(Config("dev", DeviceInput(mPty.SlavePath())));
    ASSERT_NE(nullptr, Manager()->FindConfigByName("dev"));
    // Counted while the device is open. An equal count after the removal shows it was not closed,
    // and after the second add that no further descriptor was opened.
    const size_t open = test::OpenDescriptorCount();
    Remove("dev");
    EXPECT_FALSE(DeviceInputRunner::GetInstance()->HasRegisteredPlugins());
    EXPECT_EQ(open, test::OpenDescriptorCount()) << "the device stays open";

    test::LogCapture& log = Log();
    Add(Config("dev2", R"({"Type": "input_socket"}, )" + DeviceInput(mPty.SlavePath())));
    ASSERT_NE(nullptr, Manager()->FindConfigByName("dev2")) << log.All();
    EXPECT_EQ(1U, log.Count({"info\t", mPty.SlavePath() + ":file already add"}));
    // Unlike a modification, the removal has already disabled the path, so the new pipeline meets
    // a known but free device.
    EXPECT_EQ(0U, log.Count({"file already enable"}));
    EXPECT_EQ(open, test::OpenDescriptorCount()) << "the open device is reused";

    mGate.Open();
    ASSERT_TRUE(mPty.Write("next\n"));
    std::unique_ptr<ProcessQueueItem> item = Pop("dev2");
    ASSERT_NE(nullptr, item);
    EXPECT_EQ("next\n", RawText(*item));
    EXPECT_EQ(1U, item->mInputIndex) << "under the new pipeline's input index";
}

// One input built as a pipeline builds it.
struct BuiltInput {
    explicit BuiltInput(std::unique_ptr<Input> input) : instance(std::move(input), "1") {
        context.SetConfigName("dev-cfg");
    }
    bool Init(const std::string& config) {
        Json::Value goPipeline;
        // The input is given index 0, and whatever it adds to the Go pipeline is discarded.
        return instance.Init(test::ParseJsonText(config), context, 0, goPipeline);
    }
    Input& input() const { return *instance.GetPlugin(); }

    // Declared before the instance, so it is destroyed after it and outlives the plugin that was
    // initialised with it.
    CollectionPipelineContext context;
    InputInstance instance;
};

TEST_F(InputDeviceTest, Parameters) {
    {
        SCOPED_TRACE("FilePaths as a list");
        test::LogCapture log;
        // Discards alarms left over from earlier cases, so that exactly one is found below.
        test::TakeAlarms();
        BuiltInput input(std::make_unique<InputDevice>());
        // A value of the wrong type is reported and replaced by the default, with which Init still
        // fails.
        EXPECT_FALSE(input.Init(R"({"FilePaths": ["/dev/null"]})"));
        EXPECT_EQ(1U,
                  log.Count({"warning\t",
                             "problem encountered in config parsing:param FilePaths is not of type string\t"
                             "action:use default value instead\tdefault value:\tmodule:input_device\tconfig:dev-cfg"}))
            << log.All();
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        ASSERT_EQ(1U, alarms.size());
        EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarms[0].type);
        // The same report as the logged line, but joined by colons and commas instead of tabs.
        EXPECT_EQ("param FilePaths is not of type string: use default value instead, default value: , module: "
                  "input_device, config: dev-cfg",
                  alarms[0].message);
    }
    {
        SCOPED_TRACE("FilePaths missing");
        test::LogCapture log;
        BuiltInput input(std::make_unique<InputDevice>());
        EXPECT_FALSE(input.Init("{}"));
        // Nothing stands between the tab and the colon because no path was given. A missing
        // parameter thus fails at the stat, not at parsing.
        EXPECT_EQ(1U, log.Count({"info\t", "\t:stat fail"})) << log.All();
    }
    {
        SCOPED_TRACE("input_socket takes anything and makes nothing");
        test::LogCapture log;
        BuiltInput input(std::make_unique<InputSocket>());
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(input.Init(R"({"Port": 9000, "Anything": ["x"]})"));
        EXPECT_TRUE(input.input().Start());
        EXPECT_TRUE(input.input().Stop(true));
        EXPECT_EQ("InputSocket, Init\nInputSocket, Start\nInputSocket, Stop\n",
                  ::testing::internal::GetCapturedStdout());
        // Each call leaves a trace twice, once on standard output and once in the log.
        for (const char* call : {"Init", "Start", "Stop"}) {
            EXPECT_EQ(1U, log.Count({"info\t", std::string("InputSocket:") + call}));
        }
        EXPECT_TRUE(input.input().mInnerProcessors.empty());
    }
}

} // namespace
} // namespace ferrow
