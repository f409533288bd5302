/*
 * Checks how an HTTP answer turns into a status, request id, error code and message, how that code
 * maps to a send outcome, and how the server's time is read and applied to the local clock delta.
 * Most tests assemble the answer by hand and pass it to the function under test; one fetches an
 * oversized answer from a loopback server. BuildZAQResponse also advances a process-wide counter
 * that decides when the clock is updated, so the two clock tests depend on how many answers the
 * process has already handled. Response verification and time adjustment are switched through the
 * shared settings.
 */
#include "plugin/flusher/zaq/ZAQResponse.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/StringTools.h"
#include "common/TimeUtil.h"
#include "common/http/Curl.h"
#include "common/http/HttpResponse.h"
#include "test/plugin/flusher/zaq/ZaqTestSettings.h"
#include "test/support/LogCapture.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/ScopedTimeZone.h"

namespace ferrow {

namespace {

using test::LogCapture;
using test::ZaqSettings;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Fills a response through the same accessors a transfer would use. Headers are assigned one by
// one, so a name given twice keeps its last value.
HttpResponse Response(int status, const Headers& headers, const std::string& body = "") {
    HttpResponse response;
    response.SetStatusCode(status);
    for (const auto& [name, value] : headers) {
        (*response.GetHeaderSink())[name] = value;
    }
    *response.GetBody<std::string>() = body;
    return response;
}

// A body that is not JSON, used with a 5xx and a 4xx status because the two are reported
// differently.
const char kHtml[] = "<html><body>Bad Gateway</body></html>";

} // namespace

// Follows each kind of answer through BuildZAQResponse and then passes the resulting code to
// ClassifyErrorCode, so both steps are checked against the same row.
TEST(ZAQResponseTest, AnswersBecomeStatusRequestIdAndErrorCode) {
    ZaqSettings settings;
    // A million brackets that are never closed, placed after a valid code and message. The
    // expected BadResponse shows that "E" and "m" are not used once the document as a whole fails
    // to parse.
    const std::string kDeep = R"({"errorCode":"E","errorMessage":"m","x":)" + std::string(1000000, '[');
    struct Case {
        const char* name;
        // When on, a 200 without a usable request id is refused, and an empty id counts as none.
        // It also decides whether a missing answer is reported as RequestError (on) or
        // RequestTimeout (off).
        bool verification;
        int status;
        Headers headers;
        std::string body;
        // Differs from the status sent when the answer is refused: a 200 without a request id
        // becomes 0, the same value as no answer at all.
        int wantStatus;
        std::string wantRequestId;
        // The body's own code is taken only when errorCode and errorMessage are both top-level
        // strings in a well-formed object. Otherwise a 5xx becomes InternalServerError and the 4xx
        // rows become BadResponse, so a 500 carrying just "ServerBusy" ends as
        // InternalServerError.
        std::string wantCode;
        // For an unusable body this is the raw text, with "Unextractable error:" in front for
        // BadResponse but not for InternalServerError.
        std::string wantMessage;
        // Compared only when wantCode is not empty, so its value in the success rows has no
        // effect.
        SendOutcome wantOutcome;
        std::string transportFailure = ""; // what the transfer reported, when it failed
    } cases[] = {
        {"200 with a request id", true, 200, {{"x-log-requestid", "R1"}}, "", 200, "R1", "", "",
         SendOutcome::OtherError},
        {"header name in other letter case", true, 200, {{"X-Log-RequestId", "R1"}}, "", 200, "R1", "", "",
         SendOutcome::OtherError},
        {"200 without a request id", true, 200, {}, "", 0, "", "RequestError",
         "invalid response body; answer of status 200 without x-log-requestid", SendOutcome::NetworkError},
        {"200 with an empty request id", true, 200, {{"x-log-requestid", ""}}, "", 0, "", "RequestError",
         "invalid response body; answer of status 200 without x-log-requestid", SendOutcome::NetworkError},
        {"200 without a request id, verification off", false, 200, {}, "", 200, "", "", "", SendOutcome::OtherError},
        {"no answer, verification off", false, 0, {}, "", 0, "", "RequestTimeout", "Request timeout; no answer",
         SendOutcome::NetworkError},
        {"no answer, verification on", true, 0, {}, "", 0, "", "RequestError", "invalid response body; no answer",
         SendOutcome::NetworkError},
        {"name not resolved, verification on", true, 0, {}, "", 0, "", "RequestError",
         "invalid response body; no answer: Couldn't resolve host name: name not resolved", SendOutcome::NetworkError,
         "Couldn't resolve host name: name not resolved"},
        {"connection refused, verification off", false, 0, {}, "", 0, "", "RequestTimeout",
         "Request timeout; no answer: Couldn't connect to server: connection refused", SendOutcome::NetworkError,
         "Couldn't connect to server: connection refused"},
        {"403 JSON", true, 403, {{"x-log-requestid", "R2"}},
         R"({"errorCode": "Unauthorized", "errorMessage": "denied"})", 403, "R2", "Unauthorized", "denied",
         SendOutcome::Unauthorized},
        {"503 ServerBusy JSON", true, 503, {{"x-log-requestid", "R3"}},
         R"({"errorCode":"ServerBusy","errorMessage":"busy"})", 503, "R3", "ServerBusy", "busy",
         SendOutcome::ServerError},
        {"502 HTML", true, 502, {{"x-log-requestid", "R4"}}, kHtml, 502, "R4", "InternalServerError", kHtml,
         SendOutcome::ServerError},
        {"404 HTML", true, 404, {{"x-log-requestid", "R5"}}, kHtml, 404, "R5", "BadResponse",
         std::string("Unextractable error:") + kHtml, SendOutcome::OtherError},
        {"errorCode a number", true, 400, {{"x-log-requestid", "R6"}}, R"({"errorCode": 7, "errorMessage": "m"})",
         400, "R6", "BadResponse", R"(Unextractable error:{"errorCode": 7, "errorMessage": "m"})",
         SendOutcome::OtherError},
        {"no errorMessage, 500", true, 500, {{"x-log-requestid", "R7"}}, R"({"errorCode": "ServerBusy"})", 500, "R7",
         "InternalServerError", R"({"errorCode": "ServerBusy"})", SendOutcome::ServerError},
        {"a JSON array", true, 400, {{"x-log-requestid", "R8"}}, "[1]", 400, "R8", "BadResponse",
         "Unextractable error:[1]", SendOutcome::OtherError},
        {"text after the JSON", true, 400, {{"x-log-requestid", "R9"}},
         R"({"errorCode":"ParameterInvalid","errorMessage":"x"} tail)", 400, "R9", "BadResponse",
         R"(Unextractable error:{"errorCode":"ParameterInvalid","errorMessage":"x"} tail)", SendOutcome::OtherError},
        {"empty body", true, 403, {{"x-log-requestid", "R10"}}, "", 403, "R10", "BadResponse", "Unextractable error:",
         SendOutcome::OtherError},
        {"nested members passed over", true, 403, {{"x-log-requestid", "R11"}},
         R"({"detail":{"errorCode":1,"list":[{"errorMessage":2}]},"errorCode":"Unauthorized","errorMessage":"d"})",
         403, "R11", "Unauthorized", "d", SendOutcome::Unauthorized},
        // Refused before the parse could reach the end of the thread's stack.
        {"nesting deeper than any stack", true, 400, {{"x-log-requestid", "R12"}}, kDeep, 400, "R12", "BadResponse",
         ClipForLog("Unextractable error:" + kDeep), SendOutcome::OtherError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each row, since the setting would otherwise carry over from the row before.
        settings.SetResponseVerification(c.verification);
        HttpResponse response = Response(c.status, c.headers, c.body);
        // The text given here appears after "no answer: " in the message; rows without it expect
        // the message to end at "no answer".
        if (!c.transportFailure.empty()) {
            response.SetNetworkStatus(NetworkStatusKind::OtherError, c.transportFailure);
        }
        const ZAQResponse result = BuildZAQResponse(response);
        EXPECT_EQ(c.wantStatus, result.mStatusCode);
        EXPECT_EQ(c.wantRequestId, result.mRequestId);
        EXPECT_EQ(c.wantCode, result.mErrorCode);
        EXPECT_EQ(c.wantMessage, result.mErrorMsg);
        if (!c.wantCode.empty()) {
            EXPECT_EQ(c.wantOutcome, ClassifyErrorCode(result.mErrorCode));
        }
    }
}

// The texts taken from an answer go into warnings and alarms: each keeps its start and
// is cut to about 1 KiB.
TEST(ZAQResponseTest, TextsFromTheAnswerAreCutForLogsAndAlarms) {
    ZaqSettings settings;
    // Both texts are well beyond the limit of about 1 KiB, one as a raw page and one inside JSON
    // fields.
    const std::string page(100 * 1024, 'p');
    const std::string longText(5000, 'm');
    const Headers id = {{"x-log-requestid", "R1"}};
    struct Case {
        const char* name;
        int status;
        Headers headers;
        std::string body;
        std::string wantCode; // the text in full
        // For the 404 row the full text includes the "Unextractable error:" prefix, so the prefix
        // counts towards the limit.
        std::string wantMessage;
        std::string wantRequestId;
    } cases[] = {
        {"a 502 page", 502, id, page, "InternalServerError", page, "R1"},
        {"a 404 page", 404, id, page, "BadResponse", "Unextractable error:" + page, "R1"},
        {"a long message", 403, id, R"({"errorCode":"Unauthorized","errorMessage":")" + longText + R"("})",
         "Unauthorized", longText, "R1"},
        {"a long error code", 400, id, R"({"errorCode":")" + longText + R"(","errorMessage":"m"})", longText, "m",
         "R1"},
        {"a long request id", 500, {{"x-log-requestid", longText}}, R"({"errorCode":"ServerBusy","errorMessage":"b"})",
         "ServerBusy", "b", longText},
    };
    // Accepts a text that fits only if it is unchanged. A longer one must end in three dots and
    // otherwise be an exact beginning of the full text.
    const auto expectCut = [](const std::string& full, const std::string& shown) {
        if (full.size() <= kMaxLoggedTextBytes) {
            EXPECT_EQ(full, shown);
            return;
        }
        // The three extra bytes are the dots, which may come on top of the limit.
        EXPECT_LE(shown.size(), kMaxLoggedTextBytes + 3);
        // The lower bound leaves the exact cutting point open but catches a cut that throws away
        // most of the text.
        EXPECT_GE(shown.size(), kMaxLoggedTextBytes / 2);
        // A failed ASSERT inside the lambda leaves just the lambda, so the other texts of the row
        // are still checked.
        ASSERT_EQ("...", shown.substr(shown.size() - 3));
        EXPECT_EQ(full.substr(0, shown.size() - 3), shown.substr(0, shown.size() - 3));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ZAQResponse result = BuildZAQResponse(Response(c.status, c.headers, c.body));
        expectCut(c.wantCode, result.mErrorCode);
        expectCut(c.wantMessage, result.mErrorMsg);
        expectCut(c.wantRequestId, result.mRequestId);
    }
}

// An answer the transport cut off at its cap is a network error that says why.
TEST(ZAQResponseTest, AnAnswerPastItsCapIsANetworkErrorThatSaysSo) {
    ZaqSettings settings;
    // With verification off, a failed transfer is reported as RequestTimeout, the code expected
    // below.
    settings.SetResponseVerification(false);
    test::LoopbackHttpServer server;
    // Sends twice the permitted body size, 2 MiB against a limit of 1 MiB, so the transfer is
    // certain to hit the cap.
    server.SetDefaultReply(test::HttpReply(500, {{"x-log-requestid", "R1"}},
                                           std::string(2 * HttpResponse::kDefaultMaxBodyBytes, 'p')));
    auto request = std::make_unique<HttpRequest>("POST", false, "127.0.0.1", server.Port(), "/logstores/s/shards/lb",
                                                 "", std::map<std::string, std::string>{}, "data", 10, 1);
    HttpResponse response;
    // The send itself reports failure, yet the response is still filled with the reason that
    // BuildZAQResponse needs.
    EXPECT_FALSE(SendHttpRequest(request, response));
    const ZAQResponse result = BuildZAQResponse(response);
    // The server did send a 500 with a request id, but a cut-off answer counts as none, so its
    // status is dropped.
    EXPECT_EQ(0, result.mStatusCode);
    EXPECT_EQ("RequestTimeout", result.mErrorCode);
    EXPECT_EQ(SendOutcome::NetworkError, ClassifyErrorCode(result.mErrorCode));
    // The reason stands alone here, without the "Request timeout; no answer" wording of a transfer
    // that brought nothing back.
    EXPECT_EQ("answer body larger than 1048576 bytes", result.mErrorMsg);
}

// Walks through the known codes plus three near misses; whatever has no class of its own falls to
// OtherError.
TEST(ZAQResponseTest, ClassifiesEveryErrorCode) {
    using O = SendOutcome;
    // Similar names can land in different classes: WriteQuotaExceed and ShardWriteQuotaExceed are
    // QuotaExceeded, whereas ReadQuotaExceed and ExceedQuota are OtherError. Since matching is
    // exact, the spelling of each key must be kept letter for letter.
    const std::pair<const char*, SendOutcome> cases[] = {
        {"RequestError", O::NetworkError},
        {"InvalidHost", O::OtherError},
        {"UnknownError", O::OtherError},
        {"NotImplemented", O::OtherError},
        {"ServerBusy", O::ServerError},
        {"InternalServerError", O::ServerError},
        {"ResponseSignatureError", O::OtherError},
        {"ParameterInvalid", O::BadParameter},
        {"MissingParameter", O::OtherError},
        {"InvalidMethod", O::OtherError},
        {"BadResponse", O::OtherError},
        {"Unauthorized", O::Unauthorized},
        {"ExceedQuota", O::OtherError},
        {"RequestTimeout", O::NetworkError},
        {"ClientOpertaionTimeout", O::NetworkError},
        {"ClientNetworkError", O::OtherError},
        {"UserNotExist", O::OtherError},
        {"CategoryNotExist", O::OtherError},
        {"TopicNotExist", O::OtherError},
        {"PostBodyInvalid", O::OtherError},
        {"InvalidContentType", O::OtherError},
        {"InvalidContentLength", O::OtherError},
        {"InvalidAPIVersion", O::OtherError},
        {"ProjectNotExist", O::OtherError},
        {"MachineGroupNotExist", O::OtherError},
        {"MachineGroupAlreadyExist", O::OtherError},
        {"ConfigNotExist", O::OtherError},
        {"ConfigAlreadyExist", O::OtherError},
        {"LogStoreNotExist", O::OtherError},
        {"InvalidAccessKeyId", O::Unauthorized},
        {"SignatureNotMatch", O::Unauthorized},
        {"ProjectForbidden", O::OtherError},
        {"WriteQuotaExceed", O::QuotaExceeded},
        {"ReadQuotaExceed", O::OtherError},
        {"RequestTimeExpired", O::OtherError},
        {"InvalidRequestTime", O::OtherError},
        {"PostBodyTooLarge", O::OtherError},
        {"InvalidTimeRange", O::OtherError},
        {"InvalidReverse", O::OtherError},
        {"LogStoreWithoutShard", O::OtherError},
        {"ShardWriteQuotaExceed", O::QuotaExceeded},
        {"ShardReadQuotaExceed", O::OtherError},
        {"InvalidSequenceId", O::BadSequenceId},
        {"InvalidAcceptContentType", O::OtherError},
        {"InvalidAcceptEncoding", O::OtherError},
        {"ShardNotExist", O::OtherError},
        {"InvalidCursor", O::OtherError},
        // Exact comparison only.
        {"unauthorized", O::OtherError},
        {"ServerBusy ", O::OtherError},
        {"", O::OtherError},
    };
    for (const auto& [code, outcome] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(outcome, ClassifyErrorCode(code));
    }
}

// Covers the order of sources: x-log-time if the whole text is an integer that fits, then the Date
// header, then 0 for no time.
TEST(ZAQResponseTest, ServerTimeFromTheHeaders) {
    const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT"; // 1700000000
    struct Case {
        const char* name;
        Headers headers;
        // A value such as "1.69e9" must not be read as 1: one unusable character rejects the
        // entire text and Date takes over, giving 1700000000.
        int64_t want;
        // Lists fragments that must be logged, so a fallback is checked to leave a trace as well
        // as to return the right number.
        std::vector<std::string> logged; // parts of one line, empty for none
    } cases[] = {
        {"plain digits, no zone correction", {{"x-log-time", "1690000000"}, {"Date", date}}, 1690000000, {}},
        {"a sign", {{"x-log-time", "+42"}}, 42, {}},
        {"negative", {{"x-log-time", "-42"}}, -42, {}},
        {"an exponent falls back to Date", {{"x-log-time", "1.69e9"}, {"Date", date}}, 1700000000,
         {"GetServerTimeFromHeader", "parse x-log-time error:unknown"}},
        {"a blank falls back to Date", {{"x-log-time", "1690000000 "}, {"Date", date}}, 1700000000,
         {"parse x-log-time error"}},
        {"overflow falls back to Date", {{"x-log-time", "99999999999999999999"}, {"Date", date}}, 1700000000,
         {"parse x-log-time error:Numerical result out of range"}},
        {"an exponent and no Date", {{"x-log-time", "1e9"}}, 0, {"no Date in HTTP header"}},
        {"Date alone", {{"Date", date}}, 1700000000, {}},
        {"nothing", {}, 0, {"GetServerTimeFromHeader", "no Date in HTTP header"}},
        {"Date unreadable", {{"Date", "yesterday"}}, 0, {"parse Date error", "value:yesterday"}},
    };
    // The Date text names GMT: the result is the same under any zone, daylight saving
    // or not, in one process.
    for (const char* zone : {"UTC0", "CST-8", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
        // Reading the Date text as local time would show up here: under CST-8, which is eight
        // hours ahead of UTC, 1700000000 would come out as 1699971200.
        test::ScopedTimeZone scoped(zone);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(zone) + ": " + c.name);
            // A new capture for each case keeps messages of earlier cases from satisfying or
            // spoiling this one.
            LogCapture log;
            EXPECT_EQ(c.want, GetServerTimeFromHeader(Response(200, c.headers)));
            if (c.logged.empty()) {
                // A time read without trouble must log nothing at all.
                EXPECT_EQ("", log.All());
            } else {
                EXPECT_TRUE(log.Contains(c.logged)) << log.All();
            }
        }
        SCOPED_TRACE(zone);
        // One date in July and one in January, because two of the zones switch to daylight saving;
        // a wrong guess about it would shift one of the results by 3600 seconds.
        EXPECT_EQ(1719835200, GetServerTimeFromHeader(Response(200, {{"Date", "Mon, 01 Jul 2024 12:00:00 GMT"}})))
            << "summer";
        EXPECT_EQ(1705320000, GetServerTimeFromHeader(Response(200, {{"Date", "Mon, 15 Jan 2024 12:00:00 GMT"}})))
            << "winter";
    }
}

// The answer counter is process-wide: this test relies on running in a process of its
// own (as every case does under CTest) so that its first answer is the process's first.
TEST(ZAQResponseTest, ClockFollowsTheFirstAndEveryTenThousandthAnswer) {
    ZaqSettings settings;
    // Without this setting no answer changes the clock, as the last part of the test shows.
    settings.SetTimeAutoAdjust(true);
    LogCapture log;
    // A server clock 1000 seconds ahead, fixed once, gives a delta that cannot be confused with
    // ordinary drift.
    const std::string ahead = std::to_string(time(nullptr) + 1000);
    // Updates are counted by their log line, which makes one visible even when it leaves the delta
    // as it was.
    auto updates = [&] { return log.Count({"update time delta by server time"}); };
    // Adds a request id to each answer so that response verification has no reason to refuse it
    // and the test is about time alone.
    auto answer = [&](const Headers& headers, int status = 200, const std::string& body = "") {
        Headers withId = headers;
        withId.emplace_back("x-log-requestid", "R");
        return BuildZAQResponse(Response(status, withId, body));
    };

    answer({{"x-log-time", ahead}}); // the 1st
    EXPECT_EQ(1u, updates());
    // Allows 999 because the local clock may tick over between computing the header and applying
    // it.
    EXPECT_GE(GetTimeDelta(), 999);
    // Answers 2 to 10000 carry a time as well but fall between two updates, so the count must stay
    // at one.
    for (int i = 2; i <= 10000; ++i) {
        answer({{"x-log-time", ahead}});
    }
    EXPECT_EQ(1u, updates());
    answer({{"x-log-time", ahead}}); // the 10001st
    EXPECT_EQ(2u, updates());
    // These answers bring the counter to 20000 without a time header, so that the next one is due
    // for an update but has nothing to offer.
    for (int i = 10002; i <= 20000; ++i) {
        answer({});
    }
    EXPECT_EQ(2u, updates());
    answer({}); // the 20001st, without any time: nothing to update from
    EXPECT_EQ(2u, updates());

    // This error code asks for an update at once, whatever the counter says; the answers from here
    // on are not at an interval boundary.
    const std::string expired = R"({"errorCode":"RequestTimeExpired","errorMessage":"late"})";
    answer({{"x-log-time", ahead}}, 400, expired);
    EXPECT_EQ(3u, updates()) << "every expired request updates";
    // Both values parse correctly, but a time of 0 or less is treated as no time, so even an
    // expired request leaves the clock alone.
    answer({{"x-log-time", "0"}}, 400, expired);
    answer({{"x-log-time", "-5"}}, 400, expired);
    EXPECT_EQ(3u, updates()) << "a result of 0 or below never does";
    // The same header with another error code shows that it is RequestTimeExpired, not failure in
    // general, that triggers the extra update.
    answer({{"x-log-time", ahead}}, 400, R"({"errorCode":"ServerBusy","errorMessage":"busy"})");
    EXPECT_EQ(3u, updates());

    settings.SetTimeAutoAdjust(false);
    answer({{"x-log-time", ahead}}, 400, expired);
    EXPECT_EQ(3u, updates()) << "no update with the setting off";
    // Passing the current local time as the server's brings the delta back to about zero, so the
    // 1000 seconds do not affect later tests.
    UpdateTimeDelta(time(nullptr));
}

// Unlike the previous test, this one makes no assumption about the counter's starting value and
// works from the first update it sees.
TEST(ZAQResponseTest, ClockFollowsThe20001stAnswer) {
    ZaqSettings settings;
    settings.SetTimeAutoAdjust(true);
    LogCapture log;
    const std::string ahead = std::to_string(time(nullptr) + 1000);
    auto answer = [&] { BuildZAQResponse(Response(200, {{"x-log-requestid", "R"}, {"x-log-time", ahead}})); };
    auto updates = [&] { return log.Count({"update time delta by server time"}); };
    // Other cases of this process may have moved the process-wide counter: answer until
    // an update shows where its next interval begins.
    for (int i = 0; i < 10000 && updates() == 0; ++i) {
        // One update is due in any 10000 consecutive answers, so the loop finds it wherever the
        // counter started, and it stops directly after the answer that caused it.
        answer();
    }
    // Fixes the starting point; without exactly one update here the count after the next loop
    // would mean nothing.
    ASSERT_EQ(1u, updates());
    // Exactly two intervals from that point: answers 10000 and 20000 each update once, which takes
    // the count from 1 to 3.
    for (int i = 1; i <= 20000; ++i) {
        answer();
    }
    EXPECT_EQ(3u, updates()) << "the answers 10000 and 20000 after an update";
    // Clears the artificial 1000 seconds again, as the delta outlives this test.
    UpdateTimeDelta(time(nullptr));
}

} // namespace ferrow
