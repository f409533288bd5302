/*
 * Registers creators that report to a Tally and checks how the PluginRegistry finds, refuses and
 * drops them. An entry is keyed by category and name together, and a lookup that finds no entry
 * makes a name extended or a Create call return null. The registry is one object for the whole
 * process, so the fixture empties it around each case. Instances made by a creator are owned by
 * the caller and live on after the registry is unloaded.
 */
#include "collection_pipeline/plugin/PluginRegistry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test/support/FlagTable.h"
#include "test/support/LogCapture.h"
#include "test/support/TestPlugins.h"

namespace ferrow {

namespace {

using test::Tally;
using InputCreator = test::NamedInputCreator;
using ProcessorCreator = test::NamedProcessorCreator;
using FlusherCreator = test::NamedFlusherCreator;

class PluginRegistryTest : public ::testing::Test {
protected:
    // Earlier cases of the same process may have registered the names used here.
    void SetUp() override { mRegistry->UnloadPlugins(); }
    void TearDown() override { mRegistry->UnloadPlugins(); }

    PluginRegistry* mRegistry = PluginRegistry::GetInstance();
};

} // namespace

TEST_F(PluginRegistryTest, NamesAreExactPerCategory) {
    Tally tally;
    mRegistry->RegisterInputCreator(std::make_unique<InputCreator>("input_file", &tally));
    // The second argument marks the entry as a singleton; left out, as for input_file, the entry
    // is not one.
    mRegistry->RegisterInputCreator(std::make_unique<InputCreator>("input_host_monitor", &tally), true);
    mRegistry->RegisterProcessorCreator(std::make_unique<ProcessorCreator>("processor_tag_native", &tally));
    mRegistry->RegisterFlusherCreator(std::make_unique<FlusherCreator>("flusher_x", &tally), true);

    struct Row {
        const char* name;
        bool input;
        bool processor;
        bool flusher;
        // Asks about the input category alone, so flusher_x has false here although it was
        // registered as a singleton.
        bool singletonInput;
    };
    const Row rows[] = {
        {"input_file", true, false, false, false},
        {"input_host_monitor", true, false, false, true},
        {"processor_tag_native", false, true, false, false},
        {"flusher_x", false, false, true, false},
        {"Input_file", false, false, false, false},
        {"input_file ", false, false, false, false},
        {"input_unknown", false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.input, mRegistry->HasInputPlugin(row.name));
        EXPECT_EQ(row.processor, mRegistry->HasProcessorPlugin(row.name));
        EXPECT_EQ(row.flusher, mRegistry->HasFlusherPlugin(row.name));
        EXPECT_EQ(row.singletonInput, mRegistry->IsSingletonInputPlugin(row.name));
        // Extended means found in none of the three categories. A misspelt native name such as
        // "Input_file" is therefore reported as extended too, not as an error.
        EXPECT_EQ(!row.input && !row.processor && !row.flusher, mRegistry->IsExtendedPlugin(row.name));
    }
    EXPECT_TRUE(mRegistry->IsGlobalSingleton(PLUGIN_FLUSHER, "flusher_x")) << "a flag of its own category";
    EXPECT_FALSE(mRegistry->IsGlobalSingleton(PLUGIN_INPUT, "input_file"));

    // A name known in another category does not help: input_file exists as an input, but there is
    // no such processor.
    EXPECT_EQ(nullptr, mRegistry->CreateProcessor("input_file", "1"));
    EXPECT_EQ(nullptr, mRegistry->CreateFlusher("processor_tag_native", "1"));
    EXPECT_EQ(nullptr, mRegistry->CreateInput("Input_file", "1"));
    // The four creators share this tally, so 0 shows that none of the failed calls reached a
    // creator.
    EXPECT_EQ(0, tally.created);

    std::unique_ptr<InputInstance> input = mRegistry->CreateInput("input_file", "3");
    ASSERT_NE(nullptr, input);
    EXPECT_EQ("3", input->PluginID());
    // The name comes from the plug-in class, not from the name its creator was registered under.
    EXPECT_EQ(test::TestInput::sName, input->Name());
    // The general Create picks the category from its first argument and returns the base type, so
    // the cast proves that a flusher instance was made.
    std::unique_ptr<PluginInstance> flusher = mRegistry->Create(PLUGIN_FLUSHER, "flusher_x", "4");
    ASSERT_NE(nullptr, dynamic_cast<FlusherInstance*>(flusher.get()));
}

TEST_F(PluginRegistryTest, FirstRegistrationWins) {
    Tally first;
    Tally second;
    Tally input;
    // The three tallies are separate so that it can be told which creator was kept, which was used
    // and which was destroyed.
    mRegistry->RegisterProcessorCreator(std::make_unique<ProcessorCreator>("p", &first));
    mRegistry->RegisterProcessorCreator(std::make_unique<ProcessorCreator>("p", &second));
    EXPECT_TRUE(second.destroyed) << "the newcomer is destroyed at once";
    mRegistry->RegisterInputCreator(std::make_unique<InputCreator>("p", &input));
    EXPECT_FALSE(input.destroyed) << "the same name in another category is another key";

    std::unique_ptr<ProcessorInstance> a = mRegistry->CreateProcessor("p", "1");
    std::unique_ptr<ProcessorInstance> b = mRegistry->CreateProcessor("p", "2");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    // Both calls went to the creator registered first, and the second registration did not replace
    // it.
    EXPECT_EQ(2, first.created);
    EXPECT_EQ(0, second.created);
    EXPECT_NE(a->GetPlugin(), b->GetPlugin()) << "every Create makes a fresh plug-in";
    EXPECT_TRUE(mRegistry->HasInputPlugin("p"));

    // Unloading destroys the kept creators in both categories used here, after which the name
    // counts as extended again.
    mRegistry->UnloadPlugins();
    EXPECT_TRUE(first.destroyed);
    EXPECT_TRUE(input.destroyed);
    EXPECT_TRUE(mRegistry->IsExtendedPlugin("p"));
    EXPECT_EQ(nullptr, mRegistry->CreateProcessor("p", "3"));
    EXPECT_EQ("1", a->PluginID()) << "instances outlive the registry's entries";
}

TEST_F(PluginRegistryTest, CreatorsWithoutNameAreRefused) {
    Tally tally;
    test::LogCapture log;
    // A null creator is ignored without a log line, while one that exists but has a null name is
    // destroyed and logged as an error.
    mRegistry->RegisterProcessorCreator(nullptr);
    EXPECT_TRUE(log.Lines().empty()) << log.All();
    mRegistry->RegisterProcessorCreator(std::make_unique<ProcessorCreator>(nullptr, &tally));
    EXPECT_TRUE(tally.destroyed);
    EXPECT_EQ(1U, log.Count({"error\t", "register plugin creator:refused", "error:creator has no name"})) << log.All();
    EXPECT_TRUE(mRegistry->IsExtendedPlugin(""));
}

TEST(PluginRegistryFlagsTest, Registered) {
    test::ExpectFlags({{"enable_processor_tovask", "bool", "true", ""}});
}

} // namespace ferrow
