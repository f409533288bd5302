// The fake service's checks, which the tests of every sender rely on to catch a
// malformed request: each case spoils one part of a request that passes; and the rule
// of its limited capacity, by which the campaigns slow it down.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "plugin/flusher/zaq/ZAQClientManager.h"
#include "plugin/flusher/zaq/ZAQSignature.h"
#include "test/plugin/flusher/zaq/ZaqBodies.h"
#include "test/support/FakeZaqService.h"

namespace ferrow {

namespace {

using test::RecordedRequest;
using test::ZaqRequestChecker;
using Header = std::map<std::string, std::string>;

// The parts of one request are kept apart so that a case can spoil one and leave the others alone.
// Nothing ties them together: after a change to path, header or body the Authorization header is
// stale until Resign runs.
struct Built {
    std::string path;
    std::string query;
    Header header;
    std::string body;
};

Built LogstoreWrite(const test::ZaqBody& body, const std::string& shardKey, std::optional<uint64_t> seqId) {
    Built built;
    built.body = body.body;
    // Path, query and header are filled in by this call, signed with key id "id" and its secret.
    // The body is only read, so it is copied into the result separately.
    PreparePostLogStoreLogsRequest("id",
                                   "secret",
                                   1,
                                   "p.zaq.test",
                                   false,
                                   "p",
                                   "app",
                                   "lz4",
                                   RawDataType::EVENT_GROUP,
                                   body.body,
                                   body.rawSize,
                                   shardKey,
                                   seqId,
                                   built.path,
                                   built.query,
                                   built.header);
    return built;
}

RecordedRequest Arrived(const Built& built) {
    return ZaqRequestChecker::AsArrived("POST", built.path, built.query, built.header, built.body);
}

// Signs again after a change, so that only the change itself can be refused.
void Resign(Built& built) {
    // The signed parameters are not parsed from the query: any non-empty query is taken to be
    // exactly "key=k". Another shard key, or a seqid, would be signed wrongly.
    std::map<std::string, std::string> parameter;
    if (!built.query.empty()) {
        parameter["key"] = "k";
    }
    // CalcSignature gets the whole header map, so the old signature leaves it first. Content-MD5
    // and the raw size are not recomputed, which lets a spoiled value stay wrong under a matching
    // signature.
    built.header.erase("Authorization");
    built.header["Authorization"]
        = "LOG id:" + CalcSignature("POST", built.path, built.header, parameter, built.body, "secret");
}

} // namespace

TEST(FakeZaqCheckerTest, RefusesWhatTheServiceWould) {
    const test::ZaqBody lz4 = test::LogGroupBody("lz4");
    const ZaqRequestChecker checker("zaq.test", {{"id", "secret"}});
    // The unspoiled request must pass first; otherwise a refusal below could come from something
    // other than the change.
    ASSERT_TRUE(checker.Check(Arrived(LogstoreWrite(lz4, "", std::nullopt))).Ok());
    struct Case {
        const char* name;
        // Changes the request in place. A case that skips Resign is aimed at the authorization
        // checks; one that calls it gets past them to the check behind. In the key id case, offset
        // 4 lies just after "LOG ", so "id" becomes "xx".
        std::function<void(Built&)> spoil;
        int status;
        const char* code;
    } cases[] = {
        {"another secret", [](Built& b) { b.header["Authorization"] = "LOG id:" + std::string(27, 'A') + "="; }, 401,
         "SignatureNotMatch"},
        {"unknown key id", [](Built& b) { b.header["Authorization"].replace(4, 2, "xx"); }, 401, "Unauthorized"},
        {"no authorization", [](Built& b) { b.header.erase("Authorization"); }, 401, "Unauthorized"},
        {"body changed", [](Built& b) { b.body[0] ^= 1; }, 401, "SignatureNotMatch"},
        {"Content-MD5 of something else",
         [](Built& b) {
             b.header["Content-MD5"] = std::string(32, '0');
             Resign(b);
         },
         400, "PostBodyInvalid"},
        {"raw size not the body's",
         [](Built& b) {
             b.header["x-log-bodyrawsize"] = "17";
             Resign(b);
         },
         400, "PostBodyInvalid"},
        {"raw size beyond any batch",
         [](Built& b) {
             // Too large for 32 bits, whose unsigned maximum is 4294967295, so it must be refused
             // and not wrapped into a plausible size.
             b.header["x-log-bodyrawsize"] = "99999999999";
             Resign(b);
         },
         400, "PostBodyInvalid"},
        {"codec the body is not in",
         [](Built& b) {
             b.header["x-log-compresstype"] = "zstd";
             Resign(b);
         },
         400, "PostBodyInvalid"},
        {"Date in another language",
         [](Built& b) {
             // Weekday and month as a German locale writes them; HTTP dates need the English "Mon"
             // and "Dec".
             b.header["Date"] = "Mo, 14 Dez 2026 14:00:00 GMT";
             Resign(b);
         },
         400, "InvalidRequestTime"},
        {"host outside the endpoint",
         [](Built& b) {
             b.header["Host"] = "p.example.test";
             Resign(b);
         },
         404, "ProjectNotExist"},
        {"endpoint without project",
         [](Built& b) {
             b.header["Host"] = "zaq.test";
             Resign(b);
         },
         404, "ProjectNotExist"},
        {"unknown resource",
         [](Built& b) {
             b.path = "/logstores/app/shards/all";
             Resign(b);
         },
         404, "ParameterInvalid"},
        {"route without a key",
         [](Built& b) {
             // Built without a shard key, the request has no key to route by. The error code
             // equals that of the unknown resource above, so only the status, 400 against 404,
             // tells the two apart.
             b.path = "/logstores/app/shards/route";
             Resign(b);
         },
         400, "ParameterInvalid"},
        {"package list mode on a log group",
         [](Built& b) {
             b.header["x-log-mode"] = "batch_group";
             Resign(b);
         },
         400, "PostBodyInvalid"},
        {"other API version",
         [](Built& b) {
             b.header["x-log-apiversion"] = "0.5.0";
             Resign(b);
         },
         400, "InvalidAPIVersion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because spoil would otherwise pile its changes onto the last
        // one's.
        Built built = LogstoreWrite(lz4, "", std::nullopt);
        c.spoil(built);
        const test::ZaqVerdict verdict = checker.Check(Arrived(built));
        EXPECT_EQ(c.status, verdict.status) << verdict.errorMessage;
        EXPECT_EQ(c.code, verdict.errorCode) << verdict.errorMessage;
    }

    Built seq = LogstoreWrite(lz4, "k", std::nullopt);
    // Replaced after signing and not signed again, as Resign knows no seqid. The refusal expected
    // is therefore the one for the malformed number, not one for the signature.
    seq.query = "key=k&seqid=x7";
    EXPECT_EQ("ParameterInvalid", checker.Check(Arrived(seq)).errorCode) << "a seqid that is not a number";
}

// Requests are worked through one after another: an answer waits for every request
// taken before it, and an idle service starts afresh from the arrival.
TEST(ServiceBacklogTest, AnAnswerWaitsForTheRequestsBeforeIt) {
    using Clock = test::ServiceBacklog::Clock;
    // A fixed start instead of the current time: arrivals are handed to Take, so nothing sleeps
    // and the results can be compared exactly.
    const Clock::time_point t0{std::chrono::seconds(1000)};
    const auto ms = [](int64_t n) { return std::chrono::milliseconds(n); };
    struct Take {
        int64_t arrivalMs;
        uint64_t lines;
        // Offset from t0, like the arrival. It is the later of the arrival and the previous
        // request's end, plus lines / linesPerSecond. At 1000 lines a second, 200 lines arriving
        // at 400 while the service is busy until 1000 end at 1200; 100 lines arriving at 5000,
        // after an end at 100, end at 5100.
        int64_t doneMs;
    };
    struct Case {
        const char* name;
        // Zero means unlimited, not stopped: 5000 lines arriving at 0 are done at 0.
        double linesPerSecond;
        std::vector<Take> takes;
    } cases[] = {
        {"three at once queue up", 1000, {{0, 500, 500}, {0, 500, 1000}, {0, 500, 1500}}},
        {"one arriving while busy waits for the rest", 1000, {{0, 1000, 1000}, {400, 200, 1200}}},
        {"after an idle while, from the arrival", 1000, {{0, 100, 100}, {5000, 100, 5100}}},
        {"a request without lines still waits its turn", 1000, {{0, 2000, 2000}, {10, 0, 2000}}},
        {"no capacity: done as it arrives", 0, {{0, 5000, 0}, {0, 5000, 0}, {7, 1, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Take moves the end of the backlog forward, so each case needs its own backlog and its
        // takes must run in the order listed.
        test::ServiceBacklog backlog(c.linesPerSecond);
        for (const Take& take : c.takes) {
            EXPECT_EQ(t0 + ms(take.doneMs), backlog.Take(take.lines, t0 + ms(take.arrivalMs)));
        }
    }
}

} // namespace ferrow
