// The log-service flusher's two ends of a send: the signed request it builds for an
// item, and what the answer does to the item, the limiters, the counters, the alarms
// and the exactly-once checkpoint.
#include <curl/curl.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "checkpoint/CheckpointManagerV2.h"
#include "checkpoint/RangeCheckpoint.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/limiter/ConcurrencyLimiter.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/http/Curl.h"
#include "common/http/HttpResponse.h"
#include "config/provider/Provider.h"
#include "collection_pipeline/limiter/AnswerPacedLimiter.h"
#include "plugin/flusher/zaq/ExactlyOnceSendPacing.h"
#include "plugin/flusher/zaq/FlusherZAQ.h"
#include "plugin/flusher/zaq/ProfileDataClassifier.h"
#include "plugin/flusher/zaq/ZAQClientManager.h"
#include "plugin/flusher/zaq/ZAQSenderQueueItem.h"
#include "runner/FlusherRunner.h"
#include "runner/sink/http/HttpSink.h"
#include "test/plugin/flusher/zaq/ZaqBodies.h"
#include "test/plugin/flusher/zaq/ZaqTestSettings.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ChildProcess.h"
#include "test/support/CountingServices.h"
#include "test/support/Emulation.h"
#include "test/support/FakeWallClock.h"
#include "test/support/FakeZaqService.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/MetricSnapshot.h"
#include "test/support/QueueProbe.h"
#include "test/support/TempDir.h"
#include "monitor/metric_models/MetricConstants.h"
#include "zaq_logs.pb.h"

DECLARE_string(data_dir);

namespace ferrow {
namespace {

using namespace std::chrono_literals;

// Committed exactly-once ranges go into the process's checkpoint database under the
// data directory: each test process takes one of its own, so that processes running side
// by side do not lock one another out of it (and raise its alarm).
class OwnDataDir : public ::testing::Environment {
public:
    // googletest calls this before the first test, so the flag is set by the time a test saves a
    // checkpoint.
    void SetUp() override { FLAGS_data_dir = mDir.Path(); }

private:
    test::TempDir mDir;
};
// googletest takes ownership of the environment and deletes it. The constant is there so that the
// registration runs during static initialisation, before the tests are started.
const ::testing::Environment* const kOwnDataDir = ::testing::AddGlobalTestEnvironment(new OwnDataDir);

// Records every outcome a sender reports, as "<kind> ok" or "<kind> fail", into a list
// shared by the limiters of one test.
class SpyLimiter : public ConcurrencyLimiter {
public:
    SpyLimiter(const std::string& description,
               uint32_t maxConcurrency,
               uint32_t minConcurrency,
               std::shared_ptr<std::vector<std::string>> calls)
        : ConcurrencyLimiter(description, maxConcurrency, minConcurrency), mCalls(std::move(calls)) {
        // The kind is read out of the limiter's description: one that contains "#project#" records
        // "project ok" or "project fail". A description with none of the three leaves the kind
        // empty, and its records begin with a space.
        for (const char* kind : {"region", "project", "logstore"}) {
            if (description.find(std::string("#") + kind + "#") != std::string::npos) {
                mKind = kind;
            }
        }
    }
    // Records first, then lets the real limiter act, so a spied limiter still adapts as it would
    // in the agent. The list has no lock: outcomes have to be reported from one thread at a time.
    void OnSuccess(std::chrono::system_clock::time_point time) override {
        mCalls->push_back(mKind + " ok");
        ConcurrencyLimiter::OnSuccess(time);
    }
    void OnFail(std::chrono::system_clock::time_point time) override {
        mCalls->push_back(mKind + " fail");
        ConcurrencyLimiter::OnFail(time);
    }

private:
    std::shared_ptr<std::vector<std::string>> mCalls;
    std::string mKind;
};

// Takes whatever it is asked about for profile data, so a test reaches the profile gate without
// setting up the status reporter. It is installed for the whole process, which is why the tests
// put nullptr back at the end of each case.
class FixedProfileClassifier : public ProfileDataClassifier {
public:
    bool IsProfileData(const std::string&, const std::string&, const std::string&) const override { return true; }
};

// Makes a service answer by hand. Answer(503, "ServerBusy") has the request id rid-1 and a JSON
// body with that code and the message "said so"; without a code the body stays empty. Leaving out
// the request id stands for an exchange the service never answered. The code goes into the JSON as
// it is, so it must not hold quotes.
HttpResponse Answer(int status, const std::string& code = "", bool requestId = true) {
    HttpResponse response;
    response.SetStatusCode(status);
    if (requestId) {
        (*response.GetHeaderSink())["x-log-requestid"] = "rid-1";
    }
    if (!code.empty()) {
        *response.GetBody<std::string>() = R"({"errorCode":")" + code + R"(","errorMessage":"said so"})";
    }
    return response;
}

// An initialised flusher with spy limiters, its queue in the agent's queue manager, a
// fake clock and a runner of its own for items resent at once (its sink is not
// started: the requests wait in it). Given `services`, which outlive it, the flusher's
// pipeline runs over them, its queue theirs, and it has no runner of its own.
class SendFixture {
public:
    // `exactlyOnce`: the flusher of an exactly-once pipeline, which makes no queue of its own.
    explicit SendFixture(const std::string& extra = "", bool exactlyOnce = false, PipelineServices* services = nullptr) {
        // The services go into the context before the flusher gets it, so that Init and everything
        // after it work on these queues and not on the process's.
        if (services != nullptr) {
            mContext.SetServices(*services);
        }
        // Set before Init, so that limiters created from there on are spies. The factory holds its
        // own reference to the list, which keeps the list alive for as long as the factory or a
        // spy exists.
        SetConcurrencyLimiterFactory([calls = mCalls](const std::string& description, uint32_t max, uint32_t min) {
            return std::make_shared<SpyLimiter>(description, max, min, calls);
        });
        // The serial gives each fixture of the process its own configuration name, even several in
        // one test. Counters() finds the metrics record by that name, so two fixtures sharing one
        // could read each other's numbers.
        static int sSerial = 0;
        mContext.SetConfigName(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-"
                               + std::to_string(++sSerial));
        mContext.SetExactlyOnceFlag(exactlyOnce);
        mFlusher.SetContext(mContext);
        mFlusher.SetPluginID("1");
        mFlusher.SetMetricsRecordRef(FlusherZAQ::sName, "1");
        Json::Value goPipeline;
        // `extra` is spliced in behind the last member, so it is either empty or starts with a
        // comma, like `, "TelemetryType": "metrics"`.
        EXPECT_TRUE(mFlusher.Init(test::ParseJsonText(R"({"Project": "proj", "Logstore": "store",
            "Endpoint": "zaq.test", "Region": "region-a")" + extra + "}"),
                                  goPipeline));
        mFlusher.SetClock(mClock.AsClock());
        // With services given the runner stays unset: an immediate resend then has to find its way
        // through the pipeline's services, which is what one of the tests watches.
        if (services == nullptr) {
            mFlusher.SetRunner(&mRoad.runner);
        }
    }
    ~SendFixture() {
        // What a test left queued goes now, with the limiter units it holds: the next
        // fixture of the process shares the project's limiters. A removed item is not
        // found again.
        for (SenderQueueItem* item : mMade) {
            Queues().RemoveItem(mFlusher.GetQueueKey(), item);
        }
        // The factory is process-wide. Clearing it keeps the spies out of tests that do not use
        // this fixture.
        SetConcurrencyLimiterFactory(nullptr);
    }

    // A queued item of the flusher, handed out for sending; first queued `age` ago.
    ZAQSenderQueueItem* Sending(std::chrono::seconds age = 0s,
                                std::shared_ptr<RangeCheckpoint> checkpoint = nullptr,
                                uint32_t tries = 1,
                                const std::string& logstore = "store") {
        const test::ZaqBody body = test::LogGroupBody("lz4");
        // An item with a checkpoint gets false for the flag before it, a plain one true, so a test
        // chooses between the two kinds just by passing a checkpoint.
        auto item = std::make_unique<ZAQSenderQueueItem>(std::string(body.body),
                                                         body.rawSize,
                                                         &mFlusher,
                                                         mFlusher.GetQueueKey(),
                                                         logstore,
                                                         RawDataType::EVENT_GROUP,
                                                         checkpoint == nullptr,
                                                         checkpoint);
        item->mProject = "proj";
        item->mRegion = "region-a";
        // The plain pointer is taken before the move, since the queue owns the item afterwards. It
        // stays usable until the item is removed, for example by an answer that drops it; tests
        // must not read the item after that.
        ZAQSenderQueueItem* raw = item.get();
        mMade.push_back(raw);
        EXPECT_EQ(0, Queues().PushQueue(mFlusher.GetQueueKey(), std::move(item)));
        // Handing the item out marks it as being sent and takes its limiter units. Items already
        // out are not handed out again, so a second call of Sending() on the same fixture also
        // finds exactly one.
        std::vector<SenderQueueItem*> items;
        Queue()->GetAvailableItems(items, 10);
        EXPECT_EQ(1U, items.size());
        // Age and tries are written after the push and the hand-out, so that nothing those two set
        // can override what the test asked for.
        raw->mEnqueTime = mClock.Now() - age;
        raw->mTryCnt = tries;
        // Drops outcomes of earlier items and of earlier fixtures, as the list is common to them
        // all. What a test finds in it later belongs to this item's send.
        mCalls->clear();
        return raw;
    }
    SenderQueueManager& Queues() { return mContext.GetServices().SenderQueues(); }
    BoundedSenderQueueInterface* Queue() { return Queues().GetQueue(mFlusher.GetQueueKey()); }
    // The flusher's counters since the last call.
    std::map<std::string, uint64_t> Counters() const {
        // Taking a snapshot starts the counters over. A test that checks several of them keeps the
        // returned map, as a second call would see only what happened in between.
        test::MetricSnapshot snapshot;
        std::map<std::string, uint64_t> values;
        const MetricsRecordSnapshot* record
            = snapshot.Find(METRIC_CATEGORY_PLUGIN, METRIC_LABEL_KEY_PIPELINE_NAME, mContext.GetConfigName());
        EXPECT_NE(nullptr, record);
        // A missing record fails the expectation above and yields an empty map; at() on it then
        // throws instead of reading as zero.
        if (record != nullptr) {
            for (const auto& counter : record->GetCounters()) {
                values[counter->GetName()] = counter->GetValue();
            }
        }
        return values;
    }

    test::LogCapture mLog;
    test::ZaqSettings mSettings;
    // One list for every spy of the process: a limiter outlives the fixture that made
    // it while a queue holds it, and a later fixture of the same project finds it.
    static inline std::shared_ptr<std::vector<std::string>> sCalls = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::vector<std::string>> mCalls = sCalls;
    // Declared before the flusher and so destroyed after it: the flusher works with this context
    // from SetContext on.
    CollectionPipelineContext mContext;
    FlusherZAQ mFlusher;
    test::FakeWallClock mClock;
    std::vector<SenderQueueItem*> mMade;
    struct Road {
        // Runner and sink need each other. The runner is built first and gets the address of a
        // sink that does not exist yet, which works as long as its constructor merely keeps the
        // pointer.
        Road() : runner(&sink, SenderQueueManager::GetInstance()), sink(&runner) {}
        FlusherRunner runner;
        HttpSink sink;
    } mRoad;
};

// An uncommitted range of 10 bytes from offset 0. The update time starts at 0 so that a test can
// tell a saved checkpoint from an untouched one: saving stamps it with the real clock. Unless a
// test sets `database`, it is saved to the process's own database.
std::shared_ptr<RangeCheckpoint> MakeCheckpoint(uint64_t sequenceId) {
    auto checkpoint = std::make_shared<RangeCheckpoint>();
    checkpoint->key = "range-key";
    checkpoint->data.set_hash_key("hash-0");
    checkpoint->data.set_sequence_id(sequenceId);
    checkpoint->data.set_read_offset(0);
    checkpoint->data.set_read_length(10);
    checkpoint->data.set_update_time(0);
    checkpoint->data.set_committed(false);
    return checkpoint;
}

} // namespace

TEST(FlusherZAQSendTest, BuildRequestAddressesSignsAndTimesEachTelemetryType) {
    // Puts the credentials and the DSCP flag back when the test ends, also when an ASSERT leaves
    // it early.
    gflags::FlagSaver saver;
    FLAGS_default_access_key_id = test::kFakeZaqAccessKeyId;
    FLAGS_default_access_key = test::kFakeZaqAccessKeySecret;
    // DSCP fills the upper six bits of the type-of-service byte: 46 becomes 46 * 4 = 184. Values
    // from 0 to 63 fit, so 64 and -1 both mean no marking. 0 does set the byte, to 0, which is why
    // the expected value is an optional and not a number with a special meaning.
    struct Case {
        const char* name;
        const char* extra;
        int dscp;
        bool exactlyOnce;
        std::string path;
        std::string query;
        std::optional<uint32_t> tos;
    } cases[] = {
        {"logs, DSCP 46", "", 46, false, "/logstores/store/shards/lb", "", 184U},
        {"logs of an exactly-once range", "", -1, true, "/logstores/store/shards/route", "key=hash-0&seqid=7",
         std::nullopt},
        {"metrics, DSCP 64 is none", R"(, "TelemetryType": "metrics")", 64, false,
         "/prometheus/proj/store/api/v1/write", "", std::nullopt},
        {"APM metrics, whatever the logstore", R"(, "TelemetryType": "torvin_metrics")", 0, false,
         "/apm/metric/torvin/v1/metric_log", "", 0U},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FLAGS_zaq_request_dscp = c.dscp;
        SendFixture fixture(c.extra);
        ZAQSenderQueueItem* item = fixture.Sending(0s, c.exactlyOnce ? MakeCheckpoint(7) : nullptr);
        item->mShardHashKey = c.exactlyOnce ? "hash-0" : "";
        // The request passed in is already filled, with a GET to another host and port. The checks
        // below then show that BuildRequest replaces all of that and does not build on what it
        // finds.
        auto request = std::make_unique<HttpSinkRequest>(
            HttpRequestSpec{.method = "GET", .host = "old", .port = 1, .path = "/"}, item);
        bool keep = true;
        // A value that success has no reason to write: if it comes back changed, the error text
        // was touched on the good path.
        std::string error = "untouched";
        ASSERT_TRUE(fixture.mFlusher.BuildRequest(item, request, &keep, &error));
        EXPECT_TRUE(keep);
        EXPECT_EQ("untouched", error);
        ASSERT_NE(nullptr, request);
        EXPECT_EQ("proj.zaq.test", request->mHost);
        EXPECT_EQ("POST", request->mMethod);
        EXPECT_TRUE(request->mUseHttps);
        EXPECT_EQ(443, request->mPort);
        EXPECT_EQ(c.path, request->mPath);
        EXPECT_EQ(c.query, request->mQueryString);
        EXPECT_EQ(1U, request->mMaxTryCnt);
        EXPECT_EQ(15U, request->mTimeout);
        EXPECT_EQ(item, request->mItem);
        EXPECT_EQ(&item->mData, &request->Body()) << "borrowed, not copied";
        EXPECT_EQ("lz4", request->mHeader["x-log-compresstype"]);
        // ASSERT, because the line below reads through the optional and may do so only when both
        // sides agree that it is set.
        ASSERT_EQ(c.tos.has_value(), request->mSocket.has_value());
        if (c.tos) {
            EXPECT_EQ(c.tos, request->mSocket->mTos);
        }
        // One build counts as one send, before an answer is known. An item resent at once counts
        // again, as the outcome test further down shows.
        EXPECT_EQ(1U, fixture.Counters()["send_total"]);

        // The request as it reaches the service: the checker's own signature agrees.
        const test::ZaqVerdict verdict = test::ZaqRequestChecker().Check(test::ZaqRequestChecker::AsArrived(
            request->mMethod, request->mPath, request->mQueryString, request->mHeader, request->Body()));
        EXPECT_TRUE(verdict.Ok()) << verdict.errorCode << ": " << verdict.errorMessage;
    }
}

// The address is put together from two places, the project from the item and the endpoint from the
// flusher that builds. The same item built by two flushers therefore goes to two hosts:
// second.other.test and second.zaq.test. A value kept in common by the flushers would show up in
// the second build.
TEST(FlusherZAQSendTest, TwoFlushersAddressTheirOwnProjectAndEndpoint) {
    SendFixture first;
    ZAQSenderQueueItem* item = first.Sending();
    // Never initialised, so it has no compressor. Its endpoint is set by hand because BuildRequest
    // refuses to build without one.
    FlusherZAQ other;
    other.mEndpoint = "other.test";
    item->mProject = "second";
    std::unique_ptr<HttpSinkRequest> request;
    // Both out-parameters may be null, and the request pointer may be empty or hold an earlier
    // request.
    ASSERT_TRUE(other.BuildRequest(item, request, nullptr, nullptr));
    EXPECT_EQ("second.other.test", request->mHost);
    EXPECT_FALSE(request->mHeader.count("x-log-compresstype")) << "no compressor, no compression header";
    ASSERT_TRUE(first.mFlusher.BuildRequest(item, request, nullptr, nullptr));
    EXPECT_EQ("second.zaq.test", request->mHost) << "the item's project, this flusher's endpoint";
}

// The type-of-service byte reaches the peer's packets.
TEST(FlusherZAQSendTest, DscpMarksThePacketsOfTheRequest) {
    QUENLO_SKIP_UNDER_EMULATION("qemu does not forward getsockopt IP_PKTOPTIONS");
    gflags::FlagSaver saver;
    test::LoopbackHttpServer server;
    for (int dscp : {46, -1}) {
        SCOPED_TRACE(dscp);
        FLAGS_zaq_request_dscp = dscp;
        SendFixture fixture;
        ZAQSenderQueueItem* item = fixture.Sending();
        std::unique_ptr<HttpSinkRequest> built;
        ASSERT_TRUE(fixture.mFlusher.BuildRequest(item, built, nullptr, nullptr));
        // The finished request is turned to the local server over plain HTTP. This comes after
        // BuildRequest, which fills in host, port and scheme itself and would undo it.
        built->mUseHttps = false;
        built->mHost = "127.0.0.1";
        built->mPort = server.Port();
        std::unique_ptr<HttpRequest> request = std::move(built);
        HttpResponse response;
        ASSERT_TRUE(SendHttpRequest(request, response));
        // 0xFC keeps the six DSCP bits and drops the lower two, which belong to congestion
        // notification and may be changed by the network stack. 46 arrives as 184, and no marking
        // as 0.
        EXPECT_EQ(dscp < 0 ? 0 : 184, server.Requests().back().peerTos & 0xFC);
    }
}

// An exactly-once range is stored as sent once its request's body is out whole, not
// when it is handed out: a kill may cut the request first, and a range stored as sent
// waits at every later start behind the ranges no life sent, in lives that may all be
// too short for it. The record is stored while the answer is still to come.
TEST(FlusherZAQSendTest, AnExactlyOnceRangeIsStoredAsSentOnceItsBodyIsOut) {
    // Declared before the database so that the directory outlives it.
    const test::TempDir dir;
    CheckpointManagerV2::Options options;
    options.dir = dir.File("ranges");
    // Without the collecting thread, nothing but the test and the flusher touches the records
    // while they are compared.
    options.runGCThread = false;
    CheckpointManagerV2 database(options);
    const struct Case {
        const char* name;
        bool refused; // nothing of the body goes out
        bool sent;
    } cases[] = {
        {"the connection is refused", true, false},
        {"the body is out, its answer held", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LoopbackHttpServer server;
        std::atomic<bool> answer{false};
        test::HttpReply held(200);
        // The server has the request but withholds its reply until `answer` turns true. That opens
        // a stretch of time in which the body is out and no answer exists. The flag is atomic as
        // the server reads it from another thread.
        held.holdUntil = [&answer] { return answer.load(); };
        server.SetDefaultReply(held);
        SendFixture fixture;
        auto checkpoint = MakeCheckpoint(3);
        checkpoint->key = std::string("range-") + (c.refused ? "refused" : "held");
        checkpoint->database = &database;
        // Puts an unsent record into the database first. In the refused case the check at the end
        // then finds a record that says "not sent", and not just a missing one.
        ASSERT_TRUE(checkpoint->Save());
        ZAQSenderQueueItem* item = fixture.Sending(0s, checkpoint);
        std::unique_ptr<HttpSinkRequest> request;
        ASSERT_TRUE(fixture.mFlusher.BuildRequest(item, request, nullptr, nullptr));
        request->mUseHttps = false;
        request->mHost = "127.0.0.1";
        request->mPort = c.refused ? test::LoopbackHttpServer::UnusedPort() : server.Port();
        curl_slist* headers = nullptr;
        CURL* curl = CreateCurlHandlerForRequest(*request, request->mResponse, headers);
        ASSERT_NE(nullptr, curl);
        // The flusher hooks into the transfer here, so the call has to come after the handle is
        // made and before it is performed. Without it nothing would mark the range as sent.
        fixture.mFlusher.CustomizeCurlHandle(request.get(), curl);
        // Reads the record back from the database and not from the checkpoint object: what counts
        // after a kill is what was stored. A record that is missing or does not parse reads as not
        // sent.
        const auto storedSent = [&database, &checkpoint] {
            std::string value;
            RangeCheckpointPB stored;
            return database.GetCheckpoint(checkpoint->key, value) && stored.ParseFromString(value) && stored.sent();
        };
        // The transfer blocks until its reply comes, so it runs on a second thread while this one
        // watches the database.
        auto transfer = std::async(std::launch::async, [curl] { return curl_easy_perform(curl); });
        // The reply is still held here, so a record that turns up within the 20 s was written
        // before the answer. In the refused case there is nothing to wait for.
        if (c.sent) {
            EXPECT_TRUE(test::WaitUntil(storedSent, std::chrono::seconds(20)));
        }
        // Lets the server reply; without it the get() below would wait on a transfer that cannot
        // end.
        answer = true;
        const CURLcode code = transfer.get();
        EXPECT_EQ(c.refused, code != CURLE_OK);
        // Checked again when the transfer is over: the refused range must still be unsent, as none
        // of its body left.
        EXPECT_EQ(c.sent, storedSent());
        // libcurl does not copy the header list, so the list is freed after the handle that refers
        // to it.
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
    }
}

// BuildRequest fails before it makes a request, sets `keep` to false to tell the caller to drop
// the item, and names the reason. The report is limited by time, not by item.
TEST(FlusherZAQSendTest, WithoutEndpointTheItemIsDroppedAndReportedOncePerMinute) {
    SendFixture fixture;
    FlusherZAQ bridge; // never initialised: no endpoint
    bridge.SetClock(fixture.mClock.AsClock());
    // Empties the alarm list, so that the ones counted later come from this test.
    test::TakeAlarms();
    ZAQSenderQueueItem* item = fixture.Sending();
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<HttpSinkRequest> request;
        bool keep = true;
        std::string error;
        EXPECT_FALSE(bridge.BuildRequest(item, request, &keep, &error));
        EXPECT_FALSE(keep);
        EXPECT_EQ("no endpoint for zaq project", error);
        EXPECT_EQ(nullptr, request);
        // The three builds fall at 0, 30 and 90 s. The one at 30 s lies within a minute of the
        // first report and stays silent, the one at 90 s reports again: two log lines, and one
        // alarm merged with a count of 2.
        fixture.mClock.Advance(i == 1 ? 60s : 30s);
    }
    EXPECT_EQ(2U, fixture.mLog.Count({"error", "no endpoint for zaq project:proj"}));
    const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
    ASSERT_EQ(1U, alarms.size());
    EXPECT_EQ("DISCARD_DATA_ALARM", alarms[0].type);
    EXPECT_EQ(2, alarms[0].count);
    EXPECT_EQ("proj", alarms[0].project);
}

// Sends one item per row through BuildRequest and OnSendDone and compares all the traces an answer
// leaves: the outcome counter, the limiters in the order they are told, the alarms, the place of
// the item and the state of its checkpoint.
TEST(FlusherZAQSendTest, EachOutcomeTellsItsLimitersCountsAlarmsAndActs) {
    // Removed leaves the queue. RetriedLater stays in it, idle until its back-off has passed.
    // Resent stays marked as sending and goes straight back to the runner.
    enum class After { Removed, RetriedLater, Resent };
    struct Case {
        const char* name;
        int status;
        const char* code;
        bool exactlyOnce;
        bool autoAdjust;
        const char* counter;
        std::vector<std::string> limiterCalls;
        const char* alarmType; // empty: none
        const char* alarmText; // "{config}" stands for the configuration's name
        After after;
        uint32_t tries = 1;
    };
    // The limiter that an answer speaks against is told first, the others are told of a success: a
    // full shard fails the logstore but shows that region and project work. Answers that say
    // nothing about load, such as a refused key or a bad parameter, leave all three alone, and so
    // the expected list is empty.
    const Case cases[] = {
        {"success", 200, "", false, false, "success_total", {"region ok", "project ok", "logstore ok"}, "", "",
         After::Removed},
        {"network error (no request id)", 0, "", false, false, "network_error_total",
         {"region fail", "project ok", "logstore ok"}, "", "", After::RetriedLater},
        {"network error of an exactly-once item is retried too", 0, "", true, false, "network_error_total",
         {"region fail", "project ok", "logstore ok"}, "", "", After::RetriedLater},
        {"server error", 503, "ServerBusy", false, false, "server_error_total",
         {"region fail", "project ok", "logstore ok"}, "", "", After::RetriedLater},
        {"shard quota", 403, "ShardWriteQuotaExceed", false, false, "shard_write_quota_error_total",
         {"logstore fail", "region ok", "project ok"}, "SEND_QUOTA_EXCEED_ALARM",
         "error_code: ShardWriteQuotaExceed, error_message: said so, request_id:rid-1", After::RetriedLater},
        {"project quota", 403, "WriteQuotaExceed", false, false, "project_quota_error_total",
         {"project fail", "region ok", "logstore ok"}, "SEND_QUOTA_EXCEED_ALARM",
         "error_code: WriteQuotaExceed, error_message: said so, request_id:rid-1", After::RetriedLater},
        {"unauthorized", 401, "Unauthorized", false, false, "unauth_error_total", {}, "", "", After::RetriedLater},
        {"parameter", 400, "ParameterInvalid", false, false, "params_error_total", {}, "", "", After::RetriedLater},
        {"sequence id with checkpoint", 400, "InvalidSequenceId", true, false, "sequence_id_error_total", {},
         "EXACTLY_ONCE_ALARM",
         "drop exactly once log group because of invalid sequence ID, cpt:range-key, data:hash_key: \"hash-0\"\n"
         "sequence_id: 3\nread_offset: 0\nread_length: 10\nupdate_time: @\ncommitted: true\nrequest id:rid-1",
         After::Removed},
        {"sequence id without checkpoint", 400, "InvalidSequenceId", false, false, "sequence_id_error_total", {},
         "EXACTLY_ONCE_ALARM", "drop exactly once log group because of invalid sequence ID, request id:rid-1",
         After::Removed},
        {"expired, auto-adjust on", 400, "RequestTimeExpired", false, true, "request_exprired_error_total", {}, "",
         "", After::Resent},
        {"expired, auto-adjust off", 400, "RequestTimeExpired", false, false, "other_error_total", {}, "", "",
         After::RetriedLater},
        {"other error at try 6", 400, "SomethingElse", false, false, "other_error_total", {}, "SEND_DATA_FAIL_ALARM",
         "failed to send request: other error\toperation: discard data\trequestId: rid-1\tstatusCode: 400"
         "\terrorCode: SomethingElse\terrorMessage: said so\tconfig: {config}\tendpoint: proj.zaq.test",
         After::Removed, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendFixture fixture;
        test::ZaqSettings::SetTimeAutoAdjust(c.autoAdjust);
        test::TakeAlarms();
        auto checkpoint = c.exactlyOnce ? MakeCheckpoint(3) : nullptr;
        ZAQSenderQueueItem* item = fixture.Sending(0s, checkpoint, c.tries);
        std::unique_ptr<HttpSinkRequest> request; // as the flusher runner builds it
        ASSERT_TRUE(fixture.mFlusher.BuildRequest(item, request, nullptr, nullptr));
        // The fake clock stands still during the call, so the back-off can be compared to the
        // exact second.
        const auto sendTime = fixture.mClock.Now();
        // Status 0 comes without a request id, which is how an exchange that never reached the
        // service looks.
        fixture.mFlusher.OnSendDone(Answer(c.status, c.code, c.status != 0), item);

        const auto counters = fixture.Counters();
        EXPECT_EQ(1U, counters.at(c.counter));
        EXPECT_EQ(1U, counters.at("send_done_total"));
        EXPECT_EQ(c.limiterCalls, *fixture.mCalls);

        // A discarded item also raises the discard alarm, unless it is profile data.
        std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        // The shard quota is retried and raises its own alarm alone: 1. A refused sequence id
        // raises its own and, being discarded, the discard alarm: 2. The other error at try 6 is
        // named by the discard alarm itself, which must not be counted twice: 1.
        const bool discarded = c.after == After::Removed && c.status != 200;
        const size_t expectedAlarms = (std::string(c.alarmType).empty() ? 0 : 1)
            + (discarded && std::string(c.alarmType) != "SEND_DATA_FAIL_ALARM" ? 1 : 0);
        EXPECT_EQ(expectedAlarms, alarms.size());
        for (const test::RaisedAlarm& alarm : alarms) {
            EXPECT_EQ("proj", alarm.project);
            EXPECT_EQ("region-a", alarm.region);
            EXPECT_EQ("store", alarm.logstore);
            EXPECT_EQ(fixture.mContext.GetConfigName(), alarm.config);
            // An alarm of another type than the row names can only be the added discard alarm,
            // whose text is compared in the row that expects it.
            if (alarm.type != c.alarmType) {
                EXPECT_EQ("SEND_DATA_FAIL_ALARM", alarm.type);
                continue;
            }
            std::string message = alarm.message;
            // The checkpoint's update time is the real clock's.
            if (const size_t at = message.find("update_time: "); at != std::string::npos) {
                // "update_time: " has 13 characters. The digits behind it, up to the line break,
                // give way to "@", so that the rest of the message can be compared word for word.
                message.replace(at + 13, message.find('\n', at) - at - 13, "@");
            }
            std::string expected = c.alarmText;
            if (const size_t at = expected.find("{config}"); at != std::string::npos) {
                // "{config}" has 8 characters. The name carries the fixture's serial and is not
                // known when the table is written.
                expected.replace(at, 8, fixture.mContext.GetConfigName());
            }
            EXPECT_EQ(expected, message);
        }

        switch (c.after) {
            // An empty queue shows the item is gone, and a sending count of 0 that it was not
            // passed to the runner on the way.
            case After::Removed:
                EXPECT_EQ(0U, fixture.Queue()->Size());
                EXPECT_EQ(0, fixture.mRoad.runner.GetSendingCount());
                break;
            case After::RetriedLater:
                EXPECT_EQ(1U, fixture.Queue()->Size());
                EXPECT_EQ(SendingStatus::IDLE, item->mStatus.load());
                // The rows that are retried start at try 1, so one failure makes it 2.
                EXPECT_EQ(2U, item->mTryCnt);
                EXPECT_EQ(sendTime + 1s, item->mNotBefore) << "its first back-off";
                EXPECT_EQ(0U, counters.at("discard_total"));
                break;
            case After::Resent:
                // The item never goes back to idle in between, so the queue cannot hand it out a
                // second time while the runner has it. Of the two sends counted, one is the build
                // above and one the resend's own.
                EXPECT_EQ(SendingStatus::SENDING, item->mStatus.load());
                EXPECT_EQ(2U, item->mTryCnt);
                EXPECT_EQ(1, fixture.mRoad.runner.GetSendingCount()) << "a new request in the sink";
                EXPECT_EQ(2U, counters.at("send_total")) << "built again";
                break;
        }
        if (checkpoint) {
            // A refused sequence id commits the range just as a success does, since sending it
            // again could not help. Committing moves the sequence id on from 3 to 4 and saves the
            // checkpoint; other answers leave it at 3 with its update time still 0.
            const bool committed = c.status == 200 || std::string(c.code) == "InvalidSequenceId";
            EXPECT_EQ(committed, checkpoint->data.committed());
            EXPECT_EQ(committed ? 4U : 3U, checkpoint->data.sequence_id());
            EXPECT_EQ(committed, checkpoint->data.update_time() != 0) << "stored when committed";
        }
    }
}

// The plug-in host bridge's queue of a flusher without a pipeline: it holds the three
// limiters from its creation on, and the outcomes of its items are told to them.
TEST(FlusherZAQSendTest, ABridgeQueueHoldsTheLimitersItsOutcomesAreToldTo) {
    // A list of its own, as this test has no fixture. The names below are used by no other test
    // here, so limiters shared by project or region cannot bring in outside counts.
    auto calls = std::make_shared<std::vector<std::string>>();
    SetConcurrencyLimiterFactory([calls](const std::string& description, uint32_t max, uint32_t min) {
        return std::make_shared<SpyLimiter>(description, max, min, calls);
    });
    FlusherZAQ flusher;
    flusher.mProject = "bridge-limited";
    flusher.mLogstore = "store";
    flusher.mRegion = "bridge-limited-region";
    // The first Send of a flusher that was never initialised creates its queue, under the key made
    // of project and logstore: "bridge-limited-store".
    ASSERT_TRUE(flusher.Send(std::string("log-group"), "", ""));
    const QueueKey key = QueueKeyManager::GetInstance()->GetKey("bridge-limited-store");
    const test::QueueProbe::SenderQueueState state = test::QueueProbe::SenderQueue(key);
    ASSERT_EQ(3U, state.limiters.size());
    for (const ConcurrencyLimiter* limiter : state.limiters) {
        EXPECT_EQ(0U, limiter->GetInSendingCount());
    }
    EXPECT_TRUE(calls->empty());

    std::vector<SenderQueueItem*> items;
    // This asks the manager and not one queue, so items of other queues may come along; the loop
    // picks the one with this test's key.
    SenderQueueManager::GetInstance()->GetAvailableItems(items, 10);
    SenderQueueItem* item = nullptr;
    for (SenderQueueItem* candidate : items) {
        item = candidate->mQueueKey == key ? candidate : item;
    }
    ASSERT_NE(nullptr, item);
    for (const ConcurrencyLimiter* limiter : state.limiters) {
        EXPECT_EQ(1U, limiter->GetInSendingCount()) << "the queue hands out under them";
    }
    // A 500 counts as a server error: the region's limiter fails and the other two succeed, as for
    // a flusher with a pipeline.
    flusher.OnSendDone(Answer(500, "ServerBusy"), item);
    EXPECT_EQ((std::vector<std::string>{"region fail", "project ok", "logstore ok"}), *calls);
    // A server error leaves the item queued for a retry. It is removed by hand because no fixture
    // does it here, and with it go the limiter units it held.
    SenderQueueManager::GetInstance()->RemoveItem(key, item);
    SetConcurrencyLimiterFactory(nullptr);
}

// Each gate is tried on both sides of its edge. Refused keys are kept up to and including 21600 s,
// six hours, and given up one second later. Profile data goes at its 5th try and other refused
// data at its 6th. Profile data is dropped without an alarm, since reporting it would make more
// data of the same kind.
TEST(FlusherZAQSendTest, AgeAndProfileGatesDiscard) {
    struct Case {
        const char* name;
        std::chrono::seconds age;
        bool profile;
        uint32_t tries;
        const char* code;
        bool discarded;
        bool alarm;
    } cases[] = {
        {"unauthorized, queued 21600 s ago", 21600s, false, 1, "Unauthorized", false, false},
        {"unauthorized, queued 21601 s ago", 21601s, false, 1, "Unauthorized", true, true},
        {"profile data at try 4", 0s, true, 4, "ServerBusy", false, false},
        {"profile data at try 5, without alarm", 0s, true, 5, "ServerBusy", true, false},
        {"ParameterInvalid at try 5", 0s, false, 5, "ParameterInvalid", false, false},
        {"ParameterInvalid at try 6", 0s, false, 6, "ParameterInvalid", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendFixture fixture;
        SetProfileDataClassifier(c.profile ? std::make_shared<FixedProfileClassifier>() : nullptr);
        test::TakeAlarms();
        ZAQSenderQueueItem* item = fixture.Sending(c.age, nullptr, c.tries);
        // All rows answer with status 400; the gate is chosen by the error code, the age and the
        // tries.
        fixture.mFlusher.OnSendDone(Answer(400, c.code), item);
        EXPECT_EQ(c.discarded ? 0U : 1U, fixture.Queue()->Size());
        EXPECT_EQ(c.discarded ? 1U : 0U, fixture.Counters().at("discard_total"));
        EXPECT_EQ(c.alarm ? 1U : 0U, test::TakeAlarms().size());
        EXPECT_EQ(c.discarded, fixture.mLog.Contains({"operation:discard data"}));
        EXPECT_EQ(c.profile ? 1U : 0U, fixture.mLog.Count({"is profile data:true"}));
        // The classifier is process-wide: left in place, it would make the items of later tests
        // profile data too.
        SetProfileDataClassifier(nullptr);
    }
}

// A range given up uncommitted would be lost for good: the next range of its slot
// overwrites its record. So the gates keep it, and a refusal commits it with an alarm.
TEST(FlusherZAQSendTest, ExactlyOnceRangesPassTheGatesAndAreCommittedWhenRefused) {
    // The numbers in the text are those of MakeCheckpoint(3): offset 0, length 10, sequence id 3.
    // The id is the one from before the commit, although the checkpoint reads 4 afterwards.
    const std::string lost = "drop exactly once log group and commit its range, cpt:range-key, offset:0, length:10,"
                             " sequence id:3, reason:";
    struct Case {
        const char* name;
        std::chrono::seconds age;
        bool profile;
        uint32_t tries;
        const char* code;
        bool given;
        std::vector<std::string> alarms;
    } cases[] = {
        {"unauthorized, queued 21601 s ago", 21601s, false, 1, "Unauthorized", false, {}},
        {"profile data at try 5", 0s, true, 5, "ServerBusy", false, {}},
        {"ParameterInvalid at try 6", 0s, false, 6, "ParameterInvalid", true,
         {"SEND_DATA_FAIL_ALARM", "EXACTLY_ONCE_ALARM " + lost + "ParameterInvalid: said so"}},
        {"profile data refused at try 6", 0s, true, 6, "SomethingElse", true,
         {"EXACTLY_ONCE_ALARM " + lost + "SomethingElse: said so"}},
    };
    // The first two rows would be discarded without a checkpoint, the first by age and the second
    // as profile data at try 5; here both stay queued and uncommitted. At try 6 the refusal ends
    // the range all the same. As profile data it skips the discard alarm, but not the one about
    // the lost range.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendFixture fixture;
        SetProfileDataClassifier(c.profile ? std::make_shared<FixedProfileClassifier>() : nullptr);
        test::TakeAlarms();
        auto checkpoint = MakeCheckpoint(3);
        ZAQSenderQueueItem* item = fixture.Sending(c.age, checkpoint, c.tries);
        fixture.mFlusher.OnSendDone(Answer(400, c.code), item);
        EXPECT_EQ(c.given ? 0U : 1U, fixture.Queue()->Size());
        EXPECT_EQ(c.given, checkpoint->data.committed());
        EXPECT_EQ(c.given, checkpoint->data.update_time() != 0) << "stored when committed";
        EXPECT_EQ(c.given ? 4U : 3U, checkpoint->data.sequence_id());
        std::vector<std::string> alarms;
        for (const test::RaisedAlarm& alarm : test::TakeAlarms()) {
            // The exactly-once alarm is compared with its full text, since it names the range that
            // was lost. For the others the type is enough.
            alarms.push_back(alarm.type == "EXACTLY_ONCE_ALARM" ? alarm.type + " " + alarm.message : alarm.type);
        }
        EXPECT_EQ(c.alarms, alarms);
        SetProfileDataClassifier(nullptr);
    }

    // A flusher without an endpoint can never send the range.
    SendFixture fixture;
    // It has no endpoint, so BuildRequest fails and this time commits the range: the next range of
    // the slot can follow with the next sequence id.
    FlusherZAQ bridge;
    bridge.SetClock(fixture.mClock.AsClock());
    test::TakeAlarms();
    auto checkpoint = MakeCheckpoint(3);
    ZAQSenderQueueItem* item = fixture.Sending(0s, checkpoint);
    std::unique_ptr<HttpSinkRequest> request;
    bool keep = true;
    EXPECT_FALSE(bridge.BuildRequest(item, request, &keep, nullptr));
    EXPECT_TRUE(checkpoint->data.committed());
    bool named = false;
    // Looks for the message among all alarms, as the drop may raise others beside it.
    for (const test::RaisedAlarm& alarm : test::TakeAlarms()) {
        named = named || alarm.message == lost + "no endpoint for zaq project";
    }
    EXPECT_TRUE(named);
}

TEST(FlusherZAQSendTest, ProfileDataOfTheStatusReporterRaisesNoAlarm) {
    // The agent's seams: the reporter answers for the flusher and the alarm manager.
    SetProfileDataClassifier(std::make_shared<QuerrelProfileDataClassifier>());
    // The alarm manager asks through a check of its own, apart from the flusher's classifier. Both
    // are set, so that neither side raises an alarm for the reporter's data.
    AlarmManager::GetInstance()->SetProfileDataCheck(&IsQuerrelProfileData);
    // Makes "proj" the profile project of region-a. Together with the logstore "ferrow_alarm" this
    // is what marks the item as profile data.
    GetQuerrel()->SetProfileProjectName("region-a", "proj");
    for (const uint32_t tries : {4U, 5U}) {
        SCOPED_TRACE(tries);
        SendFixture fixture;
        test::TakeAlarms();
        ZAQSenderQueueItem* item = fixture.Sending(0s, nullptr, tries, "ferrow_alarm");
        fixture.mFlusher.OnSendDone(Answer(400, "ServerBusy"), item);
        EXPECT_EQ(tries == 5U ? 0U : 1U, fixture.Queue()->Size()) << "profile data gives up at its 5th try";
        // Empty at both tries: neither the retry at try 4 nor the drop at try 5 may raise an alarm
        // about the alarm data itself.
        EXPECT_TRUE(test::TakeAlarms().empty());
        EXPECT_EQ(1U, fixture.mLog.Count({"is profile data:true"}));
    }
    // Both hooks are process-wide and are taken out again for the tests that follow.
    AlarmManager::GetInstance()->SetProfileDataCheck(nullptr);
    SetProfileDataClassifier(nullptr);
}

// A transport failure is retried; the retry of an item failing again for a cause only
// the operator can mend raises the send-failure alarm, and the warning and the alarm
// say what went wrong.
TEST(FlusherZAQSendTest, AFailureThatPersistsRaisesTheSendFailureAlarmWithItsReason) {
    // The transport's own words, which have to come through whole: the alarm and the warning put
    // "invalid response body; no answer: " in front of them.
    const std::string unresolved = "Couldn't resolve host name: name not resolved: Could not resolve host: zaq.test";
    const std::string reason = "invalid response body; no answer: " + unresolved;
    struct Case {
        const char* name;
        int status;
        const char* code;
        uint32_t tries;
        std::vector<std::string> alarms; // type, then the start of its message
    };
    // The first failure raises nothing, the second does. Quota errors and bad parameters are left
    // out, as each has an alarm of its own: the quota's comes at once, the other's with the
    // discard at try 6.
    const Case cases[] = {
        {"a first failure is only retried", 0, "", 1, {}},
        {"a retry that failed too", 0, "", 2,
         {"SEND_DATA_FAIL_ALARM",
          "failed to send request: network error\toperation: retry later\trequestId: \tstatusCode: 0"
          "\terrorCode: RequestError\terrorMessage: " + reason}},
        {"the service keeps failing", 503, "ServerBusy", 3,
         {"SEND_DATA_FAIL_ALARM", "failed to send request: server error\toperation: retry later"}},
        {"the keys keep being refused", 401, "Unauthorized", 2,
         {"SEND_DATA_FAIL_ALARM", "failed to send request: write unauthorized\toperation: retry later"}},
        {"a quota has its own alarm", 403, "WriteQuotaExceed", 2, {"SEND_QUOTA_EXCEED_ALARM", "error_code: "}},
        {"bad parameters end in the discard alarm", 400, "ParameterInvalid", 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendFixture fixture;
        test::TakeAlarms();
        ZAQSenderQueueItem* item = fixture.Sending(0s, nullptr, c.tries);
        std::unique_ptr<HttpSinkRequest> request;
        ASSERT_TRUE(fixture.mFlusher.BuildRequest(item, request, nullptr, nullptr));
        HttpResponse answer = Answer(c.status, c.code, c.status != 0);
        if (c.status == 0) {
            // Without this the answer would hold no reason, and the message could not name the
            // host that was not found.
            answer.SetNetworkStatus(NetworkStatusKind::OtherError, unresolved);
        }
        fixture.mFlusher.OnSendDone(answer, item);
        EXPECT_EQ(1U, fixture.Queue()->Size()) << "retried later";

        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        ASSERT_EQ(c.alarms.empty() ? 0U : 1U, alarms.size());
        if (!c.alarms.empty()) {
            EXPECT_EQ(c.alarms[0], alarms[0].type);
            // Compares just the start, since the end of the message names the configuration, which
            // differs from fixture to fixture.
            EXPECT_EQ(c.alarms[1], alarms[0].message.substr(0, c.alarms[1].size()));
            EXPECT_EQ("proj", alarms[0].project);
            EXPECT_EQ("store", alarms[0].logstore);
        }
        if (c.status == 0) {
            // The tab at the end pins the error message: it has to stop after the reason, with
            // nothing added.
            EXPECT_TRUE(fixture.mLog.Contains({"warning", "failed to send request:network error",
                                               "operation:retry later", "errMsg:" + reason + "\t"}))
                << fixture.mLog.All();
        }
    }
}

// Warnings about refused keys are limited to one in more than 10 s, while network errors are
// logged each time. One item is answered over and over against a fake clock to show both.
TEST(FlusherZAQSendTest, RetryLaterWarningsAreThinnedButNotForTimeouts) {
    gflags::FlagSaver saver;
    test::ZaqSettings::SetResponseVerification(false); // a transport failure then reads "RequestTimeout"
    SendFixture fixture;
    ZAQSenderQueueItem* item = fixture.Sending();
    std::unique_ptr<HttpSinkRequest> request;
    ASSERT_TRUE(fixture.mFlusher.BuildRequest(item, request, nullptr, nullptr));
    const std::vector<std::string> warning = {"warning", "failed to send request:write unauthorized"};
    // Answers the item's send, after a transfer of 250 ms, then hands it out again
    // `wait` later.
    auto answerAfter = [&](std::chrono::seconds wait, int status, const char* code) {
        fixture.mClock.Advance(wait);
        HttpResponse answer = Answer(status, code);
        answer.SetResponseTime(250);
        fixture.mFlusher.OnSendDone(answer, item);
        std::vector<SenderQueueItem*> items;
        // Clears the back-off. The clock does not move between the answer and the hand-out, so the
        // queue would hold the item back otherwise.
        item->mNotBefore = {};
        fixture.Queue()->GetAvailableItems(items, 10);
        ASSERT_EQ(1U, items.size());
    };
    // These answers fall at 0, 5 and 10 s and leave one warning. The next comes at 11 s, past the
    // interval, and makes the second.
    answerAfter(0s, 401, "Unauthorized");
    answerAfter(5s, 401, "Unauthorized");
    answerAfter(5s, 401, "Unauthorized");
    EXPECT_EQ(1U, fixture.mLog.Count(warning)) << "10 s are not more than 10 s";
    answerAfter(1s, 401, "Unauthorized");
    EXPECT_EQ(2U, fixture.mLog.Count(warning));
    // At 12, 13 and 14 s, well within the interval, and still three warnings.
    for (int i = 0; i < 3; ++i) {
        answerAfter(1s, 0, "");
    }
    EXPECT_EQ(3U, fixture.mLog.Count({"warning", "failed to send request:network error", "error code:RequestTimeout"}));
    EXPECT_TRUE(fixture.mLog.Contains({"operation:retry later", "suggestion:check access keys provided",
                                       "request id:rid-1", "status code:401", "errMsg:said so", "try cnt:1",
                                       "response time:250ms", "endpoint:proj.zaq.test", "is profile data:false"}))
        << fixture.mLog.All();
}

// Every answer that means a wrong key is the operator's to mend, and the data is good:
// kept and retried past the tries other refusals get, with one warning for all the
// flusher's items per interval that says to check the keys, and the send-failure alarm.
TEST(FlusherZAQSendTest, CredentialRefusalsAreKeptAndRetriedWithOneWarningPerInterval) {
    for (const char* code : {"Unauthorized", "InvalidAccessKeyId", "SignatureNotMatch"}) {
        SCOPED_TRACE(code);
        SendFixture fixture;
        test::TakeAlarms();
        // Two items of one flusher: if the limit were kept per item, each round would bring a
        // warning for both.
        ZAQSenderQueueItem* items[] = {fixture.Sending(), fixture.Sending()};
        const std::vector<std::string> warning
            = {"warning", "failed to send request:write unauthorized", "operation:retry later",
               "suggestion:check access keys provided", std::string("error code:") + code};
        auto refuseBoth = [&] {
            for (ZAQSenderQueueItem* item : items) {
                fixture.mFlusher.OnSendDone(Answer(401, code), item);
                // Clears the back-off, so that both can be handed out again within the same
                // second.
                item->mNotBefore = {};
            }
            std::vector<SenderQueueItem*> handedOut;
            fixture.Queue()->GetAvailableItems(handedOut, 10);
            EXPECT_EQ(2U, handedOut.size()) << "both kept";
        };
        // The rounds fall at 0 to 7 s. Eight rounds of two items make 16 refusals, and each item
        // goes from try 1 to try 9, beyond the 6 at which other refused data is dropped. One
        // warning covers them all.
        for (int round = 0; round < 8; ++round) {
            refuseBoth();
            fixture.mClock.Advance(1s);
        }
        const auto counters = fixture.Counters();
        EXPECT_EQ(16U, counters.at("unauth_error_total"));
        EXPECT_EQ(0U, counters.at("discard_total"));
        EXPECT_EQ(0U, counters.at("other_error_total"));
        EXPECT_EQ(9U, items[1]->mTryCnt);
        EXPECT_EQ(1U, fixture.mLog.Count(warning)) << fixture.mLog.All();
        // The loop ended at 8 s, so this is 11 s after the first warning.
        fixture.mClock.Advance(3s);
        refuseBoth();
        EXPECT_EQ(2U, fixture.mLog.Count(warning)) << "more than 10 s later";

        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        ASSERT_EQ(1U, alarms.size()) << "merged";
        EXPECT_EQ("SEND_DATA_FAIL_ALARM", alarms[0].type);
        EXPECT_EQ(0U, alarms[0].message.find("failed to send request: write unauthorized\toperation: retry later"));
        // The tabs on both sides pin the whole code, so that a longer one starting the same way
        // would not pass.
        EXPECT_NE(std::string::npos, alarms[0].message.find(std::string("\terrorCode: ") + code + "\t"));
    }
}

// Unauthorized tells no limiter, so only the back-off keeps its retries slow: 1 s after
// the first failure, doubling up to 30 s.
TEST(FlusherZAQSendTest, BackOffDoublesToItsCap) {
    SendFixture fixture;
    ZAQSenderQueueItem* item = fixture.Sending();
    std::vector<int64_t> waits;
    for (int i = 0; i < 8; ++i) {
        fixture.mFlusher.OnSendDone(Answer(401, "Unauthorized"), item);
        // The clock has not moved since the answer, so the difference is the wait itself.
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(item->mNotBefore - fixture.mClock.Now()).count());
        // Moves to the exact end of the wait, which is enough for the item to be handed out again.
        // The next answer then counts as one more failure in a row.
        fixture.mClock.Set(item->mNotBefore);
        std::vector<SenderQueueItem*> items;
        fixture.Queue()->GetAvailableItems(items, 10);
        ASSERT_EQ(1U, items.size());
    }
    // After 16 s the next doubling would be 32 s, which the cap cuts to 30.
    EXPECT_EQ((std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30, 30}), waits);
}

// An expired request is resent at once, but a clock that stays wrong would turn that into a tight
// loop. After two in a row the third answer sends the item to its back-off, and the count starts
// afresh: the fourth is resent again.
TEST(FlusherZAQSendTest, ImmediateResendsAreBoundedToTwoInARow) {
    SendFixture expired;
    test::ZaqSettings::SetTimeAutoAdjust(true);
    ZAQSenderQueueItem* resent = expired.Sending();
    std::vector<SendingStatus> states;
    for (int i = 0; i < 4; ++i) {
        expired.mFlusher.OnSendDone(Answer(400, "RequestTimeExpired"), resent);
        states.push_back(resent->mStatus.load());
        // Stands in for the queue's hand-out after the third answer, which left the item idle. For
        // the others it changes nothing.
        resent->mStatus = SendingStatus::SENDING;
    }
    EXPECT_EQ((std::vector<SendingStatus>{SendingStatus::SENDING, SendingStatus::SENDING, SendingStatus::IDLE,
                                          SendingStatus::SENDING}),
              states);
    // The first, second and fourth answers each put a request into the sink, which is not started
    // and so keeps them.
    EXPECT_EQ(3, expired.mRoad.runner.GetSendingCount());
}

// Without a runner of its own a flusher resends at once through the sending road of its
// pipeline's services.
TEST(FlusherZAQSendTest, AnImmediateResendGoesThroughThePipelinesServices) {
    // Declared before the fixture, whose flusher and queue use it until they are gone.
    test::CountingServices services;
    SendFixture fixture("", false, &services);
    test::ZaqSettings::SetTimeAutoAdjust(true);
    ZAQSenderQueueItem* item = fixture.Sending();
    // Setting up the fixture and its queue asks the services too. From here on only what the
    // resend asks is counted.
    services.mAsked.clear();
    fixture.mFlusher.OnSendDone(Answer(400, "RequestTimeExpired"), item);
    EXPECT_EQ(std::vector<SenderQueueItem*>{item}, services.mResent.items);
    EXPECT_EQ(1, services.mAsked["sending"]);
}

// One checkpoint serves two items in turn. The success of the first moves its sequence id from 41
// to 42, and the second request has to carry the new one, or the service would refuse it as
// already used.
TEST(FlusherZAQSendTest, CommittedRangeSendsItsNextRequestWithTheNextSequenceId) {
    SendFixture fixture;
    auto checkpoint = MakeCheckpoint(41);
    ZAQSenderQueueItem* item = fixture.Sending(0s, checkpoint);
    item->mShardHashKey = "hash-0";
    std::unique_ptr<HttpSinkRequest> request;
    ASSERT_TRUE(fixture.mFlusher.BuildRequest(item, request, nullptr, nullptr));
    EXPECT_EQ("key=hash-0&seqid=41", request->mQueryString);
    // The success removes the item from the queue, so `item` is not used after this line.
    fixture.mFlusher.OnSendDone(Answer(200), item);
    EXPECT_TRUE(checkpoint->data.committed());
    EXPECT_NE(0, checkpoint->data.update_time()) << "saved";

    ZAQSenderQueueItem* next = fixture.Sending(0s, checkpoint);
    next->mShardHashKey = "hash-0";
    ASSERT_TRUE(fixture.mFlusher.BuildRequest(next, request, nullptr, nullptr));
    EXPECT_EQ("key=hash-0&seqid=42", request->mQueryString);
}

// An exactly-once range counts as delivered only once its answer is back: the ranges of
// an exactly-once flusher wait while its answers queue behind the service's backlog, and
// go out as before once they come promptly again.
TEST(FlusherZAQSendTest, ExactlyOnceRangesWaitWhileTheirAnswersQueue) {
    test::TempDir dir;
    // Points the stored caps at a fresh file before the flusher is made, so that its limit does
    // not start from what another run left. The empty name at the end takes the setting back.
    SetExactlyOnceSendCapsFile(dir.File("caps"));
    SendFixture fixture("", true);
    FlusherZAQ& flusher = fixture.mFlusher;
    test::FakeWallClock& clock = fixture.mClock;
    std::map<std::string, std::shared_ptr<ConcurrencyLimiter>> limiters;
    uint32_t rate = 0;
    // The pacer is reached the way the exactly-once queues reach it, through the limiters the
    // flusher hands out under their metric names.
    flusher.GetSendLimits(limiters, rate);
    const std::shared_ptr<ConcurrencyLimiter> pacer = limiters["answer_pacer_reject_times_total"];
    ASSERT_NE(nullptr, pacer) << "the exactly-once queues ask it";
    const uint32_t start = pacer->GetCurrentLimit();
    // Plays one answer that took `ms` to come and then lets half a second pass. The item is never
    // queued, so the pointer here keeps owning it whatever the flusher decides. Any status but 200
    // carries InvalidSequenceId.
    const auto answer = [&](int64_t ms, int status = 200) {
        auto item = std::make_unique<ZAQSenderQueueItem>(
            "data", 4, &flusher, 0, "store", RawDataType::EVENT_GROUP, false, MakeCheckpoint(1), "hash-0");
        HttpResponse response = Answer(status, status == 200 ? "" : "InvalidSequenceId");
        response.SetResponseTime(ms);
        flusher.OnSendDone(response, item.get());
        clock.Advance(std::chrono::milliseconds(500));
    };
    // One prompt answer goes first, so that the 3000 ms of the next four stand out against 100 ms.
    answer(100);
    for (int i = 0; i < 4; ++i) {
        answer(3000);
    }
    const uint32_t queued = pacer->GetCurrentLimit();
    EXPECT_LT(queued, start) << "answers 3 s behind a backlog";
    // A refused copy waited in the same backlog as a range that was taken, so its lateness must
    // lower the limit further. It is the time that counts here, not the outcome.
    for (int i = 0; i < 4; ++i) {
        answer(3000, 400);
    }
    EXPECT_LT(pacer->GetCurrentLimit(), queued) << "copies refused late tell of the same backlog";
    const uint32_t low = pacer->GetCurrentLimit();
    // Twenty answers at half a second each give the limit 10 s of fake time to climb. The test
    // asks only that it rises, not that it is back at its start.
    for (int i = 0; i < 20; ++i) {
        answer(120);
    }
    EXPECT_GT(pacer->GetCurrentLimit(), low) << "prompt answers again";
    // A failed exchange says nothing of the service's backlog.
    const uint32_t before = pacer->GetCurrentLimit();
    // 5000 ms is slower than the answers that lowered the limit before, yet with status 0 it must
    // leave the limit as it was.
    answer(5000, 0);
    EXPECT_EQ(before, pacer->GetCurrentLimit());
    SetExactlyOnceSendCapsFile("");
}

} // namespace ferrow
