/*
 * Tests the runner that takes scrape jobs from pipelines, registers the agent with the operator
 * and unregisters it on Stop. Jobs run on fake clocks: a job handed over leaves its timer events
 * in mClock, where a test counts them, checks their due times or executes them itself.
 * Registration and unregistration send real requests to a fake operator on loopback, and their
 * pauses go through GateSleeper. Progress is read from the runner's gauges and counters, captured
 * log lines and the requests the operator received. The HTTP runner, the timer and the try-count
 * flag are process-wide, so TearDown stops or restores them.
 */
#include "prometheus/PrometheusInputRunner.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineManager.h"
#include "common/http/AsynCurlRunner.h"
#include "common/timer/Timer.h"
#include "common/timer/TimerEvent.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "monitor/Monitor.h"
#include "monitor/metric_models/MetricConstants.h"
#include "prometheus/PromClock.h"
#include "prometheus/schedulers/TargetSubscriberScheduler.h"
#include "test/prometheus/ScrapeTestClock.h"
#include "test/support/ChildProcess.h"
#include "test/support/FakeClock.h"
#include "test/support/FakePrometheusOperator.h"
#include "test/support/LogCapture.h"
#include "test/support/MetricSnapshot.h"
#include "test/support/RecordingAsynRequest.h"

DECLARE_int32(default_http_request_max_try_cnt);

namespace ferrow {

namespace {

using std::chrono::seconds;

using test::kSecond;
using test::kSteadyStart;
using test::kWallStart;

// The pauses of the operator tasks: counted, and held while the gate is closed.
class GateSleeper {
public:
    // The returned function ignores the length it is asked to pause: with the gate open it returns
    // at once, so retries cost no real time. It captures this, so the GateSleeper must outlive the
    // runner that holds it; the fixture owns the one, each test body the other.
    Sleeper AsSleeper() {
        return [this](std::chrono::system_clock::duration) {
            std::unique_lock<std::mutex> lock(mMutex);
            // Counted before the wait, so WaitEntered can see a pause that is still being held.
            ++mEntered;
            mCv.notify_all();
            // The wait gives up mMutex while it blocks; otherwise Open and Entered could not get
            // in during a held pause.
            mCv.wait(lock, [&] { return mOpen; });
        };
    }
    void Close() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = false;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mOpen = true;
        }
        mCv.notify_all();
    }
    // Returns false after 30 s instead of blocking for good, so a pause that never comes fails the
    // test's assertion.
    bool WaitEntered(size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, seconds(30), [&] { return mEntered >= count; });
    }
    size_t Entered() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntered;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    // Total since construction; neither Close nor Open resets it, so a test that compares it
    // exactly counts the pauses of registration and unregistration together.
    size_t mEntered = 0;
    bool mOpen = true;
};

// Runners on fake clocks whose timer events the test keeps; requests that the test
// fires go through the real HTTP runner.
class PrometheusInputRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The flag outlives the fixture, so its value is kept here and put back in TearDown; a
        // later test in the same process would otherwise run with 1.
        mSavedMaxTry = FLAGS_default_http_request_max_try_cnt;
        FLAGS_default_http_request_max_try_cnt = 1;
    }
    void TearDown() override {
        // By now the runner, a local of the test body, is destroyed. The events the clock still
        // keeps go first, before the HTTP runner and the timer are stopped.
        mClock.DropEvents();
        AsynCurlRunner::GetInstance()->Stop();
        Timer::GetInstance()->Stop();
        FLAGS_default_http_request_max_try_cnt = mSavedMaxTry;
    }

    // Options for a runner that talks to a fake operator on loopback. The time-out of 1 s keeps
    // attempts against a hanging operator short, and the pauses between attempts go to mSleeper.
    // Tests that pass {} instead get a runner without these settings.
    PrometheusInputRunner::Options OperatorOptions(int port, const std::string& pod = "agent-0") {
        PrometheusInputRunner::Options options;
        options.operatorHost = "127.0.0.1";
        options.operatorPort = port;
        options.podName = pod;
        options.sleeper = mSleeper.AsSleeper();
        options.operatorTimeoutSeconds = 1;
        return options;
    }

    static std::shared_ptr<TargetSubscriberScheduler> Subscriber(const std::string& job) {
        Json::Value config;
        config["job_name"] = job;
        auto subscriber = std::make_shared<TargetSubscriberScheduler>();
        EXPECT_TRUE(subscriber->Init(config));
        return subscriber;
    }
    static MetricLabels PipelineLabels(const std::string& pipeline) { return {{"pipeline_name", pipeline}}; }

    // Gives -1 for a gauge the record does not have, so a missing gauge cannot pass for one that
    // stands at 0.
    static int64_t Gauge(const PrometheusInputRunner& runner, const std::string& name) {
        for (const auto& gauge : runner.GetMetricsRecordRef()->GetIntGauges()) {
            if (gauge->GetName() == name) {
                return static_cast<int64_t>(gauge->GetValue());
            }
        }
        return -1;
    }
    // Gives 0 for a counter that is not in the record as well as for one at 0; that the retry
    // counter exists is checked by RecordLabelsAndMetricsInOrder.
    static uint64_t Counter(const PrometheusInputRunner& runner, const std::string& name) {
        for (const auto& counter : runner.GetMetricsRecordRef()->GetCounters()) {
            if (counter->GetName() == name) {
                return counter->GetValue();
            }
        }
        return 0;
    }

    // Swapped in before any thread of the test starts and out after they stopped.
    test::LogCapture mLog;
    test::ScrapeTestClock mClock{kSteadyStart, kWallStart};
    GateSleeper mSleeper;
    int32_t mSavedMaxTry = 3;
};

} // namespace

TEST_F(PrometheusInputRunnerTest, ProjectLabelListsDistinctProjectsInJobOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> jobs; // job, project
        std::string projects;
    };
    const Case cases[] = {
        {"job order, not project order", {{"a", "p2"}, {"b", "p1"}}, "p2 p1"},
        {"one project twice", {{"a", "p"}, {"b", "p"}}, "p"},
        {"no jobs", {}, ""},
        {"an empty project first adds nothing", {{"a", ""}, {"b", "p"}}, "p"},
        {"an empty project later adds a space", {{"a", "p"}, {"b", ""}}, "p "},
    };
    // The last two cases show how the text is joined: a space goes in only once there is text
    // before it. An empty project followed by "p" gives "p", while "p" followed by an empty one
    // gives "p" and a trailing space.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrometheusInputRunner runner({});
        for (const auto& [job, project] : c.jobs) {
            runner.UpdateScrapeInput(Subscriber(job), {}, project);
        }
        EXPECT_EQ(c.projects, runner.GetJobProjects());
        // Both names are removed in every case, also in the one without jobs, where neither is
        // known to the runner.
        runner.RemoveScrapeInput("a");
        runner.RemoveScrapeInput("b");
    }
}

TEST_F(PrometheusInputRunnerTest, HandOverReplaceAndRemove) {
    PrometheusInputRunner runner({});
    EXPECT_FALSE(runner.HasRegisteredPlugins());
    auto first = Subscriber("node");
    runner.UpdateScrapeInput(first, PipelineLabels("A"), "p");
    EXPECT_TRUE(runner.HasRegisteredPlugins());
    EXPECT_EQ(1, Gauge(runner, "jobs_total"));
    // Prepared and started: its first request is on the timer within 5 s.
    ASSERT_EQ(1U, mClock.PendingEvents());
    // NextEvent is dereferenced here, which the check for one pending event above allows. The due
    // time is on the steady clock, so it is compared with kSteadyStart and not with the wall
    // clock.
    const int64_t due = test::ScrapeTestClock::DueNs(*mClock.NextEvent());
    EXPECT_GE(due, kSteadyStart);
    EXPECT_LE(due, kSteadyStart + 5 * kSecond);

    mLog.Clear();
    auto second = Subscriber("node");
    // The same job name again replaces the entry: the first subscriber is cancelled, the second
    // runs, and the gauge stays at 1 instead of rising to 2.
    runner.UpdateScrapeInput(second, PipelineLabels("A"), "p");
    EXPECT_TRUE(first->IsCancelled());
    EXPECT_FALSE(second->IsCancelled());
    EXPECT_EQ(second, runner.GetSubscriber("node"));
    EXPECT_EQ(1, Gauge(runner, "jobs_total"));
    EXPECT_FALSE(mLog.Contains({"prometheus job taken over"})) << "same pipeline";

    // Removing a name the runner does not know changes neither the gauge, the project list nor the
    // running job.
    runner.RemoveScrapeInput("unknown");
    EXPECT_EQ(1, Gauge(runner, "jobs_total"));
    EXPECT_EQ("p", runner.GetJobProjects());
    EXPECT_FALSE(second->IsCancelled());

    runner.RemoveScrapeInput("node");
    EXPECT_TRUE(second->IsCancelled());
    EXPECT_FALSE(runner.HasRegisteredPlugins());
    EXPECT_EQ(0, Gauge(runner, "jobs_total"));
    EXPECT_EQ("", runner.GetJobProjects());
}

TEST_F(PrometheusInputRunnerTest, RemovalByOwnerLeavesAJobTakenOverByAnotherPipeline) {
    PrometheusInputRunner runner({});
    mLog.Clear();
    auto a = Subscriber("node");
    auto b = Subscriber("node");
    std::weak_ptr<TargetSubscriberScheduler> aOwner = a;
    std::weak_ptr<TargetSubscriberScheduler> bOwner = b;
    // The subscribers are moved in and only weak pointers stay behind, so the test does not keep
    // them alive. That b can still be locked further down shows that the runner holds it.
    runner.UpdateScrapeInput(std::move(a), PipelineLabels("A"), "pa");
    runner.UpdateScrapeInput(std::move(b), PipelineLabels("B"), "pb");
    EXPECT_EQ(1U, mLog.Count({"prometheus job taken over", "job:node", "prev pipeline:A", "curr pipeline:B"}))
        << mLog.All();

    // Pipeline A cleans up late: the job's name still matches, but the entry now belongs to b, so
    // the call returns false and b keeps running. Without the owner check, A's removal would end
    // B's job.
    EXPECT_FALSE(runner.RemoveScrapeInput("node", aOwner));
    ASSERT_FALSE(bOwner.expired());
    EXPECT_FALSE(bOwner.lock()->IsCancelled());
    EXPECT_EQ(1, Gauge(runner, "jobs_total"));
    EXPECT_EQ("pb", runner.GetJobProjects());
    // The reverse mismatch: the owner is right but the job name is not, so nothing is removed.
    EXPECT_FALSE(runner.RemoveScrapeInput("other", bOwner));

    // A strong reference taken before the removal, because the runner gives up its own and
    // IsCancelled could not be asked afterwards.
    auto held = bOwner.lock();
    EXPECT_TRUE(runner.RemoveScrapeInput("node", bOwner));
    EXPECT_TRUE(held->IsCancelled());
    EXPECT_EQ(0, Gauge(runner, "jobs_total"));
    EXPECT_EQ("", runner.GetJobProjects());
    held.reset();

    // The replacement order: the old pipeline's job goes before the new one comes.
    mLog.Clear();
    auto c = Subscriber("node");
    std::weak_ptr<TargetSubscriberScheduler> cOwner = c;
    runner.UpdateScrapeInput(std::move(c), PipelineLabels("C"), "pc");
    EXPECT_TRUE(runner.RemoveScrapeInput("node", cOwner));
    // Freed, and another made perhaps at its address: the old identity never matches.
    ASSERT_TRUE(cOwner.expired());
    runner.UpdateScrapeInput(Subscriber("node"), PipelineLabels("D"), "pd");
    EXPECT_FALSE(runner.RemoveScrapeInput("node", cOwner));
    EXPECT_TRUE(runner.HasRegisteredPlugins());
    EXPECT_FALSE(mLog.Contains({"prometheus job taken over"})) << mLog.All();
    runner.RemoveScrapeInput("node");
}

TEST_F(PrometheusInputRunnerTest, RecordLabelsAndMetricsInOrder) {
    // Init is called only when no id is set yet, as another test in the process may have done it.
    // The expected labels read the id back instead of assuming "instance-1".
    if (HarvaneMonitor::GetInstance()->GetInstanceId().empty()) {
        HarvaneMonitor::GetInstance()->Init("instance-1", "uuid-1");
    }
    PrometheusInputRunner runner({"operator.test", 9999, "agent-7", nullptr, 1});
    runner.UpdateScrapeInput(Subscriber("a"), {}, "p");
    test::MetricSnapshot snapshot;
    // The host name is used by this test alone in the file, which tells its record from those of
    // other runners.
    const MetricsRecordSnapshot* record = snapshot.Find(METRIC_CATEGORY_RUNNER, "service_host", "operator.test");
    ASSERT_NE(nullptr, record);
    const MetricLabels expected = {{"runner_name", "prometheus_runner"},
                                   {"instance_id", HarvaneMonitor::GetInstance()->GetInstanceId()},
                                   {"pod_name", "agent-7"},
                                   {"service_host", "operator.test"},
                                   {"service_port", "9999"}};
    // Compares the whole list, so the order of the labels counts as well as their values.
    EXPECT_EQ(expected, *record->GetLabels());
    ASSERT_EQ(1U, record->GetDynamicLabels()->size());
    EXPECT_EQ("project", record->GetDynamicLabels()->front().first);
    // A dynamic label holds a function, not a text: calling it yields the project list, here that
    // of the single job "a".
    EXPECT_EQ("p", record->GetDynamicLabels()->front().second());
    std::vector<std::string> gauges;
    for (const auto& gauge : record->GetIntGauges()) {
        gauges.push_back(gauge->GetName());
    }
    EXPECT_EQ((std::vector<std::string>{"client_register_state", "jobs_total"}), gauges);
    EXPECT_EQ((std::vector<std::string>{"client_register_retry_total"}), test::MetricSnapshot::ValueNames(*record));
    // With value_or a missing gauge reads as 0 and fails the comparison, where dereferencing an
    // empty optional would be undefined.
    EXPECT_EQ(1U, test::MetricSnapshot::IntGaugeValue(*record, "jobs_total").value_or(0));
    runner.RemoveScrapeInput("a");
}

TEST_F(PrometheusInputRunnerTest, ARunnerJoinsTheRunnerListAndLeavesIt) {
    // Bound by reference so that size() follows the live list. The inner block ends the runner's
    // life, which shows that its destructor takes it off the list again.
    const auto& runners = CollectionPipelineManager::GetInstance()->GetInputRunners();
    const size_t before = runners.size();
    {
        PrometheusInputRunner runner({});
        ASSERT_EQ(before + 1, runners.size());
        EXPECT_EQ(&runner, runners.back());
    }
    EXPECT_EQ(before, runners.size());
}

TEST_F(PrometheusInputRunnerTest, EventGCRunsThePoolCollection) {
    PrometheusInputRunner runner({});
    EventPool& pool = runner.GetEventPool();
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    std::vector<std::unique_ptr<LogEvent>> taken;
    for (int i = 0; i < 3; ++i) {
        taken.push_back(pool.AcquireLogEvent(&group));
    }
    for (auto& event : taken) {
        event->Reset();
    }
    pool.Release(std::move(taken));
    // Confirms that the three events reached the pool; without it, the 0 after the collection
    // could also mean that nothing had been released into it.
    ASSERT_EQ(3U, pool.FreeCount(PipelineEvent::Type::LOG));
    // A new pool's first collection pass is due at once.
    runner.EventGC();
    EXPECT_EQ(0U, pool.FreeCount(PipelineEvent::Type::LOG));
}

TEST_F(PrometheusInputRunnerTest, WithoutOperatorNothingIsSentAndInitStartsOnce) {
    test::FakePrometheusOperator fakeOperator;
    mLog.Clear();
    PrometheusInputRunner::Options options = OperatorOptions(fakeOperator.Port());
    // Only the host is cleared. The port still leads to a listening fake operator, so a request
    // sent to loopback in spite of the empty host would show in its request count.
    options.operatorHost.clear();
    PrometheusInputRunner runner(options);
    runner.Init();
    runner.Init();
    runner.UpdateScrapeInput(Subscriber("a"), {}, "");
    // Job "a" is not removed by hand: Stop itself drops it, as HasRegisteredPlugins shows at the
    // end. The second Stop logs nothing more.
    runner.Stop();
    runner.Stop();
    EXPECT_EQ(1U, mLog.Count({"PrometheusInputRunner:Start"}));
    EXPECT_EQ(1U, mLog.Count({"PrometheusInputRunner:Stop"}));
    EXPECT_FALSE(mLog.Contains({"PrometheusInputRunner:unregister"}));
    EXPECT_EQ(0U, fakeOperator.Server().RequestCount());
    EXPECT_EQ(0, Gauge(runner, "client_register_state"));
    EXPECT_FALSE(runner.HasRegisteredPlugins());
}

TEST_F(PrometheusInputRunnerTest, InitAfterStopStartsTheHttpRunnerAndANewRegistration) {
    test::FakePrometheusOperator fakeOperator;
    PrometheusInputRunner runner(OperatorOptions(fakeOperator.Port()));
    runner.Init();
    // A second Init while running must not register again; the count of one after Stop covers both
    // calls.
    runner.Init();
    ASSERT_TRUE(test::WaitUntil([&] { return Gauge(runner, "client_register_state") == 1; }, seconds(30)));
    runner.Stop();
    EXPECT_EQ(1U, fakeOperator.Count("/register_collector"));
    EXPECT_EQ(1U, fakeOperator.Count("/unregister_collector"));
    runner.Init();
    ASSERT_TRUE(test::WaitUntil([&] { return Gauge(runner, "client_register_state") == 1; }, seconds(30)));
    EXPECT_EQ(2U, fakeOperator.Count("/register_collector"));
    // A request put straight on the shared HTTP runner completes only if that runner is working,
    // so this shows that Init started it again after Stop.
    auto log = std::make_shared<test::CompletionLog>();
    AsynCurlRunner::GetInstance()->AddRequest(
        std::make_unique<test::RecordingAsynRequest>(log, 1, fakeOperator.Port(), test::RecordingAsynRequest::Options{}));
    EXPECT_TRUE(log->WaitFor(1, std::chrono::milliseconds(30000)));
    runner.Stop();
}

TEST_F(PrometheusInputRunnerTest, RegistrationRetriesThenSubscribesEveryJobAtOnce) {
    test::FakePrometheusOperator fakeOperator;
    // Ten failures and then a success: 11 register requests, 10 retries counted and 10 pauses, but
    // a single log line for the whole run of failures.
    std::vector<test::HttpReply> replies(10, test::HttpReply(500));
    replies.emplace_back(200, std::vector<std::pair<std::string, std::string>>{},
                         R"({"unRegisterMs":"1700000005000"})");
    fakeOperator.ScriptRegister(replies);
    PrometheusInputRunner runner(OperatorOptions(fakeOperator.Port()));
    runner.UpdateScrapeInput(Subscriber("a"), {}, "");
    runner.UpdateScrapeInput(Subscriber("b"), {}, "");
    // Clears the first requests that the two hand-overs left on the clock. They may be due from
    // now to 5 s on, and one due now would be mistaken below for a request made by the
    // registration.
    mClock.TakeEventsDue(-1);
    mLog.Clear();
    runner.Init();
    ASSERT_TRUE(test::WaitUntil([&] { return Gauge(runner, "client_register_state") == 1; }, seconds(30)));
    // One discovery request per job, due now; the task schedules them right after it
    // sets the state, so they are gathered as they come.
    std::vector<std::unique_ptr<TimerEvent>> due;
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            for (auto& event : mClock.TakeEventsDue(kSteadyStart)) {
                due.push_back(std::move(event));
            }
            return due.size() >= 2;
        },
        seconds(30)));
    ASSERT_EQ(2U, due.size());
    EXPECT_EQ(11U, fakeOperator.Count("/register_collector"));
    EXPECT_EQ(10U, Counter(runner, "client_register_retry_total"));
    EXPECT_EQ(1U, mLog.Count({"register failed, retried"})) << mLog.All();
    EXPECT_TRUE(mLog.Contains({"register failed, retried:10", "statusCode:500"}));
    // The time kept is one second before the one the operator sent: 1700000005000 - 1000 =
    // 1700000004000.
    EXPECT_EQ(1700000004000U, runner.GetUnregisterTimeMs());
    EXPECT_TRUE(mLog.Contains({"unRegisterMs:1700000004000"}));
    EXPECT_TRUE(mLog.Contains({"Register Success:agent-0"}));
    EXPECT_EQ(10U, mSleeper.Entered());

    // The clock only keeps events, so the test executes them in the timer's place. Each sends one
    // discovery request, which brings the operator's total to 11 + 2 = 13.
    for (auto& event : due) {
        ASSERT_TRUE(event->IsValid());
        event->Execute();
    }
    ASSERT_TRUE(fakeOperator.Server().WaitForRequests(11 + 2, std::chrono::milliseconds(30000)));
    EXPECT_EQ(1U, fakeOperator.Count("/jobs/a/targets"));
    EXPECT_EQ(1U, fakeOperator.Count("/jobs/b/targets"));
    runner.Stop();
    EXPECT_EQ(0, Gauge(runner, "client_register_state"));
    EXPECT_TRUE(mLog.Contains({"Unregister Success:agent-0"}));
}

// Each case registers twice with the same runner. The first reply, "5000", leaves 4000; the second
// is the one under test, so 4000 at the end means that the old value was kept, and 0 that it was
// overwritten.
TEST_F(PrometheusInputRunnerTest, RegistrationReplies) {
    struct Case {
        const char* name;
        test::HttpReply reply;
        uint64_t unregisterMs; // after the second registration; the first left 4000
        bool registered;
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
    };
    const std::vector<std::pair<std::string, std::string>> none;
    // The error offset counts from 0: in the body with the password, the stray x stands at 21,
    // after the 20 characters up to the closing quote and a space. An empty text gives plain 0,
    // with no second taken off.
    const Case cases[] = {
        {"a numeric member is ignored", {200, none, R"({"unRegisterMs":5000})"}, 4000, true, {}, {"unRegisterMs"}},
        {"an empty text sets 0", {200, none, R"({"unRegisterMs":""})"}, 0, true, {}, {"unRegisterMs"}},
        {"an empty body succeeds", {200, none, ""}, 4000, true, {}, {"unRegisterMs"}},
        // md5 of the bodies computed apart: python3 -c 'import hashlib; print(hashlib.md5(b"not json").hexdigest())'
        {"a body that is no JSON succeeds, told by size, digest and offset", {200, none, "not json"}, 4000, true,
         {"register failed, parse response failed:", "\tsize:8\tmd5:83E12CC6068A0F3C5555BE0D55FB01BB\terror offset:0"},
         {"not json"}},
        {"an answer that is no JSON is never quoted", {200, none, R"({"password":"s3cret" x})"}, 4000, true,
         {"\tmd5:BF08442A1300D2DA98D147134667F96C\terror offset:21"}, {"s3cret"}},
        {"a JSON array succeeds", {200, none, "[1]"}, 4000, true, {}, {"parse response failed"}},
        {"a text that does not convert ends the task", {200, none, R"({"unRegisterMs":"12x"})"}, 4000, false, {},
         {"Register Success"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakePrometheusOperator fakeOperator;
        fakeOperator.ScriptRegister({test::HttpReply(200, none, R"({"unRegisterMs":"5000"})"), c.reply});
        PrometheusInputRunner runner(OperatorOptions(fakeOperator.Port()));
        runner.Init();
        ASSERT_TRUE(test::WaitUntil([&] { return Gauge(runner, "client_register_state") == 1; }, seconds(30)));
        runner.Stop();
        ASSERT_EQ(4000U, runner.GetUnregisterTimeMs());
        runner.UpdateScrapeInput(Subscriber("a"), {}, "");
        // Takes the event of the hand-over just made, so that the count after the second
        // registration covers only what the registration scheduled.
        mClock.TakeEventsDue(-1);

        mLog.Clear();
        runner.Init();
        // The third request is the second registration, after the first one and its
        // unregistration. For the reply that does not convert this is the only thing to wait for,
        // since the state never becomes 1.
        ASSERT_TRUE(fakeOperator.Server().WaitForRequests(3, std::chrono::milliseconds(30000)));
        if (c.registered) {
            ASSERT_TRUE(test::WaitUntil([&] { return Gauge(runner, "client_register_state") == 1; }, seconds(30)));
        }
        runner.Stop();
        EXPECT_EQ(2U, fakeOperator.Count("/register_collector"));
        EXPECT_EQ(c.unregisterMs, runner.GetUnregisterTimeMs());
        EXPECT_EQ(c.registered, mLog.Contains({"Register Success"}));
        // A registration that ends on its reply asks the job for targets at once.
        EXPECT_EQ(c.registered ? 1U : 0U, mClock.TakeEventsDue(kSteadyStart).size());
        for (const auto& parts : c.logged) {
            EXPECT_TRUE(mLog.Contains({parts})) << parts << "\n" << mLog.All();
        }
        for (const auto& parts : c.notLogged) {
            EXPECT_FALSE(mLog.Contains({parts})) << parts << "\n" << mLog.All();
        }
        // An answer with status 200 is not tried again, whatever its body; this holds for the
        // failed conversion too.
        EXPECT_EQ(0U, Counter(runner, "client_register_retry_total"));
    }
}

TEST_F(PrometheusInputRunnerTest, AnEmptyPodNameIsSentAsIs) {
    test::FakePrometheusOperator fakeOperator;
    PrometheusInputRunner runner(OperatorOptions(fakeOperator.Port(), ""));
    runner.Init();
    ASSERT_TRUE(test::WaitUntil([&] { return Gauge(runner, "client_register_state") == 1; }, seconds(30)));
    // Stop comes before the requests are read because it is what sends the unregistration.
    runner.Stop();
    for (const char* path : {"/register_collector", "/unregister_collector"}) {
        auto requests = fakeOperator.Requests(path);
        ASSERT_EQ(1U, requests.size()) << path;
        EXPECT_EQ("GET", requests[0].method);
        // The parameter is present with an empty value; it is not left out of the query.
        EXPECT_EQ("pod_name=", test::FakePrometheusOperator::QueryOf(requests[0].target));
        EXPECT_EQ("", requests[0].body);
    }
}

TEST_F(PrometheusInputRunnerTest, StopWhileRegistrationRetriesEndsItThenUnregisters) {
    test::FakePrometheusOperator fakeOperator;
    fakeOperator.ScriptRegister({}, test::HttpReply(503));
    PrometheusInputRunner runner(OperatorOptions(fakeOperator.Port()));
    // Closed before Init, so the very first pause after a 503 is held and the task stays between
    // two attempts while Stop runs.
    mSleeper.Close();
    mLog.Clear();
    runner.Init();
    ASSERT_TRUE(mSleeper.WaitEntered(1));
    // Stop blocks until the gate opens, so it needs a thread of its own. The future is declared
    // after the runner and therefore destroyed first; its destructor waits for Stop to return
    // while the runner still exists.
    auto stopped = std::async(std::launch::async, [&] { runner.Stop(); });
    // Stop gives up waiting for the pausing task and goes on to unregister, which
    // waits for the task's end.
    ASSERT_TRUE(test::WaitUntil([&] { return mLog.Contains({"PrometheusInputRunner:unregister"}); }, seconds(30)));
    EXPECT_EQ(0U, fakeOperator.Count("/unregister_collector"));
    mSleeper.Open();
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(seconds(60)));
    // Still one registration: once its pause ends, the task finishes instead of trying again. The
    // unregistration is then the second and last request.
    EXPECT_EQ(1U, fakeOperator.Count("/register_collector"));
    const auto all = fakeOperator.Server().Requests();
    ASSERT_EQ(2U, all.size());
    EXPECT_EQ("/unregister_collector", test::FakePrometheusOperator::PathOf(all[1].target));
    EXPECT_EQ(0, Gauge(runner, "client_register_state"));
}

TEST_F(PrometheusInputRunnerTest, UnregistrationGivesUpAfterThreeFailures) {
    test::FakePrometheusOperator fakeOperator;
    fakeOperator.ScriptUnregister({}, test::HttpReply(500));
    PrometheusInputRunner runner(OperatorOptions(fakeOperator.Port()));
    runner.Init();
    ASSERT_TRUE(test::WaitUntil([&] { return Gauge(runner, "client_register_state") == 1; }, seconds(30)));
    mLog.Clear();
    runner.Stop();
    EXPECT_EQ(3U, fakeOperator.Count("/unregister_collector"));
    EXPECT_EQ(3U, mLog.Count({"unregister failed, statusCode:500"})) << mLog.All();
    // One pause for each failed attempt, the last one included; the registration succeeded at once
    // and added none.
    EXPECT_EQ(3U, mSleeper.Entered());
    // The state goes back to 0 only when the operator accepts the unregistration. After three
    // refusals the runner has stopped, but the gauge still shows it as registered.
    EXPECT_EQ(1, Gauge(runner, "client_register_state"));
}

TEST_F(PrometheusInputRunnerTest, AHangingOperatorBoundsStop) {
    test::FakePrometheusOperator fakeOperator;
    fakeOperator.SetHang(true);
    PrometheusInputRunner runner(OperatorOptions(fakeOperator.Port()));
    mLog.Clear();
    runner.Init();
    ASSERT_TRUE(fakeOperator.Server().WaitForRequests(1, std::chrono::milliseconds(30000)));
    // Run on another thread so that wait_for can put a limit on it. The attempts time out after 1
    // s each and the open gate adds no pause, so 120 s leaves ample room.
    auto stopped = std::async(std::launch::async, [&] { runner.Stop(); });
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(seconds(120)));
    // The registration ended after its attempt under way; the unregistration made its
    // three attempts, each ended by the request time-out.
    const size_t registers = fakeOperator.Count("/register_collector");
    // An upper bound and not an exact count, because how many attempts begin before the task
    // notices the stop depends on timing.
    EXPECT_LE(registers, 3U);
    EXPECT_EQ(3U, fakeOperator.Count("/unregister_collector"));
    EXPECT_EQ(3U, mLog.Count({"curl error:", "url:/unregister_collector", "pod_name:agent-0"})) << mLog.All();
    // Each names where it went and why it failed.
    EXPECT_EQ(3U,
              mLog.Count({"curl error:",
                          "url:/unregister_collector",
                          "\taddress:127.0.0.1:" + std::to_string(fakeOperator.Port()) + "\treason:",
                          "time-out"}))
        << mLog.All();
    // No HTTP answer ever came, so the status logged is 0 and not a code from the operator.
    EXPECT_EQ(3U, mLog.Count({"unregister failed, statusCode:0"}));
}

} // namespace ferrow
