/*
 * Checks how scrapes are timed, retried, cancelled and turned into queued event groups, with fake
 * clocks in place of real time and loopback servers as targets. Typically a test makes a
 * scheduler, calls ScheduleNext, takes the timer event this pushes and runs it by hand. The
 * request then goes through the real curl runner, and its end arranges the next event, which the
 * test waits for before it looks at the queue, the metrics or the log. The queue needs room before
 * a scrape's event is run, or the scrape is put off instead of sent.
 */
#include "prometheus/schedulers/ScrapeScheduler.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/JsonUtil.h"
#include "common/http/AsynCurlRunner.h"
#include "common/timer/TimerEvent.h"
#include "monitor/metric_models/MetricConstants.h"
#include "prometheus/PromClock.h"
#include "prometheus/component/StreamScraper.h"
#include "prometheus/schedulers/PromHttpRequest.h"
#include "prometheus/schedulers/ScrapeConfig.h"
#include "test/prometheus/ProtoWire.h"
#include "test/prometheus/ScrapeTestClock.h"
#include "test/prometheus/ScrapeTestQueue.h"
#include "test/support/ChildProcess.h"
#include "test/support/ExpositionText.h"
#include "test/support/FakeClock.h"
#include "test/support/LogCapture.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/MetricSnapshot.h"
#include "test/support/TempDir.h"

namespace ferrow {

namespace {

using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

using test::kSecond;
using test::kSteadyStart;
using test::kWallStart;

// The name goes into the job label and the target hash, so that a metrics record or a log line
// found by either belongs to the running test and not to one that ran earlier in the same process.
std::string TestName() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Schedulers on fake clocks: pushed timer events are kept and fired by the test as the
// timer thread would, and due requests go through the real runner to loopback servers.
class ScrapeSchedulerTest : public ::testing::Test {
protected:
    // The runner is one instance for the whole process and TearDown stops it, so it is started
    // anew for each test.
    void SetUp() override {
        mQueue = std::make_unique<test::ScrapeTestQueue>();
        ASSERT_TRUE(AsynCurlRunner::GetInstance()->Init());
    }
    // Cancelling comes first, so that a request still under way arranges no further scrape; then
    // the runner is stopped, and after that the events and captured requests are dropped. The
    // queue goes last, as the steps before may still push to it. Tests that cancelled a scheduler
    // themselves have it cancelled a second time here, so Cancel has to bear being repeated.
    void TearDown() override {
        for (auto& scheduler : mSchedulers) {
            scheduler->Cancel();
        }
        AsynCurlRunner::GetInstance()->Stop();
        mClock.DropEvents();
        mClock.TakeCaptured();
        mQueue.reset();
    }

    // Takes the job's settings without a name and adds one, replacing a job_name in `extra`. A
    // failed Init is reported with EXPECT, since ASSERT cannot be used in a function that returns
    // a value; the test then goes on with the config as it is.
    std::shared_ptr<ScrapeConfig> MakeConfig(const Json::Value& extra = Json::Value(Json::objectValue)) {
        // The config reads the time from the fake wall clock, so a test can place the moment at
        // which credentials are read before or after a planned scrape.
        auto config = std::make_shared<ScrapeConfig>(mSystem.AsFunction());
        Json::Value json = extra;
        json["job_name"] = "job-" + TestName();
        EXPECT_TRUE(config->Init(json));
        return config;
    }

    std::shared_ptr<ScrapeScheduler> Make(int port,
                                          uint64_t interval = 10,
                                          uint64_t timeout = 10,
                                          std::shared_ptr<ScrapeConfig> config = nullptr,
                                          test::ScrapeTestQueue* queue = nullptr,
                                          const std::string& host = "127.0.0.1") {
        if (!config) {
            config = MakeConfig();
        }
        PromTargetInfo info;
        info.mLabels.Set("job", "node");
        info.mLabels.Set("instance", "127.0.0.1:" + std::to_string(port));
        info.mInstance = "127.0.0.1:" + std::to_string(port);
        // Numbered by the schedulers made so far in this test: the first ends in -0, the second in
        // -1. As mSchedulers is not shortened during a test, no two share a hash, and log lines
        // and groups can be told apart by it.
        info.mHash = "hash-" + TestName() + "-" + std::to_string(mSchedulers.size());
        auto scheduler = std::make_shared<ScrapeScheduler>(config, host, port, "http", "/metrics", interval, timeout,
                                                           (queue ? queue : mQueue.get())->Key(), 0, info);
        // The first turn is planned for the very start of the steady clock, so its event is due at
        // once, while the wall clock already stands 250 ms past the planned time.
        scheduler->SetFirstExecTime(kSteadyStart, kWallStart);
        // The order matters to the tests that look records up: job is label 0 and pod_name label
        // 1, after which the scheduler's instance follows as label 2.
        scheduler->InitSelfMonitor({{"job", "job-" + TestName()}, {"pod_name", "agent-0"}});
        mSchedulers.push_back(scheduler);
        return scheduler;
    }

    // The timeout is real time, not the fake clock's: the event may be pushed from the runner's
    // side once an answer is in. Null comes back when none arrived in time, which callers have to
    // check.
    std::unique_ptr<TimerEvent> NextEvent(milliseconds timeout = std::chrono::seconds(20)) {
        return mClock.NextEvent(timeout);
    }
    size_t PendingEvents() { return mClock.PendingEvents(); }
    // As the timer thread runs an event; true when the request went out.
    static bool Fire(std::unique_ptr<TimerEvent>& event) {
        // An event is invalid when its scheduler was cancelled or its queue is full. In the second
        // case the check itself has already arranged the scrape anew, a second later. For the
        // retry of a waiting group, true means no more than that it was run; the group may still
        // have found no room.
        if (!event->IsValid()) {
            return false;
        }
        event->Execute();
        return true;
    }
    // Fires once the drainer made room for the groups of the scrape before.
    bool FireWithRoom(std::unique_ptr<TimerEvent>& event) {
        // Without this wait a queue still full from the last scrape would make the event invalid,
        // and the scrape would move a second on, which upsets the due times a test expects. It
        // looks at mQueue alone, so it does not serve a scheduler made with another queue.
        EXPECT_TRUE(test::WaitUntil(
            [&] { return ProcessQueueManager::GetInstance()->IsValidToPush(mQueue->Key()); },
            std::chrono::seconds(20)));
        return Fire(event);
    }
    // The next event of a scheduler's own: the retries of groups that waited for room
    // (due 10 ms after the clock's now) are fired on the way, once the queue has room.
    std::unique_ptr<TimerEvent> NextScrapeEvent() { return NextScrapeEvent(*mQueue); }
    // Returns null when no event comes within the wait of NextEvent. A retry that still finds no
    // room pushes another one, which the next round of the loop picks up.
    std::unique_ptr<TimerEvent> NextScrapeEvent(test::ScrapeTestQueue& queue) {
        for (auto event = NextEvent(); event; event = NextEvent()) {
            // Retries and scrapes are told apart by due time alone. With the clock at kSteadyStart
            // a retry is due 10,000,000 ns later, while a scrape at an interval of 10 s is due 10
            // * kSecond later. The steady clock must not be moved between the push of a retry and
            // this test, or the retry is taken for a scrape.
            if (test::ScrapeTestClock::DueNs(*event) != mSteady.Now() + 10 * 1000000) {
                return event;
            }
            EXPECT_TRUE(test::WaitUntil(
                [&] { return ProcessQueueManager::GetInstance()->IsValidToPush(queue.Key()); },
                std::chrono::seconds(20)));
            Fire(event);
        }
        return nullptr;
    }
    // A scrape of `body` whose queue fills while it is in flight: its group finds no
    // room when the scrape ends. Sets the group's retry on the timer (due 10 ms on) and
    // the next scrape's event.
    std::shared_ptr<ScrapeScheduler> ScrapeIntoAFullQueue(test::ScrapeTestQueue& queue,
                                                          test::LoopbackHttpServer& server,
                                                          const std::string& body,
                                                          std::unique_ptr<TimerEvent>& retry,
                                                          std::unique_ptr<TimerEvent>& next) {
        // The queue is filled from within the answer: by then the event has passed its check for
        // room, and the reply is not yet sent, so the scrape is sure to end with a full queue.
        // Filled any earlier, the scrape would be put off and no request would go out.
        server.SetHandler([&queue, body](const test::RecordedRequest&) {
            queue.Fill();
            return test::HttpReply(200, {}, body);
        });
        auto scheduler = Make(server.Port(), 10, 10, nullptr, &queue);
        scheduler->ScheduleNext();
        auto event = NextEvent();
        EXPECT_TRUE(event && Fire(event));
        // The group's retry and the next scrape may come in either order, so they are sorted by
        // due time: 10 s after the start is the next scrape, anything else is taken for the retry.
        for (int i = 0; i < 2; ++i) {
            auto pushed = NextEvent();
            if (!pushed) {
                ADD_FAILURE() << "no event";
                break;
            }
            (test::ScrapeTestClock::DueNs(*pushed) == kSteadyStart + 10 * kSecond ? next : retry) = std::move(pushed);
        }
        EXPECT_TRUE(next) << "the next scrape is arranged while the group waits";
        EXPECT_TRUE(retry);
        return scheduler;
    }
    // Fires the retries of groups that wait for room, each once `queue` has some,
    // until none is left.
    void FireRetriesWithRoom(test::ScrapeTestQueue& queue) {
        // Whatever is pending gets fired, so the next scrape's own event has to be taken off the
        // timer beforehand; otherwise it would be run here as if it were a retry and send another
        // request.
        while (PendingEvents() > 0) {
            auto event = NextEvent();
            EXPECT_TRUE(test::WaitUntil(
                [&] { return ProcessQueueManager::GetInstance()->IsValidToPush(queue.Key()); },
                std::chrono::seconds(20)));
            Fire(event);
        }
    }
    // Fires the first execution and waits for the one it arranged.
    std::unique_ptr<TimerEvent> ScrapeOnceThrough(ScrapeScheduler& scheduler) {
        // When this returns an event, the scrape has ended, since what is arranged next depends on
        // its answer: a 401 may bring the same turn again, other answers the next one. Request
        // counts and metrics can be read from then on, while the groups may still be on their way
        // through the drainer.
        scheduler.ScheduleNext();
        auto event = NextEvent();
        EXPECT_TRUE(event && FireWithRoom(event));
        return NextScrapeEvent();
    }

    // The wall clock starts 250 ms after the planned time of the first scrape, so that a value
    // measured from the plan differs from one measured from the send.
    test::ScrapeTestClock mClock{kSteadyStart, kWallStart + 250 * 1000000LL};
    // Both references point into mClock, which therefore has to stay declared before them.
    test::FakeClock& mSteady = mClock.steady;
    test::FakeClock& mSystem = mClock.system;
    std::unique_ptr<test::ScrapeTestQueue> mQueue;
    // Declared last and so destroyed first, while the clocks the schedulers were made under still
    // exist.
    std::vector<std::shared_ptr<ScrapeScheduler>> mSchedulers;
};

} // namespace

// Reads the number of tries off the request itself: the captured requests are kept by the clock
// helper instead of going to a server, so nothing has to listen on port 80.
TEST_F(ScrapeSchedulerTest, MaximumTriesComeFromIntervalAndTimeout) {
    struct Case {
        uint64_t interval;
        uint64_t timeout;
        uint32_t tries;
    };
    // The figures fit interval / timeout - 1, held at zero: 60 / 10 - 1 = 5, 10 / 10 - 1 = 0, and
    // 15 / 10 is 1 in whole numbers, which again gives 0. For 5 / 10 the quotient is 0, where an
    // unsigned subtraction would wrap to a huge count. Zero tries still means one request, as the
    // tests at 10/10 get their answer.
    const Case cases[] = {{60, 10, 5}, {10, 10, 0}, {5, 10, 0}, {15, 10, 0}};
    mClock.SetCapture(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.interval) + "/" + std::to_string(c.timeout));
        auto scheduler = Make(80, c.interval, c.timeout);
        scheduler->ScheduleNext();
        auto event = NextEvent();
        ASSERT_TRUE(Fire(event));
        const auto captured = mClock.TakeCaptured();
        ASSERT_EQ(1U, captured.size());
        EXPECT_EQ(c.tries, captured[0]->mMaxTryCnt);
        EXPECT_EQ(c.timeout, captured[0]->mTimeout);
        EXPECT_EQ("GET", captured[0]->mMethod);
        EXPECT_EQ("/metrics", captured[0]->mPath);
        scheduler->Cancel();
    }
}

// What a failed attempt or a late turn leads to: a time-out is never tried again, a
// failure only while a new attempt fits before the next turn, and a scrape whose next
// turn has come before it could go out is not sent, but counted as skipped.
TEST_F(ScrapeSchedulerTest, RetriesKeepToTheTurnAndALateTurnIsSkipped) {
    enum class Answer { kNone, kReset };
    struct Case {
        const char* name;
        uint64_t interval;
        uint64_t timeout;
        int64_t lateSeconds; // the timer runs the event this long after its due time
        Answer answer;
        size_t requests; // that reach the target
        const char* state; // of the scrape's last group; null: none is sent
    } cases[] = {
        {"a time-out is not tried again", 60, 1, 0, Answer::kNone, 1, "ERR_TIMEOUT"},
        {"a cut answer is tried again while the turn lasts", 60, 10, 0, Answer::kReset, 5, "ERR_RECV_DATA_FAILED"},
        {"no new attempt that would outlast the turn", 60, 10, 55, Answer::kReset, 1, "ERR_RECV_DATA_FAILED"},
        {"sent after its next turn has come: skipped", 60, 10, 61, Answer::kReset, 0, nullptr},
    };
    mQueue->StartDrainer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LoopbackHttpServer server;
        test::HttpReply reply(200, {}, "a 1\nb 2\n");
        if (c.answer == Answer::kNone) {
            // The condition is never met, so the reply is held back and the attempt ends by its
            // own time-out of 1 s, which passes in real time.
            reply.holdUntil = [] { return false; };
        } else {
            // Two of the eight body bytes go out before the connection is reset, so the failure
            // falls inside the body and not at the connect.
            reply.resetAfterBodyBytes = 2;
        }
        server.SetDefaultReply(reply);
        // The case before may have moved the clock by up to 61 s; the due times below count from
        // kSteadyStart.
        mSteady.Set(kSteadyStart);
        auto scheduler = Make(server.Port(), c.interval, c.timeout);
        scheduler->ScheduleNext();
        auto event = NextEvent();
        ASSERT_TRUE(event);
        // Moved after the event was pushed and before it is run, like a timer that is late. At 55
        // s only 5 s of the 60 s turn are left, too few for another attempt of 10 s, so one
        // request is made. At 61 s the next turn has come and none is. At 0 s the clock stands
        // still during the retries, so the limit of 5 tries ends them.
        mSteady.Advance(c.lateSeconds * kSecond);
        // True in the late case as well: the event is valid and runs, and the skip is decided
        // while it executes.
        ASSERT_TRUE(FireWithRoom(event));
        auto next = NextScrapeEvent();
        ASSERT_TRUE(next);
        // Counted from the planned time, not from the moment the event ran. In the case that is 61
        // s late the next turn is therefore already a second overdue and yet not moved.
        EXPECT_EQ(kSteadyStart + static_cast<int64_t>(c.interval) * kSecond, test::ScrapeTestClock::DueNs(*next));
        EXPECT_EQ(c.requests, server.RequestCount());
        if (c.state != nullptr) {
            ASSERT_TRUE(mQueue->WaitForGroups(1));
            auto items = mQueue->TakeItems();
            ASSERT_EQ(1U, items.size());
            EXPECT_EQ(c.state, test::ScrapeTestQueue::Meta(*items[0], EventGroupMetaKey::PROMETHEUS_SCRAPE_STATE));
        } else {
            EXPECT_TRUE(mQueue->TakeItems().empty());
        }
        test::MetricSnapshot snapshot;
        uint64_t skipped = 0;
        for (const MetricsRecordSnapshot* r : snapshot.Records(METRIC_CATEGORY_PLUGIN_SOURCE)) {
            const auto& labels = *r->GetLabels();
            // The scheduler's own record has three labels, the ones per status a fourth. Its
            // instance holds the port of this case's server, which keeps the schedulers of the
            // other cases, all under the same job label, out of the sum.
            if (labels.size() == 3 && labels[2].second == "127.0.0.1:" + std::to_string(server.Port())) {
                skipped += test::MetricSnapshot::CounterValue(*r, METRIC_PLUGIN_PROM_SCRAPE_SKIPPED_TOTAL).value_or(0);
            }
        }
        EXPECT_EQ(c.state == nullptr ? 1U : 0U, skipped);
        scheduler->Cancel();
        mClock.DropEvents();
    }
}

TEST_F(ScrapeSchedulerTest, AFullQueuePostponesByASecondAtATimeAndTheGridHolds) {
    test::LoopbackHttpServer server;
    server.SetDefaultReply(test::HttpReply(200, {}, "a 1\n"));
    auto scheduler = Make(server.Port(), 10);
    mQueue->Fill();
    scheduler->ScheduleNext();
    // Full at the start and 1 and 2 s after it (until 2.5 s after); room 3 s after it.
    for (int64_t second = 0; second < 3; ++second) {
        auto event = NextEvent();
        ASSERT_TRUE(event);
        // The clock is not moved in this loop, so the steps of a second are added to the planned
        // time and not to the present: the events are due at 0, 1 and 2 s although it is still 0
        // s.
        EXPECT_EQ(kSteadyStart + second * kSecond, test::ScrapeTestClock::DueNs(*event));
        EXPECT_FALSE(Fire(event));
    }
    // The third refusal has already pushed the event for 3 s, so the room made here is first seen
    // by that one.
    mQueue->DrainOnce();
    auto event = NextEvent();
    EXPECT_EQ(kSteadyStart + 3 * kSecond, test::ScrapeTestClock::DueNs(*event));
    mQueue->StartDrainer();
    ASSERT_TRUE(Fire(event));
    auto next = NextScrapeEvent();
    ASSERT_TRUE(next);
    // The delay is not carried over: the next turn is at 10 s and not at 13 s.
    EXPECT_EQ(kSteadyStart + 10 * kSecond, test::ScrapeTestClock::DueNs(*next)) << "back on the grid";
    // One second for each of the three refusals. The sum is still there after the scrape went out,
    // and the counter read below has grown by the same 3.
    EXPECT_EQ(3, scheduler->mScrapeDelaySeconds.load());
    EXPECT_EQ(1U, server.RequestCount());

    test::MetricSnapshot snapshot;
    const MetricsRecordSnapshot* record
        = snapshot.Find(METRIC_CATEGORY_PLUGIN_SOURCE, "job", "job-" + TestName());
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(3U, test::MetricSnapshot::CounterValue(*record, METRIC_PLUGIN_PROM_SCRAPE_DELAY_TOTAL));
}

// Runs one scrape per case and looks at its single group. A failed scrape sends a group too, with
// no lines, so that the target is reported as down; what went wrong is in its metadata and in one
// log line.
TEST_F(ScrapeSchedulerTest, TheLastGroupCarriesTheOutcome) {
    struct Case {
        const char* name;
        test::HttpReply reply;
        bool refused;
        Lines lines;
        const char* up;
        const char* state; // null: not looked at
        const char* warning; // empty: none
        const char* job = "{}";
        int32_t bodyBytes = -2; // -2: the reply's body
        const char* refusal = ""; // the reason of a refusal at a limit
    };
    // Cut after 8 of 12 bytes, exactly behind two whole lines. They could be parsed, and are still
    // not kept, because the scrape failed as a whole.
    test::HttpReply cut(200, {}, "a 1\nb 2\nc 3\n");
    cut.resetAfterBodyBytes = 8;
    // The body "a 1\nb 2\nc 3\n" has 3 samples in 12 bytes. It is refused at sample_limit 2 or
    // max_scrape_size 8B and taken at 3 and 12B, so both limits include their own value. A
    // bodyBytes of -1 leaves the size unchecked.
    const Case cases[] = {
        {"200 without a final newline keeps its last line", test::HttpReply(200, {}, "a 1\nb 2"), false,
         {"a 1", "b 2"}, "true", "OK", ""},
        {"a connection cut inside the body: nothing of it is kept", cut, false, {}, "false", nullptr,
         "scrape failed, status code:0", "{}", -1},
        // Told once, by the refusal with its reason.
        {"a body over max_scrape_size: nothing of it is kept", test::HttpReply(200, {}, "a 1\nb 2\nc 3\n"), false, {},
         "false", "ERR_BODY_SIZE_LIMIT_EXCEEDED", "", R"({"max_scrape_size": "8B"})", -2,
         "body size limit exceeded: more than 8 bytes"},
        {"more samples than sample_limit: nothing is kept", test::HttpReply(200, {}, "a 1\nb 2\nc 3\n"), false, {},
         "false", "ERR_SAMPLE_LIMIT_EXCEEDED", "", R"({"sample_limit": 2})", -2,
         "sample limit exceeded: more than 2 samples"},
        {"at both limits", test::HttpReply(200, {}, "a 1\nb 2\nc 3\n"), false, {"a 1", "b 2", "c 3"}, "true", "OK",
         "", R"({"sample_limit": 3, "max_scrape_size": "12B"})"},
        {"max_scrape_size 0 is no limit", test::HttpReply(200, {}, "a 1\nb 2\nc 3\n"), false, {"a 1", "b 2", "c 3"},
         "true", "OK", "", R"({"max_scrape_size": "0"})"},
        {"an answer in the protocol-buffer format it says it is in",
         test::HttpReply(200, {{"Content-Type", "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
                                                "encoding=delimited"}},
                         test::wire::Delimited(test::wire::Family("up_total", 0, {test::wire::Valued(3, 2)}))),
         false, {"up_total 2"}, "true", "OK", ""},
        {"500 whose body holds sample lines: none is kept", test::HttpReply(500, {}, "a 1\nb 2\nc"), false, {},
         "false", "ERR_HTTP_500", "scrape failed, status code:500"},
        {"404 page: nothing of it is kept",
         test::HttpReply(404, {{"Content-Type", "text/html"}}, "<html>\n<body>gone</body>\n</html>\n"), false, {},
         "false", "ERR_HTTP_404", "scrape failed, status code:404"},
        {"204: up only with 200", test::HttpReply(204), false, {}, "false", "ERR_HTTP_204",
         "scrape failed, status code:204"},
        {"connection refused", test::HttpReply(), true, {}, "false", "ERR_CONN_FAILED",
         "scrape failed, status code:0"},
    };
    mQueue->StartDrainer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LoopbackHttpServer server;
        server.SetDefaultReply(c.reply);
        Json::Value job;
        std::string error;
        ASSERT_TRUE(ParseJsonString(c.job, job, error)) << error;
        auto scheduler = Make(c.refused ? test::LoopbackHttpServer::UnusedPort() : server.Port(), 10, 10,
                              MakeConfig(job));
        // The value before any scrape is -1, which differs from the 0 that a refused connection
        // leaves behind.
        EXPECT_EQ(-1, scheduler->mScrapeResponseSizeBytes.load());
        test::LogCapture log;
        ASSERT_TRUE(ScrapeOnceThrough(*scheduler));
        // The group reaches the test through the drainer, which takes it from the queue in its own
        // time, so the end of the scrape does not yet mean that it can be read.
        ASSERT_TRUE(mQueue->WaitForGroups(1));
        auto items = mQueue->TakeItems();
        ASSERT_EQ(1U, items.size());
        EXPECT_EQ(c.lines, test::ScrapeTestQueue::Lines(items));
        EXPECT_EQ(c.up, test::ScrapeTestQueue::Meta(*items[0], EventGroupMetaKey::PROMETHEUS_UP_STATE));
        if (c.state != nullptr) {
            EXPECT_EQ(c.state, test::ScrapeTestQueue::Meta(*items[0], EventGroupMetaKey::PROMETHEUS_SCRAPE_STATE));
        }
        EXPECT_EQ("1", test::ScrapeTestQueue::Meta(*items[0], EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL));
        // Timed from the send, 250 ms after the planned time, on a clock that stands.
        EXPECT_EQ("0.000000", test::ScrapeTestQueue::Meta(*items[0], EventGroupMetaKey::PROMETHEUS_SCRAPE_DURATION));
        // A refusal at a limit has an empty warning here, so the general message must be absent:
        // the count is checked for 0 too, which catches a failure that is told twice.
        const size_t expectedWarnings = std::string(c.warning).empty() ? 0 : 1;
        EXPECT_EQ(expectedWarnings, log.Count({"scrape failed, status code"}));
        if (expectedWarnings > 0) {
            EXPECT_TRUE(log.Contains({c.warning, scheduler->GetId()}));
        }
        EXPECT_EQ(std::string(c.refusal).empty() ? 0U : 1U, log.Count({"prometheus scrape refused"})) << log.All();
        if (!std::string(c.refusal).empty()) {
            EXPECT_TRUE(log.Contains({"prometheus scrape refused:" + std::string(c.refusal), scheduler->GetId()}));
        }
        // The size is that of the body received, whether or not its lines were kept: for the limit
        // of 8B all 12 bytes are expected, and for a 500 its whole error page. With the connection
        // refused it is 0.
        if (c.bodyBytes == -2) {
            EXPECT_EQ(static_cast<int32_t>(c.refused ? 0 : c.reply.body.size()),
                      scheduler->mScrapeResponseSizeBytes.load());
        }
        scheduler->Cancel();
    }
}

TEST_F(ScrapeSchedulerTest, RecordsPerStatusClassAndOfTheScheduler) {
    test::LoopbackHttpServer server;
    // With a sample line over the length limit, dropped and counted.
    const std::string tooLong = "m " + std::string(prom::StreamScraper::CacheLimit(), '1') + "\n";
    // Each answer takes 40 ms of the test's wall clock, which times the scrape from its send.
    int answers = 0;
    // The wall clock moves while the scheduler waits for the answer, so each scrape lasts 40 ms by
    // that clock. The first is answered with 200 and the second with 503, which gives one record
    // for each status class.
    server.SetHandler([&](const test::RecordedRequest&) {
        mSystem.Advance(40 * 1000000LL);
        return ++answers == 1 ? test::HttpReply(200, {}, "a 1\n" + tooLong) : test::HttpReply(503, {}, "down\n");
    });
    mQueue->StartDrainer();
    auto scheduler = Make(server.Port());
    auto second = ScrapeOnceThrough(*scheduler);
    ASSERT_TRUE(second);
    ASSERT_TRUE(FireWithRoom(second));
    ASSERT_TRUE(NextScrapeEvent());

    test::MetricSnapshot snapshot;
    const std::string job = "job-" + TestName();
    const std::string instance = "127.0.0.1:" + std::to_string(server.Port());
    // The expected sizes are bytes on the wire: 4 for "a 1\n" plus the long line, although that
    // line is dropped, and 5 for "down\n". The total delay of 80 ms is twice 40, without the 250
    // ms between plan and send.
    struct Want {
        const char* status; // empty: the scheduler's own record
        std::vector<std::pair<const char*, uint64_t>> counters;
    };
    // Each scrape is timed from its send, whenever it was planned.
    const Want wants[] = {
        {"2XX",
         {{METRIC_OUT_EVENTS_TOTAL, 1},
          {METRIC_OUT_SIZE_BYTES, 4 + tooLong.size()},
          {METRIC_PLUGIN_PROM_SCRAPE_TIME_MS, 40}}},
        {"5XX", {{METRIC_OUT_EVENTS_TOTAL, 1}, {METRIC_OUT_SIZE_BYTES, 5}, {METRIC_PLUGIN_PROM_SCRAPE_TIME_MS, 40}}},
        {"",
         {{METRIC_PLUGIN_PROM_SCRAPE_DELAY_TOTAL, 0},
          {METRIC_TOTAL_DELAY_MS, 80},
          {METRIC_DISCARDED_EVENTS_TOTAL, 1},
          {METRIC_PLUGIN_PROM_SCRAPE_SKIPPED_TOTAL, 0}}},
    };
    for (const Want& want : wants) {
        SCOPED_TRACE(want.status);
        const MetricsRecordSnapshot* found = nullptr;
        for (const MetricsRecordSnapshot* r : snapshot.Records(METRIC_CATEGORY_PLUGIN_SOURCE)) {
            const auto& labels = *r->GetLabels();
            // Job is compared first, as the snapshot may hold records of other jobs. Four labels
            // mean a record per status, with the status last; three mean the scheduler's own,
            // which is wanted when the status is empty.
            const bool mine = !labels.empty() && labels[0].second == job;
            const bool perStatus = labels.size() == 4 && labels[3].second == want.status;
            const bool own = labels.size() == 3 && std::string(want.status).empty();
            if (mine && (perStatus || own)) {
                found = r;
            }
        }
        ASSERT_NE(nullptr, found);
        const auto& labels = *found->GetLabels();
        EXPECT_EQ("job", labels[0].first);
        EXPECT_EQ("pod_name", labels[1].first);
        EXPECT_EQ("instance", labels[2].first);
        EXPECT_EQ(instance, labels[2].second);
        if (labels.size() == 4) {
            EXPECT_EQ("status", labels[3].first);
        }
        for (const auto& [name, value] : want.counters) {
            EXPECT_EQ(value, test::MetricSnapshot::CounterValue(*found, name)) << name;
        }
    }
}

// Follows three 401 answers: the first brings the same turn again, the second at that turn moves
// on to 30 s, and the third moves on to 60 s without another repeat.
TEST_F(ScrapeSchedulerTest, A401RetriesOnceWhenCredentialsWereJustReRead) {
    test::TempDir dir;
    const std::string file = dir.File("token");
    // The stream is a temporary, closed at the end of this statement, so the token is in the file
    // before the config reads it.
    std::ofstream(file) << "secret";
    Json::Value json;
    json["authorization"]["credentials_file"] = file;
    // Re-read 2 s before the planned scrape time.
    mSystem.Set(kWallStart - 2 * kSecond);
    // The wall clock stands 2 s before the planned scrape here, so the time the config stores for
    // its credentials is the one the scheduler later finds to be recent.
    auto config = MakeConfig(json);
    EXPECT_FALSE(config->UpdateAuthorization()) << "same token; the time is stored all the same";
    mSystem.Set(kWallStart + 250 * 1000000LL);

    test::LoopbackHttpServer server;
    server.SetDefaultReply(test::HttpReply(401, {}, ""));
    mQueue->StartDrainer();
    auto scheduler = Make(server.Port(), 30, 10, config);
    test::LogCapture log;
    auto retry = ScrapeOnceThrough(*scheduler);
    ASSERT_TRUE(retry);
    EXPECT_EQ(kSteadyStart, test::ScrapeTestClock::DueNs(*retry)) << "no grid step: due at once";
    // The repeat is not counted as an execution, so the turn after it is still reckoned from the
    // first: 0 s + 30 s.
    EXPECT_EQ(0, scheduler->GetExecCount());
    EXPECT_EQ(1U, log.Count({"retry:" + scheduler->GetId()}));
    ASSERT_TRUE(FireWithRoom(retry));
    auto next = NextScrapeEvent();
    ASSERT_TRUE(next);
    EXPECT_EQ(kSteadyStart + 30 * kSecond, test::ScrapeTestClock::DueNs(*next))
        << "a second 401 at the same grid point advances it";
    EXPECT_EQ(1U, log.Count({"retry:" + scheduler->GetId()}));
    // This turn is planned for 30 s, which puts the re-read 32 s before it. Its 401 leads straight
    // to the turn at 60 s, and the count of retry messages stays at 1.
    ASSERT_TRUE(FireWithRoom(next));
    auto after = NextScrapeEvent();
    ASSERT_TRUE(after);
    EXPECT_EQ(kSteadyStart + 60 * kSecond, test::ScrapeTestClock::DueNs(*after));
    EXPECT_EQ(1U, log.Count({"retry:"}));
    EXPECT_EQ(3U, server.RequestCount());
    // The repeated request carries the token as the first one does, so the second 401 is not owed
    // to a missing header.
    for (const auto& request : server.Requests()) {
        EXPECT_EQ("Bearer secret", request.Header("Authorization"));
    }
}

// The counterpart of the test above, with nothing re-read: a repeat would get the same answer, so
// the first 401 already moves on by the whole interval of 30 s.
TEST_F(ScrapeSchedulerTest, A401WithUnchangedCredentialsAdvancesTheGrid) {
    test::LoopbackHttpServer server;
    server.SetDefaultReply(test::HttpReply(401, {}, ""));
    mQueue->StartDrainer();
    auto scheduler = Make(server.Port(), 30, 10);
    test::LogCapture log;
    auto next = ScrapeOnceThrough(*scheduler);
    ASSERT_TRUE(next);
    EXPECT_EQ(kSteadyStart + 30 * kSecond, test::ScrapeTestClock::DueNs(*next));
    EXPECT_EQ(0U, log.Count({"retry:"}));
}

// A scrape that ends while its queue is full leaves its one group on the timer, offered
// again every 10 ms until the queue takes it, is deleted, or the scrape is cancelled.
TEST_F(ScrapeSchedulerTest, AFullQueueHoldsTheScrapeUntilDrainedDeletedOrCancelled) {
    const auto text = test::MakeExpositionText(7, 1 << 20);
    enum class End { Drain, Delete, Cancel };
    struct Case {
        const char* name;
        End end;
        const char* debug;
    };
    const Case cases[] = {
        {"drained: every line arrives once, in one group", End::Drain, nullptr},
        {"the queue deleted: the group is dropped", End::Delete, "prometheus stream scraper:queue not exist"},
        {"cancelled: nothing is pushed", End::Cancel, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the server, whose handler refers to it: the server is destroyed first
        // and cannot fill a queue that is gone. Each case has a queue of its own, as one of them
        // deletes it.
        test::ScrapeTestQueue queue(c.name);
        test::LoopbackHttpServer server;
        std::unique_ptr<TimerEvent> retry;
        std::unique_ptr<TimerEvent> next;
        auto scheduler = ScrapeIntoAFullQueue(queue, server, text.body, retry, next);
        ASSERT_TRUE(retry && next);
        ASSERT_EQ(kSteadyStart + 10 * 1000000, test::ScrapeTestClock::DueNs(*retry));
        test::LogCapture log;
        switch (c.end) {
            case End::Drain:
                queue.StartDrainer();
                break;
            case End::Delete:
                queue.Delete();
                break;
            case End::Cancel:
                scheduler->Cancel();
                break;
        }
        // The drainer works in its own time. Waiting here lets the first retry meet a queue with
        // room, while in the other two cases the queue is left as it is.
        if (c.end == End::Drain) {
            ASSERT_TRUE(test::WaitUntil([&] { return ProcessQueueManager::GetInstance()->IsValidToPush(queue.Key()); },
                                        std::chrono::seconds(20)));
        }
        // After Cancel the retry is no longer valid and is not run. With the queue deleted it does
        // run, finds no queue and drops the group, which is why true is expected there.
        EXPECT_EQ(c.end != End::Cancel, Fire(retry));
        if (c.end == End::Drain) {
            // The groups go as the queue takes them, the rest offered again.
            FireRetriesWithRoom(queue);
        }
        // `next` was taken off the timer by the helper and does not count here, so a pending event
        // could only be the group offered once more.
        EXPECT_EQ(0U, PendingEvents()) << "nothing waits any more";
        if (c.end == End::Drain) {
            auto items = queue.TakeAll();
            ASSERT_FALSE(items.empty());
            EXPECT_EQ(text.samples, test::ScrapeTestQueue::Lines(items));
            EXPECT_EQ("true", test::ScrapeTestQueue::Meta(*items.back(), EventGroupMetaKey::PROMETHEUS_UP_STATE));
        } else if (c.end == End::Cancel) {
            // No drainer runs in this case. The queue is emptied by hand, so a group pushed in
            // spite of the cancel would show up beside the filler.
            queue.DrainOnce();
            EXPECT_TRUE(queue.TakeItems().empty()) << "only the filler was queued";
        } else {
            EXPECT_TRUE(log.Contains({c.debug}));
        }
        scheduler->Cancel();
    }
}

// While one target's group waits for room, the other targets' scrapes go on; with room
// again the waiting group arrives whole.
TEST_F(ScrapeSchedulerTest, AFullQueueHoldsUpOnlyItsOwnScrape) {
    const auto text = test::MakeExpositionText(7, 1 << 20);
    test::ScrapeTestQueue blocked("blocked");
    test::LoopbackHttpServer heldServer;
    std::unique_ptr<TimerEvent> retry;
    std::unique_ptr<TimerEvent> next;
    ScrapeIntoAFullQueue(blocked, heldServer, text.body, retry, next);
    ASSERT_TRUE(retry && next);

    test::LoopbackHttpServer server;
    server.SetDefaultReply(test::HttpReply(200, {}, "a 1\n"));
    auto other = Make(server.Port());
    ASSERT_TRUE(ScrapeOnceThrough(*other)) << "the other scrape completes while the first one waits";
    // No drainer was started for mQueue, so the single group of the other scrape still lies there
    // and is enough to make it full. This shows that the group was really pushed.
    EXPECT_FALSE(ProcessQueueManager::GetInstance()->IsValidToPush(mQueue->Key()));

    blocked.StartDrainer();
    ASSERT_TRUE(test::WaitUntil([&] { return ProcessQueueManager::GetInstance()->IsValidToPush(blocked.Key()); },
                                std::chrono::seconds(20)));
    ASSERT_TRUE(Fire(retry));
    FireRetriesWithRoom(blocked);
    auto items = blocked.TakeAll();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(text.samples, test::ScrapeTestQueue::Lines(items));
    EXPECT_EQ("true", test::ScrapeTestQueue::Meta(*items.back(), EventGroupMetaKey::PROMETHEUS_UP_STATE));
}

// The last group of a scrape that ends while the queue is full waits on the timer, and
// the scrape's completion is not held up by it.
TEST_F(ScrapeSchedulerTest, ALastGroupWithoutRoomWaitsOnTheTimer) {
    test::ScrapeTestQueue queue("full");
    test::LoopbackHttpServer server;
    std::unique_ptr<TimerEvent> retry;
    std::unique_ptr<TimerEvent> next;
    ScrapeIntoAFullQueue(queue, server, "a 1\n", retry, next);
    ASSERT_TRUE(retry && next);
    EXPECT_EQ(kSteadyStart + 10 * 1000000, test::ScrapeTestClock::DueNs(*retry));
    ASSERT_TRUE(Fire(retry));
    // The retry ran against a queue that was still full, and the group was put back on the timer
    // instead of being dropped.
    auto again = NextEvent();
    ASSERT_TRUE(again) << "still no room: offered again";
    // Takes out the filler, which makes room for the second offer. That nothing else comes with it
    // shows that the first offer did not slip the group in.
    queue.DrainOnce();
    EXPECT_TRUE(queue.TakeItems().empty()) << "only the filler was queued";
    ASSERT_TRUE(Fire(again));
    auto items = queue.TakeAll();
    ASSERT_EQ(1U, items.size());
    EXPECT_EQ((Lines{"a 1"}), test::ScrapeTestQueue::Lines(items));
    EXPECT_EQ("true", test::ScrapeTestQueue::Meta(*items[0], EventGroupMetaKey::PROMETHEUS_UP_STATE));
}

TEST_F(ScrapeSchedulerTest, TheStreamOfARealTransferComesInGroups) {
    // 2.5 MiB in 16 KiB chunks: two full groups of 1 MiB and the last, all held until the
    // scrape has succeeded.
    const auto text = test::MakeExpositionText(3, 2621440);
    test::LoopbackHttpServer server;
    test::HttpReply reply(200, {}, text.body);
    reply.chunkSize = 16384;
    server.SetDefaultReply(reply);
    mQueue->StartDrainer();
    auto scheduler = Make(server.Port());
    ASSERT_TRUE(ScrapeOnceThrough(*scheduler));
    // With the queue filling between groups, some may have been sent to the timer. They have to be
    // fired here, or the wait for three groups would not end well.
    FireRetriesWithRoom(*mQueue);
    ASSERT_TRUE(mQueue->WaitForGroups(3));
    auto items = mQueue->TakeItems();
    ASSERT_EQ(3U, items.size());
    // Compared as one sequence over all the groups, so a line lost, doubled or split where one
    // group ends and the next begins would show, as would groups out of order.
    EXPECT_EQ(text.samples, test::ScrapeTestQueue::Lines(items));
    for (size_t i = 0; i < items.size(); ++i) {
        const auto& group = items[i]->mEventGroup;
        // Sent 250 ms after its planned time, each group is stamped with the send.
        EXPECT_EQ(std::to_string(kWallStart / 1000000 + 250),
                  group.GetMetadata(EventGroupMetaKey::PROMETHEUS_SCRAPE_TIMESTAMP_MILLISEC));
        EXPECT_EQ(scheduler->GetId(), group.GetMetadata(EventGroupMetaKey::PROMETHEUS_TARGET_HASH));
        EXPECT_EQ("node", group.GetTag(StringView("job")));
        // The timestamp and the target hash read above are the two entries of the groups before
        // the last. The last has six more, which tell the outcome and are known only when the
        // scrape has ended.
        EXPECT_EQ(i + 1 == items.size() ? 8U : 2U, group.GetAllMetadata().size());
    }
    EXPECT_EQ("3", test::ScrapeTestQueue::Meta(*items.back(), EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL));
    EXPECT_EQ(std::to_string(text.body.size()),
              test::ScrapeTestQueue::Meta(*items.back(), EventGroupMetaKey::PROMETHEUS_SCRAPE_BODY_SIZE));
}

TEST_F(ScrapeSchedulerTest, CancelEndsTheChainWhereverTheExecutionIs) {
    mQueue->StartDrainer();
    {
        SCOPED_TRACE("waiting in the timer: never sent");
        test::LoopbackHttpServer server;
        auto scheduler = Make(server.Port());
        scheduler->ScheduleNext();
        auto event = NextEvent();
        scheduler->Cancel();
        // Unlike with a full queue, an event refused after Cancel arranges nothing in its place,
        // which the check for pending events below confirms.
        EXPECT_FALSE(Fire(event));
        event.reset();
        EXPECT_EQ(0U, PendingEvents());
        EXPECT_EQ(0U, server.RequestCount());
    }
    {
        SCOPED_TRACE("in flight: no callback, no request and nothing of the scrape pushed");
        test::LoopbackHttpServer server;
        std::atomic<bool> cancelled{false};
        test::HttpReply reply(200, {}, test::MakeExpositionText(5, 200000).body);
        reply.chunkSize = 4096;
        // The answer is held until Cancel has returned, so the request is certain to be in flight
        // when it is cancelled, whatever the speed of the machine.
        reply.holdUntil = [&cancelled] { return cancelled.load(); };
        server.SetDefaultReply(reply);
        auto scheduler = Make(server.Port());
        scheduler->ScheduleNext();
        auto event = NextEvent();
        ASSERT_TRUE(Fire(event));
        // Let go so that the event cannot keep the scheduler referenced, as the use count is
        // compared below.
        event.reset();
        ASSERT_TRUE(test::WaitUntil([&] { return server.RequestCount() == 1; }, std::chrono::seconds(20)));
        scheduler->Cancel();
        cancelled.store(true);
        // Two references are left when the request has ended and let go of the scheduler: the
        // local one and the one in mSchedulers. A cancelled scrape arranges no event to wait for,
        // so the count serves as the sign that it is over.
        ASSERT_TRUE(test::WaitUntil([&] { return scheduler.use_count() == 2; }, std::chrono::seconds(20)));
        EXPECT_EQ(0U, PendingEvents());
        EXPECT_EQ(1U, server.RequestCount());
        // The drainer is stopped before the queue is emptied by hand, so this thread alone takes
        // what is left and the check that follows is final.
        mQueue->StopDrainer();
        mQueue->DrainOnce();
        EXPECT_TRUE(mQueue->TakeItems().empty());
    }
}

// A reset body is tried again from nothing (nothing of it went on); one past a limit is
// not, the next attempt would pass it too.
TEST_F(ScrapeSchedulerTest, ATransportRetryStartsTheBodyCleanAndALimitIsNotRetried) {
    const auto text = test::MakeExpositionText(11, 600000);
    struct Case {
        const char* name;
        const char* job;
        bool retried;
    };
    const Case cases[] = {
        {"a reset: retried, every line once", "{}", true},
        {"past max_scrape_size: not tried again", R"({"max_scrape_size": "64KiB"})", false},
    };
    mQueue->StartDrainer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LoopbackHttpServer server;
        test::HttpReply cut(200, {}, text.body);
        cut.chunkSize = 16384;
        cut.resetAfterBodyBytes = 300000;
        // The replies are given in the order they were queued: the cut one to the first attempt,
        // the whole one to a second, if there is one.
        server.Enqueue(cut);
        server.Enqueue(test::HttpReply(200, {}, text.body));
        Json::Value job;
        std::string error;
        ASSERT_TRUE(ParseJsonString(c.job, job, error)) << error;
        // Interval 30 s, time-out 10 s: two tries.
        auto scheduler = Make(server.Port(), 30, 10, MakeConfig(job));
        ASSERT_TRUE(ScrapeOnceThrough(*scheduler));
        auto items = mQueue->TakeAll();
        ASSERT_EQ(1U, items.size());
        // The cut comes after 300000 bytes, and 64 KiB are 65536, so in the second case the limit
        // is passed well before the connection would be reset. The second reply then stays unused.
        EXPECT_EQ(c.retried ? 2U : 1U, server.RequestCount());
        EXPECT_EQ(c.retried ? "true" : "false",
                  test::ScrapeTestQueue::Meta(*items.back(), EventGroupMetaKey::PROMETHEUS_UP_STATE));
        // Had the lines of the cut attempt been kept, those in its first 300000 bytes would be
        // here twice.
        EXPECT_EQ(c.retried ? text.samples : Lines(), test::ScrapeTestQueue::Lines(items));
        scheduler->Cancel();
    }
}

TEST_F(ScrapeSchedulerTest, ConnectionRefusedTwiceThenServedIsRetriedCleanly) {
    const auto text = test::MakeExpositionText(13, 50000);
    const int port = test::LoopbackHttpServer::UnusedPort();
    std::unique_ptr<test::LoopbackHttpServer> server;
    int resets = 0;
    mQueue->StartDrainer();
    // The response owns the scraper and frees it through the deleter it is given. The plain
    // pointer is kept for the retry check below, which is asked while the request, and with it the
    // response, exists.
    auto* scraper = new prom::StreamScraper(Labels(), mQueue->Key(), 0, "refused", nullptr, kWallStart);
    // The scheduler's resetter, counting the attempts: the server comes up before the third.
    HttpResponse response(
        scraper, [](void* p) { delete static_cast<prom::StreamScraper*>(p); }, prom::StreamScraper::MetricWriteCallback,
        [&](void* p) {
            // Called between attempts and not before the first, so the second call comes ahead of
            // the third attempt. Until then nothing listens on the port, and two attempts are
            // refused.
            if (++resets == 2) {
                server = std::make_unique<test::LoopbackHttpServer>(std::nullopt, port);
                server->SetDefaultReply(test::HttpReply(200, {}, text.body));
            }
            static_cast<prom::StreamScraper*>(p)->Reset();
        });
    std::promise<std::pair<int32_t, bool>> done;
    auto future = std::make_shared<PromResponseFuture>();
    // No scheduler is there to finish the stream, so the callback does it: it counts the last
    // group, flushes a line left without a newline, sets the outcome and sends. The outcome must
    // be set before SendMetrics, as it travels with that group. The promise is fulfilled last, so
    // the test wakes after the group was offered.
    future->AddDoneCallback([&done](HttpResponse& r, uint64_t) {
        auto* s = r.GetBody<prom::StreamScraper>();
        ++s->mStreamIndex;
        s->FlushCache();
        s->SetAutoMetricMeta(true, "OK", 0);
        s->SendMetrics();
        done.set_value({r.GetStatusCode(), r.GetNetworkStatus().mKind == NetworkStatusKind::Success});
        return true;
    });
    auto request = std::make_unique<PromHttpRequest>(
        HttpRequestSpec{
            .method = "GET", .host = "127.0.0.1", .port = port, .path = "/metrics", .timeout = 10, .maxTryCnt = 3},
        std::move(response),
        future);
    request->mRetryCheck = [scraper] { return scraper->MayRetry(); };
    AsynCurlRunner::GetInstance()->AddRequest(std::move(request));
    // Taking the future after the request was added loses nothing: a promise keeps a value that
    // was set before.
    auto result = done.get_future();
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(std::make_pair(200, true), result.get());
    EXPECT_EQ(2, resets);
    ASSERT_TRUE(mQueue->WaitForGroups(1));
    EXPECT_EQ(text.samples, test::ScrapeTestQueue::Lines(mQueue->TakeItems()));
}

// Both servers are on the same host and differ in the port alone, which already makes the second a
// different receiver that must not be given the token.
TEST_F(ScrapeSchedulerTest, AFollowedRedirectToAnotherPortCarriesNoAuthorization) {
    test::LoopbackHttpServer other;
    other.SetDefaultReply(test::HttpReply(200, {}, "a 1\n"));
    test::LoopbackHttpServer first;
    first.SetDefaultReply(test::HttpReply(
        302, {{"Location", "http://127.0.0.1:" + std::to_string(other.Port()) + "/elsewhere"}}, ""));
    Json::Value json;
    json["follow_redirects"] = true;
    json["authorization"]["credentials"] = "secret";
    mQueue->StartDrainer();
    auto scheduler = Make(first.Port(), 10, 10, MakeConfig(json));
    ASSERT_TRUE(ScrapeOnceThrough(*scheduler));
    ASSERT_EQ(1U, first.RequestCount());
    // Shows that the token is sent at all; without this, its absence at the second server would
    // prove nothing.
    EXPECT_EQ("Bearer secret", first.Requests()[0].Header("Authorization"));
    ASSERT_EQ(1U, other.RequestCount()) << "the redirect was followed";
    EXPECT_EQ("/elsewhere", other.Requests()[0].target);
    EXPECT_FALSE(other.Requests()[0].Header("Authorization").has_value());
    ASSERT_TRUE(mQueue->WaitForGroups(1));
    EXPECT_EQ((Lines{"a 1"}), test::ScrapeTestQueue::Lines(mQueue->TakeItems()));
}

// The failures of many targets cost one line per cause and period, not one per scrape.
TEST_F(ScrapeSchedulerTest, FailedScrapesAreFoldedByCause) {
    std::vector<std::string> lines;
    std::mutex linesMutex;
    // The callback may run on the runner's thread as well as in the Flush call below, hence the
    // lock around the list. The first number of a line belongs to the cause, the second is the
    // status code, and the last is how many failures the line stands for.
    auto fold = std::make_shared<ScrapeFailureLog>(
        60 * kSecond, [&](const std::string& cause, const ScrapeFailure& failure, uint64_t count) {
            std::lock_guard<std::mutex> lock(linesMutex);
            lines.push_back(cause + " " + std::to_string(failure.statusCode) + " " + failure.target + " "
                            + std::to_string(count));
        });
    test::LoopbackHttpServer server;
    server.SetDefaultReply(test::HttpReply(503));
    const int refused = test::LoopbackHttpServer::UnusedPort();
    mQueue->StartDrainer();
    test::LogCapture log;
    std::vector<std::string> ids;
    // The first three targets refuse the connection and the fourth answers 503, which makes two
    // causes. Each scrape has ended before the next begins, so the order of the failures is fixed.
    for (int i = 0; i < 4; ++i) {
        auto scheduler = Make(i < 3 ? refused : server.Port());
        scheduler->SetFailureLog(fold);
        ids.push_back(scheduler->GetId());
        ASSERT_TRUE(ScrapeOnceThrough(*scheduler));
        scheduler->Cancel();
    }
    mSteady.Advance(60 * kSecond);
    fold->Flush(mSteady.Now());
    // The first failure of a cause is written at once with a count of 1. The other two refused
    // ones are held back and come out with the flush as a single line, naming the earlier of them
    // and a count of 2. The 503 happened once, so the flush adds nothing for it.
    EXPECT_EQ((std::vector<std::string>{"0 ERR_CONN_FAILED 0 " + ids[0] + " 1", "503 ERR_HTTP_503 503 " + ids[3] + " 1",
                                        "0 ERR_CONN_FAILED 0 " + ids[1] + " 2"}),
              lines);
    EXPECT_EQ(0U, log.Count({"scrape failed"}));
}

// A target at an IPv6 address is scraped; its host keeps the brackets a URL needs.
TEST_F(ScrapeSchedulerTest, AnIPv6TargetIsScraped) {
    const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof(address);
    // The port is left at zero, which lets the system choose a free one; getsockname then writes
    // it into `address`, where the scheduler's port is taken from. A machine without an IPv6
    // loopback skips the test.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    // One exchange: the request head, then a short answer.
    std::string head;
    // The thread fills `head` without a lock. That holds as long as the test reads it after the
    // join and not before.
    std::thread serve([&] {
        const int conn = ::accept(listener, nullptr, nullptr);
        if (conn < 0) {
            return;
        }
        char buffer[4096];
        // A read may bring just a part of the head, so reading goes on until the empty line that
        // ends it, or until the peer closes or an error comes.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(conn, buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            head.append(buffer, static_cast<size_t>(n));
        }
        // The length of 4 is that of "a 1\n". The connection is announced as closing because this
        // thread serves a single exchange.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\na 1\n";
        (void)!::write(conn, answer.data(), answer.size());
        ::close(conn);
    });
    mQueue->StartDrainer();
    auto scheduler = Make(ntohs(address.sin6_port), 10, 10, nullptr, nullptr, "[::1]");
    ASSERT_TRUE(ScrapeOnceThrough(*scheduler));
    // Joined before `head` is looked at: the join is what makes the thread's writes visible here.
    serve.join();
    ::close(listener);
    EXPECT_NE(std::string::npos, head.find("GET /metrics HTTP/1.1")) << head;
    // The brackets keep the colons of the address apart from the one before the port, in the Host
    // header as in the URL.
    EXPECT_NE(std::string::npos, head.find("Host: [::1]:" + std::to_string(ntohs(address.sin6_port)))) << head;
    ASSERT_TRUE(mQueue->WaitForGroups(1));
    auto items = mQueue->TakeItems();
    EXPECT_EQ((Lines{"a 1"}), test::ScrapeTestQueue::Lines(items));
    EXPECT_EQ("true", test::ScrapeTestQueue::Meta(*items.back(), EventGroupMetaKey::PROMETHEUS_UP_STATE));
}

} // namespace ferrow
