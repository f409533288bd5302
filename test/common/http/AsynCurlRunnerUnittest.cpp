/*
 * Runs the process-wide curl runner against loopback servers and judges it by the completions, log
 * lines and requests it leaves behind. A request built by Make is queued with AddRequest, carried
 * by the thread that Init starts, and reported to the CompletionLog it shares with the test. The
 * tests wait on that log before the final Stop, because Stop may return while a transfer is still
 * running. The runner outlives each test, so each one stops it at the end and puts a changed
 * transfer cap back. Where the order of events matters, the servers hold replies until a condition
 * is met.
 */
#include "common/http/AsynCurlRunner.h"

#include <curl/curl.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>

#include "test/support/ChildProcess.h"
#include "test/support/LogCapture.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/RecordingAsynRequest.h"

// The cap is defined with the runner; two tests lower it around Init.
DECLARE_int32(async_curl_max_transfers);

namespace ferrow {

using test::CompletionLog;
using test::HttpReply;
using test::LogCapture;
using test::LoopbackHttpServer;
using test::RecordingAsynRequest;
using Options = RecordingAsynRequest::Options;

namespace {

// An upper limit only: a wait ends as soon as its condition holds, so the length costs time just
// when something fails.
constexpr auto kWait = std::chrono::seconds(300);

// Prints an address through a stream, which gives the form the runner's log lines are searched
// for.
std::string PointerText(const void* p) {
    std::ostringstream os;
    os << p;
    return os.str();
}

// Serves "fast" at once.
void ServeFast(LoopbackHttpServer& server) {
    server.SetHandler([](const test::RecordedRequest&) { return HttpReply(200, {}, "fast"); });
}

// Serves "late" once `log` holds `completions`, or after kWait: the transfer lasts
// until the test has seen what it waits for, however slow the machine. The handler
// holds the server's one thread, so the slow server serves nothing else.
void ServeLateAfter(LoopbackHttpServer& server, const std::shared_ptr<CompletionLog>& log, size_t completions) {
    // The handler holds its own reference to the log, so the log lives as long as the handler. The
    // result of the wait is ignored: when time runs out, the reply goes out anyway.
    server.SetHandler([log, completions](const test::RecordedRequest&) {
        log->WaitFor(completions, kWait);
        return HttpReply(200, {}, "late");
    });
}

// The id ties a completion to its request, since completions can arrive in a different order.
std::unique_ptr<AsynHttpRequest> Make(const std::shared_ptr<CompletionLog>& log, int id, int port, Options o = {}) {
    return std::make_unique<RecordingAsynRequest>(log, id, port, o);
}

} // namespace

// Mixes six outcomes in one run, so that retries, time-outs and failures overlap with successes on
// the same thread.
TEST(AsynCurlRunnerTest, MixedOutcomesCompleteOnceOnTheRunnerThread) {
    LogCapture capture;
    LoopbackHttpServer server;
    server.SetHandler([](const test::RecordedRequest& r) {
        // The ten-byte body leaves room for the reset after two bytes, so the client sees a
        // transfer cut short in the body.
        HttpReply reply(200, {}, "0123456789");
        if (r.target == "/err") {
            reply.status = 500;
        } else if (r.target == "/slow") {
            // Far longer than the one-second limit of the matching row, so both of its tries run
            // out of time.
            reply.delay = std::chrono::seconds(30);
        } else if (r.target == "/reset") {
            reply.resetAfterBodyBytes = 2;
        } else if (r.target == "/big") {
            // One byte over the limit, 1048577 in all, the smallest body that has to be refused.
            reply.body.assign(HttpResponse::kDefaultMaxBodyBytes + 1, 'b');
        }
        return reply;
    });
    // One row for each outcome. A status of 500 is still a success for the network and is tried
    // once. Refused, timed-out and reset transfers use up all their tries, while a body over the
    // cap fails at the first try although three are allowed.
    struct Kind {
        const char* name;
        const char* path;
        bool refused;
        uint32_t maxTryCnt;
        uint32_t timeout;
        int32_t status;
        NetworkStatusKind kind;
        uint32_t tries;
        CURLcode code;
        // What the message starts with; null: libcurl's text for the code and the reason.
        const char* errMsg = nullptr;
        const char* reason = "";
    };
    // Only the time-out row may time out: under a sanitizer on a loaded machine 240
    // transfers, 40 of them past 1 MiB, can take longer than 10 s, and a retried one
    // would count two tries.
    const Kind kinds[] = {
        {"success", "/ok", false, 3, 60, 200, NetworkStatusKind::Success, 1, CURLE_OK},
        {"server error", "/err", false, 3, 60, 500, NetworkStatusKind::Success, 1, CURLE_OK},
        {"refused", "/", true, 3, 60, 0, NetworkStatusKind::ConnectFailed, 3, CURLE_COULDNT_CONNECT, nullptr,
         ": connection refused"},
        {"timeout", "/slow", false, 2, 1, 0, NetworkStatusKind::TimedOut, 2, CURLE_OPERATION_TIMEDOUT, nullptr,
         ": time-out"},
        {"reset", "/reset", false, 3, 60, 0, NetworkStatusKind::ReceiveFailed, 3, CURLE_RECV_ERROR, nullptr,
         ": connection reset"},
        {"past the body cap", "/big", false, 3, 60, 0, NetworkStatusKind::OtherError, 1, CURLE_WRITE_ERROR,
         "answer body larger than 1048576 bytes"},
    };
    constexpr int kKinds = static_cast<int>(std::size(kinds));
    // Six kinds give 240 requests. The id modulo six leads back to the row, so id 7 belongs to row
    // 1, the server error.
    constexpr int kCount = 40 * kKinds;
    const int refusedPort = LoopbackHttpServer::UnusedPort();
    auto log = std::make_shared<CompletionLog>();
    AsynCurlRunner* runner = AsynCurlRunner::GetInstance();
    ASSERT_TRUE(runner->Init());
    for (int i = 0; i < kCount; ++i) {
        const Kind& k = kinds[i % kKinds];
        Options o;
        o.path = k.path;
        o.maxTryCnt = k.maxTryCnt;
        o.timeout = k.timeout;
        runner->AddRequest(Make(log, i, k.refused ? refusedPort : server.Port(), o));
    }
    ASSERT_TRUE(log->WaitFor(kCount, kWait));
    runner->Stop();

    auto done = log->Snapshot();
    ASSERT_EQ(static_cast<size_t>(kCount), done.size());
    // Together with the count of 240 completions, 240 different ids prove that no request
    // completed twice and none was lost.
    std::set<int> ids;
    std::set<std::thread::id> threads;
    for (const auto& c : done) {
        const Kind& k = kinds[c.id % kKinds];
        SCOPED_TRACE(std::string(k.name) + " #" + std::to_string(c.id));
        ids.insert(c.id);
        threads.insert(c.thread);
        EXPECT_EQ(k.status, c.statusCode);
        EXPECT_EQ(k.kind, c.kind);
        EXPECT_EQ(k.tries, c.tryCnt);
        // A text in the row wins; otherwise success expects an empty message and failure expects
        // libcurl's text plus the reason, as in "Timeout was reached: time-out".
        const std::string errMsg
            = k.errMsg != nullptr ? k.errMsg : k.code == CURLE_OK ? "" : curl_easy_strerror(k.code) + std::string(k.reason);
        // Only the start is compared, because the message may go on after it.
        EXPECT_EQ(errMsg, c.errMsg.substr(0, errMsg.size()));
        // For the successful rows the comparison above holds for any message, so emptiness is
        // checked separately here.
        EXPECT_EQ(k.code == CURLE_OK, c.errMsg.empty()) << c.errMsg;
        EXPECT_LE(c.body.size(), HttpResponse::kDefaultMaxBodyBytes);
    }
    EXPECT_EQ(static_cast<size_t>(kCount), ids.size());
    ASSERT_EQ(1U, threads.size());
    // Completions run on the runner's thread, so whatever an owner touches there is shared with
    // the thread that queued the request.
    EXPECT_NE(std::this_thread::get_id(), *threads.begin());
    // Each request object must also be destroyed, whatever its outcome.
    EXPECT_EQ(static_cast<size_t>(kCount), static_cast<size_t>(log->destroyed.load()));

    // 40 of each kind: retries 2 + 1 + 2 (+ none past the cap) per failing request, one
    // abort each.
    EXPECT_EQ(200U, capture.Count({"\tfailed to send http request:retry immediately\trequest address:"}));
    // Four of the six kinds fail in the end, 40 requests each.
    EXPECT_EQ(160U, capture.Count({"\tfailed to send http request:abort\trequest address:"}));
    EXPECT_EQ(80U, capture.Count({"\tsend http request succeeded, request address:"}));
    EXPECT_TRUE(capture.Contains({"debug", "\tfailed to send http request:abort\trequest address:",
                                  "\thost:127.0.0.1\ttry cnt:3\terrMsg:" + std::string(curl_easy_strerror(CURLE_COULDNT_CONNECT))}));
    EXPECT_TRUE(capture.Contains({"debug", "\tsend http request succeeded, request address:", "\thost:127.0.0.1\tresponse time:",
                                  "ms\ttry cnt:1\terrMsg:No error"}));
    // One line for each request although 200 retries took place, so a retry does not pass through
    // the queue again.
    EXPECT_EQ(static_cast<size_t>(kCount), capture.Count({"\tgot request from queue, request address:"}));
}

TEST(AsynCurlRunnerTest, RequestsQueuedBeforeInitAreHandedOverInOrder) {
    LogCapture capture;
    LoopbackHttpServer server;
    auto log = std::make_shared<CompletionLog>();
    AsynCurlRunner* runner = AsynCurlRunner::GetInstance();
    std::vector<std::string> addresses;
    for (int i = 0; i < 5; ++i) {
        auto request = Make(log, i, server.Port());
        // Taken before the move, which leaves the local pointer null.
        addresses.push_back(PointerText(request.get()));
        runner->AddRequest(std::move(request));
    }
    // Before Init no thread takes from the queue, so nothing may have been sent.
    ASSERT_EQ(0U, server.RequestCount());
    ASSERT_TRUE(runner->Init());
    ASSERT_TRUE(log->WaitFor(5, kWait));
    runner->Stop();
    std::vector<size_t> positions;
    const auto lines = capture.Lines();
    for (const std::string& address : addresses) {
        for (size_t i = 0; i < lines.size(); ++i) {
            // Only the first hand-over of each address is wanted, hence the try count in the text
            // and the break.
            if (lines[i].find("\tgot request from queue, request address:" + address + "\ttry cnt:1") != std::string::npos) {
                positions.push_back(i);
                break;
            }
        }
    }
    ASSERT_EQ(5U, positions.size());
    // The addresses are in the order of queuing, so rising line numbers mean the requests were
    // taken in that order.
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
}

// Each transfer holds a socket: beyond the cap, requests wait in the queue in order
// until a transfer ends.
TEST(AsynCurlRunnerTest, TransfersInFlightAreCappedAndTheRestWaitInOrder) {
    constexpr int kCap = 3;
    constexpr int kRequests = 10;
    LogCapture capture;
    LoopbackHttpServer server;
    auto released = std::make_shared<std::atomic<bool>>(false);
    server.SetHandler([released](const test::RecordedRequest&) {
        HttpReply reply(200, {}, "held");
        // The wait sits in the reply and not in the handler: a blocked handler would hold the
        // server's one thread, and the second and third request could not be received while the
        // first is held.
        reply.holdUntil = [released] { return released->load(); };
        return reply;
    });
    auto log = std::make_shared<CompletionLog>();
    AsynCurlRunner* runner = AsynCurlRunner::GetInstance();
    const int32_t savedCap = FLAGS_async_curl_max_transfers;
    // Set before Init and put back right after it, so the test relies on the runner having taken
    // the value by the time Init returns.
    FLAGS_async_curl_max_transfers = kCap;
    for (int i = 0; i < kRequests; ++i) {
        Options o;
        o.path = "/" + std::to_string(i);
        runner->AddRequest(Make(log, i, server.Port(), o));
    }
    ASSERT_TRUE(runner->Init());
    FLAGS_async_curl_max_transfers = savedCap;
    ASSERT_TRUE(server.WaitForRequests(kCap, kWait));
    // No reply has come, so no slot is free: the rest wait, none was taken.
    EXPECT_EQ(static_cast<size_t>(kRequests - kCap), runner->GetQueuedCount());
    std::set<std::string> first;
    for (const auto& request : server.Requests()) {
        first.insert(request.target);
    }
    // A set, because three connections may arrive in any order; what matters is that they are the
    // first three queued.
    EXPECT_EQ((std::set<std::string>{"/0", "/1", "/2"}), first);
    released->store(true);
    ASSERT_TRUE(log->WaitFor(kRequests, kWait));
    runner->Stop();
    // The peak covers the whole run, so it also catches slots given out twice after the release.
    EXPECT_LE(server.MaxConcurrentConnections(), kCap);
    for (const auto& c : log->Snapshot()) {
        EXPECT_EQ("held", c.body);
    }
}

// Shares split the cap: one whose targets never answer holds all it may, and the
// requests of the other shares, even of one it has not seen before, still go out at
// once. A request whose turn passes while it waits completes unsent, also while no
// transfer ends to make room.
TEST(AsynCurlRunnerTest, ASharePastItsPartHoldsBackNoOtherShare) {
    constexpr int kCap = 16;
    constexpr int kDead = 30;
    LoopbackHttpServer dead;
    auto released = std::make_shared<std::atomic<bool>>(false);
    dead.SetHandler([released](const test::RecordedRequest&) {
        HttpReply reply(200, {}, "late");
        reply.holdUntil = [released] { return released->load(); };
        return reply;
    });
    LoopbackHttpServer live;
    ServeFast(live);
    auto log = std::make_shared<CompletionLog>();
    AsynCurlRunner* runner = AsynCurlRunner::GetInstance();
    auto add = [&](int id, int port, const std::string& share, std::chrono::steady_clock::time_point sendBy) {
        Options o;
        // Long enough that the held transfers do not time out and free their slots while the test
        // looks at the others.
        o.timeout = 300;
        auto request = Make(log, id, port, o);
        request->mShare = share;
        // The time by which the request must be sent; the largest time point means no limit.
        request->mSendBy = sendBy;
        runner->AddRequest(std::move(request));
    };
    const auto never = std::chrono::steady_clock::time_point::max();
    // Queued before the start, the share's requests are admitted in one pass: as many
    // as it may take, which leaves room for others.
    for (int i = 0; i < kDead; ++i) {
        add(i, dead.Port(), "dead job", never);
    }
    const int32_t savedCap = FLAGS_async_curl_max_transfers;
    FLAGS_async_curl_max_transfers = kCap;
    ASSERT_TRUE(runner->Init());
    FLAGS_async_curl_max_transfers = savedCap;
    // One positive reading is enough, since the share's requests are admitted in one pass and the
    // number then stays put while the server holds its replies.
    ASSERT_TRUE(test::WaitUntil([&] { return runner->GetInFlight("dead job") > 0; }, kWait));
    const size_t held = runner->GetInFlight("dead job");
    // With a cap of 16 the share must hold 8 to 15 transfers: at least half, but not all.
    EXPECT_GE(held, static_cast<size_t>(kCap / 2));
    EXPECT_LT(held, static_cast<size_t>(kCap));
    ASSERT_TRUE(dead.WaitForRequests(held, kWait));

    struct Row {
        const char* share;
        int count;
        int port;
        bool turnPassed; // sent by a time already gone
    } rows[] = {
        {"live job", 10, live.Port(), false},
        {"target lists", 5, live.Port(), false},
        {"live job", 2, live.Port(), true},
        {"another job", 3, live.Port(), false},
    };
    int id = 100;
    int expected = 0;
    for (const Row& row : rows) {
        for (int i = 0; i < row.count; ++i) {
            // A time one second in the past makes the request late from the start, so it must
            // complete unsent however much room there is.
            add(id++, row.port, row.share,
                row.turnPassed ? std::chrono::steady_clock::now() - std::chrono::seconds(1) : never);
        }
        expected += row.count;
    }
    // One more of the dead share, whose turn passes while it waits behind its own.
    add(id++, dead.Port(), "dead job", std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    ++expected;
    // The rows add 10 + 5 + 2 + 3 = 20 requests and the late one makes 21; none of the 30 held
    // requests can be among them.
    ASSERT_TRUE(log->WaitFor(static_cast<size_t>(expected), kWait));
    // The held share has neither lost nor gained a transfer while the others were served.
    EXPECT_EQ(held, runner->GetInFlight("dead job"));
    size_t notSent = 0;
    for (const auto& c : log->Snapshot()) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.notSent ? "" : "fast", c.body);
        notSent += c.notSent ? 1 : 0;
    }
    // Two from the row whose turn had passed, and one that expired behind its own share.
    EXPECT_EQ(3U, notSent);
    // 10 + 5 + 3 sent requests; the two late ones never reached the server.
    EXPECT_EQ(18U, live.RequestCount());

    released->store(true);
    ASSERT_TRUE(log->WaitFor(static_cast<size_t>(expected + kDead), kWait));
    runner->Stop();
    // The remaining requests of this share took over slots as they became free, yet the peak
    // stayed at the number first admitted.
    EXPECT_EQ(static_cast<int>(held), dead.MaxConcurrentConnections());
}

TEST(AsynCurlRunnerTest, StopIsPromptWhenIdleAndHarmlessWhenRepeated) {
    LogCapture capture;
    AsynCurlRunner* runner = AsynCurlRunner::GetInstance();
    runner->Stop(); // never started
    EXPECT_TRUE(capture.Lines().empty());

    ASSERT_TRUE(runner->Init());
    runner->Stop();
    EXPECT_EQ(1U, capture.Count({"\tasync curl runner:stopped successfully"}));
    // The log count stays at one, because stopping a stopped runner does nothing.
    runner->Stop();
    EXPECT_EQ(1U, capture.Count({"\tasync curl runner:stopped successfully"}));

    // A restarted runner sends again.
    LoopbackHttpServer server;
    auto log = std::make_shared<CompletionLog>();
    ASSERT_TRUE(runner->Init());
    runner->AddRequest(Make(log, 1, server.Port()));
    ASSERT_TRUE(log->WaitFor(1, kWait));
    runner->Stop();
    EXPECT_EQ(2U, capture.Count({"\tasync curl runner:stopped successfully"}));
    // An idle runner must end by itself in both stops, without the forced path.
    EXPECT_EQ(0U, capture.Count({"forced to stopped"}));
}

TEST(AsynCurlRunnerTest, StopDuringALongTransferIsForcedAndKeepsTheOneThread) {
    LogCapture capture;
    auto log = std::make_shared<CompletionLog>();
    LoopbackHttpServer server;
    ServeFast(server);
    // Answered once the request after the restart has completed.
    LoopbackHttpServer slowServer;
    // Request 1 gets its answer only after request 2 has completed, so it is certain to be still
    // running at the first Stop.
    ServeLateAfter(slowServer, log, 1);
    AsynCurlRunner* runner = AsynCurlRunner::GetInstance();
    ASSERT_TRUE(runner->Init());
    ASSERT_TRUE(runner->Init()); // no second thread
    Options slow;
    slow.timeout = 60;
    runner->AddRequest(Make(log, 1, slowServer.Port(), slow));
    // The slow request must have reached the server before Stop, otherwise it might still be in
    // the queue and the stop would not meet a running transfer.
    ASSERT_TRUE(slowServer.WaitForRequests(1, kWait));
    runner->Stop();
    EXPECT_TRUE(capture.Contains({"warning", "\tasync curl runner:forced to stopped"}));

    // Started again while the old thread still carries the slow transfer: that thread
    // goes on and takes the new request too.
    ASSERT_TRUE(runner->Init());
    runner->AddRequest(Make(log, 2, server.Port()));
    ASSERT_TRUE(log->WaitFor(2, kWait));
    runner->Stop();
    auto done = log->Snapshot();
    ASSERT_EQ(2U, done.size());
    // Request 2 was queued last but completes first, which shows that the old transfer survived
    // the stop without blocking new work.
    EXPECT_EQ(2, done[0].id);
    EXPECT_EQ(1, done[1].id);
    EXPECT_EQ(200, done[1].statusCode);
    EXPECT_EQ("late", done[1].body);
    // Equal thread ids show that the restart did not put a second thread beside the old one.
    EXPECT_EQ(done[0].thread, done[1].thread);
    // By the second Stop nothing is in flight, so this one ends the normal way.
    EXPECT_TRUE(capture.Contains({"info", "\tasync curl runner:stopped successfully"}));
}

TEST(AsynCurlRunnerTest, SlowTransferDoesNotHoldBackTheQueue) {
    constexpr int kFast = 500;
    auto log = std::make_shared<CompletionLog>();
    LoopbackHttpServer server;
    ServeFast(server);
    // Answered once every fast request has completed: a runner that held them back
    // behind it completes them only after the slow server gives up waiting.
    LoopbackHttpServer slowServer;
    ServeLateAfter(slowServer, log, kFast);
    AsynCurlRunner* runner = AsynCurlRunner::GetInstance();
    ASSERT_TRUE(runner->Init());
    Options slow;
    slow.timeout = 120;
    runner->AddRequest(Make(log, 0, slowServer.Port(), slow));
    // Makes sure the slow transfer is under way before the fast requests are queued behind it.
    ASSERT_TRUE(slowServer.WaitForRequests(1, kWait));
    for (int i = 1; i <= kFast; ++i) {
        runner->AddRequest(Make(log, i, server.Port()));
    }
    ASSERT_TRUE(log->WaitFor(kFast + 1, kWait));
    runner->Stop();
    auto done = log->Snapshot();
    ASSERT_EQ(static_cast<size_t>(kFast + 1), done.size());
    // Its reply waits for 500 completions, so the slow request has to be the last of the 501.
    EXPECT_EQ(0, done.back().id);
    for (const auto& c : done) {
        EXPECT_EQ(200, c.statusCode);
        EXPECT_EQ(c.id == 0 ? "late" : "fast", c.body);
    }
}

// The first attempt gets the broken reply and its retry the good one; both the body and the
// headers of the first must be gone.
TEST(AsynCurlRunnerTest, RetryStartsFromAnEmptyResponse) {
    LoopbackHttpServer server;
    HttpReply broken(200, {{"X-First", "yes"}}, "0123456789");
    broken.resetAfterBodyBytes = 5;
    server.Enqueue(broken);
    server.Enqueue(HttpReply(200, {{"X-Second", "yes"}}, "abcdefghij"));
    auto log = std::make_shared<CompletionLog>();
    AsynCurlRunner* runner = AsynCurlRunner::GetInstance();
    ASSERT_TRUE(runner->Init());
    Options o;
    // Only the broken reply carries this header, so finding it at the end would mean that headers
    // were kept across the retry.
    o.watchedHeader = "X-First";
    runner->AddRequest(Make(log, 1, server.Port(), o));
    ASSERT_TRUE(log->WaitFor(1, kWait));
    runner->Stop();
    auto done = log->Snapshot();
    EXPECT_EQ(2U, done[0].tryCnt);
    // Left-over bytes would show in front, as in "01234abcdefghij".
    EXPECT_EQ("abcdefghij", done[0].body);
    EXPECT_FALSE(done[0].hasHeader);
}

TEST(AsynCurlRunnerTest, FailingOwnerAndUnsendableRequestDoNotStopTheThread) {
    LogCapture capture;
    LoopbackHttpServer server;
    auto log = std::make_shared<CompletionLog>();
    AsynCurlRunner* runner = AsynCurlRunner::GetInstance();
    ASSERT_TRUE(runner->Init());
    Options throwing;
    // The callback throws while the runner's thread is calling it; the runner has to catch that
    // and go on to the next request.
    throwing.throwInDone = true;
    runner->AddRequest(Make(log, 1, server.Port(), throwing));
    auto upload = Make(log, 2, server.Port());
    // With an upload path this request cannot be sent: it completes as OtherError after one try,
    // without reaching the server.
    upload->mUploadFilePath = "/tmp/archive.zip";
    runner->AddRequest(std::move(upload));
    // Comes after both troublesome requests, so its completion proves that the thread is still
    // running.
    runner->AddRequest(Make(log, 3, server.Port()));
    ASSERT_TRUE(log->WaitFor(3, kWait));
    runner->Stop();
    auto done = log->Snapshot();
    ASSERT_EQ(3U, done.size());
    for (const auto& c : done) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.id == 2 ? NetworkStatusKind::OtherError : NetworkStatusKind::Success, c.kind);
        EXPECT_EQ(1U, c.tryCnt);
    }
    // Requests 1 and 3 only.
    EXPECT_EQ(2U, server.RequestCount());
    // The request whose callback threw must be destroyed like the others, so an exception leaks
    // nothing.
    EXPECT_EQ(3, log->destroyed.load());
    EXPECT_TRUE(capture.Contains({"error", "\texception in send done callback:request dropped\trequest address:",
                                  "\terrMsg:owner failed"}));
}

} // namespace ferrow
