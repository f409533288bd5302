// The version-2 local server, as the version-2 provider's tests will use it: updates
// from assignments and reported versions, inline or for a fetch by the flags.
#include "test/support/FakeConfigServer.h"

#include <gtest/gtest.h>

#include "config/common_provider/ConfigServerClient.h"

namespace ferrow::test {

namespace v2 = configserver::proto::v2;

namespace {
// Posts the serialized request through a client of its own and parses the answer's body as the
// wanted type. The checks are EXPECTs, so a failed exchange still returns a message, and the
// caller's checks then show what it lacks.
template <typename Response>
Response Exchange(const FakeConfigServerV2& server, const std::string& path, const google::protobuf::Message& request) {
    ConfigServerClient client(nullptr);
    ConfigServerAnswer answer;
    EXPECT_TRUE(client.Post({"127.0.0.1", server.Port()}, path, request.SerializeAsString(), answer));
    Response response;
    EXPECT_TRUE(response.ParseFromString(answer.body));
    return response;
}
} // namespace

TEST(FakeConfigServerTest, VersionTwoUpdatesInlineOrFetched) {
    using Kind = FakeConfigServerV2::Kind;
    FakeConfigServerV2 server;
    server.Assign(Kind::kPipeline, "app", 3, "{\"a\":1}");
    server.Assign(Kind::kInstance, "inst", 1, "{}");

    // The agent reports "old", which is not assigned, and leaves out "app", which is. The answer
    // must carry two pipeline updates: "app" with its text, and "old" with version -1 because the
    // server has no such assignment.
    v2::HeartbeatRequest heartbeat;
    heartbeat.set_request_id("r1");
    v2::ConfigInfo* held = heartbeat.add_continuous_pipeline_configs();
    held->set_name("old");
    held->set_version(2);
    held->set_status(v2::APPLIED);
    auto answer = Exchange<v2::HeartbeatResponse>(server, FakeConfigServerV2::kHeartbeatPath, heartbeat);
    EXPECT_EQ("r1", answer.request_id());
    ASSERT_EQ(2, answer.continuous_pipeline_config_updates_size());
    EXPECT_EQ("app", answer.continuous_pipeline_config_updates(0).name());
    EXPECT_EQ("{\"a\":1}", answer.continuous_pipeline_config_updates(0).detail());
    EXPECT_EQ("old", answer.continuous_pipeline_config_updates(1).name());
    EXPECT_EQ(-1, answer.continuous_pipeline_config_updates(1).version());
    ASSERT_EQ(1, answer.instance_config_updates_size());
    // A reported status is kept under its name even when the server never assigned that
    // configuration.
    EXPECT_EQ(v2::APPLIED, server.Statuses(Kind::kPipeline).at("old").status);

    // Only pipeline texts are held back by this flag; the instance update still carries its own
    // inline. This heartbeat holds nothing, so "old" is no longer answered and one pipeline update
    // remains.
    server.SetFetchFlags(v2::FetchContinuousPipelineConfigDetail);
    answer = Exchange<v2::HeartbeatResponse>(server, FakeConfigServerV2::kHeartbeatPath, v2::HeartbeatRequest());
    EXPECT_EQ(2U, answer.flags());
    ASSERT_EQ(1, answer.continuous_pipeline_config_updates_size());
    EXPECT_EQ("", answer.continuous_pipeline_config_updates(0).detail());
    EXPECT_EQ("{}", answer.instance_config_updates(0).detail());

    v2::FetchConfigRequest fetch;
    fetch.add_continuous_pipeline_configs()->set_name("app");
    auto fetched = Exchange<v2::FetchConfigResponse>(server, FakeConfigServerV2::kFetchPipelinePath, fetch);
    ASSERT_EQ(1, fetched.continuous_pipeline_config_updates_size());
    EXPECT_EQ(3, fetched.continuous_pipeline_config_updates(0).version());
    EXPECT_EQ("{\"a\":1}", fetched.continuous_pipeline_config_updates(0).detail());
    EXPECT_EQ(1U, server.Fetches(Kind::kPipeline).size());
    // Two heartbeats and one fetch.
    EXPECT_EQ(3U, server.RequestCount());
}

} // namespace ferrow::test
