/*
 * Tests the Prometheus input on its own, without scraping a target. Init parses the "ScrapeConfig"
 * object into a subscriber held by the input and creates two inner processors; Start hands that
 * subscriber to the process-wide PrometheusInputRunner, and Stop withdraws it. The tests follow
 * that ownership, including a repeated Start and two pipelines that use the same job name. The
 * runner and the timer are shared, so each test that starts an input also stops both before its
 * log capture ends.
 */
#include "plugin/PluginRegistryLoader.h"
#include "plugin/input/InputPrometheus.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/plugin/instance/InputInstance.h"
#include "common/timer/Timer.h"
#include "prometheus/PrometheusInputRunner.h"
#include "prometheus/schedulers/ScrapeConfig.h"
#include "prometheus/schedulers/TargetSubscriberScheduler.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"

namespace ferrow {
namespace {

// One input built as a pipeline builds it: bound to a context of a pipeline whose
// plug-in id counter the inner processors draw from.
struct PromInput {
    explicit PromInput(const std::string& configName = "prom-cfg") {
        // Registers the native plug-ins before Init, which creates the inner processors as well as
        // the input itself.
        LoadStaticPlugins(*PluginRegistry::GetInstance());
        context.SetConfigName(configName);
        context.SetPipeline(&pipeline);
        context.SetProcessQueueKey(7);
    }
    bool Init(const std::string& config) {
        Json::Value goPipeline;
        return instance.Init(test::ParseJsonText(config), context, 1, goPipeline);
    }
    InputPrometheus& input() const { return static_cast<InputPrometheus&>(*instance.GetPlugin()); }

    // Has to be the first member: the context points to it, and the initialiser of instance
    // already draws an id from it.
    CollectionPipeline pipeline;
    CollectionPipelineContext context;
    // The input takes its id from the same counter as its inner processors.
    InputInstance instance{std::make_unique<InputPrometheus>(), pipeline.GenerateNextPluginId()};
};

// The comma is added only when there are further members: Job("") gives just the job name "node",
// while an interval member gives {"ScrapeConfig": {"job_name": "node", "scrape_interval": "30s"}}.
std::string Job(const std::string& members) {
    return R"({"ScrapeConfig": {"job_name": "node")" + (members.empty() ? "" : ", " + members) + "}}";
}

TEST(InputPrometheusTest, InitTable) {
    using Check = std::function<void(const ScrapeConfig&)>;
    // The value is captured by copy, because the returned check is run long after this call has
    // ended.
    auto interval = [](int64_t seconds) -> Check {
        return [seconds](const ScrapeConfig& c) { EXPECT_EQ(seconds, c.mScrapeIntervalSeconds); };
    };
    auto maxSize = [](int64_t bytes) -> Check {
        return [bytes](const ScrapeConfig& c) { EXPECT_EQ(bytes, c.mMaxScrapeSizeBytes); };
    };
    // A null check means that Init must fail. An empty error says only that no error line may
    // appear, so the row without job_name expects a failure that logs no error.
    struct Case {
        const char* name;
        std::string config;
        // The one ERROR line, as parts of it; empty: no line at all.
        std::vector<std::string> error;
        Check check; // set on success only
    };
    const std::string tenMiB = std::to_string(10LL * 1024 * 1024);
    // Durations may combine units: "1h30m" is 3600 + 1800 = 5400 seconds. "1w" is 604800 seconds
    // and exceeds the limit of a day. The bare number 30 is not a string, so it is ignored and 60
    // remains, whereas the string "30" is an error. "10MiB", "10MB" and "10M" all mean 10 * 1024 *
    // 1024 = 10485760 bytes.
    const std::vector<Case> cases = {
        {"no ScrapeConfig", "{}", {"init prometheus input failed:ScrapeConfig not found"}, nullptr},
        {"ScrapeConfig a string", R"({"ScrapeConfig": "node"})",
         {"init prometheus input failed:ScrapeConfig not found"}, nullptr},
        {"no job_name", R"({"ScrapeConfig": {"scrape_interval": "30s"}})", {}, nullptr},
        {"empty job_name", R"({"ScrapeConfig": {"job_name": ""}})", {"job name is empty"}, nullptr},
        {"interval 30s", Job(R"("scrape_interval": "30s")"), {}, interval(30)},
        {"interval 2m", Job(R"("scrape_interval": "2m")"), {}, interval(120)},
        {"interval 1h30m", Job(R"("scrape_interval": "1h30m")"), {}, interval(5400)},
        {"interval 1w, beyond a day", Job(R"("scrape_interval": "1w")"), {"scrape interval is invalid:1w"}, nullptr},
        {"interval 30 without unit", Job(R"("scrape_interval": "30")"), {"scrape interval is invalid:30"}, nullptr},
        {"interval 0s", Job(R"("scrape_interval": "0s")"), {"scrape interval is invalid:0s"}, nullptr},
        {"interval the number 30", Job(R"("scrape_interval": 30)"), {}, interval(60)},
        {"size 10MiB", Job(R"("max_scrape_size": "10MiB")"), {}, maxSize(10LL * 1024 * 1024)},
        {"size 10MB", Job(R"("max_scrape_size": "10MB")"), {}, maxSize(10LL * 1024 * 1024)},
        {"size 10M", Job(R"("max_scrape_size": "10M")"), {}, maxSize(10LL * 1024 * 1024)},
        {"size 1024 without unit", Job(R"("max_scrape_size": "1024")"), {"max scrape size is invalid:1024"},
         nullptr},
        {"basic_auth and authorization",
         Job(R"("basic_auth": {"username": "u", "password": "p"}, "authorization": {"credentials": "c"})"),
         {"basic auth and authorization cannot be used at the same time"}, nullptr},
        {"params in name order, values in list order", Job(R"("params": {"b": ["2"], "a": ["1", "3"]})"), {},
         [](const ScrapeConfig& c) { EXPECT_EQ("a=1&a=3&b=2", c.mQueryString); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        PromInput input;
        const bool ok = input.Init(c.config);
        // The presence of a check doubles as the expected result of Init.
        EXPECT_EQ(c.check != nullptr, ok);
        EXPECT_EQ(c.error.empty() ? 0U : 1U, log.Count({"error\t"})) << log.All();
        if (!c.error.empty()) {
            EXPECT_EQ(1U, log.Count(c.error)) << log.All();
        }
        if (!ok) {
            // Applies to the two rows that lack a usable ScrapeConfig: Init must give up there
            // before it creates any inner processor.
            if (c.error.size() == 1 && c.error[0].rfind("init prometheus", 0) == 0) {
                EXPECT_TRUE(input.input().mInnerProcessors.empty());
            }
            continue;
        }
        // ASSERT, because the next line dereferences the pointer. It can be read here only because
        // Start has not yet handed it over.
        ASSERT_NE(nullptr, input.input().mTargetSubscriber);
        c.check(*input.input().mTargetSubscriber->GetScrapeConfig());
    }
}

// The order matters, since samples have to be parsed before they can be relabelled.
TEST(InputPrometheusTest, SuccessLeavesTheTwoInnerProcessorsInOrder) {
    PromInput input;
    ASSERT_TRUE(input.Init(Job("")));
    const auto& inner = input.input().mInnerProcessors;
    ASSERT_EQ(2U, inner.size());
    EXPECT_EQ("processor_prom_parse_metric_native", inner[0]->Name());
    EXPECT_EQ("processor_prom_relabel_metric_native", inner[1]->Name());
    // The ids come from one counter, so consecutive numbers show that the processors were created
    // one directly after the other.
    EXPECT_EQ(std::stoi(inner[0]->PluginID()) + 1, std::stoi(inner[1]->PluginID()));
    EXPECT_EQ("node", input.input().mJobName);
}

TEST(InputPrometheusTest, StartHandsTheJobOverAndStopTakesItBack) {
    PrometheusInputRunner* runner = PrometheusInputRunner::GetInstance();
    // One capture outlives the runner and the shared timer, whose thread logs too.
    test::LogCapture log;
    // Removing and replacing must look the same from outside: the job leaves the runner either
    // way.
    for (bool removing : {true, false}) {
        SCOPED_TRACE(removing ? "removed" : "replaced");
        // Starts each round with an empty capture, so the counts of one apply to this round only.
        log.Clear();
        PromInput input;
        ASSERT_TRUE(input.Init(Job("")));
        // A weak pointer remembers the subscriber without sharing its ownership, so it does not
        // affect who keeps it alive after Start.
        std::weak_ptr<TargetSubscriberScheduler> made = input.input().mTargetSubscriber;
        ASSERT_TRUE(input.input().Start());
        EXPECT_EQ(1U, log.Count({"info\t", "input config start:node"}));
        EXPECT_EQ(nullptr, input.input().mTargetSubscriber) << "the runner owns it now";
        EXPECT_EQ(made.lock(), runner->GetSubscriber("node"));
        EXPECT_TRUE(input.input().Stop(removing));
        EXPECT_EQ(1U, log.Count({"info\t", "input config stop:node"}));
        EXPECT_EQ(nullptr, runner->GetSubscriber("node"));
        EXPECT_FALSE(runner->HasRegisteredPlugins());
    }
    runner->Stop();
    Timer::GetInstance()->Stop();
}

TEST(InputPrometheusTest, SecondStartIsRefused) {
    PrometheusInputRunner* runner = PrometheusInputRunner::GetInstance();
    test::LogCapture log;
    PromInput input;
    ASSERT_TRUE(input.Init(Job("")));
    ASSERT_TRUE(input.input().Start());
    // Remembered so that the check after the refused call can tell the same subscriber from a new
    // one under the same name.
    const auto held = runner->GetSubscriber("node");
    // The first Start gave the subscriber away, so there is nothing left to hand over. The call
    // fails and names the job and the configuration in its error line.
    EXPECT_FALSE(input.input().Start());
    EXPECT_EQ(1U, log.Count({"error\t", "prometheus input started twice:node", "config:prom-cfg"})) << log.All();
    EXPECT_EQ(held, runner->GetSubscriber("node")) << "the running job is left alone";
    // The refused call leaves the input started, so it can still be stopped normally.
    EXPECT_TRUE(input.input().Stop(true));
    runner->Stop();
    Timer::GetInstance()->Stop();
}

// The runner keeps one subscriber per job name, and the pipeline started last holds it. A Stop may
// withdraw only the job its own pipeline still holds, so both stopping orders are tried.
TEST(InputPrometheusTest, TwoPipelinesWithOneJobName) {
    PrometheusInputRunner* runner = PrometheusInputRunner::GetInstance();
    struct Order {
        const char* name;
        bool olderStopsFirst;
    };
    test::LogCapture log;
    for (const Order& order : {Order{"older stops first", true}, Order{"newer stops first", false}}) {
        SCOPED_TRACE(order.name);
        log.Clear();
        PromInput older("pipeline-a");
        PromInput newer("pipeline-b");
        ASSERT_TRUE(older.Init(Job("")));
        ASSERT_TRUE(newer.Init(Job("")));
        // Taken before Start, which empties the input's own pointer.
        std::weak_ptr<TargetSubscriberScheduler> newerJob = newer.input().mTargetSubscriber;
        ASSERT_TRUE(older.input().Start());
        ASSERT_TRUE(newer.input().Start());
        EXPECT_EQ(1U, log.Count({"warning\t", "prometheus job taken over", "job:node", "prev pipeline:pipeline-a",
                                 "curr pipeline:pipeline-b"}))
            << log.All();
        EXPECT_EQ(newerJob.lock(), runner->GetSubscriber("node")) << "the pipeline started last is scraped";
        // If the older stops first, its job was already taken over and the newer one must stay. If
        // the newer stops first, the job is gone at once: the older subscriber does not come back,
        // and stopping the older pipeline afterwards still succeeds.
        if (order.olderStopsFirst) {
            EXPECT_TRUE(older.input().Stop(true));
            EXPECT_EQ(newerJob.lock(), runner->GetSubscriber("node")) << "the newer pipeline keeps scraping";
            EXPECT_TRUE(newer.input().Stop(true));
        } else {
            EXPECT_TRUE(newer.input().Stop(true));
            EXPECT_EQ(nullptr, runner->GetSubscriber("node"));
            EXPECT_TRUE(older.input().Stop(true));
        }
        EXPECT_EQ(nullptr, runner->GetSubscriber("node"));
        // Each Stop logs its line, even the one whose job had already passed to the other
        // pipeline.
        EXPECT_EQ(2U, log.Count({"info\t", "input config stop:node"}));
    }
    runner->Stop();
    Timer::GetInstance()->Stop();
}

} // namespace
} // namespace ferrow
