/*
 * Pins the wire format of the config server's v1 and v2 protobuf messages. Golden tables pair a
 * function that builds and serialises a message with the exact bytes expected, and ExpectGolden
 * compares the two. A further table feeds raw bytes to the parsers and records which inputs they
 * accept, covering bad UTF-8, enum numbers and truncation. The last test checks that a field the
 * schema does not know survives a parse and a rewrite. Expected bytes are spelled out by hand or
 * put together with Field, so they do not come from the serialiser under test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protobuf/config_server/v1/agent.pb.h"
#include "protobuf/config_server/v2/agentV2.pb.h"
#include "test/support/ProtoBytes.h"

namespace ferrow {

namespace v1 = configserver::proto;
namespace v2 = configserver::proto::v2;
using test::Bytes;
using test::Serialize;

namespace {

// One row of a golden table. The builder runs only inside ExpectGolden, after the trace is set, so
// a failure raised while building also carries the row's label.
struct GoldenCase {
    const char* what;
    std::function<std::string()> build;
    std::string bytes;
};

// Nine 0xFF and one 0x01: a negative varint.
const std::string kMinusOne = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
// The tag is field 100 with wire type 2: 100 << 3 | 2 = 802, which as a varint is A2 06. The entry
// is 4 bytes long and holds an empty key (0A 00) and an empty value (12 00), because map entries
// write both even at their defaults.
const std::string kEmptyExtras = Bytes({0xA2, 0x06, 0x04, 0x0A, 0x00, 0x12, 0x00});

void ExpectGolden(const std::vector<GoldenCase>& cases) {
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.what);
        // An expectation rather than an assertion, so one wrong row does not hide the rows after
        // it.
        EXPECT_EQ(c.bytes, c.build());
    }
}

// C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte (80 to BF), so a checked
// string field must refuse it.
std::string Invalid() {
    return std::string("\xC3\x28", 2);
}

// A length-delimited field `number` holding `payload` (both short).
std::string Field(int number, const std::string& payload) {
    // Tag and length get one byte each, so this holds only for field numbers up to 15 and payloads
    // up to 127 bytes; beyond that a varint needs a second byte. Field(4, "ab") gives 22 02 61 62.
    return std::string(1, static_cast<char>(number << 3 | 2)) + static_cast<char>(payload.size()) + payload;
}

} // namespace

TEST(ConfigServerMessagesTest, VersionTwoWireBytes) {
    ExpectGolden({
        {"a default heartbeat is zero bytes", [] { return Serialize(v2::HeartbeatRequest()); }, ""},
        {"capabilities 3",
         [] {
             v2::HeartbeatRequest r;
             // The two flags combine to 3, written after tag 18 (field 3, varint).
             r.set_capabilities(v2::AcceptsContinuousPipelineConfig | v2::AcceptsInstanceConfig);
             return Serialize(r);
         },
         Bytes({0x18, 0x03})},
        {"attributes present but empty",
         [] {
             v2::HeartbeatRequest r;
             // Asking for the mutable submessage is enough to make it present, so tag 32 (field 6)
             // is written with length 0 although no member is set.
             r.mutable_attributes();
             return Serialize(r);
         },
         Bytes({0x32, 0x00})},
        {"running status",
         [] {
             v2::HeartbeatRequest r;
             r.set_running_status("running");
             return Serialize(r);
         },
         Bytes({0x42, 0x07}) + "running"},
        {"an empty extras entry",
         [] {
             v2::AgentAttributes a;
             (*a.mutable_extras())[""] = "";
             return Serialize(a);
         },
         kEmptyExtras},
        {"a removed configuration a",
         [] {
             v2::HeartbeatRequest r;
             // The entry is 14 bytes (0E): 3 for the name, 1 for the version tag and 10 for the
             // varint -1. UNSET is the enum's zero, so no status is written.
             v2::ConfigInfo* info = r.add_continuous_pipeline_configs();
             info->set_name("a");
             info->set_version(-1);
             info->set_status(v2::UNSET);
             return Serialize(r);
         },
         Bytes({0x52, 0x0E, 0x0A, 0x01, 0x61, 0x10}) + kMinusOne},
        {"sequence number 0 is not on the wire",
         [] {
             v2::HeartbeatRequest r;
             // Proto3 drops a plain scalar at zero, so a reader cannot tell a sequence number set
             // to 0 from one that was not set.
             r.set_sequence_num(0);
             return Serialize(r);
         },
         ""},
    });

    // Reads the same bytes back: the ten-byte varint must come out as -1 and not as a large
    // positive number.
    v2::HeartbeatRequest back;
    ASSERT_TRUE(back.ParseFromString(Bytes({0x52, 0x0E, 0x0A, 0x01, 0x61, 0x10}) + kMinusOne));
    ASSERT_EQ(1, back.continuous_pipeline_configs_size());
    EXPECT_EQ(-1, back.continuous_pipeline_configs(0).version());
}

TEST(ConfigServerMessagesTest, VersionOneWireBytes) {
    ExpectGolden({
        {"a default heartbeat is zero bytes", [] { return Serialize(v1::HeartBeatRequest()); }, ""},
        {"interval -1",
         [] {
             v1::HeartBeatRequest r;
             // Negative integers are sign-extended to 64 bits before encoding, hence ten bytes
             // after tag 40 (field 8, varint).
             r.set_interval(-1);
             return Serialize(r);
         },
         Bytes({0x40}) + kMinusOne},
        {"attributes present but empty",
         [] {
             v1::HeartBeatRequest r;
             r.mutable_attributes();
             return Serialize(r);
         },
         Bytes({0x22, 0x00})},
        {"an empty extras entry",
         [] {
             v1::AgentAttributes a;
             (*a.mutable_extras())[""] = "";
             return Serialize(a);
         },
         kEmptyExtras},
        {"empty tags are written each",
         [] {
             v1::HeartBeatRequest r;
             // A repeated string keeps its empty elements: each is written as 2A 00, so the number
             // of tags survives.
             r.add_tags("");
             r.add_tags("");
             return Serialize(r);
         },
         Bytes({0x2A, 0x00, 0x2A, 0x00})},
    });

    v1::HeartBeatRequest back;
    ASSERT_TRUE(back.ParseFromString(Bytes({0x40}) + kMinusOne));
    EXPECT_EQ(-1, back.interval());
}

TEST(ConfigServerMessagesTest, ParsingAnswers) {
    struct Case {
        const char* what;
        // Parses and, in some rows, also checks what was read. The checks follow the parse behind
        // &&, so indexed accessors such as configs(0) are not reached when the parse fails.
        std::function<bool(const std::string&)> parse;
        std::string bytes;
        bool parses;
    };
    // A ConfigDetail entry of a v2 answer with one field replaced.
    auto v2Detail = [](const std::string& inner) { return Field(4, inner); };
    // The UTF-8 rows differ by field: detail names, v1 tags and the v1 detail text refuse bad
    // bytes, while the v2 detail, host name and map value accept them. Changing such a field
    // between string and bytes in the schema would flip its row.
    const std::vector<Case> cases = {
        {"v2 heartbeat answer from zero bytes",
         [](const std::string& b) {
             v2::HeartbeatResponse r;
             return r.ParseFromString(b) && !r.has_common_response() && r.flags() == 0
                 && r.continuous_pipeline_config_updates_size() == 0;
         },
         "", true},
        {"v2 fetch answer from zero bytes", [](const std::string& b) { return v2::FetchConfigResponse().ParseFromString(b); },
         "", true},
        {"v1 heartbeat answer from zero bytes",
         [](const std::string& b) {
             v1::HeartBeatResponse r;
             return r.ParseFromString(b) && r.request_id().empty() && r.code() == v1::ACCEPT
                 && r.pipeline_check_results_size() == 0;
         },
         "", true},
        {"v1 fetch answer from zero bytes",
         [](const std::string& b) { return v1::FetchPipelineConfigResponse().ParseFromString(b); }, "", true},
        {"v2 status 7 of a configuration",
         [](const std::string& b) {
             v2::HeartbeatRequest r;
             // Proto3 enums are open: the number is stored as read, whether or not the enum names
             // it.
             return r.ParseFromString(b) && r.continuous_pipeline_configs(0).status() == 7;
         },
         Field(10, Bytes({0x18, 0x07})), true},
        {"v2 common response status -5",
         [](const std::string& b) {
             v2::HeartbeatResponse r;
             // Length 0B is 11: the tag 08 and ten varint bytes. The low seven bits of -5 are 7B,
             // and the continuation bit turns that into FB.
             return r.ParseFromString(b) && r.common_response().status() == -5;
         },
         Bytes({0x12, 0x0B, 0x08, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), true},
        {"v1 check status 7",
         [](const std::string& b) {
             v1::HeartBeatResponse r;
             return r.ParseFromString(b) && r.pipeline_check_results(0).check_status() == 7;
         },
         Field(4, Bytes({0x30, 0x07})), true},
        {"v2 invalid UTF-8 in ConfigDetail.name",
         [](const std::string& b) { return v2::HeartbeatResponse().ParseFromString(b); },
         v2Detail(Field(1, Invalid())), false},
        {"v2 the same in a fetch answer",
         [](const std::string& b) { return v2::FetchConfigResponse().ParseFromString(b); },
         Field(3, Field(1, Invalid())), false},
        {"v2 invalid UTF-8 in ConfigDetail.detail",
         [](const std::string& b) { return v2::HeartbeatResponse().ParseFromString(b); },
         v2Detail(Field(3, Invalid())), true},
        {"v2 invalid UTF-8 in the host name",
         [](const std::string& b) { return v2::HeartbeatRequest().ParseFromString(b); },
         Field(6, Field(3, Invalid())), true},
        {"v2 invalid UTF-8 in a map value",
         [](const std::string& b) { return v2::HeartbeatResponse().ParseFromString(b); },
         v2Detail(Field(4, Field(1, "k") + Field(2, Invalid()))), true},
        {"v1 invalid UTF-8 in a tag",
         [](const std::string& b) { return v1::HeartBeatRequest().ParseFromString(b); }, Field(5, Invalid()), false},
        {"v1 invalid UTF-8 in a detail's name",
         [](const std::string& b) { return v1::FetchPipelineConfigResponse().ParseFromString(b); },
         Field(4, Field(2, Invalid())), false},
        {"v1 invalid UTF-8 in a detail's text",
         [](const std::string& b) { return v1::FetchPipelineConfigResponse().ParseFromString(b); },
         Field(4, Field(5, Invalid())), false},
        {"truncated v1 answer",
         [](const std::string& b) { return v1::HeartBeatResponse().ParseFromString(b); }, Bytes({0x22, 0x05, 0x12}),
         false},
    };
    // The last row announces 5 bytes of content (22 05) but supplies one, so it must be refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.parses, c.parse(c.bytes));
    }
}

TEST(ConfigServerMessagesTest, UnknownFieldSurvivesReserialising) {
    // Field 99, varint 5, after a known request id.
    const std::string unknown = Bytes({0x98, 0x06, 0x05});
    // The unknown field goes last because the runtime writes unknown fields after the known ones.
    // Placed first it would still survive, but the bytes would no longer compare equal.
    const std::string withId = Field(1, "r1") + unknown;

    v2::HeartbeatResponse v2Answer;
    ASSERT_TRUE(v2Answer.ParseFromString(withId));
    EXPECT_EQ("r1", v2Answer.request_id());
    EXPECT_EQ(withId, Serialize(v2Answer));

    // The same bytes serve v1, since the request id is field 1 in both versions.
    v1::HeartBeatResponse v1Answer;
    ASSERT_TRUE(v1Answer.ParseFromString(withId));
    EXPECT_EQ("r1", v1Answer.request_id());
    EXPECT_EQ(withId, Serialize(v1Answer));
}

} // namespace ferrow
