#include "collection_pipeline/CollectionPipelineContext.h"

#include <gtest/gtest.h>

#include "monitor/AlarmManager.h"
#include "test/support/LogCapture.h"

namespace ferrow {

TEST(CollectionPipelineContextTest, FreshContext) {
    test::LogCapture capture;
    CollectionPipelineContext context;
    EXPECT_EQ("", context.GetConfigName());
    context.SetConfigName("pipeline-a");
    EXPECT_EQ("pipeline-a", context.GetConfigName());
    EXPECT_EQ(capture.Logger(), context.GetLogger()) << "reports through the main logger";
    EXPECT_EQ(AlarmManager::GetInstance(), &context.GetAlarm());
    // Without a zaq flusher the labels are empty.
    EXPECT_EQ("", context.GetProjectName());
    EXPECT_EQ("", context.GetLogstoreName());
    EXPECT_EQ("", context.GetRegion());
}

} // namespace ferrow
