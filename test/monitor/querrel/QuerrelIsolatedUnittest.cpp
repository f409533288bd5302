// The running-status record, sent to a local telemetry endpoint over verified HTTPS:
// "status.telemetry.zaq.test" is 127.0.0.1 in the isolated network and a server with a
// certificate of the isolated tests' CA listens on its port 443.
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <lz4.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "monitor/querrel/Querrel.h"
#include "protobuf/zaq/zaq_logs.pb.h"
#include "test/support/IsolatedNetwork.h"
#include "test/support/LoopbackHttpServer.h"

namespace ferrow {
namespace {

// Equals "status" + "." + "telemetry" + ".zaq.test", the values SetUp gives the project, region
// and suffix flags. If one side changes, the other must follow, because the certificates are
// issued for this name.
constexpr char kHost[] = "status.telemetry.zaq.test";
constexpr char kLogstore[] = "status_store";

// Builds a group holding a single log. The pairs go in as given, order and duplicates included, so
// a test can send the same key twice.
zaq_logs::LogGroup Group(const std::string& category, std::vector<std::pair<std::string, std::string>> contents) {
    zaq_logs::LogGroup group;
    group.set_category(category);
    zaq_logs::Log* log = group.add_logs();
    for (auto& [key, value] : contents) {
        zaq_logs::Log_Content* content = log->add_contents();
        content->set_key(key);
        content->set_value(value);
    }
    return group;
}

// LZ4 returns a negative number for malformed input or a result larger than the buffer. That, like
// a shorter result, becomes an empty string here and shows up as a failed comparison with the
// expected body.
std::string Lz4Decode(const std::string& body, size_t rawSize) {
    std::string raw(rawSize, '\0');
    const int n = LZ4_decompress_safe(body.data(), raw.data(), static_cast<int>(body.size()), static_cast<int>(rawSize));
    return n == static_cast<int>(rawSize) ? raw : std::string();
}

// Builds the expected body with jsoncpp's styled writer, so the comparison covers whitespace as
// well. The text "null" parses to a null value, which gives a record whose __logs__ array has one
// null element.
std::string Styled(const std::string& logsElementJson) {
    Json::Value element;
    Json::Reader().parse(logsElementJson, element);
    Json::Value record;
    record["__topic__"] = "ferrow_status_profile";
    record["__logs__"].append(element);
    return record.toStyledString();
}

class RunningStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::InIsolatedNetwork()) {
            GTEST_SKIP() << "needs the isolated network";
        }
        // The flag saver is a member and so is built before SetUp runs; these assignments are
        // undone when the fixture is destroyed.
        FLAGS_running_status_project = "status";
        FLAGS_running_status_region = "telemetry";
        FLAGS_running_status_host_suffix = ".zaq.test";
        FLAGS_running_status_logstore = kLogstore;
    }

    // Can be called again within a test to change the certificate. Each call starts a new server,
    // whose request count is its own.
    void Listen(test::TlsFiles files) {
        mServer.reset(); // port 443 is free again
        mServer = std::make_unique<test::LoopbackHttpServer>(std::move(files), 443);
    }

    gflags::FlagSaver mSaver;
    std::unique_ptr<test::LoopbackHttpServer> mServer;
};

TEST_F(RunningStatusTest, FirstAndEvery720thCountedCallPostsTheRecord) {
    Listen(test::IsolatedNetworkCa().Issue(kHost));
    Querrel reporter;
    // The key "cpu" appears twice and the later value is the one expected in the record,
    // {"cpu":"3"}; "foo" is not expected there at all.
    zaq_logs::LogGroup status = Group("ferrow_status_profile", {{"cpu", "1"}, {"foo", "2"}, {"cpu", "3"}});
    reporter.SendToProfileProject("any-region", status);
    ASSERT_EQ(1U, mServer->RequestCount());

    // None of these counts.
    zaq_logs::LogGroup empty;
    empty.set_category("ferrow_status_profile");
    zaq_logs::LogGroup other = Group("other", {{"cpu", "9"}});
    // Fifteen calls that must leave the count alone: a group without logs, another category, and
    // the flag off. If one of them counted, the loop below would reach the 721st call early and
    // post a second request.
    for (int i = 0; i < 5; ++i) {
        reporter.SendToProfileProject("", empty);
        reporter.SendToProfileProject("", other);
        FLAGS_send_running_status = false;
        reporter.SendToProfileProject("", status);
        FLAGS_send_running_status = true;
    }
    // Calls 2 to 720 are 719 calls without a post; with the first one they complete a round of
    // 720.
    for (int call = 2; call <= 720; ++call) {
        reporter.SendToProfileProject("", status);
    }
    EXPECT_EQ(1U, mServer->RequestCount());
    // No field of this group belongs in the record, yet the call still counts and posts, with null
    // as the log element.
    zaq_logs::LogGroup unmatched = Group("ferrow_status_profile", {{"foo", "2"}});
    reporter.SendToProfileProject("", unmatched); // the 721st
    // This has to be an ASSERT: the loop below indexes expected, which has two elements, by
    // request number.
    ASSERT_EQ(2U, mServer->RequestCount());

    const std::vector<test::RecordedRequest> requests = mServer->Requests();
    const std::string expected[] = {Styled(R"({"cpu":"3"})"), Styled("null")};
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        const test::RecordedRequest& request = requests[i];
        EXPECT_EQ("POST", request.method);
        EXPECT_EQ(std::string("/logstores/") + kLogstore + "/track", request.target);
        EXPECT_EQ(kHost, request.Header("Host").value_or(""));
        EXPECT_EQ("lz4", request.Header("x-log-compresstype").value_or(""));
        // The header carries the length before compression, the size a receiver needs for its
        // output buffer.
        EXPECT_EQ(std::to_string(expected[i].size()), request.Header("x-log-bodyrawsize").value_or(""));
        EXPECT_FALSE(request.Header("Authorization").has_value()) << "unsigned";
        EXPECT_EQ(expected[i], Lz4Decode(request.body, expected[i].size()));
    }
}

TEST_F(RunningStatusTest, NothingReachesAServerOfAnotherCaOrWhenSwitchedOff) {
    test::TestCertificateAuthority otherCa;
    Listen(otherCa.Issue(kHost));
    zaq_logs::LogGroup status = Group("ferrow_status_profile", {{"cpu", "1"}});
    // A new reporter posts on its first counted call, so a count of zero here comes from the
    // certificate and not from the 720-call interval.
    Querrel unverified;
    unverified.SendToProfileProject("", status);
    EXPECT_EQ(0U, mServer->RequestCount());

    Listen(test::IsolatedNetworkCa().Issue(kHost));
    FLAGS_send_running_status = false;
    Querrel off;
    off.SendToProfileProject("", status);
    FLAGS_send_running_status = true;
    Querrel on; // a control: the same call with the flag on arrives
    on.SendToProfileProject("", status);
    EXPECT_EQ(1U, mServer->RequestCount());
}

} // namespace
} // namespace ferrow
