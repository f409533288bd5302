/*
 * Checks that the static creator templates wrap a new plug-in in a matching instance on every
 * Create call, with the given id and no state shared between them. They are not dynamic, and the
 * name comes from the plug-in class.
 */
#include "collection_pipeline/plugin/creator/StaticPluginCreator.h"

#include <gtest/gtest.h>

#include <string>

#include "test/support/TestPlugins.h"

namespace ferrow {

TEST(StaticPluginCreatorTest, EveryCreateMakesAFreshPlugin) {
    StaticProcessorCreator<test::TestProcessor> creator;
    EXPECT_EQ(test::TestProcessor::sName, creator.Name());
    EXPECT_FALSE(creator.IsDynamic());

    std::unique_ptr<PluginInstance> first = creator.Create("1");
    std::unique_ptr<PluginInstance> second = creator.Create("2");
    // Create returns the base type, so the cast is needed to reach the plug-in and also proves the
    // kind of instance.
    auto* a = dynamic_cast<ProcessorInstance*>(first.get());
    auto* b = dynamic_cast<ProcessorInstance*>(second.get());
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a->GetPlugin(), b->GetPlugin());
    EXPECT_EQ("1", a->PluginID());
    EXPECT_EQ("2", b->PluginID());

    // Independent: what one plug-in sees, the other does not.
    std::vector<PipelineEventGroup> groups;
    groups.push_back(test::MakeLogGroup(1));
    // Only the first plug-in is given a group; a plug-in shared by both instances would show it in
    // the second as well.
    a->GetPlugin()->Process(groups);
    EXPECT_EQ(1U, static_cast<test::TestProcessor*>(a->GetPlugin())->mProcessed.size());
    EXPECT_TRUE(static_cast<test::TestProcessor*>(b->GetPlugin())->mProcessed.empty());

    EXPECT_NE(nullptr, dynamic_cast<InputInstance*>(StaticInputCreator<test::TestInput>().Create("3").get()));
    EXPECT_NE(nullptr, dynamic_cast<FlusherInstance*>(StaticFlusherCreator<test::TestFlusher>().Create("4").get()));
}

} // namespace ferrow
