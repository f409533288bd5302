/*
 * Exercises the HTTP client over loopback, and calls its helpers directly where no transfer is
 * needed. A sending test scripts the replies of a local server, builds an HttpRequest, passes it
 * to SendHttpRequest and then compares up to three accounts of the exchange: the HttpResponse, the
 * try counter left in the request and the requests the server recorded. Cases sit in tables, and a
 * scoped trace names the failing row. Where rows share one server, request counts are taken
 * relative to a value read before sending. The bind interface, the host address replacement and
 * the DNS resolver are set on process-wide singletons, so a value left behind reaches whatever
 * runs later in the same process.
 */
#include "common/http/Curl.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "app_config/AppConfig.h"
#include "common/http/DnsCache.h"
#include "test/support/Emulation.h"
#include "test/support/LogCapture.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/TempDir.h"

namespace ferrow {

using test::HttpReply;
using test::LogCapture;
using test::LoopbackHttpServer;

namespace {

// The try count comes before the timeout here, while the HttpRequest constructor takes them the
// other way round. MakeRequest(port, "/", 3, 60) therefore means three tries with a timeout of 60.
std::unique_ptr<HttpRequest> MakeRequest(int port,
                                         const std::string& path = "/",
                                         uint32_t maxTryCnt = 3,
                                         uint32_t timeout = 10,
                                         const std::string& host = "127.0.0.1") {
    return std::make_unique<HttpRequest>("GET", false, host, port, path, "", std::map<std::string, std::string>{}, "",
                                         timeout, maxTryCnt);
}

// The start of a message that goes on with details of the transfer.
std::string StartOf(const std::string& message, const std::string& expected) {
    // substr clamps the length, so a message shorter than the expected start comes back whole and
    // the comparison fails with both texts printed instead of throwing.
    return message.substr(0, expected.size());
}

} // namespace

// Pins the table by raw number, so a code that moves to another class shows up here. Codes without
// a class of their own end in OtherError, and 100000 shows that a number far outside the table
// does so too.
TEST(CurlTest, ResultCodesMapOntoNetworkClasses) {
    struct Case {
        uint32_t code;
        NetworkStatusKind kind;
    };
    const Case cases[] = {
        {0, NetworkStatusKind::Success},          {7, NetworkStatusKind::ConnectFailed},
        {9, NetworkStatusKind::AccessDenied},     {67, NetworkStatusKind::AccessDenied},
        {35, NetworkStatusKind::TlsConnectFailed}, {58, NetworkStatusKind::TlsCertificateError},
        {60, NetworkStatusKind::TlsCertificateError}, {53, NetworkStatusKind::TlsOtherError},
        {54, NetworkStatusKind::TlsOtherError},   {59, NetworkStatusKind::TlsOtherError},
        {64, NetworkStatusKind::TlsOtherError},   {66, NetworkStatusKind::TlsOtherError},
        {77, NetworkStatusKind::TlsOtherError},   {80, NetworkStatusKind::TlsOtherError},
        {82, NetworkStatusKind::TlsOtherError},   {83, NetworkStatusKind::TlsOtherError},
        {90, NetworkStatusKind::TlsOtherError},   {91, NetworkStatusKind::TlsOtherError},
        {55, NetworkStatusKind::SendFailed},      {65, NetworkStatusKind::SendFailed},
        {56, NetworkStatusKind::ReceiveFailed},   {28, NetworkStatusKind::TimedOut},
        {5, NetworkStatusKind::OtherError},       {6, NetworkStatusKind::OtherError},
        {52, NetworkStatusKind::OtherError},      {1, NetworkStatusKind::OtherError},
        {92, NetworkStatusKind::OtherError},      {100000, NetworkStatusKind::OtherError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.kind, GetNetworkStatus(c.code));
    }
}

// A failed transfer says, after libcurl's text, what went wrong in plain words and then
// libcurl's account of the transfer, without repeating the text it ends in and without
// the time the attempt took.
TEST(CurlTest, TransferFailureNamesItsReason) {
    // osErrno and account are the inputs a failed transfer leaves behind, errMsg the complete
    // message built from them. An errno of 0 means the system reported nothing, so the plain words
    // must come from the code alone.
    struct Case {
        const char* name;
        uint32_t code;
        long osErrno;
        const char* account;
        const char* errMsg;
    };
    // Take the refused row: the account loses " after 0 ms" and its closing ": Couldn't connect to
    // server", because that text already opens the message. The opening texts are spelt out rather
    // than asked of curl_easy_strerror, so this table also depends on the wording of the libcurl
    // in use.
    const Case cases[] = {
        {"name not resolved", CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host: nowhere.invalid",
         "Couldn't resolve host name: name not resolved: Could not resolve host: nowhere.invalid"},
        {"connection refused", CURLE_COULDNT_CONNECT, ECONNREFUSED,
         "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
         "Couldn't connect to server: connection refused: Failed to connect to 127.0.0.1 port 9"},
        // The next attempt of the same failure reads the same.
        {"connection refused after a longer attempt", CURLE_COULDNT_CONNECT, ECONNREFUSED,
         "Failed to connect to 127.0.0.1 port 9 after 23 ms: Couldn't connect to server",
         "Couldn't connect to server: connection refused: Failed to connect to 127.0.0.1 port 9"},
        {"host unreachable, no account", CURLE_COULDNT_CONNECT, EHOSTUNREACH, "",
         "Couldn't connect to server: host unreachable"},
        {"time-out", CURLE_OPERATION_TIMEDOUT, 0, "Operation timed out after 15001 milliseconds with 0 bytes received",
         "Timeout was reached: time-out: Operation timed out with 0 bytes received"},
        {"TLS verification failed", CURLE_PEER_FAILED_VERIFICATION, 0,
         "SSL certificate problem: unable to get local issuer certificate",
         "SSL peer certificate or SSH remote key was not OK: TLS verification failed: SSL certificate problem: "
         "unable to get local issuer certificate"},
        {"no plain words for it, an account that only repeats the text", CURLE_INTERFACE_FAILED, 0,
         "Failed binding local connection end", "Failed binding local connection end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse response;
        // SetTransferFailure receives only the code and the errno and finds the account in the
        // response's own buffer, so the buffer has to be filled first. An empty account leaves an
        // empty string there, and the message then ends after the plain words.
        snprintf(response.TransferErrorBuffer(), HttpResponse::kTransferErrorSize, "%s", c.account);
        SetTransferFailure(response, c.code, c.osErrno);
        EXPECT_EQ(GetNetworkStatus(c.code), response.GetNetworkStatus().mKind);
        EXPECT_EQ(c.errMsg, response.GetNetworkStatus().mErrMsg);
    }
}

TEST(CurlTest, RefusedConnectionIsRetriedUpToTheTryCount) {
    struct Case {
        uint32_t maxTryCnt;
        uint32_t attempts;
    };
    // A try count of 0 still makes one attempt, the same as 1.
    const Case cases[] = {{3, 3}, {1, 1}, {0, 1}};
    // The refusals depend on nothing listening on this port for the whole test.
    const int port = LoopbackHttpServer::UnusedPort();
    const std::string errMsg = curl_easy_strerror(CURLE_COULDNT_CONNECT);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxTryCnt);
        // A new capture for each row keeps the line counts below from including the rows before
        // it.
        LogCapture log;
        auto request = MakeRequest(port, "/", c.maxTryCnt);
        HttpResponse response;
        EXPECT_FALSE(SendHttpRequest(request, response));
        EXPECT_EQ(c.attempts, request->mTryCnt);
        EXPECT_EQ(NetworkStatusKind::ConnectFailed, response.GetNetworkStatus().mKind);
        // Only the start is compared, since libcurl may add more after the port.
        const std::string refused
            = errMsg + ": connection refused: Failed to connect to 127.0.0.1 port " + std::to_string(port);
        EXPECT_EQ(refused, StartOf(response.GetNetworkStatus().mErrMsg, refused));
        EXPECT_EQ(0, response.GetStatusCode());
        // Each failed attempt but the last logs a retry, and the last logs an abort. With three
        // attempts that is two retry lines numbered 1 and 2, then one abort line numbered 3. With
        // one attempt the expected count is 0 and the loop below does not run.
        EXPECT_EQ(c.attempts - 1, log.Count({"failed to send http request:retry immediately"}));
        for (uint32_t i = 1; i < c.attempts; ++i) {
            EXPECT_TRUE(log.Contains({"debug", "\tfailed to send http request:retry immediately\thost:127.0.0.1\ttry cnt:"
                                          + std::to_string(i) + "\terrMsg:" + errMsg}));
        }
        EXPECT_EQ(1U, log.Count({"failed to send http request:abort"}));
        EXPECT_TRUE(log.Contains({"debug", "\tfailed to send http request:abort\thost:127.0.0.1\ttry cnt:"
                                      + std::to_string(c.attempts) + "\terrMsg:" + errMsg}));
    }
}

// An option libcurl refuses would leave the request going elsewhere (a port out of
// range becomes the scheme's default): no handle, no transfer.
TEST(CurlTest, OptionsLibcurlRefusesFailTheRequest) {
    LoopbackHttpServer server;
    // The first port equals the server's own once cut to 16 bits: 40000 + 65536 = 105536, which
    // truncates back to 40000. A client that narrowed the number would reach this server, and the
    // request count at the end would show it.
    const int ports[] = {server.Port() + 65536, -1};
    for (int port : ports) {
        SCOPED_TRACE(port);
        LogCapture log;
        auto request = MakeRequest(port, "/", 1);
        HttpResponse response;
        EXPECT_FALSE(SendHttpRequest(request, response));
        EXPECT_TRUE(log.Contains({"failed to set curl option:PORT", "host:127.0.0.1", "port:" + std::to_string(port)}))
            << log.All();
        // The refused option must also stop the handle from being set up, which is logged once
        // because only one try is allowed.
        EXPECT_EQ(1U, log.Count({"failed to init curl handler"}));
    }
    EXPECT_EQ(0U, server.RequestCount());
}

// Any complete answer counts as a successful exchange, whatever its status. The request allows
// three tries by default, so a single recorded request shows that a 404 does not use them up.
TEST(CurlTest, HttpErrorStatusCompletesWithoutRetry) {
    LogCapture log;
    LoopbackHttpServer server;
    server.SetDefaultReply(HttpReply{404, {{"X-Reason", "gone"}}, "not here"});
    auto request = MakeRequest(server.Port(), "/missing");
    HttpResponse response;
    ASSERT_TRUE(SendHttpRequest(request, response));
    EXPECT_EQ(404, response.GetStatusCode());
    EXPECT_EQ(NetworkStatusKind::Success, response.GetNetworkStatus().mKind);
    EXPECT_EQ("", response.GetNetworkStatus().mErrMsg);
    EXPECT_EQ("not here", *response.GetBody<std::string>());
    // The server sent "X-Reason", so this lookup works only if header names are found regardless
    // of case; at() would throw otherwise.
    EXPECT_EQ("gone", response.GetHeader().at("x-reason"));
    // kNoResponseTime marks a response without a measured time, and a completed exchange must
    // replace it.
    EXPECT_NE(HttpResponse::kNoResponseTime, response.GetResponseTimeMs());
    EXPECT_EQ(1U, server.RequestCount());
    EXPECT_EQ(1U, request->mTryCnt);
    EXPECT_TRUE(log.Contains({"debug", "\tsend http request succeeded, host:127.0.0.1\tresponse time:", "ms\ttry cnt:1"}));
}

TEST(CurlTest, SlowServerGivesTimedOut) {
    LoopbackHttpServer server;
    HttpReply slow;
    slow.delay = std::chrono::seconds(30);
    server.SetDefaultReply(slow);
    // One try with a timeout of 1 against a reply held back for 30 seconds, so the client gives up
    // long before the server would answer.
    auto request = MakeRequest(server.Port(), "/", 1, 1);
    HttpResponse response;
    EXPECT_FALSE(SendHttpRequest(request, response));
    EXPECT_EQ(NetworkStatusKind::TimedOut, response.GetNetworkStatus().mKind);
    const std::string timedOut = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + std::string(": time-out: ");
    EXPECT_EQ(timedOut, StartOf(response.GetNetworkStatus().mErrMsg, timedOut));
}

// A raised abort check ends a transfer the peer never answers, with no further try,
// and one raised before the first try sends nothing.
TEST(CurlTest, AbortCheckEndsTheRequestWithoutRetry) {
    LoopbackHttpServer server;
    HttpReply hang;
    hang.delay = std::chrono::seconds(60);
    server.SetDefaultReply(hang);

    // The raiser thread writes the flag while the check reads it during the transfer, hence the
    // atomic. The check captures it by reference, so it has to outlive the request.
    std::atomic_bool abort{false};
    auto request = MakeRequest(server.Port(), "/", 3, 60);
    request->mAbortCheck = [&abort] { return abort.load(); };
    // The flag goes up only after the server has seen the request, so the abort strikes a transfer
    // in progress and not one still to start. The wait is bounded, so the flag is raised in the
    // end even if no request arrives.
    std::thread raiser([&] {
        server.WaitForRequests(1, std::chrono::seconds(30));
        abort = true;
    });
    HttpResponse response;
    EXPECT_FALSE(SendHttpRequest(request, response));
    // The thread must be joined before its object is destroyed, or the program terminates. The
    // check above is an EXPECT, not an ASSERT, so a failure there still gets to this line.
    raiser.join();
    EXPECT_EQ(1U, server.RequestCount());
    EXPECT_EQ(1U, request->mTryCnt);
    const std::string aborted = curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(aborted, StartOf(response.GetNetworkStatus().mErrMsg, aborted));

    // The server count stays at the 1 from the first half, while the try counter still reads 1: an
    // attempt stopped before sending is counted all the same.
    auto early = MakeRequest(server.Port(), "/", 3, 60);
    early->mAbortCheck = [] { return true; };
    HttpResponse unsent;
    EXPECT_FALSE(SendHttpRequest(early, unsent));
    EXPECT_EQ(1U, server.RequestCount());
    EXPECT_EQ(1U, early->mTryCnt);
}

TEST(CurlTest, RequestFieldsReachTheWire) {
    struct Case {
        const char* name;
        const char* method;
        std::string query;
        std::map<std::string, std::string> header;
        std::string body;
        std::string target;
        std::vector<std::pair<std::string, std::string>> sentHeaders; // value "" = must be absent
    };
    // libcurl adds an Accept header of its own unless told not to, so the row with an empty Accept
    // value has a real header to suppress. In the last row both the header and the body must
    // arrive, which shows that the header's name does not switch the request to an upload.
    const Case cases[] = {
        {"query appended after one ? without encoding",
         "PUT",
         "a=1&b=%2F&c=d/e",
         {{"Content-Type", "text/plain"}},
         "payload",
         "/p?a=1&b=%2F&c=d/e",
         {{"Content-Type", "text/plain"}}},
        {"empty query adds no ?", "GET", "", {}, "", "/p", {}},
        {"empty header value suppresses the header",
         "POST",
         "",
         {{"Accept", ""}, {"X-Keep", "v"}},
         "b",
         "/p",
         {{"Accept", ""}, {"X-Keep", "v"}}},
        {"a header named like the upload marker is an ordinary header",
         "POST",
         "",
         {{"filepath_postfile", "/etc/passwd"}},
         "body stays",
         "/p",
         {{"filepath_postfile", "/etc/passwd"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A server for each row, so exactly one recorded request is expected and requests[0]
        // belongs to this row.
        LoopbackHttpServer server;
        auto request = std::make_unique<HttpRequest>(c.method, false, "127.0.0.1", server.Port(), "/p", c.query,
                                                     c.header, c.body, 10, 1);
        HttpResponse response;
        ASSERT_TRUE(SendHttpRequest(request, response));
        auto requests = server.Requests();
        ASSERT_EQ(1U, requests.size());
        EXPECT_EQ(c.method, requests[0].method);
        EXPECT_EQ(c.target, requests[0].target);
        EXPECT_EQ(c.body, requests[0].body);
        for (const auto& [name, value] : c.sentHeaders) {
            SCOPED_TRACE(name);
            auto got = requests[0].Header(name);
            // An empty value in the table stands for absence, so a header sent with an empty value
            // cannot be expected here. For the others, "<absent>" makes a missing header readable
            // in the failure text.
            if (value.empty()) {
                EXPECT_FALSE(got.has_value());
            } else {
                EXPECT_EQ(value, got.value_or("<absent>"));
            }
        }
    }
}

TEST(CurlTest, RedirectsFollowedOnlyWhenAsked) {
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow);
        LoopbackHttpServer server;
        // The relative Location resolves to the same host and port, so a followed redirect comes
        // back to this handler with the target "/new" and gets the 200.
        server.SetHandler([&](const test::RecordedRequest& r) {
            if (r.target == "/old") {
                return HttpReply{302, {{"Location", "/new"}}, ""};
            }
            return HttpReply{200, {}, "moved here"};
        });
        // With a single try allowed, the second request of a followed redirect must belong to the
        // same attempt and cannot be a retry.
        auto request = std::make_unique<HttpRequest>("GET", false, "127.0.0.1", server.Port(), "/old", "",
                                                     std::map<std::string, std::string>{}, "", 10, 1, follow);
        HttpResponse response;
        ASSERT_TRUE(SendHttpRequest(request, response));
        EXPECT_EQ(follow ? 200 : 302, response.GetStatusCode());
        EXPECT_EQ(follow ? "moved here" : "", *response.GetBody<std::string>());
    }
}

TEST(CurlTest, FailedAttemptLeavesNothingInTheResponse) {
    LoopbackHttpServer server;
    HttpReply broken{200, {{"X-First", "yes"}}, "0123456789"};
    // The connection breaks after 5 of the 10 body bytes, when the status, the headers and "01234"
    // may already have been taken in. Without a reset between tries the body would read
    // "01234abcdefghij" and X-First would still be there.
    broken.resetAfterBodyBytes = 5;
    server.Enqueue(broken);
    server.Enqueue(HttpReply{200, {{"X-Second", "yes"}}, "abcdefghij"});
    auto request = MakeRequest(server.Port());
    HttpResponse response;
    ASSERT_TRUE(SendHttpRequest(request, response));
    // The two queued replies answer one try each, so a count of 2 proves that the broken one was
    // really consumed.
    EXPECT_EQ(2U, request->mTryCnt);
    EXPECT_EQ("abcdefghij", *response.GetBody<std::string>());
    EXPECT_EQ(0U, response.GetHeader().count("X-First"));
    EXPECT_EQ(1U, response.GetHeader().count("X-Second"));
}

// An answer past its caps ends the exchange as a failure at once, without another try,
// and the response keeps no more than the cap; a cap raised for the request takes it.
TEST(CurlTest, AnswersPastTheirCapsFailAndKeepNoMore) {
    constexpr size_t kCap = HttpResponse::kDefaultMaxBodyBytes;
    const std::string twoMiB(2 * kCap, 'b');
    std::vector<std::pair<std::string, std::string>> manyHeaders;
    // Each name has 10 to 13 characters and each value 40, which makes 104890 bytes for the 2000
    // headers even without separators, well past the 65536 allowed.
    for (int i = 0; i < 2000; ++i) {
        manyHeaders.emplace_back("X-Filler-" + std::to_string(i), std::string(40, 'h'));
    }
    struct Row {
        const char* name;
        HttpReply reply;
        size_t maxBodyBytes; // 0: the response's default
        bool ok;
        std::string errMsg;
    };
    // A chunked answer announces no total length, so the excess shows only while data arrives: 16
    // chunks of 64 KiB fill the default cap exactly and the next one goes over it.
    HttpReply chunked(500, {}, twoMiB);
    chunked.chunkSize = 64 * 1024;
    // The cap is inclusive: a body of exactly 1048576 bytes passes. The 2 MiB body fails under the
    // default cap and passes under the bulk one, so the limit in force belongs to the response and
    // not to the client.
    const Row rows[] = {
        {"a body announced past the default cap", HttpReply(500, {}, twoMiB), 0, false,
         "answer body larger than 1048576 bytes"},
        {"a chunked body that grows past it", chunked, 0, false, "answer body larger than 1048576 bytes"},
        {"a body of exactly the cap", HttpReply(200, {}, std::string(kCap, 'b')), 0, true, ""},
        {"a cap raised for the kind of request", HttpReply(200, {}, twoMiB), HttpResponse::kBulkMaxBodyBytes, true,
         ""},
        {"a cap lowered below the body", HttpReply(200, {}, "0123456789"), 4, false, "answer body larger than 4 bytes"},
        {"header lines past theirs", HttpReply(200, manyHeaders, "small"), 0, false,
         "answer headers larger than 65536 bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackHttpServer server;
        server.SetDefaultReply(row.reply);
        // Three tries are allowed, yet one request is expected in every row: repeating the request
        // would only fetch the same oversized answer again.
        auto request = MakeRequest(server.Port(), "/", 3);
        HttpResponse response;
        // The cap has to be set before sending, because it is applied while the body comes in.
        if (row.maxBodyBytes != 0) {
            response.SetMaxBodyBytes(row.maxBodyBytes);
        }
        EXPECT_EQ(row.ok, SendHttpRequest(request, response));
        EXPECT_EQ(1U, server.RequestCount());
        EXPECT_EQ(row.ok ? NetworkStatusKind::Success : NetworkStatusKind::OtherError,
                  response.GetNetworkStatus().mKind);
        EXPECT_EQ(row.errMsg, response.GetNetworkStatus().mErrMsg);
        // Holds for failed rows too. With the cap of 4 and the body "0123456789", at most 4 bytes
        // may remain.
        const size_t kept = response.GetBody<std::string>()->size();
        EXPECT_LE(kept, response.GetMaxBodyBytes());
        if (row.ok) {
            EXPECT_EQ(row.reply.body.size(), kept);
        }
        // Counts names and values only, without colons and line ends, so the sum is somewhat below
        // what those lines took on the wire.
        size_t headerBytes = 0;
        for (const auto& [name, value] : response.GetHeader()) {
            headerBytes += name.size() + value.size();
        }
        EXPECT_LE(headerBytes, HttpResponse::kMaxHeaderBytes);
    }
}

TEST(CurlTest, UploadRequestsKeepTheirBodyForTheAttachingSender) {
    LoopbackHttpServer server;
    HttpResponse response;
    // Filled by CreateCurlHandler through a reference. The caller owns the list, and libcurl does
    // not copy it, so it must live until the transfer is over.
    curl_slist* headers = nullptr;
    const std::string body = "would be the multipart form";
    // The final true marks the request as an upload: the handle is created without the body, which
    // the caller is expected to attach. Performing it as it stands therefore sends the header X-A
    // and an empty body.
    CURL* curl = CreateCurlHandler("POST", false, "127.0.0.1", server.Port(), "/up", "", {{"X-A", "1"}}, body,
                                   response, headers, 10, false, "", false, std::nullopt, std::nullopt, true);
    ASSERT_NE(nullptr, curl);
    EXPECT_EQ(CURLE_OK, curl_easy_perform(curl));
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    auto requests = server.Requests();
    ASSERT_EQ(1U, requests.size());
    EXPECT_EQ("", requests[0].body);
    EXPECT_EQ("1", requests[0].Header("X-A").value_or(""));

    // The synchronous client has no way to attach the file and says so.
    test::TempDir dir;
    auto upload = MakeRequest(server.Port(), "/up");
    upload->mUploadFilePath = dir.Write("f.zip", "zip");
    HttpResponse refused;
    EXPECT_FALSE(SendHttpRequest(upload, refused));
    EXPECT_EQ(NetworkStatusKind::OtherError, refused.GetNetworkStatus().mKind);
    // Still the one request from the hand-made handle above, so the refusal came before anything
    // was sent.
    EXPECT_EQ(1U, server.RequestCount());
}

TEST(CurlTest, UploadFileMustResolveToARegularFile) {
    test::TempDir dir;
    std::string file = dir.Write("data/a.zip", "zip");
    std::filesystem::create_symlink(file, dir.File("link.zip"));
    struct Case {
        const char* name;
        std::string path;
        bool ok;
        std::string resolved;
    };
    // The temporary directory may itself lie behind a symbolic link, so the expected path is made
    // canonical as well instead of being compared as written.
    const std::string canonical = std::filesystem::canonical(file).string();
    const Case cases[] = {
        {"regular file", file, true, canonical},
        {"symbolic link resolved", dir.File("link.zip"), true, canonical},
        {"dot segments resolved", dir.File("data/../data/a.zip"), true, canonical},
        {"directory", dir.File("data"), false, ""},
        {"missing", dir.File("none.zip"), false, ""},
        {"device", "/dev/null", false, ""},
        {"empty", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both strings start empty in each row, so a failure must leave the path empty and set a
        // message, and a success must do the reverse.
        std::string resolved;
        std::string errMsg;
        EXPECT_EQ(c.ok, ResolveUploadFile(c.path, resolved, errMsg));
        EXPECT_EQ(c.resolved, resolved);
        EXPECT_EQ(c.ok, errMsg.empty());
    }
}

TEST(CurlTest, TypeOfServiceIsSetOnEverySocket) {
    // The callback only needs a descriptor, so an unconnected socket is enough to read the option
    // back.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    CurlSocket none;
    EXPECT_EQ(CURL_SOCKOPT_OK, SocketOptionCallback(&none, fd, CURLSOCKTYPE_IPCXN));
    // Starts at -1 so that the 0 expected below can only come from getsockopt.
    int tos = -1;
    socklen_t len = sizeof(tos);
    getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len);
    EXPECT_EQ(0, tos);
    CurlSocket some{0x20};
    // The other socket purpose is passed here to show that the callback sets the value whatever
    // the purpose.
    EXPECT_EQ(CURL_SOCKOPT_OK, SocketOptionCallback(&some, fd, CURLSOCKTYPE_ACCEPT));
    getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len);
    EXPECT_EQ(0x20, tos);
    // Closed before the emulation check, which may end the test there.
    close(fd);

    // The server reads the byte from the client's packets (IP_PKTOPTIONS).
    QUENLO_SKIP_UNDER_EMULATION("qemu does not forward getsockopt IP_PKTOPTIONS");
    LoopbackHttpServer server;
    struct Case {
        const char* name;
        std::optional<CurlSocket> socket;
        int tos;
    };
    // DSCP occupies the upper six bits of the byte, so 46 becomes 46 << 2 = 184 = 0xB8.
    const Case cases[] = {
        {"DSCP 46", CurlSocket{0xB8}, 0xB8},
        {"settings without a value change nothing", CurlSocket{}, 0},
        {"no settings", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = server.RequestCount();
        auto request = std::make_unique<HttpRequest>("GET", false, "127.0.0.1", server.Port(), "/", "",
                                                     std::map<std::string, std::string>{}, "", 10, 1, false,
                                                     std::nullopt, c.socket);
        HttpResponse response;
        ASSERT_TRUE(SendHttpRequest(request, response));
        auto requests = server.Requests();
        ASSERT_EQ(before + 1, requests.size());
        // The mask drops the two lowest bits, which carry congestion notification and not the
        // DSCP. 0xB8 & 0xFC is still 0xB8.
        EXPECT_EQ(c.tos, requests.back().peerTos & 0xFC);
    }
}

TEST(CurlTest, BindInterfaceFromTheConfiguration) {
    LoopbackHttpServer server;
    struct Case {
        const char* name;
        const char* value;
        bool sent;
    };
    // The value is trimmed and compared without regard to case, so " DeFault " and "   " both end
    // up as no binding. Only a name that is left after that is handed on as an interface or
    // address.
    const Case cases[] = {
        {"unset", "", true},
        {"loopback address", "127.0.0.1", true},
        {"loopback interface name", "lo", true},
        {"'default' in any case means none", " DeFault ", true},
        {"spaces only mean none", "   ", true},
        {"an interface that does not exist fails the request", "no-such-if0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig::GetInstance()->SetBindInterface(c.value);
        auto request = MakeRequest(server.Port(), "/", 1);
        HttpResponse response;
        EXPECT_EQ(c.sent, SendHttpRequest(request, response));
        if (!c.sent) {
            EXPECT_EQ(NetworkStatusKind::OtherError, response.GetNetworkStatus().mKind);
            const std::string failed = curl_easy_strerror(CURLE_INTERFACE_FAILED);
            EXPECT_EQ(failed, StartOf(response.GetNetworkStatus().mErrMsg, failed));
        }
    }
    // The setting is shared by the whole process, so it is cleared for the tests that follow. The
    // loop uses EXPECT only, which means a failing row does not skip this.
    AppConfig::GetInstance()->SetBindInterface("");
}

TEST(CurlTest, ServerCertificateIsCheckedAgainstTheHostName) {
    test::TestCertificateAuthority ca;
    // All three certificates come from the same authority, so with that authority trusted, only
    // the name can decide between acceptance and refusal.
    LoopbackHttpServer localhost(ca.Issue("localhost"));
    LoopbackHttpServer other(ca.Issue("other.test"));
    LoopbackHttpServer pinned(ca.Issue("svc.test"));
    // "svc.test" is known only to the cache, so a request can reach it only through
    // the pinned address.
    DnsCache::GetInstance()->SetResolver([](const char* host, std::string& address) {
        // Other hosts are passed to ParseHost, so the resolver changes the answer for this one
        // name only.
        if (std::string(host) == "svc.test") {
            address = "127.0.0.1";
            return true;
        }
        return DnsCache::ParseHost(host, address);
    });
    struct Case {
        const char* name;
        LoopbackHttpServer* server;
        const char* host;
        bool replaceHost;
        bool trustTestCa;
        bool insecure;
        bool ok;
        // The default lets the rows without a server name leave the field out; an empty string
        // means that the host itself is the name to check.
        const char* serverName = "";
    };
    const Case cases[] = {
        {"certificate for the name, replacement on", &localhost, "localhost", true, true, false, true},
        {"certificate for the name, replacement off", &localhost, "localhost", false, true, false, true},
        {"certificate for another name, replacement on", &other, "localhost", true, true, false, false},
        {"certificate for another name, replacement off", &other, "localhost", false, true, false, false},
        {"CA not trusted", &localhost, "localhost", true, false, false, false},
        {"insecure switch turns both checks off", &other, "localhost", true, true, true, true},
        {"pinned address, name still checked", &pinned, "svc.test", true, true, false, true},
        // The server name is sent as SNI and checked; the connection still goes to the host.
        {"server name of the certificate, replacement on", &other, "localhost", true, true, false, true, "other.test"},
        {"server name of the certificate, replacement off", &other, "localhost", false, true, false, true, "other.test"},
        {"server name that is not the certificate's", &localhost, "localhost", true, true, false, false, "other.test"},
        {"server name, the host an IPv6 literal in brackets", &other, "[::ffff:127.0.0.1]", false, true, false, true,
         "other.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig::GetInstance()->SetEnableHostIPReplace(c.replaceHost);
        CurlTLS tls;
        tls.mCaFile = c.trustTestCa ? ca.CaFile() : "";
        tls.mInsecureSkipVerify = c.insecure;
        tls.mServerName = c.serverName;
        // The servers are shared between rows, so each row is measured from the count at its
        // start.
        size_t before = c.server->RequestCount();
        auto request = std::make_unique<HttpRequest>("GET", true, c.host, c.server->Port(), "/secure", "",
                                                     std::map<std::string, std::string>{}, "", 10, 1, false, tls);
        HttpResponse response;
        EXPECT_EQ(c.ok, SendHttpRequest(request, response));
        if (c.ok) {
            EXPECT_EQ(200, response.GetStatusCode());
            auto requests = c.server->Requests();
            ASSERT_EQ(before + 1, requests.size());
            // The Host header follows the server name when one is given: a request to "localhost"
            // with the name "other.test" carries "other.test:<port>", although the connection goes
            // to localhost.
            const std::string named = *c.serverName != '\0' ? c.serverName : c.host;
            EXPECT_EQ(named + ":" + std::to_string(c.server->Port()), requests.back().Header("Host").value_or(""));
        } else {
            EXPECT_EQ(NetworkStatusKind::TlsCertificateError, response.GetNetworkStatus().mKind)
                << response.GetNetworkStatus().mErrMsg;
            EXPECT_NE(std::string::npos, response.GetNetworkStatus().mErrMsg.find(": TLS verification failed: "))
                << response.GetNetworkStatus().mErrMsg;
            // Verification fails during the handshake, before any HTTP is sent, so the server must
            // not have recorded a request.
            EXPECT_EQ(before, c.server->RequestCount());
        }
    }
}

} // namespace ferrow
