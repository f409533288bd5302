/*
 * Tests the per-pipeline context on its own, without building a pipeline: its initial values, the
 * labels its alarms carry and the key it computes on demand. The key comes from the process-wide
 * QueueKeyManager, which maps names to numbers, so contexts with the same configuration name share
 * a key value while each keeps its own copy.
 */
#include "collection_pipeline/CollectionPipelineContext.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "collection_pipeline/queue/QueueKeyManager.h"
#include "common/ParamExtractor.h"
#include "monitor/AlarmManager.h"
#include "test/support/AlarmCapture.h"
#include "test/support/LogCapture.h"

namespace ferrow {

// Fixes the values a context has before any setter runs, among them -1 for a process queue key not
// yet assigned and a default priority of 1.
TEST(CollectionPipelineContextTest, FreshContext) {
    test::LogCapture capture;
    CollectionPipelineContext context;
    EXPECT_EQ("", context.GetConfigName());
    EXPECT_EQ(0U, context.GetCreateTime());
    EXPECT_EQ(-1, context.GetProcessQueueKey());
    EXPECT_EQ(capture.Logger(), context.GetLogger()) << "reports through the main logger";
    EXPECT_EQ(AlarmManager::GetInstance(), &context.GetAlarm());
    EXPECT_EQ("", context.GetProjectName());
    EXPECT_EQ("", context.GetLogstoreName());
    EXPECT_EQ("", context.GetRegion());
    EXPECT_FALSE(context.RequiringJsonReader());
    EXPECT_FALSE(context.IsFirstProcessorOndral());
    EXPECT_FALSE(context.IsFirstProcessorJson());
    EXPECT_FALSE(context.IsExactlyOnceEnabled());
    EXPECT_FALSE(context.HasNativeProcessors());
    EXPECT_FALSE(context.IsFlushingThroughExtendedPipeline());
    EXPECT_EQ(GlobalConfig::TopicType::NONE, context.GetGlobalConfig().mTopicType);
    EXPECT_EQ(1U, context.GetGlobalConfig().mPriority);
}

// Follows the labels from the setters into a raised alarm. In the expected entry they appear as
// region, project, configuration name and logstore, not in the order they are set.
TEST(CollectionPipelineContextTest, HandedLabelsAreWhatItsAlarmsCarry) {
    test::TakeAlarms();
    CollectionPipelineContext context;
    context.SetConfigName("cfg");
    context.SetProjectName("proj");
    context.SetLogstoreName("store");
    context.SetRegion("region-1");
    EXPECT_EQ("proj", context.GetProjectName());
    EXPECT_EQ("store", context.GetLogstoreName());
    EXPECT_EQ("region-1", context.GetRegion());

    AbortOnParamError(context, "flusher_x", "bad param");
    const std::vector<test::RaisedAlarm> expected = {
        {"CATEGORY_CONFIG_ALARM", "bad param: abort, module: flusher_x, config: cfg", "region-1", "proj", "cfg", "store", 1}};
    EXPECT_EQ(expected, test::TakeAlarms());
}

TEST(CollectionPipelineContextTest, LogstoreKeyIsComputedOnceAcrossThreads) {
    constexpr int kThreads = 8;
    CollectionPipelineContext context;
    context.SetConfigName("cfg-a");

    // Each thread waits here until all eight have arrived, so their first calls to GetLogstoreKey
    // overlap as closely as possible.
    std::latch start(kThreads);
    // Both vectors have their full size before any thread starts, and each thread writes only its
    // own slot, so no lock is needed. The joins make the results visible here.
    std::vector<const QueueKey*> seen(kThreads, nullptr);
    std::vector<QueueKey> keys(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Keeps the address of the returned reference, so the check below can tell one stored
            // key from several equal ones.
            seen[i] = &context.GetLogstoreKey();
            keys[i] = *seen[i];
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // The name is built from the configuration name and flusher_zaq. Nothing follows the last
    // dash, as this context has no flusher.
    const QueueKey expected = QueueKeyManager::GetInstance()->GetKey("cfg-a-flusher_zaq-");
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected, keys[i]);
        EXPECT_EQ(&context.GetLogstoreKey(), seen[i]) << "one key, kept in the context";
    }
    EXPECT_EQ("cfg-a-flusher_zaq-", QueueKeyManager::GetInstance()->GetName(expected));

    CollectionPipelineContext other;
    other.SetConfigName("cfg-b");
    EXPECT_NE(expected, other.GetLogstoreKey());
    CollectionPipelineContext sameName;
    sameName.SetConfigName("cfg-a");
    EXPECT_EQ(expected, sameName.GetLogstoreKey()) << "one key per configuration name";
}

} // namespace ferrow
