#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/timer/Timer.h"
#include "prometheus/PromClock.h"
#include "prometheus/PrometheusInputRunner.h"
#include "prometheus/Utils.h"
#include "prometheus/schedulers/TargetSubscriberScheduler.h"
#include "test/prometheus/ScrapeTestQueue.h"
#include "test/support/ChildProcess.h"
#include "test/support/ExpositionText.h"
#include "test/support/FakePrometheusOperator.h"
#include "test/support/LoopbackHttpServer.h"

namespace ferrow {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Address(const test::LoopbackHttpServer& server) {
    return "127.0.0.1:" + std::to_string(server.Port());
}

std::string TargetList(const std::vector<const test::LoopbackHttpServer*>& servers) {
    std::string body = "[";
    for (const auto* server : servers) {
        body += body.size() > 1 ? "," : "";
        body += R"({"targets":[")" + Address(*server) + R"("],"labels":{"__address__":")" + Address(*server)
            + R"(","__scrape_interval__":"1s","__scrape_timeout__":"1s"}})";
    }
    return body + "]";
}

// One job on the real timer, HTTP runner and process queues, with the operator and
// the exporters on loopback.
class RunnerInProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetPromClockForTest({});
        mQueue = std::make_unique<test::ScrapeTestQueue>();
        mQueue->StartDrainer();
        AddExporters(4, test::HttpReply(200, {}, test::MakeExpositionText(5, 300).body));
        PrometheusInputRunner::Options options;
        options.operatorHost = "127.0.0.1";
        options.operatorPort = mOperator.Port();
        options.podName = "agent-0";
        options.operatorTimeoutSeconds = 2;
        mRunner = std::make_unique<PrometheusInputRunner>(options);
    }
    void TearDown() override {
        mRunner->Stop();
        // The groups kept by the queue hold events of the runner's pool.
        mQueue.reset();
        mRunner.reset();
        Timer::GetInstance()->Stop();
    }

    std::shared_ptr<TargetSubscriberScheduler> Start() {
        Json::Value config;
        config["job_name"] = "node";
        auto subscriber = std::make_shared<TargetSubscriberScheduler>();
        EXPECT_TRUE(subscriber->Init(config));
        subscriber->SetQueueKey(mQueue->Key());
        mRunner->Init();
        mRunner->UpdateScrapeInput(subscriber, {{"pipeline_name", "p"}}, "");
        return subscriber;
    }
    void AddExporters(size_t count, const test::HttpReply& reply) {
        for (size_t i = 0; i < count; ++i) {
            auto server = std::make_unique<test::LoopbackHttpServer>();
            server->KeepRequests(false);
            server->SetDefaultReply(reply);
            mExporters.push_back(std::move(server));
        }
    }
    std::set<std::string> Running(const TargetSubscriberScheduler& subscriber) {
        std::set<std::string> addresses;
        for (const auto& [hash, scheduler] : subscriber.GetScrapeSchedulers()) {
            addresses.insert(scheduler->GetHost() + ":" + std::to_string(scheduler->GetPort()));
        }
        return addresses;
    }

    test::FakePrometheusOperator mOperator;
    std::unique_ptr<test::ScrapeTestQueue> mQueue;
    std::vector<std::unique_ptr<test::LoopbackHttpServer>> mExporters;
    std::unique_ptr<PrometheusInputRunner> mRunner;
};

} // namespace

TEST_F(RunnerInProcessTest, ScrapesWhatTheOperatorListsAndStopsWhatItDrops) {
    auto& a = *mExporters[0];
    auto& b = *mExporters[1];
    mOperator.SetTargets("node", {TargetList({&a, &b}), "v1"});
    auto subscriber = Start();

    // Within 5 s of discovery plus the interval, each target's groups arrive with its
    // labels and the state "OK".
    std::map<std::string, size_t> okGroups;
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            for (const auto& item : mQueue->TakeItems()) {
                const auto& group = item->mEventGroup;
                if (group.GetTag(StringView("job")) == "node"
                    && test::ScrapeTestQueue::Meta(*item, EventGroupMetaKey::PROMETHEUS_SCRAPE_STATE) == "OK") {
                    ++okGroups[std::string(group.GetTag(StringView("instance")))];
                }
            }
            return okGroups.count(Address(a)) != 0 && okGroups.count(Address(b)) != 0;
        },
        seconds(30)));

    // Dropped from the answer, which the job asks for at once rather than at its next
    // grid point up to 5 s away: no request reaches it once its scheduler is gone.
    mOperator.SetTargets("node", {TargetList({&a}), "v2"});
    subscriber->SubscribeOnce(PromSteadyNowNs());
    ASSERT_TRUE(test::WaitUntil([&] { return Running(*subscriber) == std::set<std::string>{Address(a)}; }, seconds(30)));
    // A scrape already handed to the HTTP runner may still land: one more of the kept
    // target's first.
    ASSERT_TRUE(a.WaitForRequests(a.RequestCount() + 1, milliseconds(30000)));
    const size_t toDropped = b.RequestCount();
    ASSERT_TRUE(a.WaitForRequests(a.RequestCount() + 2, milliseconds(30000)));
    EXPECT_EQ(toDropped, b.RequestCount());

    // Nothing is asked of the operator or the targets after Stop: not over two scrape
    // intervals, nor by a second after the job's next grid point (at most 5 s away).
    mRunner->Stop();
    const size_t discoveries = mOperator.Count(test::FakePrometheusOperator::TargetsPath("node"));
    const size_t scrapes = a.RequestCount();
    EXPECT_TRUE(subscriber->IsCancelled());
    const uint64_t toGridMs = HashedStartDelayMs(
        "node", TargetSubscriberScheduler::kIntervalSeconds, static_cast<uint64_t>(PromSystemNowNs() / kNanosPerMilli));
    EXPECT_FALSE(a.WaitForRequests(scrapes + 1, milliseconds(std::max<uint64_t>(2000, toGridMs + 1000))));
    EXPECT_EQ(discoveries, mOperator.Count(test::FakePrometheusOperator::TargetsPath("node")));
    EXPECT_EQ(1U, mOperator.Count("/unregister_collector"));
}

// The operator flips between two lists 300 times, every 20 ms, while the targets
// answer slowly, and the job asks again as soon as an answer is in: at the end no
// scheduler runs for a target no longer listed, and no request reaches one. A target
// listed at its slot of the second has its scrape in flight when the list flips it
// away, about every other second; fifteen such targets give in 6 s the cancels in
// flight that three gave in 30 s.
TEST_F(RunnerInProcessTest, FlippingListsLeaveNoSchedulerForAnUnlistedTarget) {
    constexpr int kFlips = 300;
    constexpr auto kFlipPeriod = milliseconds(20);
    test::HttpReply reply(200, {}, test::MakeExpositionText(9, 2000).body);
    reply.delay = milliseconds(300);
    reply.chunkSize = 256;
    reply.chunkPause = milliseconds(10);
    for (auto& exporter : mExporters) {
        exporter->SetDefaultReply(reply);
    }
    AddExporters(12, reply);
    // Target 1 in both lists; 0 and the even ones from 4 in the first, the rest in the
    // second.
    std::vector<const test::LoopbackHttpServer*> listed[2];
    for (size_t i = 0; i < mExporters.size(); ++i) {
        if (i < 4 ? i <= 1 : i % 2 == 0) {
            listed[0].push_back(mExporters[i].get());
        }
        if (i < 4 ? i >= 1 : i % 2 == 1) {
            listed[1].push_back(mExporters[i].get());
        }
    }
    const std::string lists[2] = {TargetList(listed[0]), TargetList(listed[1])};
    mOperator.SetTargets("node", {lists[0], "l0"});
    auto subscriber = Start();
    const std::string path = test::FakePrometheusOperator::TargetsPath("node");

    std::set<std::shared_ptr<ScrapeScheduler>> seen;
    const auto start = std::chrono::steady_clock::now();
    for (int flip = 0; flip < kFlips; ++flip) {
        mOperator.SetTargets("node", {lists[flip % 2], "l" + std::to_string(flip % 2)});
        const size_t asked = mOperator.Count(path);
        subscriber->SubscribeOnce(PromSteadyNowNs());
        ASSERT_TRUE(mOperator.Server().WaitForRequests(asked + 1, milliseconds(10000)));
        for (auto& [hash, scheduler] : subscriber->GetScrapeSchedulers()) {
            seen.insert(scheduler);
        }
        const auto next = start + (flip + 1) * kFlipPeriod;
        test::WaitUntil([&] { return std::chrono::steady_clock::now() >= next; }, seconds(1));
    }

    mOperator.SetTargets("node", {TargetList({mExporters[0].get()}), "final"});
    const std::set<std::string> last = {Address(*mExporters[0])};
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            subscriber->SubscribeOnce(PromSteadyNowNs());
            return Running(*subscriber) == last;
        },
        seconds(30)));
    const auto running = subscriber->GetScrapeSchedulers();
    for (const auto& scheduler : seen) {
        if (running.count(scheduler->GetId()) == 0 || running.at(scheduler->GetId()) != scheduler) {
            EXPECT_TRUE(scheduler->IsCancelled()) << scheduler->GetHost() << ":" << scheduler->GetPort();
        }
    }
    ASSERT_TRUE(mExporters[0]->WaitForRequests(mExporters[0]->RequestCount() + 1, milliseconds(30000)));
    std::vector<size_t> counts;
    for (auto& exporter : mExporters) {
        counts.push_back(exporter->RequestCount());
    }
    ASSERT_TRUE(mExporters[0]->WaitForRequests(counts[0] + 2, milliseconds(30000)));
    for (size_t i = 1; i < mExporters.size(); ++i) {
        EXPECT_EQ(counts[i], mExporters[i]->RequestCount()) << "target " << i;
    }
    EXPECT_GT(seen.size(), 4U);
}

} // namespace ferrow
