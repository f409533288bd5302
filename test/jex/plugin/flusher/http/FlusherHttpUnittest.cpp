// The device HTTP flusher against a loopback server: one request per record, file
// uploads from the attachment areas only, what each answer does to the item and its
// file, the counters, and the configuration errors.
#include "jex/plugin/flusher/http/FlusherHttp.h"

#include <curl/curl.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/http/HttpResponse.h"
#include "jex/JexAttachments.h"
#include "models/LogEvent.h"
#include "runner/FlusherRunner.h"
#include "runner/SendingRoad.h"
#include "runner/sink/http/HttpSink.h"
#include "runner/sink/http/HttpSinkRequest.h"
#include "test/jex/plugin/flusher/JexFlusherTestSupport.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ChildProcess.h"
#include "test/support/FakeWallClock.h"
#include "test/support/LogCapture.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/MultipartBody.h"
#include "test/support/TempDir.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using Rig = test::JexFlusherRig<FlusherHttp>;

// An upper limit for each wait, not a pause: a wait that runs out fails the assertion around it.
constexpr std::chrono::seconds kWait(10);

// The smallest configuration Init accepts. Tests that start no road pass a port such as 1 or 80,
// since nothing connects to it then.
Json::Value Config(int port, const std::string& host = "127.0.0.1") {
    Json::Value config;
    config["RemoteIP"] = host;
    config["Port"] = port;
    config["RemoteURL"] = "/upload";
    return config;
}

// Builds one event per inner list, so two inner lists stand for two records. The time is fixed at
// 1000, which is why the expected bodies carry "__time__":1000.
PipelineEventGroup Logs(const std::vector<std::vector<std::pair<std::string, std::string>>>& events) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (const auto& contents : events) {
        LogEvent* event = group.AddLogEvent();
        event->SetTimestamp(1000);
        for (const auto& [k, v] : contents) {
            event->SetContent(k, v);
        }
    }
    return group;
}

// One record naming a file. The flusher takes filepath_postfile out of the record before sending,
// so the JSON that the tests expect for it holds just the time and "content":"crash".
PipelineEventGroup WithFile(const std::string& path) {
    return Logs({{{"content", "crash"}, {"filepath_postfile", path}}});
}

// The agent's road for one test: a flusher runner and an HTTP sink of its own on the
// agent's sender queues. Items a test leaves queued are removed with it.
class Road {
public:
    // Takes the queue key up front, so the destructor can empty and delete the queue without
    // asking the flusher. The calls replace curl functions of the sink; a test that passes none
    // gets the defaults.
    explicit Road(const FlusherHttp& flusher, HttpSink::CurlCalls calls = {})
        : mKey(flusher.GetQueueKey()), mRoad(std::make_unique<SendingRoad>(std::move(calls))) {
        AppConfig::GetInstance()->SetSendRequestGlobalConcurrency(22);
        mRoad->Start();
    }
    ~Road() {
        // The road goes first. The loop below works on raw item pointers, and a running road would
        // be taking and removing items of the same queue.
        mRoad.reset();
        std::vector<SenderQueueItem*> items;
        SenderQueueManager::GetInstance()->GetAvailableItems(items, -1);
        for (SenderQueueItem* item : items) {
            SenderQueueManager::GetInstance()->RemoveItem(item->mQueueKey, item);
        }
        // Done last, when the queue has been emptied, so that the next test starts without this
        // one's queue.
        SenderQueueManager::GetInstance()->DeleteQueue(mKey);
    }

private:
    QueueKey mKey;
    std::unique_ptr<SendingRoad> mRoad;
};

// An attachment area of the test's own, registered while the object lives.
struct Area {
    // The directory member is already constructed when this body runs, and it is destroyed after
    // the destructor's body, so the path exists for as long as it is registered.
    Area() { EXPECT_TRUE(JexAttachments::GetInstance()->RegisterArea(dir.Path())); }
    ~Area() { JexAttachments::GetInstance()->UnregisterArea(dir.Path()); }
    test::TempDir dir;
};

// Gives an absent header a value of its own, so that a test can tell it from a header sent with an
// empty value.
std::string Header(const test::RecordedRequest& request, const std::string& name) {
    return request.Header(name).value_or("<none>");
}

TEST(FlusherHttpTest, EveryLogEventIsOneJsonPost) {
    test::LoopbackHttpServer server;
    Rig rig;
    ASSERT_TRUE(rig.Init(Config(server.Port())));
    Road road(rig.flusher());
    ASSERT_TRUE(rig.flusher().Send(Logs({{{"content", "a"}}, {{"content", "b"}}, {{"content", "c"}}})));
    // Each wait for requests counts from the server's start, so 3 here means all three records
    // have arrived, each in its own request.
    ASSERT_TRUE(server.WaitForRequests(3, kWait));
    std::vector<std::string> bodies;
    for (const test::RecordedRequest& request : server.Requests()) {
        EXPECT_EQ("POST", request.method);
        EXPECT_EQ("/upload", request.target);
        EXPECT_EQ("jex_log", Header(request, "User-Agent"));
        EXPECT_EQ("application/json", Header(request, "Content-Type"));
        EXPECT_EQ(std::to_string(request.body.size()), Header(request, "Content-Length"));
        EXPECT_EQ("<none>", Header(request, "filepath_postfile"));
        bodies.push_back(request.body);
    }
    // Several requests can be under way at once and arrive in any order, so the bodies are
    // compared sorted.
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ((std::vector<std::string>{R"({"__time__":1000,"content":"a"})",
                                        R"({"__time__":1000,"content":"b"})",
                                        R"({"__time__":1000,"content":"c"})"}),
              bodies);
    test::PluginCounters counters("jex-cfg");
    // The server records a request before the client has handled the answer, so the success
    // counter may lag behind the requests and has to be waited for. Once it is 3, the send
    // counters are settled too.
    EXPECT_TRUE(test::WaitUntil([&] { return counters.Get("success_total") == 3; }, kWait));
    EXPECT_EQ(3U, counters.Get("send_total"));
    EXPECT_EQ(3U, counters.Get("send_done_total"));
}

TEST(FlusherHttpTest, RecordsNamingFilesAreUploadedOnlyFromAnArea) {
    Area area;
    test::TempDir outside;
    // The length is given because the content holds a NUL: P, K, 3, 4, 0, z, i, p make 8 bytes,
    // while a plain C string would end after 4. The upload must carry the bytes behind the NUL as
    // well.
    const std::string archive = area.dir.Write("rdr/1/crash.zip", std::string("PK\x03\x04\0zip", 8));
    const std::string secret = outside.Write("secret", "do not send");
    const std::string link = area.dir.File("link.zip");
    // The link's own path lies inside the area and its target outside, so a check of the path text
    // alone would let the secret through.
    ASSERT_EQ(0, ::symlink(secret.c_str(), link.c_str()));
    const std::string fifo = area.dir.File("fifo");
    // Opening a FIFO for reading blocks until a writer comes, and none does here. A flusher that
    // opened it plainly would hang, and the wait for this row's request would fail.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    std::filesystem::create_directories(area.dir.File("dir"));
    // Both files exist, so the refusal must come from the name and not from a missing file. The
    // path is sent as a header value, where a line break would end the header early.
    const std::string newline = area.dir.Write("bad\nname", "x");
    const std::string carriage = area.dir.Write("bad\rname", "x");

    struct Row {
        const char* name;
        std::string path;
        // Expected parts: "log" alone, "log" and "file", or none (a JSON record).
        size_t parts;
        // Whether the flusher must warn that it left the file out. The record is still sent in
        // that case, as plain JSON. An empty path is no refusal: it gives the same plain JSON
        // without a warning.
        bool refused;
    };
    const Row rows[] = {
        {"a file in an area", archive, 2, false},
        {"None", "None", 1, false},
        {"the empty string", "", 0, false},
        {"outside every area", secret, 0, true},
        {"a link in an area to a file outside", link, 0, true},
        {"a FIFO", fifo, 0, true},
        {"a directory", area.dir.File("dir"), 0, true},
        {"a path with LF", newline, 0, true},
        {"a path with CR", carriage, 0, true},
    };
    // One capture that outlives the sink's thread, which logs too; cleared per row.
    test::LogCapture log;
    test::LoopbackHttpServer server;
    Rig rig;
    ASSERT_TRUE(rig.Init(Config(server.Port())));
    Road road(rig.flusher());
    // Counts requests over all rows, because the server keeps its list from row to row.
    size_t sent = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        log.Clear();
        ASSERT_TRUE(rig.flusher().Send(WithFile(row.path)));
        // Waiting for the running total before the next row is sent keeps one record under way at
        // a time, so the last request in the list belongs to this row.
        ASSERT_TRUE(server.WaitForRequests(++sent, kWait));
        const test::RecordedRequest request = server.Requests().back();
        const std::string record = R"({"__time__":1000,"content":"crash"})";
        // Read without a wait: the warning has to be written while the request is being built,
        // before the server can see it.
        EXPECT_EQ(row.refused ? 1U : 0U, log.Count({"warning\t", "file not attached", "config:jex-cfg"}))
            << log.All();
        if (row.parts == 0) {
            EXPECT_EQ("jex_log", Header(request, "User-Agent"));
            EXPECT_EQ(record, request.body);
            EXPECT_EQ("<none>", Header(request, "filepath_postfile"));
            continue;
        }
        EXPECT_EQ("jex_file", Header(request, "User-Agent"));
        // The header carries the full path, while the file part further down is named by the last
        // component alone, "crash.zip".
        EXPECT_EQ(row.path, Header(request, "filepath_postfile"));
        const std::vector<test::MultipartPart> parts = test::ParseMultipart(request);
        // An assertion that stops the test, because the lines below index into the parts. The
        // "None" row has the log part alone and still goes out as multipart, with "None" in the
        // header.
        ASSERT_EQ(row.parts, parts.size()) << request.body;
        EXPECT_EQ("log", parts[0].name);
        EXPECT_EQ("application/json", parts[0].contentType);
        EXPECT_EQ(record, parts[0].body);
        if (row.parts == 2) {
            EXPECT_EQ("file", parts[1].name);
            EXPECT_EQ("crash.zip", parts[1].fileName.value_or(""));
            EXPECT_EQ(std::string("PK\x03\x04\0zip", 8), parts[1].body);
        }
    }
    // The sent file and its emptied directories went after the 200; nothing else did.
    EXPECT_TRUE(test::WaitUntil([&] { return !std::filesystem::exists(area.dir.File("rdr/1")); }, kWait));
    // Removing crash.zip leaves rdr/1 empty, and removing that leaves rdr empty, so both go. The
    // clean-up stops at the area's own directory, which must stay although the test never put a
    // file of its own at risk there.
    EXPECT_FALSE(std::filesystem::exists(area.dir.File("rdr")));
    EXPECT_TRUE(std::filesystem::exists(area.dir.Path()));
    for (const std::string& kept : {secret, link, fifo, newline, carriage}) {
        // symlink_status looks at the link itself. A plain exists would follow it and report on
        // the secret instead.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(kept))) << kept;
    }
    EXPECT_EQ("do not send", test::ReadAll(secret));
}

TEST(FlusherHttpTest, FileRemovedBeforeTheAnswerIsNoError) {
    Area area;
    const std::string archive = area.dir.Write("gone.zip", "zip");
    test::LoopbackHttpServer server;
    // The handler runs when the request has been received and before the 200 goes out, so the
    // upload is complete and the flusher finds no file left to remove.
    server.SetHandler([&](const test::RecordedRequest&) {
        std::filesystem::remove(archive);
        return test::HttpReply(200);
    });
    Rig rig;
    ASSERT_TRUE(rig.Init(Config(server.Port())));
    // Created after Init, so messages from the set-up are not counted, and before the road, so it
    // outlives the threads that log.
    test::LogCapture log;
    Road road(rig.flusher());
    ASSERT_TRUE(rig.flusher().Send(WithFile(archive)));
    test::PluginCounters counters("jex-cfg");
    EXPECT_TRUE(test::WaitUntil([&] { return counters.Get("success_total") == 1; }, kWait));
    EXPECT_EQ(0U, log.Count({"warning\t"})) << log.All();
    EXPECT_EQ(0U, log.Count({"error\t"})) << log.All();
}

TEST(FlusherHttpTest, ServerErrorKeepsTheItemWithItsFileUntilA200) {
    Area area;
    const std::string archive = area.dir.Write("retry.zip", "zip bytes");
    test::LoopbackHttpServer server;
    // One queued reply for the first request. The second request gets the server's default answer,
    // which ends the retries.
    server.Enqueue(test::HttpReply(500));
    Rig rig;
    ASSERT_TRUE(rig.Init(Config(server.Port())));
    // Long ago: the back-off the flusher sets is over by the queue's own clock.
    test::FakeWallClock clock(std::chrono::system_clock::time_point(1000s));
    // Set before the road starts, so the very first failure is timed by it: the retry falls due at
    // 1001 s after the epoch, long past, and the test does not have to wait out a real back-off.
    rig.flusher().SetClock(clock.AsClock());
    Road road(rig.flusher());
    ASSERT_TRUE(rig.flusher().Send(WithFile(archive)));
    ASSERT_TRUE(server.WaitForRequests(2, kWait));
    test::PluginCounters counters("jex-cfg");
    EXPECT_TRUE(test::WaitUntil([&] { return counters.Get("success_total") == 1; }, kWait));
    // Both the failed try and the repeated one must hold the whole file, so the 500 may neither
    // remove it nor leave the resend without it.
    for (const test::RecordedRequest& request : server.Requests()) {
        const std::vector<test::MultipartPart> parts = test::ParseMultipart(request);
        ASSERT_EQ(2U, parts.size());
        EXPECT_EQ("zip bytes", parts[1].body);
    }
    EXPECT_EQ(1U, counters.Get("server_error_total"));
    EXPECT_EQ(2U, counters.Get("send_total"));
    EXPECT_TRUE(test::WaitUntil([&] { return !std::filesystem::exists(archive); }, kWait));
}

// A record the exit cannot send is counted, and its file's lines are read again after
// the next start: the exit's checkpoint goes back to the block the record came in, so
// the count is a warning, not a discard.
TEST(FlusherHttpTest, ARecordTheExitCannotSendIsReadAgainAfterTheNextStart) {
    // Puts the two flags back when the test ends, so that later tests in the same process do not
    // inherit the zero timeouts.
    gflags::FlagSaver saver;
    // With no time allowed for the exit and a server that answers 500 to everything, the records
    // are certain to be left over.
    FLAGS_flusher_runner_exit_timeout_sec = 0;
    FLAGS_http_sink_exit_timeout_sec = 0;
    test::LogCapture log(0); // outlives the road's threads
    test::LoopbackHttpServer server;
    server.SetDefaultReply(test::HttpReply(500));
    Rig rig;
    ASSERT_TRUE(rig.Init(Config(server.Port())));
    const DevInode file(5, 50);
    {
        // A road used directly, because the test needs the separate steps of the exit and the
        // positions it leaves behind. The block ends its life before the queue is deleted.
        SendingRoad road;
        AppConfig::GetInstance()->SetSendRequestGlobalConcurrency(22);
        ASSERT_TRUE(road.Start([] { return true; }));
        PipelineEventGroup group = Logs({{{"content", "a"}}, {{"content", "b"}}});
        // The position belongs to the group, so both records made from it point back to offset
        // 4096 of the same file.
        group.SetSourcePosition({file, 4096});
        ASSERT_TRUE(rig.flusher().Send(std::move(group)));
        road.Drain();
        road.Stop();
        EXPECT_TRUE(log.Contains({"warning", "data left at exit, read again after the next start:"}));
        // Two records are left but one entry comes out: the positions are keyed by configuration
        // and file, and both records share the key and the offset 4096. They are taken after Stop,
        // when the road no longer works on the items.
        EXPECT_EQ((UnsentPositions{{{"jex-cfg", file}, 4096}}), road.TakeUnsentPositions());
    }
    SenderQueueManager::GetInstance()->DeleteQueue(rig.flusher().GetQueueKey());
}

TEST(FlusherHttpTest, RefusedHandleCountsADiscardAndTheResendCarriesTheFile) {
    Area area;
    const std::string archive = area.dir.Write("refused.zip", "zip");
    test::LoopbackHttpServer server;
    Rig rig;
    ASSERT_TRUE(rig.Init(Config(server.Port())));
    // Declared before the road, as the lambda below refers to it and is called for as long as the
    // road runs.
    int attempts = 0;
    HttpSink::CurlCalls calls;
    calls.addHandle = [&](CURLM* multi, CURL* curl) {
        // Curl reports success as 0, so the 1 makes the first hand-over fail without reaching
        // curl. From the second attempt on, the real function is called.
        return ++attempts == 1 ? 1 : static_cast<int>(curl_multi_add_handle(multi, curl));
    };
    Road road(rig.flusher(), std::move(calls));
    ASSERT_TRUE(rig.flusher().Send(WithFile(archive)));
    // One request is enough although there are two attempts: the refused one never left the
    // process.
    ASSERT_TRUE(server.WaitForRequests(1, kWait));
    EXPECT_EQ(2U, test::ParseMultipart(server.Requests()[0]).size());
    test::PluginCounters counters("jex-cfg");
    EXPECT_TRUE(test::WaitUntil([&] { return counters.Get("success_total") == 1; }, kWait));
    // The refused hand-over counts as a discard even though the item stays queued and is delivered
    // later, so this counter can be 1 with no record lost.
    EXPECT_EQ(1U, counters.Get("discard_total"));
    EXPECT_TRUE(test::WaitUntil([&] { return !std::filesystem::exists(archive); }, kWait));
}

TEST(FlusherHttpTest, BodyThatIsNotJsonGoesOutUnchanged) {
    test::LoopbackHttpServer server;
    Rig rig;
    ASSERT_TRUE(rig.Init(Config(server.Port())));
    Road road(rig.flusher());
    // The text looks like the file field but the whole is not valid JSON. It must go out as it
    // stands, with no file looked up from the path in it.
    const std::string body = R"(not json "filepath_postfile":"/etc/passwd")";
    // Pushed straight to the queue, because Send would serialize events into valid JSON and this
    // case could not arise.
    ASSERT_TRUE(rig.flusher().PushToQueue(std::make_unique<JexHttpSenderQueueItem>(
        std::string(body), body.size(), &rig.flusher(), rig.flusher().GetQueueKey())));
    ASSERT_TRUE(server.WaitForRequests(1, kWait));
    EXPECT_EQ(body, server.Requests()[0].body);
    EXPECT_EQ("jex_log", Header(server.Requests()[0], "User-Agent"));
}

TEST(FlusherHttpTest, GroupOfSpansIsASerializeFailure) {
    test::LogCapture log;
    Rig rig;
    ASSERT_TRUE(rig.Init(Config(1)));
    // Throws away alarms raised earlier in the process, so that the ones taken below come from
    // this test.
    test::TakeAlarms();
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    group.AddSpanEvent();
    group.AddSpanEvent();
    EXPECT_FALSE(rig.flusher().Send(std::move(group)));
    // The batcher hands every event on in a batch of its own.
    EXPECT_EQ(2U,
              log.Count({"warning\t", "failed to serialize event group:empty event str", "action:discard data",
                         "plugin:flusher_jex_http", "config:jex-cfg"}))
        << log.All();
    EXPECT_EQ(2U, log.Count({"error\t", "invalid event type:span type is not supported"}));
    const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
    ASSERT_EQ(1U, alarms.size());
    EXPECT_EQ("SERIALIZE_FAIL_ALARM", alarms[0].type);
    EXPECT_EQ("failed to serialize event group: empty event str\taction: discard data\tplugin: "
              "flusher_jex_http\tconfig: jex-cfg",
              alarms[0].message);
    // Two failures with the same text become one alarm with a count of 2, while the log above has
    // a line for each.
    EXPECT_EQ(2, alarms[0].count);
}

// The completion of one item, driven by hand: the answer, then what became of the item.
class Completion {
public:
    Completion(const std::string& file, const std::string& configName) : mRig(configName) {
        EXPECT_TRUE(mRig.Init(Config(1)));
        // The clock is in place before the item is queued, so every back-off is measured on it. No
        // road is started here, so the item waits until Answer takes it.
        mRig.flusher().SetClock(mClock.AsClock());
        EXPECT_TRUE(mRig.flusher().Send(WithFile(file)));
    }
    // Removes an item that a failed assertion may have left behind, while the rig and its queue
    // still exist.
    ~Completion() {
        std::vector<SenderQueueItem*> items;
        SenderQueueManager::GetInstance()->GetAvailableItems(items, -1);
        for (SenderQueueItem* item : items) {
            SenderQueueManager::GetInstance()->RemoveItem(item->mQueueKey, item);
        }
    }
    // Hands the item out and answers its request; null when no item was handed out.
    SenderQueueItem* Answer(int status, bool network = false) {
        std::vector<SenderQueueItem*> items;
        SenderQueueManager::GetInstance()->GetAvailableItems(items, -1);
        // Exactly one item is expected since one record was sent. None means that an earlier
        // answer removed it, which the tests use as proof that the item was dropped.
        if (items.size() != 1) {
            return nullptr;
        }
        std::unique_ptr<HttpSinkRequest> request;
        bool keep = false;
        std::string error;
        // Built anew for each answer, as on a real retry, so the file must still be readable when
        // an item is tried again.
        EXPECT_TRUE(mRig.flusher().BuildRequest(items[0], request, &keep, &error));
        // A network failure sets no status code, so the status of such a row (0) is not used.
        if (network) {
            request->mResponse.SetNetworkStatus(NetworkStatusKind::ConnectFailed, "Connection reset by peer");
        } else {
            request->mResponse.SetStatusCode(status);
        }
        mRig.flusher().OnTransferDone(request.get());
        // After an answer that drops the item, this pointer is good for a null test and nothing
        // more. It may be read through when the item was kept.
        return items[0];
    }
    // Declared before the rig and so destroyed after it, since the flusher was given a clock made
    // from this one.
    test::FakeWallClock mClock;
    Rig mRig;
};

TEST(FlusherHttpTest, AnswersKeepOrDropTheItemAndItsFile) {
    struct Row {
        const char* name;
        int status;
        bool network;
        bool kept;
    };
    const Row rows[] = {
        {"200", 200, false, false},     {"500", 500, false, true}, {"503", 503, false, true},
        {"429", 429, false, true},      {"reset connection", 0, true, true}, {"400", 400, false, false},
        {"404", 404, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Area area;
        const std::string archive = area.dir.Write("sub/a.zip", "zip");
        test::TakeAlarms();
        test::LogCapture log;
        // A configuration name per row gives each row counters of its own that start at zero.
        const std::string config = std::string("answer-") + row.name;
        test::PluginCounters counters(config);
        Completion completion(archive, config);
        // The fake clock moves just when told to, so the due times below can be compared for
        // equality.
        const auto start = completion.mClock.Now();
        SenderQueueItem* item = completion.Answer(row.status, row.network);
        ASSERT_NE(nullptr, item);
        if (row.status == 200) {
            EXPECT_FALSE(std::filesystem::exists(area.dir.File("sub")));
            EXPECT_EQ(1U, counters.Get("success_total"));
            EXPECT_EQ(0U, counters.Get("server_error_total"));
            EXPECT_EQ(nullptr, completion.Answer(200)) << "the item left its queue";
            continue;
        }
        // True for discarded records as well: a 400 or 404 drops the item but leaves its file in
        // the area. Of the answers tested here, the 200 alone removes it.
        EXPECT_TRUE(std::filesystem::exists(archive));
        EXPECT_EQ(0U, counters.Get("success_total"));
        // A 400 or a broken connection counts here too, not just the 5xx answers.
        EXPECT_EQ(1U, counters.Get("server_error_total"));
        EXPECT_EQ(1U, counters.Get("send_done_total"));
        if (!row.kept) {
            EXPECT_EQ(1U, counters.Get("discard_total"));
            EXPECT_EQ(1U, log.Count({"warning\t", "failed to send request:status code " + std::to_string(row.status),
                                     "action:discard data", "config:" + config}))
                << log.All();
            const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
            ASSERT_EQ(1U, alarms.size());
            EXPECT_EQ("DISCARD_DATA_ALARM", alarms[0].type);
            EXPECT_EQ(nullptr, completion.Answer(200)) << "the item left its queue";
            continue;
        }
        // Sent again after 1 s, 2 s, 4 s ..., the file staying until the 200.
        EXPECT_EQ(0U, counters.Get("discard_total"));
        EXPECT_EQ(start + 1s, item->mNotBefore);
        // The count already stands for the coming try: one failed answer gives 2.
        EXPECT_EQ(2U, item->mTryCnt);
        completion.mClock.Advance(1s);
        // The very same item must come back, not a copy, since its try count and due time drive
        // the next delay.
        ASSERT_EQ(item, completion.Answer(row.status, row.network));
        // The clock now stands at start + 1 s and the second delay is 2 s, so the item is due at
        // start + 3 s. The third failure happens there and adds 4 s, which gives start + 7 s.
        EXPECT_EQ(start + 1s + 2s, item->mNotBefore);
        completion.mClock.Advance(2s);
        ASSERT_EQ(item, completion.Answer(row.status, row.network));
        EXPECT_EQ(start + 3s + 4s, item->mNotBefore);
        EXPECT_TRUE(std::filesystem::exists(archive));
        EXPECT_EQ(3U, counters.Get("server_error_total"));
        // The fake clock is still at start + 3 s while the item is due at start + 7 s. It is
        // handed out all the same, because the queue goes by its own clock; the fake one sets the
        // due times.
        ASSERT_EQ(item, completion.Answer(200));
        EXPECT_FALSE(std::filesystem::exists(archive));
        EXPECT_EQ(1U, counters.Get("success_total"));
        // The two retries that failed again are one send-failure alarm.
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        ASSERT_EQ(1U, alarms.size());
        EXPECT_EQ("SEND_DATA_FAIL_ALARM", alarms[0].type);
        // Three answers failed but the count is 2: the first failure raises no alarm, the second
        // and third do.
        EXPECT_EQ(2, alarms[0].count);
        const std::string reason
            = row.network ? "network error: Connection reset by peer" : "status code " + std::to_string(row.status);
        EXPECT_EQ("failed to send request: " + reason + "\taction: retry later\tmodule: flusher_jex_http\tconfig: "
                      + config,
                  alarms[0].message);
    }
}

TEST(FlusherHttpTest, BadParametersFailInit) {
    struct Row {
        const char* name;
        const char* key;
        Json::Value value;
        std::string error;
    };
    const Row rows[] = {
        {"RemoteIP missing", "RemoteIP", Json::Value(), "mandatory param RemoteIP is missing"},
        {"RemoteIP a number", "RemoteIP", Json::Value(1), "param RemoteIP is not of type string"},
        {"RemoteIP empty", "RemoteIP", Json::Value(""), "mandatory string param RemoteIP is empty"},
        {"Port missing", "Port", Json::Value(), "mandatory param Port is missing"},
        {"Port a text", "Port", Json::Value("80"), "param Port is not of type uint"},
        {"RemoteURL missing", "RemoteURL", Json::Value(), "mandatory param RemoteURL is missing"},
        {"RemoteURL a number", "RemoteURL", Json::Value(2), "param RemoteURL is not of type string"},
        {"RemoteURL empty", "RemoteURL", Json::Value(""), "mandatory string param RemoteURL is empty"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Json::Value config = Config(80);
        // A null value in the table means the key is taken out, which tests a missing parameter.
        // Any other value replaces the valid one, so each row has a single fault.
        if (row.value.isNull()) {
            config.removeMember(row.key);
        } else {
            config[row.key] = row.value;
        }
        test::TakeAlarms();
        test::LogCapture log;
        Rig rig;
        EXPECT_FALSE(rig.Init(config));
        // A failed Init still leaves a queue registered under the flusher's key.
        EXPECT_NE(nullptr, SenderQueueManager::GetInstance()->GetQueue(rig.flusher().GetQueueKey()));
        EXPECT_EQ(1U,
                  log.Count({"error\t", "failed to parse config:" + row.error, "module:flusher_jex_http",
                             "config:jex-cfg"}))
            << log.All();
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        ASSERT_EQ(1U, alarms.size());
        EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarms[0].type);
        // The alarm repeats the error text of the log line but joins the rest in another order, so
        // a change to either format shows up here.
        EXPECT_EQ(row.error + ": abort, module: flusher_jex_http, config: jex-cfg", alarms[0].message);
    }
}

TEST(FlusherHttpTest, QueueTargetsCountTheFlushersAndClearTextIsWarnedOffLoopback) {
    test::LogCapture log;
    Rig first("cfg-one");
    Rig second("cfg-two");
    ASSERT_TRUE(first.Init(Config(80)));
    // This address is reserved for documentation and is not loopback, which is what brings the
    // warning. Init does not connect, so it need not be reachable.
    ASSERT_TRUE(second.Init(Config(80, "192.0.2.1")));
    // Under CTest each case has a process of its own: 1 and 2; run together, the next two.
    const std::string one = QueueKeyManager::GetInstance()->GetName(first.flusher().GetQueueKey());
    const std::string prefix = "cfg-one-flusher_jex_http-";
    // Has to hold before the next line, which reads the number after the prefix and would throw if
    // there were none.
    ASSERT_EQ(prefix, one.substr(0, prefix.size()));
    const int target = std::stoi(one.substr(prefix.size()));
    // The number counts flushers across the process, so the check is relative: if the first name
    // ends in 1, the second must end in 2.
    EXPECT_EQ("cfg-two-flusher_jex_http-" + std::to_string(target + 1),
              QueueKeyManager::GetInstance()->GetName(second.flusher().GetQueueKey()));
    EXPECT_EQ(0U, log.Count({"archives and records are sent in clear text", "config:cfg-one"}));
    EXPECT_EQ(1U, log.Count({"warning\t", "archives and records are sent in clear text", "config:cfg-two"}));
}

TEST(FlusherHttpTest, TlsVerifiesTheServerAgainstTheConfiguredAuthority) {
    test::TestCertificateAuthority ca;
    test::TestCertificateAuthority other;
    // The certificate is issued for "localhost", so the configuration below uses that name as the
    // host in place of the numeric default.
    test::LoopbackHttpServer server(ca.Issue("localhost"));
    // The order matters: the trusted round runs first and leaves one request on the server, which
    // the second round relies on.
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "another authority");
        Json::Value config = Config(server.Port(), "localhost");
        config["EnableTLS"] = true;
        config["CAFile"] = trusted ? ca.CaFile() : other.CaFile();
        Rig rig(trusted ? "tls-trusted" : "tls-other");
        ASSERT_TRUE(rig.Init(config));
        test::PluginCounters counters(trusted ? "tls-trusted" : "tls-other");
        {
            // In a block of its own so that it ends before the counters and the rig. Its
            // destructor also removes the item that the failed round leaves queued.
            Road road(rig.flusher());
            ASSERT_TRUE(rig.flusher().Send(Logs({{{"content", "secure"}}})));
            if (trusted) {
                ASSERT_TRUE(server.WaitForRequests(1, kWait));
                EXPECT_TRUE(test::WaitUntil([&] { return counters.Get("success_total") == 1; }, kWait));
                continue;
            }
            // At least one, not exactly one, because the item is retried and further failures may
            // be counted before the check runs.
            EXPECT_TRUE(test::WaitUntil([&] { return counters.Get("server_error_total") >= 1; }, kWait));
            // Still the one request of the trusted round: the handshake fails before any HTTP data
            // is sent, so the record never reaches the server.
            EXPECT_EQ(1U, server.RequestCount());
            EXPECT_EQ(0U, counters.Get("success_total"));
            EXPECT_EQ(0U, counters.Get("discard_total"));
            // Kept for a later try: still queued, waiting out its back-off.
            EXPECT_FALSE(SenderQueueManager::GetInstance()->IsAllQueueEmpty());
        }
    }
}

} // namespace
} // namespace ferrow
