/*
 * Checks that a pipeline and its flusher reach queues, queue keys, batch time-outs and running
 * pipelines through the services set in the pipeline's context. For each row the fixture builds a
 * new pipeline over new CountingServices, runs one action and looks at which services were asked
 * for. Some rows also check that the effect shows in those services, two of them comparing with
 * the process-wide queue managers directly after the build. The services must be set before Init
 * and must outlive the pipeline.
 */
#include "collection_pipeline/PipelineServices.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/batch/Batcher.h"
#include "collection_pipeline/batch/TimeoutFlushManager.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueItem.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "models/PipelineEventGroup.h"
#include "models/SourceBuffer.h"
#include "test/collection_pipeline/PipelineBuildSupport.h"
#include "test/support/CountingServices.h"
#include "test/support/RunningPipelines.h"

namespace ferrow {
namespace {

using test::CountingServices;

// Serves as configuration name, as key in mRunning and as the name given to EnablePop; the three
// must agree for a pop to find the pipeline.
constexpr char kName[] = "over_services";

class PipelineServicesTest : public test::PipelineBuildTest {
public:
    // Public: the table's rows act on the fixture.
    void TearDown() override {
        // The pipeline and its plug-ins go first, while the base class still has the recording
        // journal connected.
        Drop();
        test::PipelineBuildTest::TearDown();
    }

    // A pipeline built over services of its own, the earlier ones gone.
    void Fresh() {
        // Harmless on the first call, when both pointers are still null.
        Drop();
        mServices = std::make_unique<CountingServices>();
        mPipeline = std::make_shared<CollectionPipeline>();
        // Has to precede Init, which already creates the process queue and the flusher's sender
        // queue through these services.
        mPipeline->GetContext().SetServices(*mServices);
        ASSERT_TRUE(mPipeline->Init(Checked(kName, R"({"inputs": [{"Type": "input_native"}],
            "flushers": [{"Type": "flusher_native"}]})")));
    }
    void Drop() {
        // The order matters. The registration may share ownership of the pipeline, so it is
        // withdrawn first; the services go last because the context was given them by reference
        // and does not own them.
        mRunning.Set(kName, nullptr);
        mPipeline.reset();
        mServices.reset();
    }

    QueueKey ProcessKey() const { return mPipeline->GetContext().GetProcessQueueKey(); }
    // Valid only between Fresh and Drop. The configuration in Fresh has a single flusher, hence
    // index 0.
    Flusher& TheFlusher() const { return *mPipeline->GetFlushers().at(0)->GetPlugin(); }

    // Declared before the pipeline so that implicit destruction, which runs in reverse, also
    // removes the services after it.
    std::unique_ptr<CountingServices> mServices;
    std::shared_ptr<CollectionPipeline> mPipeline;
    test::RunningPipelines mRunning;
};

// Each thing the pipeline and its plug-ins do asks the services of the pipeline's context;
// where those hold objects of their own, the effect is there and not in the agent's.
TEST_F(PipelineServicesTest, EachActionReachesThePipelinesServices) {
    // A row passes when every name in asked was requested at least once and inServicesOnly, if
    // given, returns true. Exact counts are left open, so an action may ask for the same service
    // several times.
    struct Case {
        const char* name;
        std::function<void(PipelineServicesTest&)> act; // null: the build, done already
        std::vector<std::string> asked;
        std::function<bool(PipelineServicesTest&)> inServicesOnly; // null: counted only
    };
    const std::vector<Case> cases = {
        {"the build makes the process queue",
         nullptr,
         {"process queues", "queue keys"},
         [](PipelineServicesTest& t) {
             // Both halves are needed: the first shows that the queue exists, the second that it
             // was not made in the process-wide manager.
             return t.mServices->mProcess.HasQueue(t.ProcessKey())
                 && !ProcessQueueManager::GetInstance()->HasQueue(t.ProcessKey());
         }},
        {"the flusher's build makes its sender queue",
         nullptr,
         {"sender queues"},
         [](PipelineServicesTest& t) {
             const QueueKey key = t.TheFlusher().GetQueueKey();
             return t.mServices->mSender.GetQueue(key) != nullptr
                 && SenderQueueManager::GetInstance()->GetQueue(key) == nullptr;
         }},
        {"start", [](PipelineServicesTest& t) { t.mPipeline->Start(); }, {"process queues", "batch time-outs"}, nullptr},
        {"stop",
         [](PipelineServicesTest& t) { t.mPipeline->Stop(false); },
         {"process queues", "sender queues"},
         nullptr},
        {"flush", [](PipelineServicesTest& t) { t.mPipeline->FlushBatch(); }, {"batch time-outs"}, nullptr},
        {"a batcher of the flusher records its open batch's time-out",
         [](PipelineServicesTest& t) {
             // The batcher is local and already destroyed when the check below runs, so that check
             // relies on the time-out record staying in mTimeouts. One small event keeps the batch
             // open, and an open batch is what leaves a time-out to record.
             Batcher<> batcher;
             ASSERT_TRUE(batcher.Init(Json::Value(), &t.TheFlusher(), DefaultFlushStrategyOptions{1 << 20, 1 << 20, 1000, 60}));
             PipelineEventGroup group(std::make_shared<SourceBuffer>());
             group.AddLogEvent();
             std::vector<BatchedEventsList> out;
             batcher.Add(std::move(group), out);
         },
         {"batch time-outs"},
         [](PipelineServicesTest& t) {
             return t.mServices->mTimeouts.MillisecondsToNextDue() != TimeoutFlushManager::kNoneDue;
         }},
        {"a push into the sender queue",
         [](PipelineServicesTest& t) {
             Flusher& flusher = t.TheFlusher();
             EXPECT_TRUE(flusher.PushToQueue(
                 std::make_unique<SenderQueueItem>("x", 1, &flusher, flusher.GetQueueKey()), 1));
         },
         {"sender queues", "queue keys"},
         [](PipelineServicesTest& t) {
             return !t.mServices->mSender.IsAllQueueEmpty() && SenderQueueManager::GetInstance()->IsAllQueueEmpty();
         }},
        {"a pop's lookup of its pipeline",
         [](PipelineServicesTest& t) {
             // The pop looks its pipeline up by configuration name, so the registration comes
             // before it. This row does not call Start and therefore enables popping itself.
             t.mRunning.Set(kName, t.mPipeline);
             ProcessQueueManager& queues = t.mServices->mProcess;
             queues.EnablePop(kName);
             ASSERT_EQ(0,
                       queues.PushQueue(t.ProcessKey(),
                                        std::make_unique<ProcessQueueItem>(
                                            PipelineEventGroup(std::make_shared<SourceBuffer>()), 0)));
             std::unique_ptr<ProcessQueueItem> item;
             std::string configName;
             ASSERT_TRUE(queues.PopItem(0, item, configName));
             EXPECT_EQ(t.mPipeline, item->mInProcessPipeline);
             // No runner finishes the popped item here, so the row takes it off the pipeline's
             // in-process count.
             t.mPipeline->SubInProcessCount();
         },
         {"running pipelines"},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows do not build on each other: stop and flush, for instance, act on a pipeline that
        // was initialised but not started.
        Fresh();
        if (c.act) {
            // Forgets what the build asked for. Otherwise the build's own use of "queue keys"
            // would satisfy the push row even if the push never asked. Rows without an action keep
            // those counts, as the build is what they test.
            mServices->mAsked.clear();
            c.act(*this);
        }
        for (const std::string& what : c.asked) {
            // A name that was never asked for reads as 0 and fails here.
            EXPECT_GT(mServices->mAsked[what], 0) << what;
        }
        if (c.inServicesOnly) {
            EXPECT_TRUE(c.inServicesOnly(*this));
        }
    }
}

} // namespace
} // namespace ferrow
