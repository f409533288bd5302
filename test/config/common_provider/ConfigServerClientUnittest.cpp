/*
 * Checks the pieces used for talking to a config server: reading its address list, judging and
 * printing names, storing received files, exchanging requests, and timing the update thread.
 * Address lists go through the same parser in two modes, and the captured log is compared for
 * each. Exchanges run against a loopback HTTP server that replies from a queue or a handler. The
 * exit check is shared by all clients in the process, so the case that sets it also clears it
 * before it ends.
 */
#include "config/common_provider/ConfigServerClient.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/http/Curl.h"
#include "test/support/ChildProcess.h"
#include "test/support/LogCapture.h"
#include "test/support/LongCase.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/TempDir.h"

namespace ferrow::test {

namespace {

// The result of the parse is ignored, so the rows must hold valid JSON. The reader also accepts a
// bare string at the top level, which the "not an array" row relies on.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

} // namespace

TEST(ConfigServerClientTest, EndpointsOfBothProviders) {
    struct Case {
        const char* what;
        std::string json;
        std::vector<ConfigServerAddress> v1; // converting provider
        std::vector<ConfigServerAddress> v2; // strings-only provider
        // Two fragments of one log line: the first follows the key's name, the second is the pair
        // that names the offending value.
        std::vector<std::string> warning; // with the key text in front; empty: no WARNING
    };
    // A port counts from 1 to 65535 and is read as leading digits, so "80x" gives 80 and an empty
    // port gives 0, which is illegal. 4294967297 is 2^32 + 1: cut to 32 bits it would become port
    // 1, so the row expects the full number in the warning. A bad element is left out without
    // ending the list, as the object before "s:1" shows.
    const std::vector<Case> cases = {
        {"spaces trimmed", R"([" server1:8899 "])", {{"server1", 8899}}, {{"server1", 8899}}, {}},
        {"a leading tab stays in the host", "[\"\\tserver1:8899\"]", {{"\tserver1", 8899}}, {{"\tserver1", 8899}}, {}},
        {"no port", R"(["server1"])", {}, {}, {"format error", "wrong address:server1"}},
        {"two colons", R"(["a:b:c"])", {}, {}, {"format error", "wrong address:a:b:c"}},
        {"empty host", R"([":8899"])", {{"", 8899}}, {{"", 8899}}, {}},
        {"port 0", R"(["s:0"])", {}, {}, {"illegal port", "port:0"}},
        {"empty port", R"(["s:"])", {}, {}, {"illegal port", "port:0"}},
        {"port -1", R"(["s:-1"])", {}, {}, {"illegal port", "port:-1"}},
        {"port 65536", R"(["s:65536"])", {}, {}, {"illegal port", "port:65536"}},
        {"port 70000", R"(["s:70000"])", {}, {}, {"illegal port", "port:70000"}},
        {"a port beyond 32 bits does not wrap", R"(["s:4294967297"])", {}, {}, {"illegal port", "port:4294967297"}},
        {"port 65535", R"(["s:65535"])", {{"s", 65535}}, {{"s", 65535}}, {}},
        {"digits then letters", R"(["s:80x"])", {{"s", 80}}, {{"s", 80}}, {}},
        {"https", R"(["https://a.config.test:8443"])", {{"a.config.test", 8443, true}}, {{"a.config.test", 8443, true}},
         {}},
        {"another scheme is no address", R"(["http://s:80"])", {}, {}, {"format error", "wrong address:http://s:80"}},
        {"a number is converted by the one, skipped by the other", R"([8899])", {}, {}, {"format error", "wrong address:8899"}},
        {"an object", R"([{"a": 1}, "s:1"])", {{"s", 1}}, {{"s", 1}}, {"format error", "wrong address:{\"a\":1}"}},
        {"duplicates each count", R"(["s:1", "s:1"])", {{"s", 1}, {"s", 1}}, {{"s", 1}, {"s", 1}}, {}},
        {"not an array", R"("s:1")", {}, {}, {}},
    };
    // Compares in order and field by field, so a repeated server must appear twice and a lost
    // https flag is noticed.
    auto same = [](const std::vector<ConfigServerAddress>& a, const std::vector<ConfigServerAddress>& b) {
        if (a.size() != b.size()) {
            return false;
        }
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i].host != b[i].host || a[i].port != b[i].port || a[i].https != b[i].https) {
                return false;
            }
        }
        return true;
    };
    // Each server taken in the clear is a warning of its own, naming it.
    const auto plainWarnings = [](const LogCapture& log) {
        return log.Count({"warning", "config server reached over plain HTTP:"});
    };
    // The number of plain HTTP warnings a result should cause, one for each server without https,
    // duplicates included.
    const auto plainServers = [](const std::vector<ConfigServerAddress>& servers) {
        return static_cast<size_t>(std::count_if(
            servers.begin(), servers.end(), [](const ConfigServerAddress& server) { return !server.https; }));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Json::Value list = Parse(c.json);
        {
            LogCapture log;
            EXPECT_TRUE(same(c.v1, ParseConfigServerAddresses(list, "quenlo_configserver_address",
                                                              EndpointElements::kConvertToText)));
            EXPECT_EQ(plainServers(c.v1), plainWarnings(log)) << log.All();
            // Only the first server's text is checked in full; the count above already covers the
            // others.
            if (!c.v1.empty() && !c.v1[0].https) {
                EXPECT_TRUE(log.Contains({"warning",
                                          "config server reached over plain HTTP:" + c.v1[0].host + ":"
                                              + std::to_string(c.v1[0].port),
                                          "give it as https://host:port"}))
                    << log.All();
            }
            if (c.warning.empty()) {
                // The plain HTTP warnings are subtracted because they appear even for a faultless
                // address. What remains are complaints about the list itself, and a clean row must
                // have none.
                EXPECT_EQ(0U, log.Count({"warning"}) - plainWarnings(log)) << log.All();
            } else {
                std::vector<std::string> parts{"warning", "quenlo_configserver_address:" + c.warning[0], c.warning[1]};
                EXPECT_EQ(1U, log.Count(parts)) << log.All();
            }
        }
        {
            // A fresh capture, opened after the first one has gone, keeps the warnings of the
            // converting mode out of these counts.
            LogCapture log;
            EXPECT_TRUE(same(c.v2,
                             ParseConfigServerAddresses(
                                 list, "configserver_address", EndpointElements::kStringsOnly, "endpoints")));
            // isArray has to come first, since indexing a string value is an error in JsonCpp.
            // Only element 0 is examined, so a row with a non-string must put it in front, which
            // also matches the "endpoints[0]" expected below.
            const bool element = list.isArray() && !list[0].isString();
            // A non-string is an error naming it, no format warning.
            EXPECT_EQ(element ? 1U : 0U,
                      log.Count({"error", "agent config key has the wrong type:endpoints[0]", "expected:string"}))
                << log.All();
            EXPECT_EQ(plainServers(c.v2), plainWarnings(log)) << log.All();
            // For a non-string element the row's warning applies to the converting mode only; here
            // the error already counted takes its place.
            if (c.warning.empty() || element) {
                EXPECT_EQ(0U, log.Count({"warning"}) - plainWarnings(log)) << log.All();
            } else {
                // The leading tab pins the start of the key. Without it the text would also match
                // inside "quenlo_configserver_address:".
                EXPECT_EQ(1U, log.Count({"warning", "\tconfigserver_address:" + c.warning[0], c.warning[1]}))
                    << log.All();
            }
        }
    }
}

TEST(ConfigServerClientTest, NamesAndLogTexts) {
    EXPECT_TRUE(IsSafeConfigName("app-1.v2"));
    // Two dots without a slash stay within one path component, and a stored file gets its
    // extension appended, so this name does not lead to another directory. The slash in the next
    // name is what gets it refused.
    EXPECT_TRUE(IsSafeConfigName(".."));
    EXPECT_FALSE(IsSafeConfigName("../x"));
    EXPECT_FALSE(IsSafeConfigName("/x"));
    EXPECT_FALSE(IsSafeConfigName("a/b"));
    // The length is given because construction from the literal alone would stop at the zero byte
    // and leave "a", which is acceptable.
    EXPECT_FALSE(IsSafeConfigName(std::string("a\0b", 3)));
    // Control bytes, here 0x00, 0x0a and 0x7f, turn into a backslash, an x and two hex digits. The
    // last two bytes are one UTF-8 character and pass unchanged.
    EXPECT_EQ("a\\x00b\\x0a\\x7f\xC3\xA9", PrintableConfigName(std::string("a\0b\n\x7f\xC3\xA9", 7)));

    EXPECT_EQ("0 bytes", DescribeRequestBody(""));
    EXPECT_EQ("3 bytes, hex 00ff0a", DescribeRequestBody(std::string("\0\xff\n", 3)));
    std::string hex;
    // Builds the 128 digits of 64 bytes. A body of 100 bytes is described by its full size, but
    // only its first 64 bytes are shown, followed by dots.
    for (int i = 0; i < 64; ++i) {
        hex += "01";
    }
    EXPECT_EQ("100 bytes, hex " + hex + "...", DescribeRequestBody(std::string(100, '\x01')));
}

TEST(ConfigServerClientTest, LeftoversOfInterruptedWriters) {
    TempDir dir;
    dir.Write("a.yaml", "whole");
    dir.Write("b.yaml.new", "half");
    dir.Write("c.json.new", "another provider's");
    dir.Write("d.yaml.tmp.999999999.3", "half");
    // The extension limits the cleaning to one provider's files: the .yaml leftovers of both forms
    // go, while c.json.new stays because its writer may still be at work on it.
    RemoveConfigFileLeftovers(dir.Path(), ".yaml");
    EXPECT_FALSE(std::filesystem::exists(dir.File("b.yaml.new")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("d.yaml.tmp.999999999.3")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("c.json.new")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("a.yaml")));
}

// A batch replaces each file whole, mode 0600; a dead writer's temporary goes when it begins.
TEST(ConfigServerClientTest, ABatchStoresEachFileWhole) {
    TempDir dir;
    dir.Write("a.yaml", "old");
    dir.Write("a.yaml.tmp.999999999.3", "a dead writer's");
    std::string err;
    {
        // The inner block ends the batch before the files are read back, so the checks below see
        // what is left after its destructor has run.
        ConfigFileBatch batch(dir.Path());
        EXPECT_FALSE(std::filesystem::exists(dir.File("a.yaml.tmp.999999999.3")));
        ASSERT_TRUE(batch.Store("a", ".yaml", "new", err)) << err;
        // The zero byte in the middle shows that the content is written by its length and not as a
        // C string.
        ASSERT_TRUE(batch.Store("b", ".yaml", std::string("x\0y", 3), err)) << err;
    }
    EXPECT_EQ("new", ReadAll(dir.File("a.yaml")));
    EXPECT_EQ(std::string("x\0y", 3), ReadAll(dir.File("b.yaml")));
    struct stat st {};
    ASSERT_EQ(0, stat(dir.File("b.yaml").c_str(), &st));
    // The mask drops the file type bits that st_mode also carries, leaving the permissions to
    // compare.
    EXPECT_EQ(0600U, st.st_mode & 0777);
    size_t files = 0;
    // Counts whatever is in the directory, so a leftover is noticed under any name; a.yaml and
    // b.yaml make the expected two.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        ++files;
    }
    EXPECT_EQ(2U, files) << "no temporary is left";
    // A batch on a directory that does not exist can still be constructed; the failure appears as
    // the false result of Store.
    ConfigFileBatch missing(dir.File("missing"));
    EXPECT_FALSE(missing.Store("a", ".yaml", "x", err));
}

TEST(ConfigServerClientTest, ExchangeOutcomes) {
    LoopbackHttpServer server;
    ConfigServerAddress address{"127.0.0.1", server.Port()};
    ConfigServerClient client(nullptr);
    // One answer object serves all exchanges below, so each check of the status also shows that
    // the call replaced the value of the one before.
    ConfigServerAnswer answer;

    // The reply is queued before the call, because Post returns only when the exchange is over.
    server.Enqueue(HttpReply(200, {}, "body"));
    EXPECT_TRUE(client.Post(address, "/Agent/HeartBeat", std::string("\0b", 2), answer));
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ("body", answer.body);
    const RecordedRequest request = server.Requests()[0];
    EXPECT_EQ("POST", request.method);
    EXPECT_EQ("/Agent/HeartBeat", request.target);
    EXPECT_EQ(std::string("\0b", 2), request.body);
    EXPECT_EQ("application/x-protobuf", request.Header("Content-Type").value_or(""));

    // A status other than success makes Post return false, but the status stays available to the
    // caller.
    server.Enqueue(HttpReply(500, {}, "valid but refused"));
    EXPECT_FALSE(client.Post(address, "/p", "x", answer));
    EXPECT_EQ(500, answer.status);

    server.Enqueue(HttpReply(302, {{"Location", "/elsewhere"}}, ""));
    EXPECT_FALSE(client.Post(address, "/p", "x", answer));
    EXPECT_EQ(302, answer.status);
    // Three calls have led to three requests, so the 500 was not repeated and the 302 was not
    // followed.
    EXPECT_EQ(3U, server.RequestCount()) << "no redirect followed";

    // With nobody listening there is no HTTP status to report: it becomes 0, and the error text
    // says what happened.
    const ConfigServerAddress closed{"127.0.0.1", LoopbackHttpServer::UnusedPort()};
    EXPECT_FALSE(client.Post(closed, "/p", "x", answer));
    EXPECT_EQ(0, answer.status);
    EXPECT_FALSE(answer.error.empty());

    // The process-wide exit check ends requests of every client.
    ConfigServerClient::SetExitCheck([] { return true; });
    EXPECT_FALSE(client.Post(address, "/p", "x", answer));
    // The check is process-wide, so leaving it set would end the requests of later cases too. The
    // unchanged count below shows that the refused call never reached the server.
    ConfigServerClient::SetExitCheck(nullptr);
    EXPECT_EQ(3U, server.RequestCount());
}

// A config server may answer with far more than the log service: past its own cap the
// exchange fails at once, saying why, and keeps nothing.
TEST(ConfigServerClientTest, AnswersAreTakenUpToTheirCap) {
    LoopbackHttpServer server;
    // Twice the default limit, so the first exchange succeeds only if this client raises the limit
    // for its own requests.
    const size_t large = 2 * HttpResponse::kDefaultMaxBodyBytes;
    // Only the refused exchange is counted: on a loaded machine the first may time out
    // and rightly be tried again.
    std::atomic<int> pastRequests{0};
    // Made when asked and sent in chunks: one copy of the largest answer in the server.
    server.SetHandler([&](const RecordedRequest& request) {
        pastRequests += request.body == "past" ? 1 : 0;
        // The request body selects the size of the answer: "past" gets one byte more than the cap,
        // the smallest size that must be refused.
        HttpReply reply(200, {}, std::string(request.body == "past" ? HttpResponse::kBulkMaxBodyBytes + 1 : large, 'c'));
        reply.chunkSize = 1 << 20;
        return reply;
    });
    ConfigServerAddress address{"127.0.0.1", server.Port()};
    ConfigServerClient client(nullptr);
    ConfigServerAnswer answer;
    EXPECT_TRUE(client.Post(address, "/Agent/FetchPipelineConfig", "within", answer));
    EXPECT_EQ(large, answer.body.size());
    EXPECT_FALSE(client.Post(address, "/Agent/FetchPipelineConfig", "past", answer));
    // The server did send 200, yet an answer over the cap is reported like a failed exchange, with
    // status 0 and the reason in the error text.
    EXPECT_EQ(0, answer.status);
    EXPECT_EQ("answer body larger than " + std::to_string(HttpResponse::kBulkMaxBodyBytes) + " bytes", answer.error);
    // The object still held the large body of the first exchange, so this also shows that a
    // failure clears the old content.
    EXPECT_TRUE(answer.body.empty());
    // Under a sanitizer the 64 MiB answer can outlast the request's time-out before it
    // passes the cap, and a timed-out attempt is rightly tried again.
    if (!test::kSanitizedBuild) {
        EXPECT_EQ(1, pastRequests.load()) << "not tried again";
    }
}

TEST(ConfigServerClientTest, StartDelaysInHundredMillisecondSteps) {
    // The delay is random, so the loop draws repeatedly and checks only what must hold for each
    // draw: one of the ten values 0, 100, up to 900.
    for (int i = 0; i < 50; ++i) {
        const auto delay = RandomStartDelay().count();
        EXPECT_GE(delay, 0);
        EXPECT_LE(delay, 900);
        EXPECT_EQ(0, delay % 100);
    }
}

// The sleep of an update thread without a server has no deadline (now + max would
// overflow into one already past and end it at once); a stop ends it.
TEST(ConfigServerClientTest, ASleepUntilStoppedEndsOnlyWithTheStop) {
    using std::chrono::seconds;
    using std::chrono::steady_clock;
    // A fixed time instead of the real clock makes the expected deadlines exact. It lies after the
    // clock's zero point, so max - now + 1 s is itself a valid duration and only adding it to now
    // would pass the maximum.
    const steady_clock::time_point now = steady_clock::time_point() + seconds(1000);
    const struct {
        const char* name;
        steady_clock::duration duration;
        std::optional<steady_clock::time_point> deadline;
    } cases[] = {
        {"a pause", seconds(3), now + seconds(3)},
        {"none at all", steady_clock::duration::zero(), now},
        {"until stopped", kUntilStopped, std::nullopt},
        {"past the clock's range", steady_clock::time_point::max() - now + seconds(1), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.deadline, SleepDeadline(now, c.duration));
    }

    // The real sleep ends with the stop, waited for with a ceiling: a sleeper the stop
    // missed is left behind (its state shared) instead of hanging the case.
    struct Sleeper {
        UpdateThreadTiming timing = UpdateThreadTiming{}.OrReal();
        std::stop_source stop;
        std::atomic<bool> ended{false};
    };
    // The thread's lambda holds its own reference, so the state outlives this function if the
    // thread has to be left behind.
    auto shared = std::make_shared<Sleeper>();
    std::thread sleeper([shared] {
        shared->timing.sleep(kUntilStopped, shared->stop.get_token());
        shared->ended = true;
    });
    // The stop may come before the thread has started to sleep. A requested stop stays set in the
    // token, so the sleep must end in either order.
    shared->stop.request_stop();
    const bool ended = WaitUntil([&] { return shared->ended.load(); }, kWaitTimeout);
    // Joining a thread that missed the stop would wait forever, and destroying a std::thread that
    // is neither joined nor detached terminates the process, so one of the two has to happen
    // before the check below.
    ended ? sleeper.join() : sleeper.detach();
    EXPECT_TRUE(ended) << "the stop ended the sleep";
}

} // namespace ferrow::test
