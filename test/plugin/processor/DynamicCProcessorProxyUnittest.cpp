/*
 * Runs a processor from a dynamically loaded C library through its C++ wrapper and checks what
 * arrives on the library's side. The fixture loads the test library, passes its interface table
 * and handle to a creator, and keeps the library's probe, which records calls and also steers the
 * result of init. A test creates processors, takes them through Init, Process and destruction,
 * then compares the probe's records with the objects it handed in. The probe's counters run on
 * within a test, so the index of a record is the number of calls made before it.
 */
#include "plugin/processor/DynamicCProcessorProxy.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/DynamicLibLoader.h"
#include "models/MetricEvent.h"
#include "models/RawEvent.h"
#include "models/SpanEvent.h"
#include "plugin/creator/DynamicCProcessorCreator.h"
#include "test/plugin/dynlib/TestProcessorLibrary.h"
#include "test/support/TestPlugins.h"

namespace ferrow {

namespace {

constexpr char kLibrary[] = "quenlo_test_processor";

// The test library opened as the registry opens it, with its creator and its probe.
class DynamicCProcessorProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        DynamicLibLoader loader;
        std::string error;
        ASSERT_TRUE(loader.LoadDynLib(kLibrary, error, test::TestPluginDir())) << error;
        mTable = static_cast<const processor_interface_t*>(loader.LoadMethod("processor_interface", error));
        ASSERT_NE(nullptr, mTable) << error;
        // Release() passes the library on to the creator, because the loader goes out of scope at
        // the end of SetUp while the tests go on using the table.
        mCreator = std::make_unique<DynamicCProcessorCreator>(mTable, loader.Release());
        mProbe = test::LibraryProbe(kLibrary);
        ASSERT_NE(nullptr, mProbe);
        mContext.SetConfigName("cfg");
    }

    std::unique_ptr<ProcessorInstance> Create(const char* id) {
        // The creator returns the base type. release() moves the ownership into the derived
        // pointer and the cast checks nothing, so this holds only for a creator that makes
        // processors.
        std::unique_ptr<PluginInstance> instance = mCreator->Create(id);
        return std::unique_ptr<ProcessorInstance>(static_cast<ProcessorInstance*>(instance.release()));
    }

    const processor_interface_t* mTable = nullptr;
    std::unique_ptr<DynamicCProcessorCreator> mCreator;
    quenlo_test_probe_t* mProbe = nullptr;
    CollectionPipelineContext mContext;
    // A member and not a temporary, because the address the library received is compared with this
    // object's.
    const Json::Value mConfig = Json::Value(Json::objectValue);
};

} // namespace

TEST_F(DynamicCProcessorProxyTest, InitResultAndFinalizeOnce) {
    EXPECT_STREQ("test_dynamic_processor", mCreator->Name());
    EXPECT_TRUE(mCreator->IsDynamic());
    struct Row {
        const char* name;
        int32_t initResult;
        bool storeState;
        bool expected;
    };
    const Row rows[] = {
        {"init returning 0", 0, true, true},
        {"init returning 1", 1, true, false},
        {"init returning -1 without storing a state", -1, false, false},
    };
    int32_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both switches have to be set before Init, whose call into the library they steer.
        mProbe->init_result = row.initResult;
        mProbe->store_state = row.storeState ? 1 : 0;
        std::unique_ptr<ProcessorInstance> processor = Create("1");
        EXPECT_EQ("test_dynamic_processor", processor->Name());
        EXPECT_EQ(row.expected, processor->Init(mConfig, mContext));
        ASSERT_EQ(n + 1, mProbe->init_calls);
        const processor_instance_t* record = mProbe->init_records[n];
        EXPECT_EQ(&mConfig, mProbe->init_configs[n]) << "the agent's own configuration object";
        EXPECT_EQ(&mContext, mProbe->init_contexts[n]) << "the pipeline's context";
        EXPECT_EQ(mTable, record->plugin) << "the record's first word is the table";
        // Copied while the processor still exists, as the record must not be read after reset().
        // In the third row it is null, and finalize is expected to be called with that null.
        void* state = record->plugin_state;
        EXPECT_EQ(row.storeState, state != nullptr);

        // Still n: Init, whether it succeeds or fails, does not finalize. The destruction below
        // does.
        EXPECT_EQ(n, mProbe->finalize_calls);
        processor.reset();
        ASSERT_EQ(n + 1, mProbe->finalize_calls) << "exactly once, also after a failed init";
        EXPECT_EQ(state, mProbe->finalized_states[n]);
        ++n;
    }
}

TEST_F(DynamicCProcessorProxyTest, EachProxyHasItsRecordAndSeesEveryGroup) {
    std::unique_ptr<ProcessorInstance> first = Create("1");
    std::unique_ptr<ProcessorInstance> second = Create("2");
    ASSERT_TRUE(first->Init(mConfig, mContext));
    ASSERT_TRUE(second->Init(mConfig, mContext));
    ASSERT_EQ(2, mProbe->init_calls);
    EXPECT_NE(mProbe->init_records[0], mProbe->init_records[1]);
    void* firstState = mProbe->init_records[0]->plugin_state;
    void* secondState = mProbe->init_records[1]->plugin_state;
    ASSERT_NE(nullptr, firstState);
    EXPECT_NE(firstState, secondState) << "the library sees two instance handles";

    std::vector<PipelineEventGroup> groups;
    groups.push_back(test::MakeLogGroup(1));
    // With the log group this makes five. Groups 1 to 3 get a metric, a span and a raw event;
    // group 4 stays empty and must reach the library as well.
    for (int kind = 0; kind < 4; ++kind) {
        groups.emplace_back(std::make_shared<SourceBuffer>());
    }
    groups[1].AddMetricEvent();
    groups[2].AddSpanEvent();
    groups[3].AddRawEvent();
    for (const PipelineEventGroup& group : groups) {
        for (const PipelineEventPtr& event : group.GetEvents()) {
            EXPECT_TRUE(first->GetPlugin()->IsSupportedEvent(event));
        }
    }
    first->Process(groups);
    ASSERT_EQ(5, mProbe->process_calls) << "one call per group, none filtered";
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // Addresses are compared, so the library has to get the caller's own groups. The vector
        // must not grow after Process, since that would move them.
        EXPECT_EQ(&groups[i], mProbe->process_groups[i]);
        EXPECT_EQ(firstState, mProbe->process_states[i]);
    }
    std::vector<PipelineEventGroup> one;
    one.push_back(test::MakeLogGroup(2));
    second->Process(one);
    // Index 5 is the sixth call; the first five belong to the other processor.
    EXPECT_EQ(secondState, mProbe->process_states[5]);

    first.reset();
    second.reset();
    ASSERT_EQ(2, mProbe->finalize_calls);
    EXPECT_EQ(firstState, mProbe->finalized_states[0]);
    EXPECT_EQ(secondState, mProbe->finalized_states[1]);
}

TEST(DynamicCProcessorCreatorTest, WithoutTableMakesAProcessorThatFailsInit) {
    // Without a table, Create still returns an object, so the failure shows as the result of Init
    // and not as a null instance.
    DynamicCProcessorCreator creator(nullptr, nullptr);
    EXPECT_STREQ("", creator.Name());
    std::unique_ptr<PluginInstance> instance = creator.Create("1");
    auto* processor = static_cast<ProcessorInstance*>(instance.get());
    CollectionPipelineContext context;
    EXPECT_FALSE(processor->Init(Json::Value(Json::objectValue), context));
}

} // namespace ferrow
