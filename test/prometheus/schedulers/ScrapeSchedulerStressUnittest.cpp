#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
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
// cancelled and made again 1600 times: no group of a scheduler is queued after its
// Cancel returned, and once all are cancelled every request ends and lets its
// scheduler go (nothing left for the leak checker). Every other cancel is of the
// scheduler whose target has just written a reply, so that it meets the response
// being handed over, which a cancel at a random time seldom does; the others fall at
// random.
TEST(ScrapeSchedulerStressTest, CancelAndRecreateAtRandomUnderLoad) {
    constexpr size_t kTargets = 200;
    constexpr size_t kChurns = 1600;
    test::ScrapeTestQueue queue;
    queue.StartDrainer();
    Timer::GetInstance()->Init();
    ASSERT_TRUE(AsynCurlRunner::GetInstance()->Init());

    const std::string body = test::MakeExpositionText(17, 4000).body;
    // The replies written so far, and the path of the latest.
    std::mutex answeredMutex;
    std::condition_variable answeredCv;
    size_t answered = 0;
    std::string latest;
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
        server->SetReplyWrittenCallback([&](const test::RecordedRequest& request, const test::HttpReply&) {
            {
                std::lock_guard<std::mutex> lock(answeredMutex);
                ++answered;
                latest = request.target;
            }
            answeredCv.notify_one();
        });
        servers.push_back(std::move(server));
    }
    auto config = std::make_shared<ScrapeConfig>();
    Json::Value json;
    json["job_name"] = "stress";
    ASSERT_TRUE(config->Init(json));

    std::mt19937 rng(42);
    size_t generation = 0;
    // Each scheduler asks for a path of its own, which names it in the replies written.
    std::vector<std::string> livePaths(kTargets);
    auto make = [&](size_t slot) {
        const int port = servers[slot % servers.size()]->Port();
        PromTargetInfo info;
        info.mLabels.Set("instance", "127.0.0.1:" + std::to_string(port));
        info.mInstance = "127.0.0.1:" + std::to_string(port);
        info.mHash = "stress-" + std::to_string(slot) + "-" + std::to_string(generation);
        livePaths[slot] = "/metrics/" + std::to_string(slot) + "/" + std::to_string(generation++);
        auto scheduler = std::make_shared<ScrapeScheduler>(config, "127.0.0.1", port, "http", livePaths[slot], 1, 1,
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

    auto churn = [&](size_t slot) {
        cancel(live[slot]);
        live[slot] = make(slot);
    };
    // Paced by the replies: after two more, the scheduler of the latest (the other
    // one's group goes to the queue), then one at random.
    size_t handled = 0;
    for (size_t churns = 0; churns < kChurns; churns += 2) {
        std::string target;
        {
            std::unique_lock<std::mutex> lock(answeredMutex);
            answeredCv.wait_for(lock, std::chrono::seconds(5), [&] { return answered >= handled + 2; });
            handled = answered;
            target = latest;
        }
        for (size_t slot = 0; slot < kTargets; ++slot) {
            if (livePaths[slot] == target) {
                churn(slot);
                break;
            }
        }
        churn(rng() % kTargets);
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
