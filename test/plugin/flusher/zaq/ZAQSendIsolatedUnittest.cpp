// The synchronous senders against the fake service over verified HTTPS, in an isolated
// network where "proj.zaq.test" is 127.0.0.1 and the fake listens on port 443.
#include <gflags/gflags.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/http/HttpRequest.h"
#include "plugin/flusher/zaq/ZAQClientManager.h"
#include "test/plugin/flusher/zaq/ZaqBodies.h"
#include "test/support/ChildProcess.h"
#include "test/support/FakeZaqService.h"
#include "test/support/IsolatedNetwork.h"
#include "test/support/LoopbackHttpServer.h"

namespace ferrow {

namespace {

using google::protobuf::util::MessageDifferencer;
using test::FakeZaqService;
using test::kFakeZaqAccessKeyId;
using test::kFakeZaqAccessKeySecret;
using test::kFakeZaqProjectHost;
using test::kWaitTimeout;
using test::ZaqAnswer;

// Sends one lz4 log group, signed with the fake's own credentials and without a shard key. The
// logstore name serves twice, as the second argument of the body builder and as the destination,
// so a test can tell sends apart by the logstore in the record.
ZAQResponse PostLz4(const std::string& logstore) {
    const test::ZaqBody body = test::LogGroupBody("lz4", logstore);
    return PostLogStoreLogs(kFakeZaqAccessKeyId, kFakeZaqAccessKeySecret, 1, kFakeZaqProjectHost, true, "proj",
                            logstore, "lz4", RawDataType::EVENT_GROUP, body.body, body.rawSize, "");
}

} // namespace

TEST(ZAQSendTest, LogstoreWriteIsRecordedWithItsContents) {
    // The fake has to exist before the send, since nothing else in the isolated network listens on
    // port 443.
    FakeZaqService fake;
    const test::ZaqBody body = test::LogGroupBody("lz4", "topic-a", 50);
    const ZAQResponse response
        = PostLogStoreLogs(kFakeZaqAccessKeyId, kFakeZaqAccessKeySecret, 1, kFakeZaqProjectHost, true, "proj", "app",
                           "lz4", RawDataType::EVENT_GROUP, body.body, body.rawSize, "");
    EXPECT_EQ(200, response.mStatusCode);
    EXPECT_EQ("", response.mErrorCode) << response.mErrorMsg;
    EXPECT_FALSE(response.mRequestId.empty());
    // The asserting form stops the test here if no record arrives in time, before at(0) would be
    // asked for a missing element.
    ASSERT_TRUE(fake.WaitForRecords(1, kWaitTimeout));
    const test::ZaqRecord record = fake.Records().at(0);
    EXPECT_EQ("logstore", record.api);
    EXPECT_EQ("proj", record.project);
    EXPECT_EQ("app", record.logstore);
    // The empty shard key passed to the sender shows up in two places: an empty key in the record,
    // and the target ending in shards/lb below. With a key the target becomes
    // shards/route?key=..., as the next test shows.
    EXPECT_EQ("", record.shardKey);
    EXPECT_FALSE(record.seqId.has_value());
    // The same request id on both sides ties this response to this record.
    EXPECT_EQ(response.mRequestId, record.requestId);
    // Compares the protobuf messages field by field, so the group must survive compression,
    // transport and decoding by the fake, whatever its serialized bytes look like.
    EXPECT_TRUE(MessageDifferencer::Equals(body.group, record.group));
    const test::RecordedRequest request = fake.Requests().at(0);
    EXPECT_EQ("/logstores/app/shards/lb", request.target);
    EXPECT_EQ(kFakeZaqProjectHost, request.Header("Host").value_or(""));
}

TEST(ZAQSendTest, EveryWriteApiReachesTheService) {
    FakeZaqService fake;
    const test::ZaqBody lz4 = test::LogGroupBody("lz4");
    const test::ZaqBody list = test::PackageListBody("listed");
    const std::string id = kFakeZaqAccessKeyId;
    const std::string secret = kFakeZaqAccessKeySecret;
    const RawDataType group = RawDataType::EVENT_GROUP;
    const RawDataType packageList = RawDataType::EVENT_GROUP_LIST;
    // The four writes are synchronous and run one after another, so the indexes 0 to 3 into
    // records and requests below follow the order of these calls.
    EXPECT_EQ(200,
              PostLogStoreLogs(
                  id, secret, 1, kFakeZaqProjectHost, true, "proj", "app", "lz4", packageList, list.body, 0, "k1")
                  .mStatusCode);
    EXPECT_EQ(200,
              PostMetricStoreLogs(
                  id, secret, 1, kFakeZaqProjectHost, true, "proj", "metrics", "lz4", lz4.body, lz4.rawSize)
                  .mStatusCode);
    EXPECT_EQ(200,
              PostAPMBackendLogs(id, secret, 0, kFakeZaqProjectHost, true, "proj", "unused", "lz4", group, lz4.body,
                                 lz4.rawSize, APM_METRICS_PATH)
                  .mStatusCode);
    const std::string status = R"({"status":"running"})";
    // This sender takes no access key id or secret, so it has nothing to sign with. The size
    // passed is that of the JSON before compression, 20 bytes here.
    EXPECT_EQ(200,
              PutWebTracking(kFakeZaqProjectHost, true, "profile", "lz4", test::Lz4(status), status.size())
                  .mStatusCode);
    ASSERT_TRUE(fake.WaitForRecords(4, kWaitTimeout));
    const std::vector<test::ZaqRecord> records = fake.Records();
    EXPECT_EQ("logstore", records[0].api);
    EXPECT_EQ("k1", records[0].shardKey);
    EXPECT_EQ("listed", records[0].group.topic());
    EXPECT_EQ("metricstore", records[1].api);
    EXPECT_EQ("metrics", records[1].logstore);
    EXPECT_EQ("apm", records[2].api);
    EXPECT_EQ("track", records[3].api);
    EXPECT_EQ("profile", records[3].logstore);
    // The record holds the JSON as it was before compression, which shows that the body was sent
    // as lz4 that the fake could unpack.
    EXPECT_EQ(status, records[3].rawBody);
    const std::vector<test::RecordedRequest> requests = fake.Requests();
    EXPECT_EQ("/logstores/app/shards/route?key=k1", requests[0].target);
    EXPECT_EQ("/prometheus/proj/metrics/api/v1/write", requests[1].target);
    EXPECT_FALSE(requests[3].Header("Authorization").has_value()) << "web tracking is unsigned";
    EXPECT_FALSE(requests[3].Header("Content-MD5").has_value());
}

TEST(ZAQSendTest, ServiceErrorsBecomeTheirResponses) {
    FakeZaqService fake;
    // Queued answers are used up in order, one per request. The first three sends below take these
    // three, and the fourth finds the queue empty and succeeds. If a sender repeated the request
    // after the 503, it would take the 401 and the checks on the first response would fail.
    fake.Enqueue(ZaqAnswer::Error(503, "ServerBusy", "too busy"));
    fake.Enqueue(ZaqAnswer::Error(401, "Unauthorized", "denied"));
    fake.Enqueue(ZaqAnswer::Html(502, "<html>bad gateway</html>"));

    const ZAQResponse busy = PostLz4("app");
    EXPECT_EQ(503, busy.mStatusCode);
    EXPECT_EQ("ServerBusy", busy.mErrorCode);
    EXPECT_EQ("too busy", busy.mErrorMsg);
    EXPECT_FALSE(busy.mRequestId.empty());
    // The outcome is derived from the error code string, not from the HTTP status, so the code
    // taken from the body must arrive unchanged.
    EXPECT_EQ(SendOutcome::ServerError, ClassifyErrorCode(busy.mErrorCode));

    const ZAQResponse unauthorized = PostLz4("app");
    EXPECT_EQ(401, unauthorized.mStatusCode);
    EXPECT_EQ("Unauthorized", unauthorized.mErrorCode);
    EXPECT_EQ("denied", unauthorized.mErrorMsg);
    EXPECT_EQ(SendOutcome::Unauthorized, ClassifyErrorCode(unauthorized.mErrorCode));

    // A body that is not the service's error format still gives a usable response: the code falls
    // back to InternalServerError and the whole body becomes the message.
    const ZAQResponse html = PostLz4("app");
    EXPECT_EQ(502, html.mStatusCode);
    EXPECT_EQ("InternalServerError", html.mErrorCode);
    EXPECT_EQ("<html>bad gateway</html>", html.mErrorMsg);

    EXPECT_EQ(200, PostLz4("last").mStatusCode);
    // Four requests were made but one record is expected, and it must be the one from the last
    // send.
    ASSERT_TRUE(fake.WaitForRecords(1, kWaitTimeout));
    EXPECT_EQ("last", fake.Records().at(0).logstore) << "failed answers record nothing";
}

TEST(ZAQSendTest, RefusedConnectionIsANetworkError) {
    // Puts the flags back when the test ends, so the changed try count does not leak into other
    // tests.
    gflags::FlagSaver saver;
    FLAGS_default_http_request_max_try_cnt = 2;
    const ZAQResponse response = PostLz4("app"); // nothing listens on 443
    // Status 0 means that no HTTP answer was received, and the error code then carries the reason.
    EXPECT_EQ(0, response.mStatusCode);
    EXPECT_EQ("RequestError", response.mErrorCode);
    EXPECT_EQ(SendOutcome::NetworkError, ClassifyErrorCode(response.mErrorCode));
}

// Neither the certificate chain nor the host name check is bypassed: the senders use
// the system's trust store and verify the name, and the same server set up rightly is
// reached (the first test).
TEST(ZAQSendTest, ServerCertificatesAreVerified) {
    gflags::FlagSaver saver;
    // A single try makes the count of accepted connections at the end of the loop exact; a second
    // try would raise it to 2.
    FLAGS_default_http_request_max_try_cnt = 1;
    test::TestCertificateAuthority strangerCa;
    // Each certificate is wrong in one respect only. The first covers proj.zaq.test by its
    // wildcard but comes from a CA outside the trust store; the second has a trusted issuer but
    // names another host. A sender that skipped either check would get through in one of the
    // cases.
    struct Case {
        const char* name;
        test::TlsFiles certificate;
    } cases[] = {
        {"certificate of another CA", strangerCa.Issue("*.zaq.test")},
        {"certificate of the test CA for another name", test::IsolatedNetworkCa().Issue("other.test")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server lives for one pass of the loop, because the next one needs port 443 again.
        test::LoopbackHttpServer server(c.certificate, 443);
        const ZAQResponse response = PostLz4("app");
        EXPECT_EQ(0, response.mStatusCode);
        EXPECT_EQ("RequestError", response.mErrorCode);
        EXPECT_EQ(SendOutcome::NetworkError, ClassifyErrorCode(response.mErrorCode));
        EXPECT_EQ(0u, server.RequestCount()) << "no request may pass an unverified handshake";
        // Proves that the client did reach the server and gave up during the handshake. A refused
        // connection gives the same status and error code, so without this check the test could
        // pass with no server at all.
        EXPECT_EQ(1u, server.AcceptedConnections());
    }
}

} // namespace ferrow
