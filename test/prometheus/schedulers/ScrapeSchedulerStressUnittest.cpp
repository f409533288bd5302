#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/http/AsynCurlRunner.h"
#include "common/timer/Timer.h"
#include "prometheus/PromClock.h"
#include "prometheus/schedulers/ScrapeConfig.h"
#include "prometheus/schedulers/ScrapeScheduler.h"
#include "test/prometheus/ScrapeTestQueue.h"
#include "test/support/ChildProcess.h"
#include "test/support/ExpositionText.h"
#include "test/support/LoopbackHttpServer.h"

namespace ferrow {

// 200 schedulers at 1 s on the real timer and runner against slow loopback targets,
// cancelled and made again at random for 30 s: no group of a scheduler is queued after
// its Cancel returned, and once all are cancelled every request ends and lets its
// scheduler go (nothing left for the leak checker).
TEST(ScrapeSchedulerStressTest, CancelAndRecreateAtRandomUnderLoad) {
    constexpr size_t kTargets = 200;
    constexpr auto kRun = std::chrono::seconds(30);
    test::ScrapeTestQueue queue;
    queue.StartDrainer();
    Timer::GetInstance()->Init();
    ASSERT_TRUE(AsynCurlRunner::GetInstance()->Init());

    const std::string body = test::MakeExpositionText(17, 4000).body;
    std::vector<std::unique_ptr<test::LoopbackHttpServer>> servers;
    for (int i = 0; i < 4; ++i) {
        auto server = std::make_unique<test::LoopbackHttpServer>();
        server->KeepRequests(false);
        server->SetHandler([&body, i](const test::RecordedRequest&) {
            test::HttpReply reply(i == 3 ? 503 : 200, {}, body);
            reply.delay = std::chrono::milliseconds(100 * i);
            if (i == 2) {
                reply.chunkSize = 512;
                reply.chunkPause = std::chrono::milliseconds(20);
            }
            return reply;
        });
        servers.push_back(std::move(server));
    }
    auto config = std::make_shared<ScrapeConfig>();
    Json::Value json;
    json["job_name"] = "stress";
    ASSERT_TRUE(config->Init(json));

    std::mt19937 rng(42);
    size_t generation = 0;
    auto make = [&](size_t slot) {
        const int port = servers[slot % servers.size()]->Port();
        PromTargetInfo info;
        info.mLabels.Set("instance", "127.0.0.1:" + std::to_string(port));
        info.mInstance = "127.0.0.1:" + std::to_string(port);
        info.mHash = "stress-" + std::to_string(slot) + "-" + std::to_string(generation++);
        auto scheduler = std::make_shared<ScrapeScheduler>(config, "127.0.0.1", port, "http", "/metrics", 1, 1,
                                                           queue.Key(), 0, info);
        const int64_t offset = static_cast<int64_t>(rng() % 1000) * 1000000;
        scheduler->SetFirstExecTime(PromSteadyNowNs() + offset, PromSystemNowNs() + offset);
        scheduler->ScheduleNext();
        return scheduler;
    };
    std::vector<std::shared_ptr<ScrapeScheduler>> live;
    std::vector<std::shared_ptr<ScrapeScheduler>> cancelled;
    std::map<std::string, std::chrono::system_clock::time_point> cancelReturned;
    for (size_t slot = 0; slot < kTargets; ++slot) {
        live.push_back(make(slot));
    }
    auto cancel = [&](std::shared_ptr<ScrapeScheduler>& scheduler) {
        scheduler->Cancel();
        cancelReturned[scheduler->GetId()] = std::chrono::system_clock::now();
        cancelled.push_back(std::move(scheduler));
    };

    const auto start = std::chrono::steady_clock::now();
    size_t seen = 0;
    while (std::chrono::steady_clock::now() - start < kRun) {
        // Paced by the data: a few groups, then a few churns.
        seen += 5;
        queue.WaitForGroups(seen, std::chrono::seconds(5));
        for (int churn = 0; churn < 3; ++churn) {
            const size_t slot = rng() % kTargets;
            cancel(live[slot]);
            live[slot] = make(slot);
        }
    }
    for (auto& scheduler : live) {
        cancel(scheduler);
    }
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            for (const auto& scheduler : cancelled) {
                if (scheduler.use_count() > 1) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(60)))
        << "a request outlived its cancelled scheduler";

    size_t late = 0;
    size_t groups = 0;
    for (const auto& item : queue.TakeAll()) {
        ++groups;
        const std::string id(item->mEventGroup.GetMetadata(EventGroupMetaKey::PROMETHEUS_TARGET_HASH));
        auto it = cancelReturned.find(id);
        ASSERT_NE(cancelReturned.end(), it) << id;
        if (item->mEnqueTime > it->second) {
            ++late;
        }
    }
    EXPECT_EQ(0U, late) << "groups pushed after their scheduler's Cancel returned, of " << groups;
    EXPECT_GT(groups, kTargets);
    cancelled.clear();
    AsynCurlRunner::GetInstance()->Stop();
    Timer::GetInstance()->Stop();
}

} // namespace ferrow
