/*
 * Drives TargetSubscriberScheduler from the operator's answer to the scrape schedulers it runs.
 * Most tests hand an answer straight to OnSubscription through Answer and then compare the running
 * schedulers, the held ETag and the captured log lines. The others fire a timer event by hand,
 * take the request it makes, and let the real HTTP runner send it to a fake operator on the local
 * host. Time moves only when a test advances the fake clocks, so due times are compared exactly.
 * Flags, alarms and the scrape delay total are shared by the process, so tests restore, drain or
 * reset them.
 */
#include "prometheus/schedulers/TargetSubscriberScheduler.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "common/http/AsynCurlRunner.h"
#include "common/timer/TimerEvent.h"
#include "monitor/Monitor.h"
#include "monitor/metric_models/MetricConstants.h"
#include "monitor/metric_models/SelfMonitorMetricEvent.h"
#include "prometheus/PromClock.h"
#include "prometheus/schedulers/PromHttpRequest.h"
#include "prometheus/schedulers/TargetList.h"
#include "test/prometheus/ScrapeTestClock.h"
#include "test/prometheus/ScrapeTestQueue.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ChildProcess.h"
#include "test/support/FakeClock.h"
#include "test/support/FakePrometheusOperator.h"
#include "test/support/LogCapture.h"
#include "test/support/MetricSnapshot.h"

// Target limits per job and for the whole agent. Tests that lower them must put them back, since
// flags outlive a test.
DECLARE_int32(prom_max_targets_per_job);
DECLARE_int32(prom_max_targets);

namespace ferrow {

namespace {

using test::kSecond;
using test::kSteadyStart;
using test::kWallStart;

// Every pair ends with a comma, the last one too, so the expected texts below do as well. The
// order is that of ForEach; the expected texts list the names sorted.
std::string LabelText(const Labels& labels) {
    std::string text;
    labels.ForEach([&](const std::string& k, const std::string& v) { text += k + "=" + v + ","; });
    return text;
}

// Both arguments go into the JSON as they are. Extra labels must therefore start with a comma, and
// a backslash in the address becomes a JSON escape, which the case with \r\n in its address relies
// on.
std::string Group(const std::string& address, const std::string& extraLabels = "") {
    return R"({"targets":[")" + address + R"("],"labels":{"__address__":")" + address + "\"" + extraLabels + "}}";
}

// Subscribers on fake clocks whose timer events the test keeps (and fires, as the
// timer thread would); requests go to the real runner unless captured.
class TargetSubscriberTest : public ::testing::Test {
protected:
    // The queue comes first because Make reads its key. The delay total belongs to the process, so
    // it is started afresh at the fake clock's start; otherwise a sum left by an earlier test
    // would show in the status body.
    void SetUp() override {
        mQueue = std::make_unique<test::ScrapeTestQueue>();
        TargetSubscriberScheduler::ResetScrapeDelayForTest(kSteadyStart);
        ASSERT_TRUE(AsynCurlRunner::GetInstance()->Init());
    }
    void TearDown() override {
        // Cancelled first, so that a completion still on its way no longer starts schedulers or
        // arranges events.
        for (auto& subscriber : mSubscribers) {
            subscriber->Cancel();
        }
        // The runner stops before the events are dropped, because the completion of a request is
        // what arranges the next event. The queue goes last, as the subscribers were given its
        // key.
        AsynCurlRunner::GetInstance()->Stop();
        mClock.DropEvents();
        mQueue.reset();
    }

    // The job argument replaces any job_name of the configuration. The default port suits tests
    // that feed answers by hand; those that send requests pass the port of their fake operator.
    std::shared_ptr<TargetSubscriberScheduler> Make(const std::string& configJson = "{}",
                                                    const std::string& job = "node",
                                                    int operatorPort = 8888) {
        Json::Value config;
        Json::Reader().parse(configJson, config);
        config["job_name"] = job;
        auto subscriber = std::make_shared<TargetSubscriberScheduler>();
        EXPECT_TRUE(subscriber->Init(config));
        subscriber->SetQueueKey(mQueue->Key());
        subscriber->SetOperator("127.0.0.1", operatorPort);
        subscriber->SetPodName("agent-0");
        subscriber->InitSelfMonitor({{"pipeline_name", "p"}});
        // Both clocks are given the same moment, which makes the first request due at kSteadyStart
        // and later ones whole steps after it.
        subscriber->SetFirstExecTime(kSteadyStart, kWallStart);
        // Kept so that TearDown can cancel it even when a failed assertion ends the test early.
        mSubscribers.push_back(subscriber);
        return subscriber;
    }

    // Applies an answer without any HTTP, on the calling thread, so its effects can be checked on
    // return. The body is a plain string, not a TargetListBody, so the subscriber has to read both
    // kinds.
    static void Answer(TargetSubscriberScheduler& subscriber,
                       const std::string& body,
                       const std::string& etag = "",
                       int status = 200) {
        HttpResponse response;
        response.SetStatusCode(status);
        *response.GetBody<std::string>() = body;
        // An empty tag leaves the header out altogether, which is how an operator without ETags
        // answers.
        if (!etag.empty()) {
            (*response.GetHeaderSink())["ETag"] = etag;
        }
        subscriber.OnSubscription(response, 0);
    }

    // Swapped in before the HTTP runner starts and out after it stopped.
    test::LogCapture mLog;
    test::ScrapeTestClock mClock{kSteadyStart, kWallStart};
    // Another name for the steady clock inside mClock, not a second clock.
    test::FakeClock& mSteady = mClock.steady;
    std::unique_ptr<test::ScrapeTestQueue> mQueue;
    std::vector<std::shared_ptr<TargetSubscriberScheduler>> mSubscribers;
};

} // namespace

// Each case feeds its answers in order to one new subscriber and then checks what the last one
// left: the log line, the ETag, the running schedulers with their labels and times, and that the
// schedulers which no longer run were cancelled.
TEST_F(TargetSubscriberTest, OperatorAnswersBecomeTheTargetSet) {
    struct Expected {
        std::string host;
        int32_t port;
        std::string path;
        std::string labels;
        // In seconds, and what a target gets when neither the job nor its labels set them. Cases
        // that change only the interval still expect the timeout of 10.
        int64_t interval = 60;
        int64_t timeout = 10;
    };
    struct Step {
        std::string body;
        std::string etag;
    };
    struct Case {
        const char* name;
        std::string config;
        // All go to the same subscriber, so a second answer is judged against the targets the
        // first one started.
        std::vector<Step> answers;
        std::vector<Expected> schedulers; // after the last answer, by host, port and path
        std::vector<std::string> lastLog; // parts of the line the last answer logged
        // A refused answer must not leave its own tag here. If E2 were held after a list that was
        // not taken, the operator could answer 304 from then on and the job would stay on the old
        // targets.
        std::string etag = ""; // held after the last answer
    };
    const std::string node = Group("10.0.0.5:9100", R"(,"pod":"a")");
    const std::string nodeLabels
        = "__address__=10.0.0.5:9100,__metrics_path__=/metrics,__scheme__=http,instance=10.0.0.5:9100,job=node,pod=a,";
    const Expected nodeTarget{"10.0.0.5", 9100, "/metrics", nodeLabels};
    // The counts logged when one target runs on: nothing removed, nothing added, one in all.
    const std::vector<std::string> unchanged = {"targets removed:0", "added:0", "total:1"};
    // Some expected values follow from the defaults or from rounding. A timeout of 1500ms becomes
    // 2 whole seconds. 1441m is 86460 s, just over the day of 86400 s. An interval of 5s is
    // refused because the default timeout of 10 s is longer, and a timeout of 2m because it passes
    // the default interval of 60 s. Where several targets share a cause, the example in the log is
    // the first of them.
    const Case cases[] = {
        {"the single group of job node", "{}", {{"[" + node + "]", "E1"}}, {nodeTarget},
         {"prom job:node", "targets removed:0", "added:1", "total:1"}, "E1"},
        {"the same answer again", "{}", {{"[" + node + "]", ""}, {"[" + node + "]", ""}}, {nodeTarget}, unchanged},
        {"the group gone", "{}", {{"[" + node + "]", ""}, {"[" + Group("10.0.0.6:9100") + "]", ""}},
         {{"10.0.0.6", 9100, "/metrics",
           "__address__=10.0.0.6:9100,__metrics_path__=/metrics,__scheme__=http,instance=10.0.0.6:9100,job=node,"}},
         {"targets removed:1", "added:1", "total:1"}},
        {"https without a port is 443", "{}", {{"[" + Group("host", R"(,"__scheme__":"https")") + "]", ""}},
         {{"host", 443, "/metrics", "__address__=host,__metrics_path__=/metrics,__scheme__=https,instance=host,job=node,"}},
         {"added:1"}},
        {"http without a port is 80", "{}", {{"[" + Group("host") + "]", ""}},
         {{"host", 80, "/metrics", "__address__=host,__metrics_path__=/metrics,__scheme__=http,instance=host,job=node,"}},
         {"added:1"}},
        {"ftp without a port is skipped", "{}", {{"[" + Group("host", R"(,"__scheme__":"ftp")") + "]", ""}}, {},
         {"prometheus targets dropped:no port, and __scheme__ is neither http nor https", "targets:1"}},
        {"a port that is no number is skipped", "{}", {{"[" + Group("h:abc") + "]", ""}}, {},
         {"port is no number from 1 to 65535", "example:h:abc"}},
        {"the port ends at its first non-digit", "{}", {{"[" + Group("h:80abc") + "]", ""}},
         {{"h", 80, "/metrics", "__address__=h:80abc,__metrics_path__=/metrics,__scheme__=http,instance=h:80abc,job=node,"}},
         {"added:1"}},
        {"ports outside 1 to 65535 are skipped and said", "{}",
         {{"[" + Group("h:65536") + "," + Group("h:0") + "," + Group("h:-1") + "," + Group("h:65535") + "]", ""}},
         {{"h", 65535, "/metrics",
           "__address__=h:65535,__metrics_path__=/metrics,__scheme__=http,instance=h:65535,job=node,"}},
         {"prometheus targets dropped:port is no number from 1 to 65535", "targets:3", "example:h:65536"}},
        {"an IPv6 address keeps its brackets", "{}", {{"[" + Group("[::1]:9100") + "]", ""}},
         {{"[::1]", 9100, "/metrics",
           "__address__=[::1]:9100,__metrics_path__=/metrics,__scheme__=http,instance=[::1]:9100,job=node,"}},
         {"added:1"}},
        {"an IPv6 address without a port", "{}", {{"[" + Group("[fe80::1]") + "]", ""}},
         {{"[fe80::1]", 80, "/metrics",
           "__address__=[fe80::1],__metrics_path__=/metrics,__scheme__=http,instance=[fe80::1],job=node,"}},
         {"added:1"}},
        {"addresses that are no host and port are dropped and said", "{}",
         {{"[" + Group("[::1") + "," + Group("[]:1") + "," + Group("[::1]x") + "," + Group(":9100") + ","
           + Group("h/x:1") + "," + Group("u@h:1") + "," + Group("h:1?a") + "," + Group("h 1") + "," + Group(R"(h\r\n:1)")
           + "]",
           ""}},
         {},
         {"prometheus targets dropped:__address__ is no host or [IPv6 address] with an optional :port", "job:node",
          "targets:9", "example:[::1"}},
        {"job parameters go to labels and the query", R"({"params":{"module":["x","y"]}})",
         {{"[" + Group("h:1") + "]", ""}},
         {{"h", 1, "/metrics?module=x",
           "__address__=h:1,__metrics_path__=/metrics,__param_module=x,__scheme__=http,instance=h:1,job=node,"}},
         {"added:1"}},
        {"parameters are escaped in the query", R"({"params":{"module":["a b&c=d/é"]}})",
         {{"[" + Group("h:1", R"(,"__param_x y":"1+1")") + "]", ""}},
         {{"h", 1, "/metrics?module=a+b%26c%3Dd%2F%C3%A9&x+y=1%2B1",
           "__address__=h:1,__metrics_path__=/metrics,__param_module=a b&c=d/é,__param_x y=1+1,__scheme__=http,"
           "instance=h:1,job=node,"}},
         {"added:1"}},
        {"parameters after a query of the path", R"({"params":{"module":["x","y"]}})",
         {{"[" + Group("h:1", R"(,"__metrics_path__":"/probe?a=1")") + "]", ""}},
         {{"h", 1, "/probe?a=1&module=x",
           "__address__=h:1,__metrics_path__=/probe?a=1,__param_module=x,__scheme__=http,instance=h:1,job=node,"}},
         {"added:1"}},
        {"a path without its slash", "{}", {{"[" + Group("h:1", R"(,"__metrics_path__":"m")") + "]", ""}},
         {{"h", 1, "/m", "__address__=h:1,__metrics_path__=m,__scheme__=http,instance=h:1,job=node,"}}, {"added:1"}},
        {"target interval overrides, a zero timeout falls back", "{}",
         {{"[" + Group("h:1", R"(,"__scrape_interval__":"30s","__scrape_timeout__":"0s")") + "]", ""}},
         {{"h", 1, "/metrics",
           "__address__=h:1,__metrics_path__=/metrics,__scheme__=http,__scrape_interval__=30s,__scrape_timeout__=0s,"
           "instance=h:1,job=node,",
           30, 10}},
         {"added:1"}},
        {"a day is the longest interval", "{}", {{"[" + Group("h:1", R"(,"__scrape_interval__":"1d")") + "]", ""}},
         {{"h", 1, "/metrics",
           "__address__=h:1,__metrics_path__=/metrics,__scheme__=http,__scrape_interval__=1d,instance=h:1,job=node,",
           86400, 10}},
         {"added:1"}},
        {"durations as Prometheus writes them", "{}",
         {{"[" + Group("h:1", R"(,"__scrape_interval__":"1h30m","__scrape_timeout__":"1500ms")") + "]", ""}},
         {{"h", 1, "/metrics",
           "__address__=h:1,__metrics_path__=/metrics,__scheme__=http,__scrape_interval__=1h30m,"
           "__scrape_timeout__=1500ms,instance=h:1,job=node,",
           5400, 2}},
         {"added:1"}},
        {"an interval beyond a day refuses the target", "{}",
         {{"[" + Group("h:1", R"(,"__scrape_interval__":"1w")") + "]", ""}}, {},
         {"prometheus targets dropped:__scrape_interval__ is no duration of at most a day", "job:node", "targets:1",
          "example:h:1 1w"}},
        {"labels that are no duration refuse the target", "{}",
         {{"[" + Group("h:1", R"(,"__scrape_timeout__":"5 s")") + "," + Group("h:2", R"(,"__scrape_interval__":"1m1h")")
           + "]",
           ""}},
         {},
         {"prometheus targets dropped:__scrape_timeout__ is no duration of at most a day", "example:h:1 5 s"}},
        {"a timeout beyond a day refuses the target", "{}",
         {{"[" + Group("h:1", R"(,"__scrape_timeout__":"1441m")") + "]", ""}}, {},
         {"__scrape_timeout__ is no duration of at most a day", "example:h:1 1441m"}},
        {"a timeout longer than the target's interval refuses the target", "{}",
         {{"[" + Group("h:1", R"(,"__scrape_interval__":"5s")") + "," + Group("h:2", R"(,"__scrape_timeout__":"2m")")
           + "]",
           ""}},
         {},
         {"prometheus targets dropped:scrape timeout is greater than scrape interval", "targets:2",
          "example:h:1 10s > 5s"}},
        {"more targets than target_limit: none is scraped", R"({"target_limit":1})",
         {{"[" + Group("h:1") + "]", ""}, {"[" + Group("h:1") + "," + Group("h:2") + "]", ""}}, {},
         {"prometheus targets dropped:more targets than the target_limit of 1: no target of the job is scraped",
          "example:2 targets"}},
        {"a relabel rule drops a target", R"({"relabel_configs":[{"source_labels":["pod"],"regex":"b","action":"drop"}]})",
         {{"[" + Group("h:1", R"(,"pod":"a")") + "," + Group("h:2", R"(,"pod":"b")") + "]", ""}},
         {{"h", 1, "/metrics", "__address__=h:1,__metrics_path__=/metrics,__scheme__=http,instance=h:1,job=node,pod=a,"}},
         {"added:1", "total:1"}},
        {"groups that differ only in meta labels are one target", "{}",
         {{"[" + Group("h:1", R"(,"__meta_x":"a")") + "," + Group("h:1", R"(,"__meta_x":"b")") + "]", ""}},
         {{"h", 1, "/metrics", "__address__=h:1,__metrics_path__=/metrics,__scheme__=http,instance=h:1,job=node,"}},
         {"prometheus targets dropped:the same target after relabelling as another of the list", "targets:1",
          "example:h:1"}},
        {"a rule that makes two addresses one target",
         R"({"relabel_configs":[{"target_label":"__address__","replacement":"h:1"},
                                {"target_label":"instance","replacement":"h:1"}]})",
         {{"[" + Group("h:1") + "," + Group("h:2") + "]", ""}},
         {{"h", 1, "/metrics", "__address__=h:1,__metrics_path__=/metrics,__scheme__=http,instance=h:1,job=node,"}},
         {"the same target after relabelling", "example:h:1"}},
        {"a running target whose group changes only in meta labels runs on", "{}",
         {{"[" + Group("h:1", R"(,"__meta_x":"a")") + "]", ""}, {"[" + Group("h:1", R"(,"__meta_x":"b")") + "]", ""}},
         {{"h", 1, "/metrics", "__address__=h:1,__metrics_path__=/metrics,__scheme__=http,instance=h:1,job=node,"}},
         {"targets removed:0", "added:0", "total:1"}},
        {"meta labels are gone", "{}", {{"[" + Group("h:1", R"(,"__meta_pod":"x","i":"y")") + "]", ""}},
         {{"h", 1, "/metrics", "__address__=h:1,__metrics_path__=/metrics,__scheme__=http,i=y,instance=h:1,job=node,"}},
         {"added:1"}},
        {"scalar label values as text", "{}", {{"[" + Group("h:1", R"(,"n":5,"b":true)") + "]", ""}},
         {{"h", 1, "/metrics", "__address__=h:1,__metrics_path__=/metrics,__scheme__=http,b=true,instance=h:1,job=node,n=5,"}},
         {"added:1"}},
        {"groups without targets or address are skipped", "{}",
         {{R"([{"labels":{"__address__":"h:1"}},{"targets":[],"labels":{"__address__":"h:1"}},{"targets":["h:1"]}])", ""}},
         {}, {"prometheus targets dropped:no __address__ label", "targets:1", "example:h:1"}},
        {"an empty list cancels all", "{}", {{"[" + node + "]", ""}, {"[]", ""}}, {}, {"targets removed:1", "total:0"}},
        {"an object changes nothing, the ETag held included", "{}", {{"[" + node + "]", "E1"}, {"{}", "E2"}},
         {nodeTarget}, {"http service discovery from operator failed:Failed to parse JSON: ", "job:node"}, "E1"},
        {"a cut-short body changes nothing", "{}", {{"[" + node + "]", "E1"}, {"[" + node.substr(0, 20), "E2"}},
         {nodeTarget}, {"Failed to parse JSON: "}, "E1"},
        {"a group that is no object", "{}", {{"[" + node + "]", "E1"}, {"[1]", "E2"}}, {nodeTarget},
         {"Invalid target group item found", "job:node"}, "E1"},
        {"a target that is no string", "{}", {{"[" + node + "]", "E1"}, {R"([{"targets":[1]}])", "E2"}}, {nodeTarget},
         {"Invalid target item found", "job:node"}, "E1"},
        {"a label value that is an array", "{}",
         {{"[" + node + "]", "E1"}, {"[" + Group("h:1", R"(,"a":[1])") + "]", "E2"}}, {nodeTarget},
         {"Invalid label value found", "job:node"}, "E1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto subscriber = Make(c.config);
        // Holds every scheduler that ever ran in the case. The shared pointers keep removed ones
        // alive, so their cancelled state can still be read after the subscriber has let them go.
        std::set<std::shared_ptr<ScrapeScheduler>> seen;
        mLog.Clear();
        for (const Step& step : c.answers) {
            // Cleared before each answer, so only the lines of the last one are left to compare.
            mLog.Clear();
            Answer(*subscriber, step.body, step.etag);
            for (auto& [hash, scheduler] : subscriber->GetScrapeSchedulers()) {
                seen.insert(scheduler);
            }
        }
        EXPECT_TRUE(mLog.Contains(c.lastLog)) << mLog.All();
        EXPECT_EQ(c.etag, subscriber->GetETag());
        const auto running = subscriber->GetScrapeSchedulers();
        // The count is compared first. Together with finding each expected target below, it shows
        // that no other target runs.
        ASSERT_EQ(c.schedulers.size(), running.size());
        for (const Expected& e : c.schedulers) {
            bool found = false;
            for (const auto& [hash, scheduler] : running) {
                // Host, port and path pick the scheduler; labels and times are compared
                // afterwards, so a difference there is reported as such and not as a missing
                // target.
                if (scheduler->GetHost() != e.host || scheduler->GetPort() != e.port
                    || scheduler->GetMetricsPath() != e.path) {
                    continue;
                }
                found = true;
                EXPECT_EQ(e.labels, LabelText(scheduler->GetTargetInfo().mLabels));
                EXPECT_EQ(e.interval, scheduler->GetInterval());
                EXPECT_EQ(e.timeout, scheduler->GetTimeout());
                EXPECT_FALSE(scheduler->IsCancelled());
                // The map's key must be the scheduler's own id, since the check on cancelled
                // schedulers below looks them up by it.
                EXPECT_EQ(hash, scheduler->GetId());
            }
            EXPECT_TRUE(found) << e.host << ":" << e.port << e.path;
        }
        for (const auto& scheduler : seen) {
            EXPECT_EQ(running.count(scheduler->GetId()) == 0, scheduler->IsCancelled()) << scheduler->GetId();
        }
        // The cases share the job name and the clock, so each one ends its subscriber and drops
        // the pending events before the next begins.
        subscriber->Cancel();
        mClock.DropEvents();
    }
}

TEST_F(TargetSubscriberTest, TheIdIsJobAddressAndSixteenHexDigitsOfTheGroupLabels) {
    auto subscriber = Make();
    Answer(*subscriber, "[" + Group("10.0.0.5:9100", R"(,"pod":"a")") + "]");
    const auto running = subscriber->GetScrapeSchedulers();
    ASSERT_EQ(1U, running.size());
    const std::string id = running.begin()->first;
    const std::string prefix = "node10.0.0.5:9100";
    // The id has a fixed tail: 4 characters of job and 13 of address make 17, and with the 16
    // digits 33.
    ASSERT_EQ(prefix.size() + 16, id.size());
    EXPECT_EQ(prefix, id.substr(0, prefix.size()));
    // Only the labels the operator sent go into the hash. Adding job, instance or the defaults for
    // scheme and path, which the scheduler's own labels do have, would give another id.
    Labels group;
    group.Set("__address__", "10.0.0.5:9100");
    group.Set("pod", "a");
    // Sixteen digits and the closing zero. The format pads with zeros, so a small hash does not
    // shorten the id.
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(group.Hash()));
    EXPECT_EQ(hex, id.substr(prefix.size()));
}

TEST_F(TargetSubscriberTest, FirstScrapePlacementAroundTheUnregisterTime) {
    // The planned first scrape d of the target, and where the scrape lands for an
    // unregister time of d - 1.5 I (now), d - 0.5 I (at d) and 0 (at d).
    const std::string body = "[" + Group("h:1") + "]";
    // Run only to learn when this target is due. The later subscribers get the same group at the
    // same fake time, so they are expected to plan the same moment.
    auto probe = Make();
    Answer(*probe, body);
    ASSERT_EQ(1U, probe->GetScrapeSchedulers().size());
    const int64_t firstExec = probe->GetScrapeSchedulers().begin()->second->GetNextExecTime();
    const int64_t delayNs = firstExec - kSteadyStart;
    // The unregister time is wall clock milliseconds, while due times are steady nanoseconds. The
    // delay is the same on both clocks, so it is added to the wall start after both are brought to
    // milliseconds.
    const int64_t d = kWallStart / 1000000 + delayNs / 1000000;
    // The default interval of 60 s in milliseconds, as the job sets none.
    const int64_t interval = 60000;
    probe->Cancel();
    ASSERT_GE(delayNs, 0);

    struct Case {
        const char* name;
        int64_t unregisterMs;
        int64_t due;
        bool zeroCost;
    };
    // With the interval of 60000 ms the first case leaves 90 s between the unregister time and d,
    // more than one interval, so a scrape is made up for at once. The second leaves 30 s, which is
    // within the interval, and the plan stands. Zero counts as no unregister time, not as a very
    // old one.
    const Case cases[] = {
        {"d - 1.5 I scrapes at once", d - interval * 3 / 2, kSteadyStart, true},
        {"d - 0.5 I scrapes at d", d - interval / 2, firstExec, false},
        {"0 moves nothing", 0, firstExec, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto subscriber = Make();
        subscriber->SetUnregisterTimeMs(static_cast<uint64_t>(c.unregisterMs));
        mLog.Clear();
        Answer(*subscriber, body);
        ASSERT_EQ(1U, subscriber->GetScrapeSchedulers().size());
        EXPECT_EQ(c.due, subscriber->GetScrapeSchedulers().begin()->second->GetNextExecTime());
        // The line is expected only for the scrape made at once, and it carries the wall clock
        // time in milliseconds.
        EXPECT_EQ(c.zeroCost, mLog.Contains({"scrape zero cost:" + std::to_string(kWallStart / 1000000)}));
        subscriber->Cancel();
    }
}

TEST_F(TargetSubscriberTest, DiscoveryRequestsAgainstTheOperator) {
    test::FakePrometheusOperator fakeOperator;
    // The job name travels percent-encoded; the answer's header name is lower case.
    fakeOperator.SetTargets("node%2fa%20b", {"[" + Group("10.0.0.5:9100") + "]", "\"v1\"", "etag"});
    auto subscriber = Make("{}", "node/a b", fakeOperator.Port());
    // While capture is on, the request stays with the test, so its settings can be read before it
    // is sent.
    mClock.SetCapture(true);
    subscriber->ScheduleNext();
    auto event = mClock.NextEvent();
    ASSERT_TRUE(event && event->IsValid());
    // The first request is due at the first execution time itself, not one interval later. The
    // conversion makes the check independent of the unit the clock counts in.
    EXPECT_EQ(kSteadyStart,
              std::chrono::duration_cast<std::chrono::nanoseconds>(event->GetExecTime().time_since_epoch()).count());
    event->Execute();
    auto captured = mClock.TakeCaptured();
    ASSERT_EQ(1U, captured.size());
    std::unique_ptr<AsynHttpRequest> request = std::move(captured.front());
    // One attempt of 5 s, as long as a step of the grid. Redirects are off, and the connection is
    // plain HTTP without TLS settings.
    EXPECT_EQ(1U, request->mMaxTryCnt);
    EXPECT_EQ(5U, request->mTimeout);
    EXPECT_FALSE(request->mFollowRedirects);
    EXPECT_FALSE(request->mUseHttps);
    EXPECT_FALSE(request->mTls.has_value());
    // Turned off again so that the second request, made by next->Execute below, goes to the runner
    // without the test's help.
    mClock.SetCapture(false);
    AsynCurlRunner::GetInstance()->AddRequest(std::move(request));

    // The completion applies the answer and arranges the next request on the grid.
    auto next = mClock.NextEventDue(kSteadyStart + 5 * kSecond);
    // Waiting for this event also orders the test with the runner's thread: once it exists the
    // answer has been applied, so what follows can read the subscriber and the recorded requests.
    ASSERT_TRUE(next);
    const std::string path = test::FakePrometheusOperator::TargetsPath("node%2fa%20b");
    auto requests = fakeOperator.Requests(path);
    ASSERT_EQ(1U, requests.size());
    EXPECT_EQ("GET", requests[0].method);
    // The pod name given in Make appears twice, as the collector id in the query and after a
    // prefix in the User-Agent.
    EXPECT_EQ("collector_id=agent-0", test::FakePrometheusOperator::QueryOf(requests[0].target));
    EXPECT_EQ("application/json", requests[0].Header("Accept").value_or(""));
    EXPECT_EQ("5", requests[0].Header("X-Prometheus-Refresh-Interval-Seconds").value_or(""));
    EXPECT_EQ("prometheus_agent-0", requests[0].Header("User-Agent").value_or(""));
    // Nothing is held before the first answer, so no condition may go out; the operator has to
    // send the whole list.
    EXPECT_FALSE(requests[0].Header("If-None-Match").has_value());
    Json::Value status;
    // The GET carries a body: the collector's status as JSON, the same kind of text that
    // BuildCollectorStatus gives.
    ASSERT_TRUE(Json::Reader().parse(requests[0].body, status)) << requests[0].body;
    EXPECT_TRUE(status.isMember("AgentInfo"));
    EXPECT_EQ("\"v1\"", subscriber->GetETag());
    ASSERT_EQ(1U, subscriber->GetScrapeSchedulers().size());
    // A copy of the map with its pointers. Comparing it later shows that the very same schedulers
    // run on, not equal ones started anew.
    const auto before = subscriber->GetScrapeSchedulers();

    // The held ETag goes out; the operator's 304 is counted and changes nothing.
    ASSERT_TRUE(next->IsValid());
    next->Execute();
    // Again the event marks the end of the request. It is due at 10 s although the fake clock has
    // not moved, because the grid counts from the first execution time.
    ASSERT_TRUE(mClock.NextEventDue(kSteadyStart + 10 * kSecond));
    requests = fakeOperator.Requests(path);
    ASSERT_EQ(2U, requests.size());
    EXPECT_EQ("\"v1\"", requests[1].Header("If-None-Match").value_or(""));
    EXPECT_EQ(before, subscriber->GetScrapeSchedulers());
    EXPECT_EQ("\"v1\"", subscriber->GetETag());
    test::MetricSnapshot snapshot;
    uint64_t notModified = 0;
    uint64_t ok = 0;
    // The subscriber's counters are read back as exported records, one for each status class, told
    // apart by their labels.
    for (const MetricsRecordSnapshot* record : snapshot.Records(METRIC_CATEGORY_PLUGIN_SOURCE)) {
        std::string job;
        std::string statusClass;
        for (const auto& [k, v] : *record->GetLabels()) {
            // Each line takes the value only from its own label and otherwise keeps what it has,
            // so the order of the labels does not matter.
            job = k == "job" ? v : job;
            statusClass = k == "status" ? v : statusClass;
        }
        // Limits the sums to this test's job, as other subscribers' records may be in the snapshot
        // as well.
        if (job == "node/a b") {
            const auto total = test::MetricSnapshot::CounterValue(*record, METRIC_PLUGIN_PROM_SUBSCRIBE_TOTAL);
            if (statusClass == "3XX") {
                notModified += total.value_or(0);
            } else if (statusClass == "2XX") {
                ok += total.value_or(0);
            }
        }
    }
    // One answer of each kind: the 200 with the list, then the 304.
    EXPECT_EQ(1U, notModified);
    EXPECT_EQ(1U, ok);
}

TEST_F(TargetSubscriberTest, StatusBodyReportsLoadTargetsAndDelay) {
    auto subscriber = Make();
    // Before any target and before the monitor has a snapshot of the HTTP sink.
    Json::Value status;
    ASSERT_TRUE(Json::Reader().parse(subscriber->BuildCollectorStatus(), status));
    // Without targets the member is left out, not sent as an empty list.
    EXPECT_FALSE(status.isMember("TargetsInfo"));
    // Missing sink metrics read as 0, so the status body is whole from the first request on.
    EXPECT_EQ(0U, status["AgentInfo"]["HttpSinkInItemsTotal"].asUInt64());
    EXPECT_EQ(0U, status["AgentInfo"]["HttpSinkOutFailed"].asUInt64());
    EXPECT_DOUBLE_EQ(AppConfig::GetInstance()->GetCpuUsageUpLimit(), status["AgentInfo"]["CpuLimit"].asDouble());
    EXPECT_EQ(AppConfig::GetInstance()->GetMemUsageUpLimit(), status["AgentInfo"]["MemLimit"].asInt64());

    // Stands in for the agent's own metrics. They are handed to the monitor because the status
    // body takes its load figures from there.
    MetricsRecord agent("agent", std::make_shared<MetricLabels>(), std::make_shared<DynamicMetricLabels>());
    agent.CreateDoubleGauge(METRIC_AGENT_CPU)->Set(0.25);
    agent.CreateIntGauge(METRIC_AGENT_MEMORY)->Set(120);
    MetricsSnapshotList snapshots;
    HarvaneMonitor::GetInstance()->SetAgentMetric(SelfMonitorMetricEvent(*agent.Collect(snapshots)));
    MetricsRecord sink("runner", std::make_shared<MetricLabels>(), std::make_shared<DynamicMetricLabels>());
    sink.CreateCounter(METRIC_IN_ITEMS_TOTAL)->Add(7);
    sink.CreateCounter("out_failed_items_total")->Add(2);
    // The name under which the monitor files the sink's record; the two counters come out as
    // HttpSinkInItemsTotal and HttpSinkOutFailed.
    HarvaneMonitor::GetInstance()->SetRunnerMetric("http_sink", SelfMonitorMetricEvent(*sink.Collect(snapshots)));

    Answer(*subscriber, "[" + Group("h:1") + "," + Group("h:2") + "]");
    auto other = Make("{}", "other");
    Answer(*other, "[" + Group("h:3") + "]");
    int32_t delay = 1;
    // Hands out 1 and 2 to the two targets of the first job and 3 to the single target of the
    // other, so that the sums below show whose delays were counted.
    for (auto* s : {subscriber.get(), other.get()}) {
        for (auto& [hash, scheduler] : s->GetScrapeSchedulers()) {
            scheduler->mScrapeDelaySeconds.store(delay++);
        }
    }
    // Only one of the two targets gets a size; the other stays as it was before any scrape.
    subscriber->GetScrapeSchedulers().begin()->second->mScrapeResponseSizeBytes.store(512);

    const std::string text = subscriber->BuildCollectorStatus();
    ASSERT_TRUE(Json::Reader().parse(text, status));
    // The JSON library's indented form, the entries per target included.
    EXPECT_EQ(status.toStyledString(), text);
    const Json::Value& info = status["AgentInfo"];
    EXPECT_DOUBLE_EQ(0.25, info["CpuUsage"].asDouble());
    EXPECT_DOUBLE_EQ(120, info["MemUsage"].asDouble());
    EXPECT_EQ(7U, info["HttpSinkInItemsTotal"].asUInt64());
    EXPECT_EQ(2U, info["HttpSinkOutFailed"].asUInt64());
    EXPECT_EQ(3U, info["ScrapeDelaySeconds"].asUInt64()); // 1 + 2 of this job
    std::map<std::string, int> sizes;
    for (const Json::Value& target : status["TargetsInfo"]) {
        sizes[target["Hash"].asString()] = target["Size"].asInt();
    }
    std::map<std::string, int> expected;
    for (auto& [hash, scheduler] : subscriber->GetScrapeSchedulers()) {
        expected[hash] = scheduler->mScrapeResponseSizeBytes.load();
    }
    EXPECT_EQ(expected, sizes);
    int unscraped = 0;
    // A size of -1 marks a target not scraped yet. Of the two targets one was given 512, so
    // exactly one is left.
    for (auto& [hash, size] : sizes) {
        unscraped += size == -1;
    }
    EXPECT_EQ(1, unscraped);

    // The total is process-wide: the other job adds its 3; the delays were taken.
    ASSERT_TRUE(Json::Reader().parse(other->BuildCollectorStatus(), status));
    // The 3 already in the total and the 3 of this job make 6.
    EXPECT_EQ(6U, status["AgentInfo"]["ScrapeDelaySeconds"].asUInt64());
    ASSERT_TRUE(Json::Reader().parse(subscriber->BuildCollectorStatus(), status));
    // Building a status takes the delays out of the schedulers. The first job's 1 and 2 are not
    // counted again, or this would be 9.
    EXPECT_EQ(6U, status["AgentInfo"]["ScrapeDelaySeconds"].asUInt64());
    // More than 4,999,999,999 ns on: reported once more, then started again.
    mSteady.Advance(5 * kSecond - 1);
    // The clock now stands 4,999,999,999 ns after the reset in SetUp. That is not yet more than
    // the bound, so this report must not restart the total.
    ASSERT_TRUE(Json::Reader().parse(subscriber->BuildCollectorStatus(), status));
    EXPECT_EQ(6U, status["AgentInfo"]["ScrapeDelaySeconds"].asUInt64());
    mSteady.Advance(1);
    // One nanosecond later, at 5,000,000,000 ns, the bound is passed. This report still gives the
    // 6 and then clears the total.
    ASSERT_TRUE(Json::Reader().parse(subscriber->BuildCollectorStatus(), status));
    EXPECT_EQ(6U, status["AgentInfo"]["ScrapeDelaySeconds"].asUInt64());
    // At the same moment as before: the total was cleared and no scheduler has a new delay, which
    // leaves 0.
    ASSERT_TRUE(Json::Reader().parse(subscriber->BuildCollectorStatus(), status));
    EXPECT_EQ(0U, status["AgentInfo"]["ScrapeDelaySeconds"].asUInt64());
}

TEST_F(TargetSubscriberTest, NothingStartsOnceCancelled) {
    auto subscriber = Make();
    subscriber->Cancel();
    // An answer can arrive after the job was cancelled. It must start no scheduler, and its tag
    // must not be held either.
    Answer(*subscriber, "[" + Group("h:1") + "]", "E1");
    EXPECT_TRUE(subscriber->GetScrapeSchedulers().empty());
    EXPECT_EQ("", subscriber->GetETag());
    subscriber->SubscribeOnce(kSteadyStart);
    subscriber->ScheduleNext();
    // Neither way of asking for a request may leave a timer event behind after Cancel.
    EXPECT_EQ(0U, mClock.PendingEvents());
}

TEST_F(TargetSubscriberTest, CancelStopsRequestsInFlightIncludingReplacedOnes) {
    auto subscriber = Make();
    subscriber->ScheduleNext();
    auto grid = mClock.NextEvent();
    // A second request is arranged while the first is still pending. The subscriber must go on
    // tracking the first, which stays valid beside it.
    subscriber->SubscribeOnce(kSteadyStart);
    auto once = mClock.NextEvent();
    ASSERT_TRUE(grid && once);
    EXPECT_TRUE(grid->IsValid());
    EXPECT_TRUE(once->IsValid());
    subscriber->Cancel();
    // Cancel has to reach both events, not just the one arranged last; otherwise the first would
    // still send its request for a job that is gone.
    EXPECT_FALSE(grid->IsValid());
    EXPECT_FALSE(once->IsValid());
}

// A job's target list grows with the cluster: one past the 1 MiB that caps the log
// service's answers is still taken whole.
TEST_F(TargetSubscriberTest, ATargetListPastTheDefaultAnswerCapIsTaken) {
    // 300 paddings of 4096 bytes are 1,228,800 bytes, past the 1,048,576 of the default cap even
    // without the rest of each group.
    constexpr int kTargets = 300;
    const std::string padding(4096, 'p');
    std::string groups;
    for (int i = 0; i < kTargets; ++i) {
        // Splitting at 250 keeps every address distinct and its parts in range: target 299 becomes
        // 10.0.1.49.
        groups += (i == 0 ? "" : ",") + Group("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":9100",
                                               R"(,"pad":")" + padding + "\"");
    }
    // Should the default cap grow, the test would no longer show anything; this stops it then.
    ASSERT_GT(groups.size(), HttpResponse::kDefaultMaxBodyBytes);
    test::FakePrometheusOperator fakeOperator;
    fakeOperator.SetTargets("node", {"[" + groups + "]", "", "ETag"});
    auto subscriber = Make("{}", "node", fakeOperator.Port());
    mClock.SetCapture(true);
    subscriber->ScheduleNext();
    auto event = mClock.NextEvent();
    ASSERT_TRUE(event && event->IsValid());
    // The request is captured, not sent at once, so the test can make sure there is exactly one
    // before handing it to the runner.
    event->Execute();
    auto captured = mClock.TakeCaptured();
    ASSERT_EQ(1U, captured.size());
    mClock.SetCapture(false);
    AsynCurlRunner::GetInstance()->AddRequest(std::move(captured.front()));
    // The completion arranges the next request once the answer is applied.
    ASSERT_TRUE(mClock.NextEventDue(kSteadyStart + 5 * kSecond));
    EXPECT_EQ(static_cast<size_t>(kTargets), subscriber->GetScrapeSchedulers().size());
}

// An operator that hands the agent ten thousand targets: those past the job's limit
// and those that cannot be scraped cost one line per cause, with an alarm for the
// refused ones; the same answer again is not read again and says nothing new.
TEST_F(TargetSubscriberTest, ManyTargetsCostOneLinePerCauseAndAnAnswerIsReadOnce) {
    // Together 10000 targets. The 6000 that cannot be scraped come first in the list and must not
    // use up the limit, so 2500 of the good ones are taken and 4000 - 2500 = 1500 refused.
    constexpr int kBadPort = 3000;
    constexpr int kBadInterval = 3000;
    constexpr int kGood = 4000;
    constexpr int kLimit = 2500;
    const int32_t savedLimit = FLAGS_prom_max_targets_per_job;
    FLAGS_prom_max_targets_per_job = kLimit;
    std::string body = "[";
    // The body starts with the bracket, so a length above 1 means that a group is already there
    // and a comma is due.
    auto add = [&body](const std::string& group) { body += (body.size() > 1 ? "," : "") + group; };
    for (int i = 0; i < kBadPort; ++i) {
        add(Group("h" + std::to_string(i) + ":0"));
    }
    for (int i = 0; i < kBadInterval; ++i) {
        add(Group("i" + std::to_string(i) + ":1", R"(,"__scrape_interval__":"10x")"));
    }
    for (int i = 0; i < kGood; ++i) {
        add(Group("g" + std::to_string(i) + ":9100"));
    }
    body += "]";
    auto subscriber = Make();
    // Drains alarms left from before, so that the count below is of this test's answers alone.
    test::TakeAlarms();
    // The first answer is read and applied; the two repeats are known as the same one and skip the
    // reading.
    for (int answer = 0; answer < 3; ++answer) {
        Answer(*subscriber, body);
    }
    // Restored before the first assertion, so a failing one that returns early cannot leave the
    // lowered limit to other tests.
    FLAGS_prom_max_targets_per_job = savedLimit;
    EXPECT_EQ(static_cast<size_t>(kLimit), subscriber->GetScrapeSchedulers().size());
    // Counted over all three answers: one line from the first, none from the repeats. The example
    // is the first target of the list with that cause.
    EXPECT_EQ(1U, mLog.Count({"prometheus targets dropped:port is no number from 1 to 65535", "job:node",
                              "targets:" + std::to_string(kBadPort), "example:h0:0"}))
        << mLog.All();
    EXPECT_EQ(1U, mLog.Count({"prometheus targets dropped:__scrape_interval__ is no duration of at most a day",
                              "targets:" + std::to_string(kBadInterval), "example:i0:1 10x"}));
    EXPECT_EQ(1U, mLog.Count({"prometheus target limit reached:the targets past the limit are refused", "job:node",
                              "limit:" + std::to_string(kLimit), "refused:" + std::to_string(kGood - kLimit)}));
    EXPECT_EQ(1U, mLog.Count({"targets removed:0", "added:" + std::to_string(kLimit)}));
    // The repeats still log their totals, one line each, with nothing removed or added.
    EXPECT_EQ(2U, mLog.Count({"targets removed:0", "added:0", "total:" + std::to_string(kLimit)}));
    EXPECT_LT(mLog.Lines().size(), 10U) << "no line per target";
    const auto alarms = test::TakeAlarms();
    // Only the refusal at the limit raises an alarm. Bad ports and intervals are told in the log
    // alone, and the repeats raise no second one.
    ASSERT_EQ(1U, alarms.size());
    EXPECT_EQ("DISCARD_DATA_ALARM", alarms[0].type);
    EXPECT_EQ("the targets past the limit of 2500 (prom_max_targets_per_job) are refused: 1500, job: node",
              alarms[0].message);
    // The status body names the admitted targets only.
    Json::Value status;
    ASSERT_TRUE(Json::Reader().parse(subscriber->BuildCollectorStatus(), status));
    EXPECT_EQ(static_cast<Json::ArrayIndex>(kLimit), status["TargetsInfo"].size());
}

// A list whose order changes keeps the targets that run, whatever their place; new ones
// come after them in list order, within the job's limit.
TEST_F(TargetSubscriberTest, AReorderedListKeepsTheRunningTargets) {
    // Puts all flags back when it goes out of scope, also after an assertion that returns early.
    gflags::FlagSaver saver;
    FLAGS_prom_max_targets_per_job = 3;
    auto list = [](const std::vector<int>& order) {
        std::string body = "[";
        for (int i : order) {
            body += (body.size() > 1 ? "," : "") + Group("h" + std::to_string(i) + ":1");
        }
        return body + "]";
    };
    // Compares by host name, as the list's order plays no part in which targets run.
    auto hosts = [](const TargetSubscriberScheduler& subscriber) {
        std::set<std::string> names;
        for (const auto& [hash, scheduler] : subscriber.GetScrapeSchedulers()) {
            names.insert(scheduler->GetHost());
        }
        return names;
    };
    auto subscriber = Make();
    Answer(*subscriber, list({1, 2, 3, 4, 5}));
    const auto first = subscriber->GetScrapeSchedulers();
    EXPECT_EQ((std::set<std::string>{"h1", "h2", "h3"}), hosts(*subscriber));
    Answer(*subscriber, list({5, 4, 3, 2, 1}));
    // Taking simply the first three of this list would give h5, h4 and h3, and would end two
    // running scrapes for nothing. The running h1, h2 and h3 go first and fill the limit.
    EXPECT_EQ((std::set<std::string>{"h1", "h2", "h3"}), hosts(*subscriber));
    EXPECT_EQ(first, subscriber->GetScrapeSchedulers()) << "the same schedulers run on";
    EXPECT_TRUE(mLog.Contains({"targets removed:0", "added:0", "total:3"})) << mLog.All();
    // One gone: its place goes to the first new one of the list.
    Answer(*subscriber, list({5, 4, 3, 1}));
    // h1 and h3 run on and h2 is gone, which frees one of the three places. h5 takes it, as it
    // stands before h4 in the list.
    EXPECT_EQ((std::set<std::string>{"h1", "h3", "h5"}), hosts(*subscriber));
}

// The jobs of the agent together scrape at most prom_max_targets: a job that comes while
// another holds them all gets none at first, the other gives back what passes its fair
// share at its next list, and the newcomer takes that at its next; the sum never passes
// the bound on the way.
TEST_F(TargetSubscriberTest, JobsShareTheAgentWideTargetBound) {
    gflags::FlagSaver saver;
    // Small enough to trace by hand, and below the sum of what the jobs ask for.
    FLAGS_prom_max_targets = 10;
    auto list = [](const std::string& prefix, int count) {
        std::string body = "[";
        for (int i = 0; i < count; ++i) {
            body += (body.size() > 1 ? "," : "") + Group(prefix + std::to_string(i) + ":1");
        }
        return body + "]";
    };
    auto a = Make("{}", "a");
    auto b = Make("{}", "b");
    auto c = Make("{}", "c");
    struct Step {
        TargetSubscriberScheduler* job;
        std::string body;
        // The schedulers of every job, not only of the one answered: a job's count may change only
        // at its own list.
        size_t a, b, c; // held after the step
    } steps[] = {
        {a.get(), list("a", 12), 10, 0, 0},
        {b.get(), list("b", 8), 10, 0, 0},
        {a.get(), list("a", 12), 5, 0, 0},
        {b.get(), list("b", 8), 5, 5, 0},
        {c.get(), list("c", 2), 5, 5, 0},
        {a.get(), list("a", 12), 4, 5, 0},
        {b.get(), list("b", 8), 4, 4, 0},
        {c.get(), list("c", 2), 4, 4, 2},
        {c.get(), list("c", 2), 4, 4, 2},
    };
    // Job a first takes all 10, so b gets nothing. With two jobs the fair share is 5, so a falls
    // to 5 at its next list and b then takes 5. When c comes wanting 2, that small want is met
    // whole and the other 8 are split 4 and 4. Nothing is free for c yet: a goes down to 4, then
    // b, and only then does c get its 2. The last step repeats c's list and changes nothing.
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = steps[i];
        Answer(*step.job, step.body);
        const size_t held[] = {a->GetScrapeSchedulers().size(), b->GetScrapeSchedulers().size(),
                               c->GetScrapeSchedulers().size()};
        EXPECT_EQ(step.a, held[0]);
        EXPECT_EQ(step.b, held[1]);
        EXPECT_EQ(step.c, held[2]);
        // Checked after every step, since a bound that holds only once the shares have settled
        // would still let the agent scrape too much on the way.
        EXPECT_LE(held[0] + held[1] + held[2], 10U);
    }
    EXPECT_TRUE(mLog.Contains({"prometheus target limit reached", "job:b", "of:prom_max_targets"})) << mLog.All();
}

// A malformed answer is refused once; the same answer again says nothing more, and a
// good one after it is taken.
TEST_F(TargetSubscriberTest, ARefusedAnswerIsToldOnce) {
    auto subscriber = Make();
    for (int answer = 0; answer < 3; ++answer) {
        Answer(*subscriber, R"([{"targets":[1]}])");
    }
    // The refused answer is remembered by its content, so the two repeats are recognised and not
    // reported again.
    EXPECT_EQ(1U, mLog.Count({"Invalid target item found"}));
    Answer(*subscriber, "[" + Group("h:1") + "]");
    // The memory of the refused answer must not stand in the way of a different one.
    EXPECT_EQ(1U, subscriber->GetScrapeSchedulers().size());
}

// Past the kept part of a longer answer, the targets are refused and said so; those of
// the kept part are scraped.
TEST_F(TargetSubscriberTest, AnAnswerPastTheCapKeepsItsFirstTargets) {
    std::string body = "[";
    for (int i = 0; i < 100; ++i) {
        body += (i == 0 ? "" : ",") + Group("h" + std::to_string(i) + ":1");
    }
    body += "]";
    // Five bytes into the group of h10, so h0 to h9 are whole and h10 is cut off. The search is
    // for the whole group text, which no earlier group contains.
    const size_t cap = body.find(Group("h10:1")) + 5; // inside the eleventh group
    HttpResponse response = TargetListBody::MakeResponse(cap);
    response.SetStatusCode(200);
    // As libcurl delivers it, in pieces.
    for (size_t at = 0; at < body.size(); at += 7) {
        std::string piece = body.substr(at, 7);
        // Bytes past the cap still count as taken; they go into the total and the digest, though
        // not into the kept text.
        ASSERT_EQ(piece.size(), response.GetWriteCallback()(piece.data(), 1, piece.size(), response.GetBodySink()));
    }
    auto subscriber = Make();
    test::TakeAlarms();
    // Called directly, as Answer would build a plain string body without a cap.
    subscriber->OnSubscription(response, 0);
    // The ten whole groups are used although the text ends inside the eleventh. The cut is known
    // to come from the cap, so it is not treated as malformed JSON.
    EXPECT_EQ(10U, subscriber->GetScrapeSchedulers().size());
    EXPECT_TRUE(mLog.Contains({"prometheus target list too long:the targets after the kept part are refused",
                               "bytes:" + std::to_string(body.size()), "kept bytes:" + std::to_string(cap),
                               "targets read:10"}))
        << mLog.All();
    EXPECT_EQ(1U, test::TakeAlarms().size());
}

// A long list in effect is only hashed at the next requests, not kept; one that differs
// is asked for again at once, kept and taken.
TEST_F(TargetSubscriberTest, ALongListInEffectIsOnlyHashedUntilItChanges) {
    const std::string padding(4096, 'p');
    // Each list is a prefix of the longer one apart from the closing bracket, so going from 300 to
    // 299 removes one target and adds none.
    auto list = [&](int targets) {
        std::string groups;
        for (int i = 0; i < targets; ++i) {
            groups += (i == 0 ? "" : ",") + Group("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)
                                                      + ":9100",
                                                  R"(,"pad":")" + padding + "\"");
        }
        return "[" + groups + "]";
    };
    // Below this size the list would be kept at every request, and the checks on hashing would not
    // apply.
    ASSERT_GT(list(300).size(), TargetSubscriberScheduler::kHashOnlyListBytes);
    test::FakePrometheusOperator fakeOperator;
    fakeOperator.SetTargets("node", {list(300), "", "ETag"});
    auto subscriber = Make("{}", "node", fakeOperator.Port());
    // Sends the request of a due event; whether its answer is kept.
    auto send = [&](std::unique_ptr<TimerEvent> event) {
        EXPECT_TRUE(event && event->IsValid());
        // Capturing the request lets the test see whether its response is set up to keep the body.
        // That has to be read before the request is moved to the runner.
        mClock.SetCapture(true);
        event->Execute();
        auto captured = mClock.TakeCaptured();
        mClock.SetCapture(false);
        EXPECT_EQ(1U, captured.size());
        const TargetListBody* body = TargetListBody::Of(captured.front()->mResponse);
        const bool kept = body != nullptr && body->Kept();
        AsynCurlRunner::GetInstance()->AddRequest(std::move(captured.front()));
        return kept;
    };
    subscriber->ScheduleNext();
    // No list is in effect yet, so the first answer has to be kept to be read.
    EXPECT_TRUE(send(mClock.NextEvent()));
    auto grid = mClock.NextEventDue(kSteadyStart + 5 * kSecond);
    EXPECT_EQ(300U, subscriber->GetScrapeSchedulers().size());
    // The list is long and in effect now, so the next request only hashes the answer to compare
    // it.
    EXPECT_FALSE(send(std::move(grid)));
    grid = mClock.NextEventDue(kSteadyStart + 10 * kSecond);
    // The digest matched, so the targets run on without the text having been kept.
    EXPECT_TRUE(mLog.Contains({"targets removed:0", "added:0", "total:300"}));

    fakeOperator.SetTargets("node", {list(299), "", "ETag"});
    // This request was arranged to hash only. It finds another digest but has no text to read the
    // new targets from, so the list must be fetched once more.
    EXPECT_FALSE(send(std::move(grid)));
    // At once, before the next point of the grid.
    EXPECT_TRUE(send(mClock.NextEventDue(kSteadyStart)));
    // Polled, because this time the test does not wait for the event that marks the end of the
    // request.
    EXPECT_TRUE(test::WaitUntil([&] { return subscriber->GetScrapeSchedulers().size() == 299; },
                                std::chrono::seconds(20)));
    EXPECT_TRUE(mLog.Contains({"targets removed:1", "added:0", "total:299"}));
}

} // namespace ferrow
