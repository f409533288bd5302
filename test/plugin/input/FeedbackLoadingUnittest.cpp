// The start-up's table of feedback receivers and what a pipeline build makes of it.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/plugin/InputFeedbackInterfaceRegistry.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "config/CollectionConfig.h"
#include "file_server/event/BlockedEventManager.h"
#include "plugin/input/InputFeedbackInterfaceLoader.h"
#include "test/support/FileInputHarness.h"
#include "test/support/InputFeedbacks.h"
#include "test/support/JsonText.h"
#include "test/support/QueueProbe.h"

namespace ferrow {
namespace {

// Loads the table as the start-up does; the entries go again at the test's end, so
// that the tests after it in this process find the table unloaded.
class FeedbackLoadingTest : public ::testing::Test {
protected:
    void Load() {
        InputFeedbackInterfaceRegistry* registry = InputFeedbackInterfaceRegistry::GetInstance();
        LoadFeedbackInterfaces(*registry);
        for (const char* type : {"input_file", "input_container_stdio"}) {
            mLoaded.Set(type, registry->GetFeedbackInterface(type));
        }
    }

private:
    test::InputFeedbacks mLoaded;
};

TEST_F(FeedbackLoadingTest, FileInputsWakeTheBlockedEventManager) {
    InputFeedbackInterfaceRegistry* registry = InputFeedbackInterfaceRegistry::GetInstance();
    Load();
    LoadFeedbackInterfaces(*registry);
    EXPECT_EQ(2U, test::InputFeedbacks::RegisteredCount());
    FeedbackInterface* blocked = BlockedEventManager::GetInstance();
    EXPECT_EQ(blocked, registry->GetFeedbackInterface("input_file"));
    EXPECT_EQ(blocked, registry->GetFeedbackInterface("input_container_stdio"));
    for (const char* other : {"Input_File", "", "input_prometheus"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(nullptr, registry->GetFeedbackInterface(other));
    }
}

TEST_F(FeedbackLoadingTest, TwoFileInputsRegisterTheManagerOnce) {
    test::BuiltinPlugins plugins;
    Load();
    // The configuration check refuses two file inputs in one pipeline; the build itself
    // must still hand its queue one receiver, so the configuration is laid out by hand.
    CollectionConfig config("two-files", std::make_unique<Json::Value>(test::ParseJsonText(R"({
        "inputs": [{"Type": "input_file", "FilePaths": ["/var/log/a/*.log"]},
                   {"Type": "input_file", "FilePaths": ["/var/log/b/*.log"]}],
        "flushers": [{"Type": "flusher_blackhole"}]})")));
    for (const Json::Value& entry : (*config.mDetail)["inputs"]) {
        config.mInputs.push_back(&entry);
    }
    config.mFlushers.push_back(&(*config.mDetail)["flushers"][0]);
    config.mHasNativeInput = true;
    config.mHasNativeFlusher = true;
    config.mRouter.emplace_back(0, nullptr);
    CollectionPipeline pipeline;
    ASSERT_TRUE(pipeline.Init(std::move(config)));
    const test::QueueProbe::ProcessQueueState queue
        = test::QueueProbe::ProcessQueue(pipeline.GetContext().GetProcessQueueKey());
    ASSERT_TRUE(queue.exists);
    EXPECT_EQ(std::vector<FeedbackInterface*>{BlockedEventManager::GetInstance()}, queue.feedbacks);
    ProcessQueueManager::GetInstance()->DeleteQueue(pipeline.GetContext().GetProcessQueueKey());
}

} // namespace
} // namespace ferrow
