// The fake service's own rules, which the flusher, disk-buffer and end-to-end tests
// build on: when a request counts as recorded, sequence ids, signatures and scripts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/http/Curl.h"
#include "common/http/HttpRequest.h"
#include "plugin/flusher/zaq/ZAQClientManager.h"
#include "test/plugin/flusher/zaq/ZaqBodies.h"
#include "test/support/ChildProcess.h"
#include "test/support/FakeZaqService.h"
#include "test/support/IsolatedNetwork.h"
#include "test/support/TempDir.h"

namespace ferrow {

namespace {

using test::FakeZaqService;
using test::kFakeZaqAccessKeyId;
using test::kFakeZaqAccessKeySecret;
using test::kFakeZaqProjectHost;
using test::kWaitTimeout;
using test::ZaqAnswer;

// Long enough for every exchange, TLS handshake included, on a loaded, instrumented
// build: an answer read after it would fail the exchange of a single try.
constexpr uint32_t kRequestTimeoutSecs = 60;

// A logstore write as the flusher sends it: with shard key and sequence id, one try.
// With `giveUp`, the client ends the request as soon as that is true.
ZAQResponse Send(const std::string& logstore,
                 const std::string& shardKey = "",
                 std::optional<uint64_t> seqId = std::nullopt,
                 const std::string& secret = kFakeZaqAccessKeySecret,
                 std::function<bool()> giveUp = {}) {
    const test::ZaqBody body = test::LogGroupBody("lz4", logstore + (seqId ? "#" + std::to_string(*seqId) : ""));
    std::string path, query;
    std::map<std::string, std::string> header;
    PreparePostLogStoreLogsRequest(kFakeZaqAccessKeyId,
                                   secret,
                                   1,
                                   kFakeZaqProjectHost,
                                   false,
                                   "proj",
                                   logstore,
                                   "lz4",
                                   RawDataType::EVENT_GROUP,
                                   body.body,
                                   body.rawSize,
                                   shardKey,
                                   seqId,
                                   path,
                                   query,
                                   header);
    // Verified against the test CA alone: parsing the whole system bundle for every
    // request is most of the work of a sanitized run.
    CurlTLS tls;
    tls.mCaFile = test::IsolatedNetworkCa().CaFile();
    auto request = std::make_unique<HttpRequest>(
        "POST", true, kFakeZaqProjectHost, 443, path, query, header, body.body, kRequestTimeoutSecs, 1, false, tls);
    request->mAbortCheck = std::move(giveUp);
    HttpResponse response;
    SendHttpRequest(request, response);
    return BuildZAQResponse(response);
}

// Waits for the record of one more accepted request, sent last: records follow the
// order of the answers, so whatever was not recorded before it never will be. The
// marker's own record is waited for, not one more than before: the client may read
// the previous answer before the service has counted it as written.
std::vector<test::ZaqRecord> RecordsAfterAMarker(FakeZaqService& fake) {
    EXPECT_EQ(200, Send("marker").mStatusCode);
    std::vector<test::ZaqRecord> records;
    const bool marked = test::WaitUntil(
        [&] {
            records = fake.Records();
            return std::any_of(records.begin(), records.end(), [](const test::ZaqRecord& record) {
                return record.logstore == "marker";
            });
        },
        kWaitTimeout);
    if (!marked) {
        ADD_FAILURE() << "the marker was not recorded";
        return records;
    }
    EXPECT_EQ("marker", records.back().logstore) << "nothing after the marker";
    records.pop_back();
    return records;
}

} // namespace

TEST(FakeZaqServiceTest, ARequestIsRecordedOnceItsAnswerWentOutWhole) {
    struct Case {
        const char* name;
        ZaqAnswer answer;
        int wantStatus;
        bool recorded;
    } cases[] = {
        {"accepted", ZaqAnswer::Accept(), 200, true},
        {"accepted late", [] { ZaqAnswer a; a.delay = std::chrono::milliseconds(100); return a; }(), 200, true},
        {"no request id", [] { ZaqAnswer a; a.requestId = false; return a; }(), 0, false},
        {"reset", [] { ZaqAnswer a; a.fault = ZaqAnswer::Fault::Reset; return a; }(), 0, false},
        {"stall", [] { ZaqAnswer a; a.fault = ZaqAnswer::Fault::Stall; return a; }(), 0, false},
        {"lost answer: recorded, then reset",
         [] { ZaqAnswer a; a.fault = ZaqAnswer::Fault::Reset; a.recordFirst = true; return a; }(), 0, true},
        {"lost answer: recorded, then stalled",
         [] { ZaqAnswer a; a.fault = ZaqAnswer::Fault::Stall; a.recordFirst = true; return a; }(), 0, true},
        {"an error answer", ZaqAnswer::Error(500, "InternalServerError", "x"), 500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeZaqService fake;
        fake.Enqueue(c.answer);
        // A stalled answer never comes: the client gives up once the service holds the
        // request, not at a time-out, which a loaded machine may reach before the
        // request is there (the marker would then be the one stalled).
        std::function<bool()> giveUp;
        if (c.answer.fault == ZaqAnswer::Fault::Stall) {
            giveUp = [&fake] { return fake.GetTotals().requests > 0; };
        }
        EXPECT_EQ(c.wantStatus, Send("app", "", std::nullopt, kFakeZaqAccessKeySecret, giveUp).mStatusCode);
        EXPECT_EQ(1u, fake.GetTotals().requests) << "the service took the request";
        const std::vector<test::ZaqRecord> records = RecordsAfterAMarker(fake);
        EXPECT_EQ(c.recorded ? 1u : 0u, records.size());
    }
}

// A long run's reader takes the records as they arrive: each is handed out once, the
// count goes on including them, and the requests need not be kept at all.
TEST(FakeZaqServiceTest, TakenRecordsAreHandedOutOnceAndStillCounted) {
    FakeZaqService::Options options;
    options.keepRequests = false;
    FakeZaqService fake(options);
    EXPECT_EQ(200, Send("first").mStatusCode);
    ASSERT_TRUE(fake.WaitForRecords(1, kWaitTimeout));
    const std::vector<test::ZaqRecord> taken = fake.TakeRecords();
    ASSERT_EQ(1u, taken.size());
    EXPECT_EQ("first", taken[0].logstore);
    EXPECT_TRUE(fake.TakeRecords().empty()) << "taken twice";
    EXPECT_EQ(200, Send("second").mStatusCode);
    ASSERT_TRUE(fake.WaitForRecords(2, kWaitTimeout)) << "the count goes on from the taken ones";
    EXPECT_EQ(2u, fake.RecordCount());
    const std::vector<test::ZaqRecord> after = fake.RecordsFrom(0);
    ASSERT_EQ(1u, after.size()) << "the taken record is gone";
    EXPECT_EQ("second", after[0].logstore);
    EXPECT_TRUE(fake.Requests().empty());
}

TEST(FakeZaqServiceTest, SequenceIdsPerShardKey) {
    FakeZaqService fake;
    struct Step {
        const char* name;
        std::string key;
        uint64_t seqId;
        int wantStatus;
        std::string wantCode;
    } steps[] = {
        {"first", "k1", 5, 200, ""},
        {"duplicate", "k1", 5, 400, "InvalidSequenceId"},
        {"lower", "k1", 4, 400, "InvalidSequenceId"},
        {"next", "k1", 6, 200, ""},
        {"a gap is accepted", "k1", 9, 200, ""},
        {"another key starts anew", "k2", 1, 200, ""},
        {"below the gap", "k1", 8, 400, "InvalidSequenceId"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const ZAQResponse response = Send("app", s.key, s.seqId);
        EXPECT_EQ(s.wantStatus, response.mStatusCode);
        EXPECT_EQ(s.wantCode, response.mErrorCode);
        if (s.wantStatus == 200) {
            // The next step may rely on this one being committed.
            ASSERT_TRUE(test::WaitUntil(
                [&] {
                    auto records = fake.Records();
                    return !records.empty() && records.back().seqId == s.seqId && records.back().shardKey == s.key;
                },
                kWaitTimeout));
        }
    }
    const std::vector<test::ZaqRecord> records = RecordsAfterAMarker(fake);
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(9u, records[2].seqId.value_or(0));
    EXPECT_EQ("k2", records[3].shardKey);
    EXPECT_EQ(3u, fake.GetTotals().duplicates);
}

TEST(FakeZaqServiceTest, LostAnswerThenRetryIsADuplicate) {
    FakeZaqService fake;
    ZaqAnswer lost;
    lost.fault = ZaqAnswer::Fault::Reset;
    lost.recordFirst = true;
    fake.Enqueue(lost);
    EXPECT_EQ(0, Send("app", "k", 1).mStatusCode);
    const ZAQResponse retry = Send("app", "k", 1);
    EXPECT_EQ(400, retry.mStatusCode);
    EXPECT_EQ("InvalidSequenceId", retry.mErrorCode);
    EXPECT_EQ(1u, RecordsAfterAMarker(fake).size()) << "recorded exactly once";
}

// A slow service keeps what it took though its answer, waiting behind the backlog or
// late, never reaches the sender; a copy sent again is dropped, not recorded twice, and
// its answer is held back alike.
TEST(FakeZaqServiceTest, ASlowServiceRecordsOnArrivalAndAnswersLater) {
    struct Case {
        const char* name;
        double linesPerSecond;
        std::chrono::milliseconds latency;
    } cases[] = {
        // A request's 20 lines take 20 s.
        {"behind its backlog", 1, std::chrono::milliseconds(0)},
        {"late", 0, std::chrono::hours(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeZaqService::Options options;
        options.capacityLinesPerSecond = c.linesPerSecond;
        options.answerLatency = c.latency;
        FakeZaqService fake(options);
        // No answer comes before the client gives up.
        EXPECT_EQ(0,
                  Send("app", "k", 1, kFakeZaqAccessKeySecret, [&] { return fake.RecordCount() > 0; }).mStatusCode);
        EXPECT_EQ(1u, fake.RecordCount());
        EXPECT_EQ(0,
                  Send("app", "k", 1, kFakeZaqAccessKeySecret, [&] { return fake.GetTotals().duplicates > 0; })
                      .mStatusCode);
        EXPECT_EQ(1u, fake.RecordCount()) << "the copy is not recorded";
        EXPECT_EQ(1u, fake.GetTotals().duplicates);
    }
}

TEST(FakeZaqServiceTest, BadSignaturesAreRefusedAndCounted) {
    FakeZaqService fake;
    const ZAQResponse response = Send("app", "", std::nullopt, "wrong secret");
    EXPECT_EQ(401, response.mStatusCode);
    EXPECT_EQ("SignatureNotMatch", response.mErrorCode);
    EXPECT_TRUE(RecordsAfterAMarker(fake).empty());
    const FakeZaqService::Totals totals = fake.GetTotals();
    EXPECT_EQ(1u, totals.badSignatures);
    EXPECT_EQ(2u, totals.requests);
    EXPECT_EQ(1u, totals.recordedRequests);
}

TEST(FakeZaqServiceTest, HandlerAnswersByRequest) {
    FakeZaqService fake;
    fake.SetHandler([](const test::ZaqRequest& request) -> std::optional<ZaqAnswer> {
        if (request.logstore == "quota") {
            return ZaqAnswer::Error(403, "WriteQuotaExceed", "over");
        }
        return std::nullopt;
    });
    fake.Enqueue(ZaqAnswer::Error(503, "ServerBusy", "scripted first"));
    EXPECT_EQ("ServerBusy", Send("quota").mErrorCode) << "the script comes before the handler";
    EXPECT_EQ("WriteQuotaExceed", Send("quota").mErrorCode);
    EXPECT_EQ(200, Send("app").mStatusCode);
    ASSERT_EQ(1u, RecordsAfterAMarker(fake).size());
}

TEST(FakeZaqServiceTest, RunsAsAProgramOfItsOwn) {
    test::TempDir tmp;
    const test::TlsFiles certificate = test::IsolatedNetworkCa().Issue("*.zaq.test");
    test::ChildProcess service;
    ASSERT_TRUE(service.Start(QUENLO_BINARY_DIR "/test/support/fake_zaq_service",
                              {"--port", "443", "--count-only", "--cert", certificate.certFile, "--key",
                               certificate.keyFile},
                              tmp.Path(),
                              tmp.File("output.txt")));
    ASSERT_TRUE(test::WaitUntil(
        [&] { return test::ReadAll(tmp.File("output.txt")).find("listening on 127.0.0.1:443") != std::string::npos; },
        kWaitTimeout))
        << test::ReadAll(tmp.File("output.txt"));
    EXPECT_EQ(200, Send("app").mStatusCode);
    EXPECT_EQ(401, Send("app", "", std::nullopt, "wrong secret").mStatusCode);
    ASSERT_TRUE(service.Signal(SIGTERM));
    int status = -1;
    ASSERT_TRUE(service.WaitExit(kWaitTimeout, status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string output = test::ReadAll(tmp.File("output.txt"));
    EXPECT_NE(std::string::npos, output.find(R"("requests":2,"recorded_requests":1,"groups":1,"logs":20,)")) << output;
    EXPECT_NE(std::string::npos, output.find(R"("bad_signatures":1,)")) << output;
}

} // namespace ferrow
