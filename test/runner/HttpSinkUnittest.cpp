#include "runner/sink/http/HttpSink.h"

#include <curl/curl.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "common/http/Curl.h"
#include "common/http/TlsGroups.h"
#include "runner/FlusherRunner.h"
#include "test/support/ChildProcess.h"
#include "test/support/FlusherRoad.h"
#include "test/support/LogCapture.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/MetricSnapshot.h"
#include "test/support/QueueProbe.h"
#include "test/support/RunningPipelines.h"

namespace ferrow {

using test::HttpReply;
using test::LoopbackHttpServer;
using test::FlusherRoad;
using test::WaitUntil;

namespace {

constexpr std::chrono::seconds kWait(20);

class HttpSinkTest : public ::testing::Test {
protected:
    void SetUp() override { AppConfig::GetInstance()->SetSendRequestGlobalConcurrency(22); }

    // Hands the item out and queues its request on the road's sink, as a pass does.
    static void Send(FlusherRoad& road, SenderQueueItem* item) {
        ASSERT_EQ(1u, road.Fetch().size());
        road.Runner().PushToHttpSink(item, false);
    }

    // Every request then opens a connection of its own.
    static void AnswerAndClose(LoopbackHttpServer& server) {
        HttpReply closing(200);
        closing.close = true;
        server.SetDefaultReply(closing);
    }

    static std::optional<uint64_t> SinkMetric(const char* name, bool gauge = false) {
        test::MetricSnapshot snapshot;
        const MetricsRecordSnapshot* record = snapshot.Find("runner", "runner_name", "http_sink");
        if (record == nullptr) {
            return std::nullopt;
        }
        return gauge ? test::MetricSnapshot::IntGaugeValue(*record, name)
                     : test::MetricSnapshot::CounterValue(*record, name);
    }
};

} // namespace

TEST_F(HttpSinkTest, AFinishedRequestReachesItsFlusherOnceWithItsOutcome) {
    struct Row {
        const char* name;
        bool refused; // a port nothing listens on
        std::optional<HttpReply> reply;
        uint32_t maxTryCnt;
        uint32_t timeout;
        size_t attempts; // requests the server sees
        size_t retries; // "retry immediately" lines
        std::optional<NetworkStatusKind> kind; // empty: any failure class
        int32_t statusCode;
        bool removed;
    };
    HttpReply reset(200, {}, "cut short");
    reset.resetAfterBodyBytes = 0;
    HttpReply stall;
    stall.delay = std::chrono::milliseconds(3000);
    const Row rows[] = {
        {"success", false, HttpReply(200), 3, 5, 1, 0, NetworkStatusKind::Success, 200, true},
        {"an HTTP error is a completed transfer", false, HttpReply(503), 3, 5, 1, 0, NetworkStatusKind::Success, 503,
         false},
        {"the transfer itself fails every time", false, reset, 3, 5, 3, 2, std::nullopt, 0, false},
        {"refused port", true, std::nullopt, 0, 5, 0, 0, NetworkStatusKind::ConnectFailed, 0, false},
        {"stall past the time-out", false, stall, 0, 1, 1, 0, NetworkStatusKind::TimedOut, 0, false},
        {"an answer past the cap, not tried again", false,
         HttpReply(500, {}, std::string(2 * HttpResponse::kDefaultMaxBodyBytes, 'x')), 3, 5, 1, 0,
         NetworkStatusKind::OtherError, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackHttpServer server;
        if (row.reply) {
            server.SetDefaultReply(*row.reply);
        }
        test::LogCapture log(0); // outlives the sink's thread
        FlusherRoad road(row.refused ? LoopbackHttpServer::UnusedPort() : server.Port(),
                         row.maxTryCnt,
                         {},
                         nullptr,
                         nullptr,
                         row.timeout);
        ASSERT_TRUE(road.Sink().Init());
        SinkMetric("out_failed_items_total"); // restarts the counters
        SenderQueueItem* item = road.Push("payload");
        Send(road, item);
        ASSERT_TRUE(WaitUntil([&] { return road.mFlusher.OutcomeCount() == 1 && road.Runner().GetSendingCount() == 0; },
                              kWait));
        const test::SendOutcome outcome = road.mFlusher.Outcomes()[0];
        EXPECT_EQ(row.attempts, server.RequestCount());
        // A retry sends the item's bytes again, whole, after a failed attempt.
        for (const test::RecordedRequest& request : server.Requests()) {
            EXPECT_EQ("payload", request.body);
        }
        EXPECT_EQ(row.retries, log.Count({"failed to send http request:retry immediately"}));
        EXPECT_EQ(row.kind == NetworkStatusKind::Success ? 0u : 1u, log.Count({"failed to send http request:abort"}));
        if (row.kind) {
            EXPECT_EQ(*row.kind, outcome.kind);
        } else {
            EXPECT_NE(NetworkStatusKind::Success, outcome.kind);
            EXPECT_NE(NetworkStatusKind::OtherError, outcome.kind);
        }
        // A failure's too: the item keeps no send time of its own for the completion.
        EXPECT_GE(outcome.responseTimeMs, 0);
        EXPECT_LT(outcome.responseTimeMs, HttpResponse::kNoResponseTime);
        EXPECT_EQ(outcome.kind == NetworkStatusKind::Success, outcome.errMsg.empty());
        EXPECT_EQ(row.statusCode, outcome.statusCode);
        EXPECT_LE(outcome.answerBytes, HttpResponse::kDefaultMaxBodyBytes);
        EXPECT_EQ(1, road.mFlusher.mTransfersDone.load());
        EXPECT_EQ(row.removed ? 0u : 1u, test::QueueProbe::SenderQueue(road.mFlusher.GetQueueKey()).size);
        EXPECT_EQ(0u, road.mLimiter->GetInSendingCount());
        EXPECT_EQ(row.kind == NetworkStatusKind::Success ? 0u : row.retries + 1, SinkMetric("out_failed_items_total"));
        EXPECT_EQ(0u, SinkMetric("sending_items_total", true));
    }
}

// A reload stops the old pipeline's flusher and replaces the pipeline while its request
// is in flight: the item keeps the pipeline it was made with, so the sink's read of it
// meets no write, and the pipeline lives as long as the item. The server never answers:
// the request ends by its time-out, with no byte that would order the reload before
// the sink's read.
TEST_F(HttpSinkTest, APipelineReplacedWhileItsRequestIsInFlightStaysWithItsItem) {
    LoopbackHttpServer server;
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
    server.SetHandler([release](const test::RecordedRequest&) {
        release.wait();
        return HttpReply(200);
    });
    std::weak_ptr<CollectionPipeline> watched;
    {
        FlusherRoad road(server.Port(), 1, {}, nullptr, nullptr, 1);
        test::RunningPipelines running;
        std::shared_ptr<CollectionPipeline> old = running.Run(road.mContext.GetConfigName());
        watched = old;
        road.mContext.SetPipeline(old.get());
        SenderQueueItem* item = road.Push("in flight");
        ASSERT_TRUE(road.Sink().Init());
        Send(road, item);
        ASSERT_TRUE(server.WaitForRequests(1, kWait));

        road.mFlusher.Stop(false);
        running.Run(road.mContext.GetConfigName());
        old.reset();
        EXPECT_FALSE(watched.expired()) << "held by its queued item";

        ASSERT_TRUE(WaitUntil([&] { return road.mFlusher.OutcomeCount() == 1; }, kWait));
        EXPECT_EQ(NetworkStatusKind::TimedOut, road.mFlusher.Outcomes()[0].kind);
        EXPECT_FALSE(watched.expired()) << "the item waits for a later try";
        road.Sink().Stop();
    }
    EXPECT_TRUE(watched.expired()) << "gone with its item";
    released.set_value();
}

// A request borrows its item's bytes: queued before a reload replaced the item's
// pipeline and only then started, it still sends them whole.
TEST_F(HttpSinkTest, ARequestStartedAfterAReloadSendsItsItemsBytesWhole) {
    LoopbackHttpServer server;
    std::string body;
    for (int i = 0; body.size() < (1U << 20); ++i) {
        body += "line " + std::to_string(i) + "\n";
    }
    FlusherRoad road(server.Port(), 1);
    test::RunningPipelines running;
    std::shared_ptr<CollectionPipeline> old = running.Run(road.mContext.GetConfigName());
    road.mContext.SetPipeline(old.get());
    Send(road, road.Push(body)); // queued on a sink that is not running yet
    road.mFlusher.Stop(false);
    running.Run(road.mContext.GetConfigName());
    old.reset();

    ASSERT_TRUE(road.Sink().Init());
    ASSERT_TRUE(WaitUntil([&] { return road.mFlusher.OutcomeCount() == 1; }, kWait));
    EXPECT_EQ(200, road.mFlusher.Outcomes()[0].statusCode);
    ASSERT_EQ(1U, server.RequestCount());
    EXPECT_TRUE(server.Requests()[0].body == body);
    road.Sink().Stop();
}

// A service that closes each connection after its answer makes every request open a new
// one: each after the first resumes the TLS session of an earlier connection instead of
// a full handshake, and still checks the service against its CA. Every handshake, a
// resumed one too, makes a key exchange: X25519 where the service offers it, whatever
// curve the host lists first (P-384's costs thirty times as much), and one of the
// service's own where it has NIST curves only.
TEST_F(HttpSinkTest, ANewConnectionResumesTheTlsSessionOfAnEarlierOneOverX25519WhereOffered) {
    struct Row {
        const char* name;
        std::string serviceGroups; // empty: the host's
        bool x25519;
    };
    const Row rows[] = {
        {"the host's groups", "", true},
        {"X25519 last of the service's", "secp384r1:secp521r1:secp256r1:x25519", true},
        {"NIST curves only", "secp256r1:secp384r1", false},
    };
    const std::vector<std::string>& host = HostTlsGroups();
    const bool hostOffersX25519 = std::find(host.begin(), host.end(), "x25519") != host.end();
    test::TestCertificateAuthority ca;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackHttpServer server(ca.Issue("sink.test"), 0, row.serviceGroups);
        AnswerAndClose(server);
        FlusherRoad road(server.Port(), 1);
        CurlTLS tls;
        tls.mCaFile = ca.CaFile();
        tls.mServerName = "sink.test";
        road.mFlusher.mTls = tls;
        ASSERT_TRUE(road.Sink().Init());
        constexpr size_t kRequests = 3;
        for (size_t i = 0; i < kRequests; ++i) {
            Send(road, road.Push("payload " + std::to_string(i)));
            ASSERT_TRUE(WaitUntil(
                [&] { return road.mFlusher.OutcomeCount() == i + 1 && road.Runner().GetSendingCount() == 0; }, kWait));
            EXPECT_EQ(200, road.mFlusher.Outcomes()[i].statusCode) << road.mFlusher.Outcomes()[i].errMsg;
        }
        EXPECT_EQ(kRequests, server.AcceptedConnections());
        EXPECT_EQ(kRequests - 1, server.ResumedHandshakes());
        const std::map<std::string, size_t> exchanges = server.KeyExchanges();
        ASSERT_EQ(1U, exchanges.size());
        const std::string& group = exchanges.begin()->first;
        EXPECT_EQ(kRequests, exchanges.begin()->second);
        if (row.x25519 && hostOffersX25519) {
            EXPECT_EQ("x25519", group);
        } else if (!row.serviceGroups.empty()) {
            EXPECT_NE(std::string::npos, row.serviceGroups.find(group)) << group;
        }
        road.Sink().Stop();
    }
}

// The connections a burst of requests opened all serve the next burst, also when the
// burst's last answer comes back to a sink that holds no other transfer any more.
TEST_F(HttpSinkTest, TheConnectionsOfABurstServeTheNextOne) {
    LoopbackHttpServer server;
    static constexpr size_t kBurst = 6;
    FlusherRoad road(server.Port(), 1);
    std::atomic<size_t> arrived{0};
    // Each burst's answers wait until all its requests arrived, so that each took a
    // connection of its own; the first burst's last answer also waits until the others
    // were handled.
    server.SetHandler([&](const test::RecordedRequest&) {
        const size_t number = ++arrived;
        const size_t burstEnd = (number + kBurst - 1) / kBurst * kBurst;
        HttpReply reply(200);
        reply.holdUntil = [&server, &road, number, burstEnd] {
            return server.RequestCount() >= burstEnd
                && (number != kBurst || road.mFlusher.OutcomeCount() >= kBurst - 1);
        };
        return reply;
    });
    ASSERT_TRUE(road.Sink().Init());
    for (size_t burst = 1; burst <= 2; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        for (size_t i = 0; i < kBurst; ++i) {
            road.Push("payload " + std::to_string(i));
        }
        const std::vector<SenderQueueItem*> items = road.Fetch();
        ASSERT_EQ(kBurst, items.size());
        for (SenderQueueItem* item : items) {
            road.Runner().PushToHttpSink(item, false);
        }
        ASSERT_TRUE(WaitUntil(
            [&] { return road.mFlusher.OutcomeCount() == burst * kBurst && road.Runner().GetSendingCount() == 0; },
            kWait));
    }
    for (const auto& outcome : road.mFlusher.Outcomes()) {
        EXPECT_EQ(200, outcome.statusCode) << outcome.errMsg;
    }
    EXPECT_EQ(kBurst, server.AcceptedConnections());
    road.Sink().Stop();
}

// A queued request wakes the sink's multi handle only while the thread drives transfers:
// waiting on its condition, the thread would only find its next poll cut short.
TEST_F(HttpSinkTest, AQueuedRequestWakesTheMultiHandleOnlyWhileATransferRuns) {
    LoopbackHttpServer server;
    // The first answer waits for the second request, which must start beside it.
    server.SetHandler([&server](const test::RecordedRequest&) {
        HttpReply reply(200);
        reply.holdUntil = [&server] { return server.RequestCount() >= 2; };
        return reply;
    });
    auto wakeups = std::make_shared<std::atomic<int>>(0);
    HttpSink::CurlCalls calls;
    calls.wakeup = [wakeups](CURLM* multi) {
        ++*wakeups;
        curl_multi_wakeup(multi);
    };
    FlusherRoad road(server.Port(), 1, std::move(calls));
    ASSERT_TRUE(road.Sink().Init());
    ASSERT_TRUE(WaitUntil([&] { return road.Sink().IsReady(); }, kWait));
    Send(road, road.Push("to an idle thread"));
    ASSERT_TRUE(server.WaitForRequests(1, kWait));
    EXPECT_EQ(0, wakeups->load());
    Send(road, road.Push("beside a running transfer"));
    ASSERT_TRUE(WaitUntil([&] { return road.mFlusher.OutcomeCount() == 2; }, kWait));
    EXPECT_EQ(1, wakeups->load());
    for (const auto& outcome : road.mFlusher.Outcomes()) {
        EXPECT_EQ(200, outcome.statusCode) << outcome.errMsg;
    }
    road.Sink().Stop();
}

// A resumed session skips the check of the service's certificate: the session of one
// verification setting never serves another, so a request whose CA does not trust the
// service fails after a trusted or an unchecked one to the same name has succeeded.
TEST_F(HttpSinkTest, ATlsSessionResumesOnlyForTheSameVerification) {
    struct Row {
        const char* name;
        bool trustedCa;
        bool insecure;
        bool succeeds;
        bool resumes; // shows that a session was on offer all along
    };
    const Row rows[] = {
        {"trusted", true, false, true, false},
        {"untrusted after trusted", false, false, false, false},
        {"unchecked", false, true, true, false},
        {"untrusted after unchecked", false, false, false, false},
        {"trusted again", true, false, true, true},
    };
    test::TestCertificateAuthority ca;
    test::TestCertificateAuthority stranger;
    LoopbackHttpServer server(ca.Issue("sink.test"));
    AnswerAndClose(server);
    FlusherRoad road(server.Port(), 1);
    ASSERT_TRUE(road.Sink().Init());
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        CurlTLS tls;
        tls.mCaFile = row.trustedCa ? ca.CaFile() : stranger.CaFile();
        tls.mInsecureSkipVerify = row.insecure;
        tls.mServerName = "sink.test";
        road.mFlusher.mTls = tls;
        const size_t resumed = server.ResumedHandshakes();
        SenderQueueItem* item = road.Push("payload " + std::to_string(i));
        Send(road, item);
        ASSERT_TRUE(WaitUntil(
            [&] { return road.mFlusher.OutcomeCount() == i + 1 && road.Runner().GetSendingCount() == 0; }, kWait));
        const test::SendOutcome outcome = road.mFlusher.Outcomes()[i];
        EXPECT_EQ(row.succeeds ? 200 : 0, outcome.statusCode) << outcome.errMsg;
        if (row.resumes) {
            EXPECT_EQ(resumed + 1, server.ResumedHandshakes());
        }
        // A failed item is kept for a later pass: this one is done.
        road.Road().Queues().RemoveItem(road.mFlusher.GetQueueKey(), item);
    }
    road.Sink().Stop();
}

// The maximum try count is the number of attempts, in the sink as in the synchronous
// client: a server that takes each body and then resets the connection, or never
// answers, sees one POST per attempt and no more.
TEST_F(HttpSinkTest, TheMaximumTryCountIsTheNumberOfPostsOfEverySender) {
    struct Row {
        const char* name;
        bool sink; // else the synchronous client
        bool stall; // else a reset once the body is in
        uint32_t maxTryCnt;
        size_t posts;
    };
    const Row rows[] = {
        {"sink, reset, one try", true, false, 1, 1},
        {"sink, reset, two tries", true, false, 2, 2},
        {"sink, stall, one try", true, true, 1, 1},
        {"sink, stall, two tries", true, true, 2, 2},
        {"synchronous client, reset, one try", false, false, 1, 1},
        {"synchronous client, reset, two tries", false, false, 2, 2},
        {"synchronous client, stall, one try", false, true, 1, 1},
    };
    constexpr uint32_t kTimeout = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackHttpServer server;
        HttpReply reply(200, {}, "taken");
        if (row.stall) {
            reply.delay = std::chrono::seconds(60);
        } else {
            reply.resetAfterBodyBytes = 0;
        }
        server.SetDefaultReply(reply);
        if (row.sink) {
            test::LogCapture log(0); // outlives the sink's thread
            FlusherRoad road(server.Port(), row.maxTryCnt, {}, nullptr, nullptr, kTimeout);
            ASSERT_TRUE(road.Sink().Init());
            Send(road, road.Push("payload"));
            ASSERT_TRUE(WaitUntil([&] { return road.mFlusher.OutcomeCount() == 1; }, kWait));
            EXPECT_NE(NetworkStatusKind::Success, road.mFlusher.Outcomes()[0].kind);
        } else {
            auto request = std::make_unique<HttpRequest>(
                "POST", false, "127.0.0.1", server.Port(), "/", "", std::map<std::string, std::string>{}, "payload",
                kTimeout, row.maxTryCnt);
            HttpResponse response;
            EXPECT_FALSE(SendHttpRequest(request, response));
        }
        EXPECT_EQ(row.posts, server.RequestCount());
        for (const test::RecordedRequest& request : server.Requests()) {
            EXPECT_EQ("payload", request.body);
        }
    }
}

// The time-out bounds silence, not a body that keeps moving: a service that takes a
// large body slowly but steadily, for longer than the time-out, gets all of it and
// answers, through the sink as through the synchronous client.
TEST_F(HttpSinkTest, ABodyTakenSlowlyButSteadilyOutlastsTheTimeOut) {
    constexpr uint32_t kTimeout = 1;
    // 512 KiB taken at 32 KiB every 100 ms: more than a second and a half.
    const std::string body(512 * 1024, 'b');
    for (const bool sink : {true, false}) {
        SCOPED_TRACE(sink ? "sink" : "synchronous client");
        LoopbackHttpServer server;
        server.SetBodyReadPace(32 * 1024, std::chrono::milliseconds(100));
        if (sink) {
            test::LogCapture log(0); // outlives the sink's thread
            FlusherRoad road(server.Port(), 1, {}, nullptr, nullptr, kTimeout);
            ASSERT_TRUE(road.Sink().Init());
            Send(road, road.Push(body));
            ASSERT_TRUE(WaitUntil([&] { return road.mFlusher.OutcomeCount() == 1; }, kWait));
            const test::SendOutcome outcome = road.mFlusher.Outcomes()[0];
            EXPECT_EQ(NetworkStatusKind::Success, outcome.kind) << outcome.errMsg;
            EXPECT_EQ(200, outcome.statusCode);
        } else {
            auto request = std::make_unique<HttpRequest>(
                "POST", false, "127.0.0.1", server.Port(), "/", "", std::map<std::string, std::string>{}, body,
                kTimeout, 1);
            HttpResponse response;
            EXPECT_TRUE(SendHttpRequest(request, response)) << response.GetNetworkStatus().mErrMsg;
            EXPECT_EQ(200, response.GetStatusCode());
        }
        ASSERT_EQ(1U, server.RequestCount());
        EXPECT_EQ(body, server.Requests()[0].body);
    }
}

// The time a large body may take on a slow uplink is no time to wait in silence: once
// the body is in and nothing comes back, the transfer ends a time-out after the
// transfer rate (libcurl's average over its last seconds) fell to nothing, where the
// body's share alone would allow 257 s. The synchronous client's handles are set up
// by the same code.
TEST_F(HttpSinkTest, SilenceAfterALargeBodyEndsTheTransferLongBeforeTheBodysShare) {
    constexpr uint32_t kTimeout = 1;
    LoopbackHttpServer server;
    HttpReply silent(200);
    silent.delay = std::chrono::hours(1); // cut short when the server stops
    server.SetDefaultReply(silent);
    test::LogCapture log(0); // outlives the sink's thread
    FlusherRoad road(server.Port(), 1, {}, nullptr, nullptr, kTimeout);
    ASSERT_TRUE(road.Sink().Init());
    Send(road, road.Push(std::string(8 * 1024 * 1024, 'b')));
    ASSERT_TRUE(WaitUntil([&] { return road.mFlusher.OutcomeCount() == 1; }, std::chrono::seconds(90)));
    EXPECT_EQ(NetworkStatusKind::TimedOut, road.mFlusher.Outcomes()[0].kind);
    EXPECT_EQ(1U, server.RequestCount());
}

TEST_F(HttpSinkTest, ARequestThatCannotStartPutsItsItemBackAndReleasesBothCounts) {
    struct Row {
        const char* name;
        bool failCreate; // the easy handle cannot be made
        int failAddFrom; // the handle cannot join from this attempt on (0: it always joins)
        size_t attempts;
    };
    const Row rows[] = {
        {"no easy handle", true, 0, 0},
        {"the first handle cannot join", false, 1, 0},
        {"a retry cannot join", false, 2, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackHttpServer server;
        HttpReply reset(200, {}, "cut short");
        reset.resetAfterBodyBytes = 0;
        server.SetDefaultReply(reset);
        auto adds = std::make_shared<std::atomic<int>>(0);
        HttpSink::CurlCalls calls;
        if (row.failCreate) {
            calls.createEasy = [](HttpSinkRequest&, curl_slist*&) -> CURL* { return nullptr; };
        }
        if (row.failAddFrom > 0) {
            calls.addHandle = [adds, from = row.failAddFrom](CURLM* multi, CURL* curl) {
                return ++*adds >= from ? static_cast<int>(CURLM_BAD_EASY_HANDLE)
                                       : static_cast<int>(curl_multi_add_handle(multi, curl));
            };
        }
        test::LogCapture log(0); // outlives the sink's thread
        FlusherRoad road(server.Port(), 3, std::move(calls));
        ASSERT_TRUE(road.Sink().Init());
        SenderQueueItem* item = road.Push("payload");
        Send(road, item);
        ASSERT_TRUE(WaitUntil(
            [&] {
                return item->mStatus.load() == SendingStatus::IDLE && road.Runner().GetSendingCount() == 0
                    && road.mLimiter->GetInSendingCount() == 0;
            },
            kWait));
        EXPECT_EQ(1u, log.Count({"failed to send request",
                                 row.failCreate ? "failed to init curl handler"
                                                : "failed to add the easy curl handle to multi_handle",
                                 "action:put sender queue item back to sender queue"}));
        EXPECT_EQ(0u, road.mFlusher.OutcomeCount());
        EXPECT_EQ(row.failCreate ? 0 : 1, road.mFlusher.mAddFailed.load());
        EXPECT_EQ(row.attempts, server.RequestCount());
        EXPECT_EQ(0u, SinkMetric("sending_items_total", true));
        // Back in its queue, the item goes out again in a later pass.
        EXPECT_EQ(1u, road.Fetch().size());
    }
}

TEST_F(HttpSinkTest, ASinkWithoutMultiHandleKeepsTryingAndThenSends) {
    LoopbackHttpServer server;
    auto attempts = std::make_shared<std::atomic<int>>(0);
    HttpSink::CurlCalls calls;
    calls.createMulti = [attempts]() -> CURLM* {
        if (++*attempts < 3) {
            return nullptr;
        }
        InitCurlGlobal();
        return curl_multi_init();
    };
    test::LogCapture log(0); // outlives the sink's thread
    FlusherRoad road(server.Port(), 1, std::move(calls));
    EXPECT_FALSE(road.Sink().Init());
    EXPECT_TRUE(log.Contains({"failed to init http sink:failed to init curl multi client"}));
    SenderQueueItem* item = road.Push("held back");
    Send(road, item);
    ASSERT_TRUE(WaitUntil([&] { return road.mFlusher.OutcomeCount() == 1; }, kWait));
    EXPECT_TRUE(road.Sink().IsReady());
    EXPECT_EQ(200, road.mFlusher.Outcomes()[0].statusCode);
    EXPECT_EQ(1u, server.RequestCount());
}

TEST_F(HttpSinkTest, StopWaitsForTheThreadUpToItsTimeOut) {
    gflags::FlagSaver saver;
    FLAGS_http_sink_exit_timeout_sec = 1;
    {
        test::LogCapture log(0); // outlives the sink's thread
        FlusherRoad road(LoopbackHttpServer::UnusedPort(), 1);
        ASSERT_TRUE(road.Sink().Init());
        road.Sink().Stop();
        EXPECT_TRUE(log.Contains({"http sink:stopped successfully"}));
    }
    LoopbackHttpServer server;
    HttpReply stall;
    stall.delay = std::chrono::milliseconds(30000);
    server.SetDefaultReply(stall);
    test::LogCapture log(0); // outlives the sink's thread
    FlusherRoad road(server.Port(), 0, {}, nullptr, nullptr, 60);
    ASSERT_TRUE(road.Sink().Init());
    Send(road, road.Push("slow"));
    ASSERT_TRUE(server.WaitForRequests(1, kWait));
    road.Sink().Stop();
    EXPECT_TRUE(log.Contains({"http sink:forced to stopped"}));
    // The stalled transfer ends with the server; the thread then ends too.
    server.Stop();
    ASSERT_TRUE(WaitUntil([&] { return road.mFlusher.OutcomeCount() == 1; }, kWait));
}

} // namespace ferrow
