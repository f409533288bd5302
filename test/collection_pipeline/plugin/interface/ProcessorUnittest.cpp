/*
 * Checks that the list form of Process, called through the base class, hands over the groups in
 * order and in place, as the compared addresses show, even one without events.
 */
#include "collection_pipeline/plugin/interface/Processor.h"

#include <gtest/gtest.h>

#include <vector>

#include "test/support/TestPlugins.h"

namespace ferrow {

TEST(ProcessorTest, ListFormProcessesEachGroupInOrder) {
    test::TestProcessor processor;
    std::vector<PipelineEventGroup> groups;
    for (size_t events : {2, 0, 1}) {
        groups.push_back(test::MakeLogGroup(events));
    }
    Processor& base = processor;
    base.Process(groups);
    const std::vector<const PipelineEventGroup*> expected = {&groups[0], &groups[1], &groups[2]};
    EXPECT_EQ(expected, processor.mProcessed);
}

} // namespace ferrow
