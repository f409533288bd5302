/*
 * Checks the metadata client: how it reads JSON replies into its container and IP caches, when a
 * cached record stops being returned, and how it talks to the operator over HTTP. Parsing and
 * ageing tests hand JSON straight to SetContainerCache and SetIpCache and send nothing. The fetch
 * tests run against a fake service that records requests and can be told to fail, and then look
 * the keys up to see what was cached. Failures are also checked through captured log lines.
 */
#include "metadata/K8sMetadata.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "common/JsonUtil.h"
#include "common/MachineInfoUtil.h"
#include "test/support/FakeClock.h"
#include "test/support/FakeK8sMetadataService.h"
#include "test/support/LogCapture.h"

namespace ferrow {

namespace {

using test::FakeClock;
using test::FakeK8sMetadataService;
using test::LogCapture;

constexpr char kLocalHost[] = "127.0.0.1";

// A parse error is recorded as a test failure but does not stop the test; the caller still gets a
// value back.
Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    std::string error;
    EXPECT_TRUE(ParseJsonString(text, value, error)) << text << ": " << error;
    return value;
}

// What the default stream writer makes of {"keys": [...]}.
std::string KeysBody(const std::vector<std::string>& keys) {
    // Compared byte for byte with the request body, so a change of indentation or spacing in the
    // client's writer fails the tests that use it. Needs at least one key, because jsoncpp writes
    // an empty array as [] on one line.
    std::string body = "{\n\t\"keys\" : \n\t[\n";
    for (size_t i = 0; i < keys.size(); ++i) {
        // Keys are separated by a comma and a newline, and the last one has the newline alone:
        // {"c1", "c2"} gives the line "c1", with a comma and the line "c2" without.
        body += "\t\t\"" + keys[i] + "\"" + (i + 1 < keys.size() ? ",\n" : "\n");
    }
    return body + "\t]\n}";
}

} // namespace

// Each row's entry is stored under "probe" next to a complete entry under "good".
TEST(K8sMetadataTest, ReplyEntriesAreReadOrSkippedOneByOne) {
    // The members after usable are the expected texts of the parsed record. They default to empty,
    // which is also what an absent optional member must produce, and they are not read when usable
    // is false.
    struct Case {
        const char* name;
        const char* entry;
        bool usable;
        const char* ns = "";
        const char* serviceName = "";
        const char* workloadKind = "";
        const char* workloadName = "";
        const char* appId = "";
        const char* image = ""; // value of the image "app"
    };
    const char* kComplete = R"({"images": {"app": "repo/app:1"}, "labels": {"tier": "web"}, "namespace": "prod",
        "serviceName": "svc", "workloadKind": "deployment", "workloadName": "web"})";
    // An entry needs images, labels, namespace, workloadKind and workloadName; serviceName and the
    // application id may be absent. Scalars are taken as text, so 12 becomes "12" and true becomes
    // "true". An array or object where text belongs rejects the whole entry, even in the optional
    // serviceName or in a single image.
    const std::vector<Case> cases = {
        {"complete", kComplete, true, "prod", "svc", "deployment", "web", "", "repo/app:1"},
        {"images missing", R"({"labels": {}, "namespace": "n", "workloadKind": "k", "workloadName": "w"})", false},
        {"labels missing", R"({"images": {}, "namespace": "n", "workloadKind": "k", "workloadName": "w"})", false},
        {"namespace missing", R"({"images": {}, "labels": {}, "workloadKind": "k", "workloadName": "w"})", false},
        {"workloadKind missing", R"({"images": {}, "labels": {}, "namespace": "n", "workloadName": "w"})", false},
        {"workloadName missing", R"({"images": {}, "labels": {}, "namespace": "n", "workloadKind": "k"})", false},
        {"numbers and booleans read as their text",
         R"({"images": {"app": 7}, "labels": {}, "namespace": 12, "workloadKind": true, "workloadName": 1.5})",
         true, "12", "", "true", "1.5", "", "7"},
        {"serviceName is optional",
         R"({"images": {}, "labels": {}, "namespace": "n", "workloadKind": "k", "workloadName": "w"})", true, "n",
         "", "k", "w"},
        {"a torvinAppId label sets the application id",
         R"({"images": {}, "labels": {"torvinAppId": "app-42", "x": "y"}, "namespace": "n", "workloadKind": "k",
             "workloadName": "w"})",
         true, "n", "", "k", "w", "app-42"},
        {"an entry that is not an object", R"("web")", false},
        {"an entry that is an array", R"([1, 2])", false},
        {"images not an object",
         R"({"images": ["a"], "labels": {}, "namespace": "n", "workloadKind": "k", "workloadName": "w"})", false},
        {"labels not an object",
         R"({"images": {}, "labels": "a=b", "namespace": "n", "workloadKind": "k", "workloadName": "w"})", false},
        {"a text member holding an array",
         R"({"images": {}, "labels": {}, "namespace": ["n"], "workloadKind": "k", "workloadName": "w"})", false},
        {"a text member holding an object",
         R"({"images": {}, "labels": {}, "namespace": "n", "serviceName": {}, "workloadKind": "k",
             "workloadName": "w"})",
         false},
        {"an image holding an array",
         R"({"images": {"app": []}, "labels": {}, "namespace": "n", "workloadKind": "k", "workloadName": "w"})",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(1700000000);
        // Port 1 is a mere placeholder, as this test sends no request.
        K8sMetadata metadata(kLocalHost, 1, clock.AsFunction());
        // The row's entry is pasted in as raw JSON, so a row that means a string has to bring its
        // own quotes, as "web" does.
        Json::Value reply = ParseJson(std::string(R"({"good": )") + kComplete + R"(, "probe": )" + c.entry + "}");
        metadata.SetContainerCache(reply);

        EXPECT_NE(nullptr, metadata.LookupByContainerId("good")) << "the other entries are kept";
        auto info = metadata.LookupByContainerId("probe");
        // An ASSERT because the record is dereferenced below; a mismatch ends the whole test, not
        // just this row.
        ASSERT_EQ(c.usable, info != nullptr);
        if (info == nullptr) {
            continue;
        }
        EXPECT_EQ(c.ns, info->mNamespace);
        EXPECT_EQ(c.serviceName, info->mServiceName);
        EXPECT_EQ(c.workloadKind, info->mWorkloadKind);
        EXPECT_EQ(c.workloadName, info->mWorkloadName);
        EXPECT_EQ(c.appId, info->mAppId);
        // The reply carries no time, so this value comes from the client's clock at the moment of
        // caching. Ageing is counted from it.
        EXPECT_EQ(1700000000, info->mTimestamp);
        // Rows that expect no image leave this empty and skip the check.
        if (*c.image != '\0') {
            EXPECT_EQ(c.image, info->mImages["app"]);
        }
    }
}

TEST(K8sMetadataTest, ReplyThatIsNotAnObjectFillsNothing) {
    LogCapture log;
    K8sMetadata metadata(kLocalHost, 1);
    ContainerData data;
    // The element inside the array looks like an entry, but the outer type alone decides the
    // result.
    EXPECT_FALSE(metadata.ParseContainerData(ParseJson(R"([{"namespace": "n"}])"), data));
    metadata.SetContainerCache(ParseJson(R"(["c1"])"));
    metadata.SetIpCache(ParseJson(R"("10.0.0.1")"));
    EXPECT_EQ(nullptr, metadata.LookupByContainerId("c1"));
    // The message ends in the name of the method that refused the reply, which lets the two counts
    // tell the container cache from the IP cache.
    EXPECT_EQ(1u, log.Count({"debug\t", "\tfrom container json error::SetContainerCache"})) << log.All();
    EXPECT_EQ(1u, log.Count({"debug\t", "\tfrom container json error::SetIpCache"})) << log.All();
}

// Both records are stored at 5000. At 5600 their age is 600 and the IP record is still returned;
// at 5601 it is 601 and the lookup gives null. The limit itself is thus still inside the allowed
// age.
TEST(K8sMetadataTest, IpRecordsGoStaleAfterTenMinutesContainerRecordsNever) {
    FakeClock clock(5000);
    K8sMetadata metadata(kLocalHost, 1, clock.AsFunction());
    const std::string entry = FakeK8sMetadataService::Entry("web", "deployment", "prod").toStyledString();
    metadata.SetContainerCache(ParseJson(R"({"c1": )" + entry + "}"));
    metadata.SetIpCache(ParseJson(R"({"10.0.0.1": )" + entry + "}"));

    clock.Advance(600);
    EXPECT_NE(nullptr, metadata.LookupByIp("10.0.0.1")) << "600 s is not yet stale";
    clock.Advance(1);
    // IsStale judges a container record by age like an IP record, but LookupByContainerId does not
    // act on it and keeps returning the record.
    EXPECT_TRUE(metadata.IsStale(metadata.LookupByContainerId("c1")));
    EXPECT_EQ(nullptr, metadata.LookupByIp("10.0.0.1"));
    EXPECT_NE(nullptr, metadata.LookupByContainerId("c1"));
    // Null counts as not stale, so a caller of IsStale must check for a missing record separately.
    EXPECT_FALSE(metadata.IsStale(nullptr));
    EXPECT_EQ(nullptr, metadata.LookupByContainerId(""));
    EXPECT_EQ(nullptr, metadata.LookupByIp(""));
}

// The process-wide client takes the operator host and the metadata port from the flags.
TEST(K8sMetadataTest, RequestsAreGetsWithTheKeysInOrderOnTheMetadataPort) {
    // Restores the flags when the test ends, so the port of this service does not leak into other
    // tests through them.
    gflags::FlagSaver saver;
    FakeK8sMetadataService service;
    service.SetContainer("c1", FakeK8sMetadataService::Entry("web", "deployment", "prod"));
    service.SetIp("10.0.0.1", FakeK8sMetadataService::Entry("db", "statefulset", "data"));
    // Both flags are set before GetInstance() is called here, so that the shared client is
    // directed at this service.
    FLAGS_operator_service = kLocalHost;
    FLAGS_k8s_meta_service_port = service.Port();
    K8sMetadata* metadata = K8sMetadata::GetInstance();
    ASSERT_EQ(metadata, K8sMetadata::GetInstance());

    // "c1" is repeated and "c2" is unknown to the service. The body check below shows the keys are
    // sent as given, and the fetch still succeeds although "c2" gets no record.
    EXPECT_TRUE(metadata->FetchByContainerIds({"c1", "c2", "c1"}));
    EXPECT_TRUE(metadata->FetchByIps({"10.0.0.1"}));

    const auto requests = service.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("GET", requests[0].method);
    EXPECT_EQ("/metadata/containerid", requests[0].target);
    EXPECT_EQ(KeysBody({"c1", "c2", "c1"}), requests[0].body);
    EXPECT_EQ("GET", requests[1].method);
    EXPECT_EQ("/metadata/ip", requests[1].target);
    EXPECT_EQ(KeysBody({"10.0.0.1"}), requests[1].body);
    ASSERT_NE(nullptr, metadata->LookupByContainerId("c1"));
    EXPECT_EQ("web", metadata->LookupByContainerId("c1")->mWorkloadName);
    EXPECT_EQ(nullptr, metadata->LookupByContainerId("c2"));
    ASSERT_NE(nullptr, metadata->LookupByIp("10.0.0.1"));
    EXPECT_EQ("statefulset", metadata->LookupByIp("10.0.0.1")->mWorkloadKind);
}

// The operator answers for every key asked at once: an answer past the 1 MiB that
// caps the log service's answers is still taken whole.
TEST(K8sMetadataTest, AnAnswerPastTheDefaultAnswerCapIsTaken) {
    // 300 entries with 4096 bytes of padding make 1,228,800 bytes before the other members are
    // counted, which is more than the 1,048,576 of 1 MiB.
    constexpr int kContainers = 300;
    FakeK8sMetadataService service;
    std::vector<std::string> ids;
    for (int i = 0; i < kContainers; ++i) {
        Json::Value entry = FakeK8sMetadataService::Entry("web", "deployment", "prod");
        entry["labels"]["pad"] = std::string(4096, 'p');
        ids.push_back("c" + std::to_string(i));
        service.SetContainer(ids.back(), std::move(entry));
    }
    K8sMetadata metadata(kLocalHost, service.Port());
    EXPECT_TRUE(metadata.FetchByContainerIds(ids));
    // Two ids are enough: an answer cut off at the cap would no longer be complete JSON and would
    // not parse.
    for (const std::string& id : {ids.front(), ids.back()}) {
        EXPECT_NE(nullptr, metadata.LookupByContainerId(id)) << id;
    }
}

TEST(K8sMetadataTest, ResetConnectionsAreTriedThreeTimes) {
    FakeK8sMetadataService service;
    service.SetContainer("c1", FakeK8sMetadataService::Entry("web", "deployment", "prod"));
    // Two resets leave the third try to succeed, so the fetch reports success after three
    // requests; the service counts the reset ones as well.
    service.ResetConnections(2);
    K8sMetadata metadata(kLocalHost, service.Port());
    EXPECT_TRUE(metadata.FetchByContainerIds({"c1"}));
    EXPECT_EQ(3u, service.Requests().size());
    EXPECT_NE(nullptr, metadata.LookupByContainerId("c1"));

    // Three resets use up the tries of one fetch. The total of 6 is the 3 from before plus these
    // 3, so there is no fourth try.
    service.ResetConnections(3);
    EXPECT_FALSE(metadata.FetchByContainerIds({"c1"}));
    EXPECT_EQ(6u, service.Requests().size());
}

// The service holds no records, as the test is about the order and content of the requests and not
// about their answers.
TEST(K8sMetadataTest, HostIpIsFetchedAsContainerIdThenAsIp) {
    FakeK8sMetadataService service;
    K8sMetadata metadata(kLocalHost, service.Port());
    metadata.FetchForHostIp();
    const auto requests = service.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("/metadata/containerid", requests[0].target);
    EXPECT_EQ("/metadata/ip", requests[1].target);
    for (const auto& request : requests) {
        // The address depends on the machine, so the expected body is built with GetHostIp instead
        // of a fixed text.
        EXPECT_EQ(KeysBody({GetHostIp("")}), request.body);
    }
}

TEST(K8sMetadataTest, FailedFetchesFillNothingAndLogAtDebugLevel) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the rows cannot capture and get the service
        // as their argument.
        void (*script)(FakeK8sMetadataService&);
        bool result;
        std::vector<std::string> line;
    };
    // The result tells whether an answer arrived and parsed, not whether it held records: the JSON
    // array gives true although nothing is cached, while a 404 or a body that is not JSON gives
    // false.
    const std::vector<Case> cases = {
        {"status 404", [](FakeK8sMetadataService& s) { s.AnswerStatus(404); }, false,
         {"debug\t", "\tfetch k8s meta from one operator fail, code is :404"}},
        {"a body that is not JSON", [](FakeK8sMetadataService& s) { s.AnswerNotJson(); }, false,
         {"debug\t", "\tJSON parse error::* Line 1, Column 1"}},
        {"a JSON array", [](FakeK8sMetadataService& s) { s.AnswerJsonArray(); }, true,
         {"debug\t", "\tfrom container json error::SetContainerCache"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeK8sMetadataService service;
        service.SetContainer("c1", FakeK8sMetadataService::Entry("web", "deployment", "prod"));
        // Must run before the fetch, since it sets how the service will answer.
        c.script(service);
        K8sMetadata metadata(kLocalHost, service.Port());
        LogCapture log(1);
        EXPECT_EQ(c.result, metadata.FetchByContainerIds({"c1"}));
        EXPECT_EQ(nullptr, metadata.LookupByContainerId("c1"));
        EXPECT_EQ(1u, log.Count(c.line)) << log.All();
        // The counts can be equal only if the captured lines naming this source file are debug
        // lines, so a failed fetch may not log there at a higher level.
        EXPECT_EQ(log.Count({"metadata/K8sMetadata.cpp"}), log.Count({"debug\t", "metadata/K8sMetadata.cpp"}))
            << log.All();
    }
}

// With no operator host there is no status code to report, so the message must end right after
// "fail:", unlike the 404 message, which goes on with a code.
TEST(K8sMetadataTest, WithoutOperatorEveryFetchFailsAtTheTransportLevel) {
    LogCapture log(1);
    K8sMetadata metadata("", 9000);
    EXPECT_FALSE(metadata.FetchByContainerIds({"c1"}));
    EXPECT_FALSE(metadata.FetchByIps({"10.0.0.1"}));
    const std::string line = "\tfetch k8s meta from one operator fail:";
    size_t found = 0;
    for (const std::string& logged : log.Lines()) {
        // Matches the start and the end of the line. The size check has to come before compare:
        // for a shorter line the subtraction would wrap around and compare would throw
        // std::out_of_range.
        if (logged.rfind("debug\t", 0) == 0 && logged.size() >= line.size()
            && logged.compare(logged.size() - line.size(), line.size(), line) == 0) {
            ++found;
        }
    }
    // One line per fetch, one for the container id and one for the IP.
    EXPECT_EQ(2u, found) << log.All();
}

} // namespace ferrow
