/*
 * Checks how a span with its inner events and links turns into JSON, how enum values become text,
 * how the byte size is counted, and what Copy and Reset do. The fixture gives each case a new
 * group with one span. Parts of that span write copied strings into the source buffer of the group
 * that holds the span, so several checks compare buffers or string addresses to see where text
 * ended up.
 */
#include "models/SpanEvent.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "models/PipelineEventGroup.h"

namespace ferrow {

namespace {

// An empty indentation puts the whole value on one line. jsoncpp keeps object members sorted by
// key, so the expected texts list keys alphabetically, whatever order they were set in.
std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

class SpanEventTest : public ::testing::Test {
protected:
    PipelineEventGroup mGroup{std::make_shared<SourceBuffer>()};
    // Members are initialised in declaration order, so the group must stay above the span it
    // creates. The pointer is borrowed from the group and is not deleted here.
    SpanEvent* mSpan = mGroup.AddSpanEvent();
};

} // namespace

TEST_F(SpanEventTest, JsonForms) {
    // Each part is read before the next one is added, so no reference is used after a later
    // AddLink or AddEvent that might move its element.
    SpanEvent::SpanLink& bare = mSpan->AddLink();
    bare.SetTraceId("t1");
    bare.SetSpanId("s1");
    // The trace state and the attributes are left out when empty, while both ids are written even
    // then, as the third link shows.
    EXPECT_EQ(R"({"spanId":"s1","traceId":"t1"})", Compact(bare.ToJson()));

    SpanEvent::SpanLink& full = mSpan->AddLink();
    full.SetTraceId("t2");
    full.SetSpanId("s2");
    full.SetTraceState("vendor=1");
    full.SetTag(std::string("peer"), std::string("db"));
    full.SetTag(std::string("attempt"), std::string("2"));
    EXPECT_EQ(R"({"attributes":{"attempt":"2","peer":"db"},"spanId":"s2","traceId":"t2","traceState":"vendor=1"})",
              Compact(full.ToJson()));

    SpanEvent::SpanLink& empty = mSpan->AddLink();
    EXPECT_EQ(R"({"spanId":"","traceId":""})", Compact(empty.ToJson()));

    SpanEvent::InnerEvent& plain = mSpan->AddEvent();
    plain.SetName("retry");
    // This value is odd and above 2^53, so a double could not hold it; the exact text shows that
    // the timestamp is written as an integer.
    plain.SetTimestamp(1700000000123456789ULL);
    EXPECT_EQ(R"({"name":"retry","timestamp":1700000000123456789})", Compact(plain.ToJson()));

    SpanEvent::InnerEvent& tagged = mSpan->AddEvent();
    tagged.SetTagNoCopy("code", "503");
    EXPECT_EQ(R"({"attributes":{"code":"503"},"name":"","timestamp":0})", Compact(tagged.ToJson()));
}

TEST_F(SpanEventTest, TextTables) {
    // Plain integers are cast to the enum so that values outside it can be tried: 6 and -1 give
    // the catch-all text, which differs from the text of 0.
    struct KindCase {
        int value;
        const char* text;
    } kinds[] = {{0, "unspecified"}, {1, "internal"}, {2, "server"},  {3, "client"},
                 {4, "producer"},    {5, "consumer"}, {6, "unknown"}, {-1, "unknown"}};
    for (const auto& c : kinds) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.text, SpanEvent::KindToString(static_cast<SpanEvent::Kind>(c.value)));
    }
    // Here values outside the enum share the text of 0, so 3 cannot be told from an unset status.
    struct StatusCase {
        int value;
        const char* text;
    } statuses[] = {{0, "UNSET"}, {1, "OK"}, {2, "ERROR"}, {3, "UNSET"}, {-1, "UNSET"}};
    for (const auto& c : statuses) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.text, SpanEvent::StatusToString(static_cast<SpanEvent::StatusCode>(c.value)));
    }
    struct TypeCase {
        uint32_t value;
        const char* text;
    } types[] = {{1, "Log"}, {2, "Metric"}, {3, "Span"}, {4, "Raw"}, {5, ""}, {0, ""}};
    for (const auto& c : types) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.text, EventTypeToString(static_cast<PipelineEvent::Type>(c.value)));
    }
    EXPECT_EQ("otlp.scope.name", SpanEvent::sOtlpScopeNameKey);
    EXPECT_EQ("otlp.scope.version", SpanEvent::sOtlpScopeVersionKey);
}

TEST_F(SpanEventTest, DataSizeAndTags) {
    EXPECT_EQ(184u, mSpan->DataSize());
    EXPECT_EQ(SpanEvent::Kind::Unspecified, mSpan->GetKind());
    EXPECT_EQ(SpanEvent::StatusCode::Unset, mSpan->GetStatus());

    mSpan->AddEvent().SetName("boom");
    EXPECT_EQ(184u + 60, mSpan->DataSize());
    SpanEvent::SpanLink& link = mSpan->AddLink();
    link.SetTraceId("abc");
    link.SetTag(std::string("k"), std::string("vv"));
    EXPECT_EQ(184u + 60 + 48 + 3 + 3, mSpan->DataSize());

    mSpan->SetTraceId("trace");
    mSpan->SetSpanId("span");
    mSpan->SetTraceState("st");
    mSpan->SetParentSpanId("parent");
    mSpan->SetName("GET /");
    mSpan->SetTag(std::string("http.method"), std::string("GET"));
    mSpan->SetScopeTag(SpanEvent::sOtlpScopeNameKey, std::string("lib"));
    // Strings count by length: 22 for the ids, trace state and name, 14 for the tag and 18 for the
    // scope tag, so 184 + 60 + 54 + 54 = 352.
    size_t expected = 184 + 60 + 54 + (5 + 4 + 2 + 6 + 5) + (11 + 3) + (15 + 3);
    EXPECT_EQ(expected, mSpan->DataSize());

    mSpan->SetTag(std::string("http.method"), std::string("POST"));
    EXPECT_EQ(1u, mSpan->GetTags().Size());
    EXPECT_EQ(expected + 1, mSpan->DataSize());
    mSpan->DelTag("http.method");
    mSpan->DelScopeTag("missing");
    // Replacing GET by POST made it 353. Deleting the tag takes 11 + 4 bytes away, which leaves
    // 338, and the missing scope tag takes nothing.
    EXPECT_EQ(expected - 14 - 0, mSpan->DataSize());
    EXPECT_EQ("lib", mSpan->GetScopeTag(SpanEvent::sOtlpScopeNameKey));
    EXPECT_TRUE(mSpan->GetTag("http.method").empty());
}

TEST_F(SpanEventTest, CopyOwnsItsPartsAndResetClears) {
    mSpan->SetName("op");
    mSpan->SetKind(SpanEvent::Kind::Server);
    mSpan->SetStatus(SpanEvent::StatusCode::Error);
    mSpan->SetStartTime(100);
    mSpan->SetEndTime(250);
    mSpan->SetTimestamp(1, 2);
    mSpan->AddEvent().SetName("inner");
    mSpan->AddLink().SetSpanId("linked");

    std::unique_ptr<PipelineEvent> base = mSpan->Copy();
    auto& copy = static_cast<SpanEvent&>(*base);
    // Equal addresses mean that the copy shares the text rather than duplicating it, so it relies
    // on the buffer living on.
    EXPECT_EQ(mSpan->GetName().data(), copy.GetName().data());
    EXPECT_EQ(SpanEvent::Kind::Server, copy.GetKind());
    EXPECT_EQ(SpanEvent::StatusCode::Error, copy.GetStatus());
    EXPECT_EQ(250u, copy.GetEndTime());
    EXPECT_EQ(2u, copy.GetTimestampNanosecond().value());
    EXPECT_EQ(mSpan->DataSize(), copy.DataSize());

    // A tag set through the copy's inner event lands in the group's buffer and only
    // in the copy.
    auto& copiedInner = copy.MutableEvents()[0];
    copiedInner.SetTag(std::string("retry"), std::string("1"));
    auto& copiedLink = copy.MutableLinks()[0];
    copiedLink.SetTraceState("x=1");
    EXPECT_EQ("1", copy.GetEvents()[0].GetTag("retry"));
    EXPECT_EQ("x=1", copy.GetLinks()[0].GetTraceState());
    EXPECT_FALSE(mSpan->GetEvents()[0].HasTag("retry"));
    EXPECT_TRUE(mSpan->GetLinks()[0].GetTraceState().empty());
    EXPECT_EQ(mGroup.GetSourceBuffer(), copiedInner.GetSourceBuffer());

    // Both tag sets get an entry first, or the checks after Reset would hold without any clearing.
    mSpan->SetTag(std::string("a"), std::string("b"));
    mSpan->SetScopeTag(std::string("c"), std::string("d"));
    mSpan->Reset();
    EXPECT_TRUE(mSpan->GetName().empty());
    EXPECT_TRUE(mSpan->GetTraceId().empty());
    EXPECT_EQ(0u, mSpan->GetTags().DataSize());
    EXPECT_EQ(0u, mSpan->GetScopeTags().DataSize());
    EXPECT_TRUE(mSpan->GetEvents().empty());
    EXPECT_TRUE(mSpan->GetLinks().empty());
    EXPECT_EQ(SpanEvent::Kind::Unspecified, mSpan->GetKind());
    EXPECT_EQ(SpanEvent::StatusCode::Unset, mSpan->GetStatus());
    EXPECT_EQ(0u, mSpan->GetStartTime());
    EXPECT_EQ(184u, mSpan->DataSize());
    EXPECT_EQ(nullptr, mSpan->GetPipelineEventGroup());
}

// A part's content copied into a part of a span in another group copies its later
// strings into that other group's buffer, never into the first one.
TEST_F(SpanEventTest, PartsCopiedAcrossSpansWriteThroughTheirNewSpan) {
    mSpan->AddEvent().SetName("first");
    mSpan->AddLink().SetSpanId("first");
    PipelineEventGroup other(std::make_shared<SourceBuffer>());
    SpanEvent* target = other.AddSpanEvent();
    // One event and one link must exist before index 0 is assigned to.
    target->AddEvent();
    target->AddLink();

    target->MutableEvents()[0] = mSpan->GetEvents()[0];
    target->MutableLinks()[0] = mSpan->GetLinks()[0];
    EXPECT_EQ("first", target->GetEvents()[0].GetName());
    EXPECT_EQ("first", target->GetLinks()[0].GetSpanId());

    // Taken after the assignments, so the comparison covers the later writes alone; a string
    // copied into the first buffer would use up free bytes.
    const size_t firstFree = mGroup.GetSourceBuffer()->GetFreeBytes();
    target->MutableEvents()[0].SetName("renamed in the other group");
    target->MutableLinks()[0].SetTag(std::string("peer"), std::string("db"));
    EXPECT_EQ(firstFree, mGroup.GetSourceBuffer()->GetFreeBytes());
    EXPECT_EQ(other.GetSourceBuffer(), target->GetEvents()[0].GetSourceBuffer());
    EXPECT_EQ(other.GetSourceBuffer(), target->GetLinks()[0].GetSourceBuffer());
    EXPECT_EQ("first", mSpan->GetEvents()[0].GetName());
    EXPECT_FALSE(mSpan->GetLinks()[0].HasTag("peer"));
}

} // namespace ferrow
