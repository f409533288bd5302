/*
 * Checks that input runners built at four moments, from static initialisation until after a
 * pipeline has run, appear in the pipeline manager's list by address and in construction order.
 */
#include "runner/InputRunner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineManager.h"
#include "test/support/RecordingInputRunner.h"
#include "test/support/RunningPipelines.h"

namespace ferrow {

namespace {

// Must stay defined ahead of the runners that are handed it: statics of one file are built in
// order and destroyed in reverse.
std::vector<std::string> sJournal;
// Built while statics are initialised, before any test has asked for the manager.
test::RecordingInputRunner sEarlyRunner("early", sJournal);

} // namespace

TEST(InputRunnerTest, EveryRunnerIsListedInConstructionOrderAndStays) {
    static test::RecordingInputRunner sBeforePipelines("before pipelines", sJournal);
    std::vector<InputRunner*> expected = {&sEarlyRunner, &sBeforePipelines};
    EXPECT_EQ(expected, CollectionPipelineManager::GetInstance()->GetInputRunners());

    {
        test::RunningPipelines running;
        running.Run("p");
        // Built only when control gets here, so it comes third; being static, it outlives the
        // block and its pointer in the expected list stays valid.
        static test::PlainInputRunner sWhilePipelinesRun;
        expected.push_back(&sWhilePipelinesRun);
    }
    static test::RecordingInputRunner sAfterPipelines("after pipelines", sJournal);
    expected.push_back(&sAfterPipelines);
    CollectionPipelineManager::GetInstance()->ClearAllPipelines();
    EXPECT_EQ(expected, CollectionPipelineManager::GetInstance()->GetInputRunners())
        << "removing and clearing pipelines leaves the runners listed";
    EXPECT_TRUE(sJournal.empty()) << "registration calls nothing of the runner";
}

} // namespace ferrow
