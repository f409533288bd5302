// The sending road's exit: what a stop that timed out left in the sender queues or in
// flight is handed to the disk buffer or counted in the discard alarm, once each.
#include "runner/SendingRoad.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/FerrowCommonFlags.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ChildProcess.h"
#include "test/support/LogCapture.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/QueueProbe.h"
#include "test/support/TestHttpFlusher.h"

namespace ferrow {
namespace {

using test::HttpReply;
using test::LoopbackHttpServer;

// The runner takes its items for the log service's: at exit they go to the disk buffer.
class ZaqNamedFlusher : public test::TestHttpFlusher {
public:
    const std::string& Name() const override { return sZaqName; }

private:
    inline static const std::string sZaqName = "flusher_zaq";
};

// Keeps what it is handed until it is stopped, and refuses afterwards; an unusable one
// (no key, a directory that cannot be written) takes nothing.
class FakeDiskBuffer {
public:
    explicit FakeDiskBuffer(bool usable = true) : mUsable(usable) {}

    DiskBufferHooks Hooks() {
        return {[this](SenderQueueItem* item, uint32_t) {
                    std::lock_guard<std::mutex> lock(mMux);
                    if (mStopped) {
                        return DiskBufferHandOff::REFUSED;
                    }
                    if (!mUsable) {
                        return DiskBufferHandOff::NOT_TAKEN;
                    }
                    mKept.insert(item->mData);
                    return DiskBufferHandOff::KEPT;
                },
                [this] { ++mReports; },
                [this] {
                    std::lock_guard<std::mutex> lock(mMux);
                    mStopped = true;
                }};
    }
    std::set<std::string> Kept() const {
        std::lock_guard<std::mutex> lock(mMux);
        return mKept;
    }
    bool Stopped() const {
        std::lock_guard<std::mutex> lock(mMux);
        return mStopped;
    }
    std::atomic<int> mReports{0};

private:
    const bool mUsable;
    mutable std::mutex mMux;
    std::set<std::string> mKept;
    bool mStopped = false;
};

// One flusher with its sender queue; what a case leaves queued goes with it.
class Destination {
public:
    Destination(std::unique_ptr<test::TestHttpFlusher> flusher, const std::string& name, int port, bool buildFails)
        : mFlusher(std::move(flusher)) {
        mContext.SetConfigName(name);
        mFlusher->SetContext(mContext);
        Json::Value config;
        config["Port"] = port;
        Json::Value unused;
        mFlusher->Init(config, unused);
        mFlusher->mBuildFails = buildFails;
    }
    ~Destination() {
        std::vector<SenderQueueItem*> items;
        SenderQueueManager::GetInstance()->GetAvailableItems(items, -1);
        for (SenderQueueItem* item : items) {
            SenderQueueManager::GetInstance()->RemoveItem(item->mQueueKey, item);
        }
        SenderQueueManager::GetInstance()->DeleteQueue(mFlusher->GetQueueKey());
    }
    void Push(const std::string& data, std::vector<SourcePosition> sources = {}) {
        auto item
            = std::make_unique<SenderQueueItem>(std::string(data), data.size(), mFlusher.get(), mFlusher->GetQueueKey());
        item->mSourcePositions = std::move(sources);
        SenderQueueManager::GetInstance()->PushQueue(mFlusher->GetQueueKey(), std::move(item));
    }
    std::string ConfigName() const { return mContext.GetConfigName(); }
    std::string QueueName() const { return QueueKeyManager::GetInstance()->GetName(mFlusher->GetQueueKey()); }
    QueueKey Key() const { return mFlusher->GetQueueKey(); }

private:
    CollectionPipelineContext mContext;
    std::unique_ptr<test::TestHttpFlusher> mFlusher;
};

// Both stops time out at once: the runner's, while items it can never build keep
// coming back, and the sink's, with requests the server never answers. Every item is
// kept by the disk buffer or counted once, also in full drain mode, where the log
// service's items go to the sink at exit and only the buffer is left once it stopped.
// A drain out of time settles what is queued and counts it while the self-monitor's
// last alarm pass is still to come; what is still being sent is counted at the stop.
TEST(SendingRoadTest, AtExitEveryItemIsKeptOrCountedAlsoWhenTheStopsTimeOut) {
    const auto takeDiscards = [] {
        std::vector<test::RaisedAlarm> discards;
        for (const test::RaisedAlarm& alarm : test::TakeAlarms()) {
            if (alarm.type == "DISCARD_DATA_ALARM") {
                discards.push_back(alarm);
            }
        }
        return discards;
    };
    for (const bool fullDrain : {false, true}) {
        SCOPED_TRACE(fullDrain ? "full drain mode" : "default mode");
        gflags::FlagSaver saver;
        FLAGS_enable_full_drain_mode = fullDrain;
        FLAGS_flusher_runner_exit_timeout_sec = 0;
        FLAGS_http_sink_exit_timeout_sec = 0;
        AppConfig::GetInstance()->SetSendRequestGlobalConcurrency(22);
        test::LogCapture log(0); // outlives the road's threads
        FakeDiskBuffer buffer;
        auto server = std::make_unique<LoopbackHttpServer>();
        HttpReply never(200);
        never.delay = std::chrono::hours(1); // cut short when the server stops
        server->SetDefaultReply(never);
        const int port = server->Port();
        Destination zaqSent(std::make_unique<ZaqNamedFlusher>(), "road_exit_zaq_sent", port, false);
        Destination zaqUnbuilt(std::make_unique<ZaqNamedFlusher>(), "road_exit_zaq_unbuilt", port, true);
        Destination httpSent(std::make_unique<test::TestHttpFlusher>(), "road_exit_http_sent", port, false);
        Destination httpUnbuilt(std::make_unique<test::TestHttpFlusher>(), "road_exit_http_unbuilt", port, true);
        std::atomic<bool> exiting{false};
        test::TakeAlarms();
        {
            SendingRoad road;
            road.SetDiskBuffer(buffer.Hooks());
            ASSERT_TRUE(road.Start([&] { return exiting.load(); }));
            zaqSent.Push("zaq in flight");
            httpSent.Push("http in flight");
            ASSERT_TRUE(server->WaitForRequests(2, test::kWaitTimeout));
            exiting.store(true);
            zaqUnbuilt.Push("zaq queued");
            httpUnbuilt.Push("http queued");

            road.Drain();
            EXPECT_EQ(1, buffer.mReports.load());
            EXPECT_TRUE(log.Contains({"warning", "flusher runner:forced to stopped"}));
            EXPECT_TRUE(log.Contains({"warning", "http sink:forced to stopped"}));
            EXPECT_EQ(std::set<std::string>{"zaq queued"}, buffer.Kept());
            const struct {
                const char* step;
                const char* left;
                std::vector<const Destination*> destinations;
            } alarms[] = {
                {"drain", "1 items queued (11 raw bytes), 0 items still being sent", {&httpUnbuilt}},
                {"stop", "0 items queued (0 raw bytes), 2 items still being sent", {&zaqSent, &httpSent}},
            };
            for (const auto& alarm : alarms) {
                SCOPED_TRACE(alarm.step);
                if (alarm.step == std::string("stop")) {
                    road.Stop();
                    EXPECT_TRUE(buffer.Stopped());
                }
                const std::vector<test::RaisedAlarm> discards = takeDiscards();
                ASSERT_EQ(1U, discards.size());
                EXPECT_EQ(1, discards[0].count);
                EXPECT_EQ(0U,
                          discards[0].message.find(std::string("data left at exit: ") + alarm.left
                                                   + "\taction: discard data\tconfig-flusher-dst: "))
                    << discards[0].message;
                for (const Destination* destination : alarm.destinations) {
                    EXPECT_NE(std::string::npos, discards[0].message.find(destination->QueueName()));
                }
            }
            EXPECT_EQ(std::set<std::string>{"zaq queued"}, buffer.Kept());
            const struct {
                const Destination& destination;
                const char* left;
            } lines[] = {
                {zaqSent, "0 items queued (0 raw bytes), 1 items still being sent"},
                {httpSent, "0 items queued (0 raw bytes), 1 items still being sent"},
                {httpUnbuilt, "1 items queued (11 raw bytes), 0 items still being sent"},
            };
            for (const auto& line : lines) {
                const std::string name = line.destination.QueueName();
                SCOPED_TRACE(name);
                EXPECT_EQ(1U,
                          log.Count({"error", std::string("data left at exit:") + line.left,
                                     "config-flusher-dst:" + name}));
            }
            EXPECT_EQ(0U, log.Count({"error", "data left at exit:", "config-flusher-dst:" + zaqUnbuilt.QueueName()}));
            // The requests end, so the road's threads can.
            server.reset();
        }
    }
}

// A stop waits on the sender queues, as long as a service that does not answer lets it:
// before the wait it says what it waits for and its bounds; with nothing queued it
// says nothing.
TEST(SendingRoadTest, TheExitSaysWhatItWaitsForAndItsBoundsBeforeItWaits) {
    gflags::FlagSaver saver;
    FLAGS_flusher_runner_exit_timeout_sec = 0;
    FLAGS_http_sink_exit_timeout_sec = 3;
    test::LogCapture log(0);
    FakeDiskBuffer buffer(false);
    Destination http(std::make_unique<test::TestHttpFlusher>(), "road_exit_wait", LoopbackHttpServer::UnusedPort(), false);
    for (const size_t queued : {0, 2}) {
        SCOPED_TRACE(queued);
        log.Clear();
        for (size_t i = 0; i < queued; ++i) {
            http.Push("queued");
        }
        SendingRoad road;
        road.SetDiskBuffer(buffer.Hooks());
        road.Drain();
        const std::vector<std::string> lines = {
            "info", "exit waits for the sender queues:each item sent or handed to the disk buffer\titems:2\t"
                    "at most:0 s (flusher_runner_exit_timeout_sec)\t"
                    "then for the http sink at most:3 s (http_sink_exit_timeout_sec)\t"
                    "a request under way ends within:15 s and its body's time (default_http_request_timeout_sec)"};
        EXPECT_EQ(queued > 0 ? 1U : 0U, log.Count(lines)) << log.All();
        EXPECT_EQ(queued > 0 ? 1U : 0U, log.Count({"exit waits"})) << log.All();
        road.Stop();
    }
}

// A queue whose every slot a sink that did not stop in time still holds: the items
// waiting behind them were never handed out. The log service's go to the disk buffer,
// the others are counted as queued; only the held ones count as still being sent.
TEST(SendingRoadTest, AtExitItemsWaitingBehindAQueueStillBeingSentAreKeptOrCountedAsQueued) {
    test::LogCapture log(0);
    FakeDiskBuffer buffer;
    const int port = LoopbackHttpServer::UnusedPort();
    Destination zaq(std::make_unique<ZaqNamedFlusher>(), "road_exit_zaq_behind", port, false);
    Destination http(std::make_unique<test::TestHttpFlusher>(), "road_exit_http_behind", port, false);
    SenderQueueManager* queues = SenderQueueManager::GetInstance();
    for (Destination* destination : {&zaq, &http}) {
        const size_t capacity = queues->GetQueue(destination->Key())->GetCapacity();
        for (size_t i = 0; i < capacity; ++i) {
            destination->Push("held");
        }
        destination->Push(destination == &zaq ? "zaq behind 1" : "http behind");
        destination->Push(destination == &zaq ? "zaq behind 2" : "http behind");
    }
    std::vector<SenderQueueItem*> held;
    queues->GetAvailableItems(held, -1);
    const size_t heldPerQueue = held.size() / 2;
    {
        SendingRoad road;
        road.SetDiskBuffer(buffer.Hooks());
        road.Stop();
    }
    EXPECT_EQ((std::set<std::string>{"zaq behind 1", "zaq behind 2"}), buffer.Kept());
    const std::string heldText = std::to_string(heldPerQueue) + " items still being sent";
    EXPECT_EQ(1U, log.Count({"error", "data left at exit:0 items queued (0 raw bytes), " + heldText,
                             "config-flusher-dst:" + zaq.QueueName()}));
    EXPECT_EQ(1U, log.Count({"error", "data left at exit:2 items queued (22 raw bytes), " + heldText,
                             "config-flusher-dst:" + http.QueueName()}));
    for (SenderQueueItem* item : held) {
        queues->RemoveItem(item->mQueueKey, item);
    }
}

// No buffer can take the data (no key, a directory that cannot be written): the exit
// sends the log service's items as full drain mode does. What it cannot send in time is
// counted with its size, and where it begins in each file is kept for the exit's
// checkpoint: the earliest offset per configuration and file, of the items still
// queued and of those still being sent alike; nothing of what was sent. Only what the
// next start cannot read again (an item without its files' positions) is lost and
// raises the discard alarm; the rest is said in a warning of its own.
TEST(SendingRoadTest, WithoutABufferTheExitSendsWhatIsQueuedAndKeepsWhereTheUnsentBegins) {
    gflags::FlagSaver saver;
    FLAGS_flusher_runner_exit_timeout_sec = 0;
    FLAGS_http_sink_exit_timeout_sec = 0;
    AppConfig::GetInstance()->SetSendRequestGlobalConcurrency(22);
    test::LogCapture log(0); // outlives the road's threads
    FakeDiskBuffer buffer(false);
    LoopbackHttpServer healthy;
    auto stuck = std::make_unique<LoopbackHttpServer>();
    HttpReply never(200);
    never.delay = std::chrono::hours(1); // cut short when the server stops
    stuck->SetDefaultReply(never);
    Destination sent(std::make_unique<ZaqNamedFlusher>(), "road_nobuffer_sent", healthy.Port(), false);
    Destination held(std::make_unique<ZaqNamedFlusher>(), "road_nobuffer_held", stuck->Port(), false);
    Destination unbuilt(std::make_unique<ZaqNamedFlusher>(), "road_nobuffer_unbuilt", healthy.Port(), true);
    Destination lost(std::make_unique<ZaqNamedFlusher>(), "road_nobuffer_lost", healthy.Port(), true);
    const DevInode fileA(1, 11);
    const DevInode fileB(1, 12);
    std::atomic<bool> exiting{true};
    test::TakeAlarms();
    {
        SendingRoad road;
        road.SetDiskBuffer(buffer.Hooks());
        ASSERT_TRUE(road.Start([&] { return exiting.load(); }));
        sent.Push("sent at exit", {{fileA, 0}});
        ASSERT_TRUE(healthy.WaitForRequests(1, test::kWaitTimeout));
        ASSERT_TRUE(test::WaitUntil([&] { return test::QueueProbe::SenderQueue(sent.Key()).size == 0; },
                                    test::kWaitTimeout));
        held.Push("held", {{fileB, 300}});
        ASSERT_TRUE(stuck->WaitForRequests(1, test::kWaitTimeout));
        unbuilt.Push("unbuilt 1", {{fileA, 700}, {fileB, 900}});
        unbuilt.Push("unbuilt 2", {{fileA, 500}});
        lost.Push("no file");

        road.Drain();
        road.Stop();
        EXPECT_TRUE(buffer.Kept().empty());
        const std::string readAgain = "data left at exit, read again after the next start:";
        EXPECT_EQ(1U, log.Count({"warning", readAgain + "2 items queued (18 raw bytes), 0 items still being sent",
                                 "config-flusher-dst:" + unbuilt.QueueName()}));
        EXPECT_EQ(1U, log.Count({"warning", readAgain + "0 items queued (0 raw bytes), 1 items still being sent",
                                 "config-flusher-dst:" + held.QueueName()}));
        EXPECT_EQ(1U, log.Count({"error", "data left at exit:1 items queued (7 raw bytes), 0 items still being sent",
                                 "config-flusher-dst:" + lost.QueueName()}));
        EXPECT_EQ(1U, log.Count({"data left at exit:"}));
        EXPECT_EQ(0U, log.Count({"data left at exit", "config-flusher-dst:" + sent.QueueName()}));
        std::vector<test::RaisedAlarm> discards;
        for (const test::RaisedAlarm& alarm : test::TakeAlarms()) {
            if (alarm.type == "DISCARD_DATA_ALARM") {
                discards.push_back(alarm);
            }
        }
        ASSERT_EQ(1U, discards.size());
        EXPECT_EQ("data left at exit: 1 items queued (7 raw bytes), 0 items still being sent\taction: discard "
                  "data\tconfig-flusher-dst: " + lost.QueueName(),
                  discards[0].message);
        const UnsentPositions expected = {
            {{held.ConfigName(), fileB}, 300},
            {{unbuilt.ConfigName(), fileA}, 500},
            {{unbuilt.ConfigName(), fileB}, 900},
        };
        EXPECT_EQ(expected, road.TakeUnsentPositions());
        EXPECT_TRUE(road.TakeUnsentPositions().empty()) << "taken once";
        stuck.reset();
    }
}

} // namespace
} // namespace ferrow
