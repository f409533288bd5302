/*
 * Exercises two counters of a pipeline that has not been initialised: the plug-in id, handed out
 * as decimal text, and the in-process count. The id wraps round at 16 bits, whereas the count
 * stays at zero when something is subtracted from it there and reports the attempt as one logged
 * error.
 */
#include "collection_pipeline/CollectionPipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/support/LogCapture.h"

namespace ferrow {

TEST(CollectionPipelineTest, PluginIdsCountFromOneAndWrapAt16Bits) {
    CollectionPipeline pipeline;
    EXPECT_EQ("0", pipeline.GetCurrentPluginId());
    EXPECT_EQ("0", pipeline.GetCurrentPluginId()) << "reading the id takes none";
    EXPECT_EQ("1", pipeline.GenerateNextPluginId());
    EXPECT_EQ("1", pipeline.GetCurrentPluginId());
    EXPECT_EQ("2", pipeline.GenerateNextPluginId());

    std::string last;
    // Two ids are already taken, so the 65533 rounds from i = 2 to 65534 hand out 3 to 65535, the
    // last value before the wrap.
    for (int i = 2; i < 65535; ++i) {
        last = pipeline.GenerateNextPluginId();
    }
    EXPECT_EQ("65535", last);
    EXPECT_EQ("65535", pipeline.GetCurrentPluginId());
    EXPECT_EQ("0", pipeline.GenerateNextPluginId());
    EXPECT_EQ("1", pipeline.GenerateNextPluginId());
}

TEST(CollectionPipelineTest, InProcessCountNeverGoesBelowZero) {
    test::LogCapture log;
    CollectionPipeline pipeline;
    pipeline.SubInProcessCount();
    EXPECT_EQ(0U, pipeline.GetInProcessCount()) << "no wrap to 65535";
    EXPECT_EQ(std::vector<std::string>{"error\t\tin processing count error:sub when 0\tconfig:"},
              log.LinesWithoutLocation());
    ASSERT_EQ(1U, log.Lines().size());
    EXPECT_NE(std::string::npos, log.Lines()[0].find("collection_pipeline/CollectionPipeline.h:"));

    // The refused subtraction left a line; without clearing it the last check could not show that
    // balanced calls log nothing.
    log.Clear();
    pipeline.AddInProcessCount();
    pipeline.AddInProcessCount();
    pipeline.SubInProcessCount();
    EXPECT_EQ(1U, pipeline.GetInProcessCount());
    pipeline.SubInProcessCount();
    EXPECT_EQ(0U, pipeline.GetInProcessCount());
    EXPECT_TRUE(log.Lines().empty()) << log.All();
}

} // namespace ferrow
