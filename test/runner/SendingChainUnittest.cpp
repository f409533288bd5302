// The whole sending road under a stalled and recovering server: an input pushes
// numbered groups into a pipeline's bounded process queue, the processing threads run
// the pipeline, its HTTP flusher queues one item per group, and the flusher runner and
// the HTTP sink post them to a loopback server. While the server stalls every queue
// stays bounded and the input is held back; once it recovers every number arrives
// exactly once.
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_config/AppConfig.h"
#include "application/Application.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/queue/BoundedSenderQueueInterface.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "common/JsonUtil.h"
#include "config/ConfigDiff.h"
#include "models/LogEvent.h"
#include "runner/FlusherRunner.h"
#include "runner/ProcessorRunner.h"
#include "runner/SendingRoad.h"
#include "runner/sink/http/HttpSink.h"
#include "test/support/ChildProcess.h"
#include "test/support/InputFeedbacks.h"
#include "test/support/LogCapture.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/QueueProbe.h"
#include "test/support/RecordingPlugins.h"
#include "test/support/TestHttpFlusher.h"

namespace ferrow {
namespace {

using test::HttpReply;
using test::kLoadWaitTimeout;
using test::LoopbackHttpServer;
using test::WaitUntil;

constexpr uint32_t kThreads = 3;
constexpr uint64_t kGroups = 400;

class RecordingFeedback : public FeedbackInterface {
public:
    void Feedback(QueueKey key) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mKeys.insert(key);
    }
    bool Called(QueueKey key) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mKeys.count(key) != 0;
    }

private:
    mutable std::mutex mMutex;
    std::set<QueueKey> mKeys;
};

PipelineEventGroup NumberedGroup(uint64_t number) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    group.AddLogEvent()->SetContent(std::string("n"), std::to_string(number));
    return group;
}

// The server's tally of numbers it answered 200 for.
class Tally {
public:
    void Count(const std::string& body) {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCounts[std::stoull(body)];
    }
    std::map<uint64_t, int> Counts() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCounts;
    }

private:
    mutable std::mutex mMutex;
    std::map<uint64_t, int> mCounts;
};

CollectionConfig Config(const std::string& name, int port) {
    Json::Value doc;
    std::string error;
    EXPECT_TRUE(ParseJsonString(R"({"inputs": [{"Type": "input_native"}], "flushers": [{"Type": "flusher_test_http",
        "Port": )" + std::to_string(port) + R"(, "MaxTryCnt": 0, "Timeout": 1}]})",
                                doc,
                                error))
        << error;
    CollectionConfig config(name, std::make_unique<Json::Value>(doc));
    EXPECT_TRUE(config.Parse());
    return config;
}

class SendingChainTest : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        test::RegisterRecordingPlugins({"input_native"}, {"processor_tag_native"}, {});
        test::RegisterTestHttpFlusher();
        AppConfig::GetInstance()->SetSendRequestGlobalConcurrency(22);
        // As the agent's start-up does: a sender queue with room again wakes the idle
        // processing threads, which wait for it.
        BoundedSenderQueueInterface::SetFeedback(ProcessQueueManager::GetInstance());
    }
};

} // namespace

TEST_P(SendingChainTest, BoundedWhileTheServerStallsAndEveryGroupOnceWhenItRecovers) {
    const std::string stallKind = GetParam();
    std::atomic<bool> stalled{true};
    Tally tally;
    LoopbackHttpServer server;
    server.KeepRequests(false);
    server.SetHandler([&](const test::RecordedRequest&) {
        if (!stalled.load()) {
            return HttpReply(200);
        }
        if (stallKind == "503") {
            return HttpReply(503);
        }
        // Past the 1 s request time-out: the client has given up before the answer,
        // which is therefore no 200 the server may count.
        HttpReply held(503);
        held.delay = std::chrono::milliseconds(1500);
        return held;
    });
    server.SetReplyWrittenCallback([&](const test::RecordedRequest& request, const HttpReply& reply) {
        if (reply.status == 200 && !request.body.empty()) {
            tally.Count(request.body);
        }
    });

    RecordingFeedback feedback;
    test::InputFeedbacks feedbacks;
    feedbacks.Set("input_native", &feedback);
    const std::string name = std::string("chain-") + stallKind;
    test::LogCapture buildLog(2);
    PipelineConfigDiff added;
    added.mAdded.push_back(Config(name, server.Port()));
    CollectionPipelineManager::GetInstance()->UpdatePipelines(added);
    ASSERT_NE(nullptr, CollectionPipelineManager::GetInstance()->FindConfigByName(name)) << buildLog.All();
    const QueueKey processKey = QueueKeyManager::GetInstance()->GetKey(name);
    auto pipeline = CollectionPipelineManager::GetInstance()->FindConfigByName(name);
    const auto& flusher = static_cast<const test::TestHttpFlusher&>(*pipeline->GetFlushers()[0]->GetPlugin());
    const QueueKey senderKey = flusher.GetQueueKey();

    auto road = std::make_unique<SendingRoad>();
    ASSERT_TRUE(road->Start());
    ProcessorRunner processors(kThreads, ProcessQueueManager::GetInstance(), CollectionPipelineManager::GetInstance());
    processors.Init();

    std::atomic<uint64_t> pushed{0};
    std::atomic<uint64_t> refusals{0};
    std::atomic<size_t> maxProcessQueue{0};
    std::atomic<size_t> maxSenderQueue{0};
    auto noteSizes = [&] {
        const size_t p = test::QueueProbe::ProcessQueue(processKey).size;
        const size_t s = test::QueueProbe::SenderQueue(senderKey).size;
        maxProcessQueue.store(std::max(maxProcessQueue.load(), p));
        maxSenderQueue.store(std::max(maxSenderQueue.load(), s));
    };
    std::thread input([&] {
        for (uint64_t n = 0; n < kGroups; ++n) {
            PipelineEventGroup group = NumberedGroup(n);
            // The input's own back-off while its queue refuses.
            while (!processors.PushQueue(processKey, 0, std::move(group), 1)) {
                refusals.fetch_add(1);
                noteSizes();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            pushed.fetch_add(1);
            noteSizes();
        }
    });

    // Stalled: the input is held back with the queues full, until as many sends failed
    // as the sender queue holds items, so that items were put back and sent again (the
    // held answers' time-outs take 1 s).
    ASSERT_TRUE(WaitUntil([&] { return refusals.load() >= 50 && flusher.OutcomeCount() >= 15; }, kLoadWaitTimeout));
    EXPECT_LT(pushed.load(), kGroups);
    EXPECT_TRUE(tally.Counts().empty());
    EXPECT_LE(maxProcessQueue.load(), 5u);
    EXPECT_LE(maxSenderQueue.load(), 15u);
    // Nothing left the sender queue yet: all it ever took is in its ring and its extra
    // buffer, which holds fewer items than there are processing threads.
    EXPECT_LE(flusher.mQueued.load(), static_cast<int>(15 + kThreads - 1));

    stalled.store(false);
    ASSERT_TRUE(WaitUntil([&] { return tally.Counts().size() == kGroups; }, kLoadWaitTimeout));
    input.join();
    EXPECT_TRUE(feedback.Called(processKey));
    for (const auto& [number, count] : tally.Counts()) {
        EXPECT_EQ(1, count) << "number " << number;
    }
    EXPECT_EQ(kGroups, tally.Counts().size());
    EXPECT_TRUE(WaitUntil([&] { return test::QueueProbe::SenderQueue(senderKey).size == 0; }, kLoadWaitTimeout));
    EXPECT_LE(maxProcessQueue.load(), 5u);
    EXPECT_LE(maxSenderQueue.load(), 15u);

    processors.Stop();
    road->Runner().Stop();
    road->Sink().Stop();
    road.reset();
    PipelineConfigDiff removed;
    removed.mRemoved.push_back(name);
    CollectionPipelineManager::GetInstance()->UpdatePipelines(removed);
}

INSTANTIATE_TEST_SUITE_P(StallKinds, SendingChainTest, ::testing::Values("503", "held"));

// The agent's own runner and sink, stopped with the server stalled: the runner gives up
// after its time-out, the sink, which the runner's thread still feeds, after its own,
// and a child that ends right after through EndProcess exits 0.
TEST(SendingChainShutdownTest, AStalledServerForcesTheStopAndTheProcessStillEndsCleanly) {
    const pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        test::RegisterTestHttpFlusher();
        LoopbackHttpServer server;
        server.SetDefaultReply(HttpReply(503));
        AppConfig::GetInstance()->SetSendRequestGlobalConcurrency(22);
        CollectionPipelineContext context;
        context.SetConfigName("stalled");
        test::TestHttpFlusher flusher;
        flusher.SetContext(context);
        Json::Value config;
        config["Port"] = server.Port();
        config["MaxTryCnt"] = 0;
        Json::Value unused;
        flusher.Init(config, unused);
        SenderQueueManager::GetInstance()->PushQueue(
            flusher.GetQueueKey(),
            std::make_unique<SenderQueueItem>("never taken", 11, &flusher, flusher.GetQueueKey()));
        test::LogCapture log(0);
        HttpSink::GetInstance()->Init();
        FlusherRunner::GetInstance()->Init([] { return true; });
        if (!server.WaitForRequests(1, std::chrono::seconds(30))) {
            _exit(3);
        }
        FLAGS_flusher_runner_exit_timeout_sec = 1;
        FLAGS_http_sink_exit_timeout_sec = 1;
        FlusherRunner::GetInstance()->Stop();
        if (!log.Contains({"flusher runner:forced to stopped"})) {
            _exit(4);
        }
        HttpSink::GetInstance()->Stop();
        Application::EndProcess(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
}

} // namespace ferrow
