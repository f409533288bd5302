// The device flushers' records, byte for byte: whole JSON objects and content-only
// texts of every event kind, the JSON-content switch, and the failures.
#include "jex/plugin/serializer/JexSerializer.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/RawEvent.h"
#include "test/support/LogCapture.h"
#include "test/support/TestPlugins.h"

namespace ferrow {
namespace {

// The tests spell the separator out themselves instead of taking it from the serializer, so a
// changed separator fails the golden texts.
constexpr char kMagic[] = "jex_serializer_magic";

// A pipeline-bound flusher that owns nothing: the serializer only reads its context.
struct Owner {
    // The config name has to reach the serializer through the flusher's context: the error lines
    // counted below must carry "config:jex-cfg".
    Owner() {
        context.SetConfigName("jex-cfg");
        flusher.SetContext(context);
    }
    // Declared before the flusher, so it is destroyed after it and the flusher's context stays
    // valid for the flusher's whole life.
    CollectionPipelineContext context;
    test::TestFlusher flusher;
};

using Build = std::function<void(PipelineEventGroup&)>;

// Builds a group and takes it apart into the batch the serializer accepts. The buffer's shared
// pointer is fetched first and handed to the batch, because the group itself ends with this
// function.
BatchedEvents Batch(const Build& build) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    build(group);
    std::shared_ptr<SourceBuffer> buffer = group.GetSourceBuffer();
    return BatchedEvents(
        std::move(group.MutableEvents()), SizedMap(group.GetTags()), std::move(buffer), StringView(), nullptr);
}

// The fixed time is the 1000 that the golden records show under `__time__`.
LogEvent* Log(PipelineEventGroup& g, const std::vector<std::pair<std::string, std::string>>& contents) {
    LogEvent* e = g.AddLogEvent();
    e->SetTimestamp(1000);
    for (const auto& [k, v] : contents) {
        e->SetContent(k, v);
    }
    return e;
}

// One golden case: `build` fills the group, `whole` picks between the full JSON object and the
// content-only text, and the rest is the expected outcome.
struct Case {
    const char* name;
    Build build;
    bool whole;
    // The joined text, or the error when `ok` is false.
    std::string expected;
    bool ok = true;
    // The start of what must appear on stdout. Left empty, it demands that nothing is printed.
    std::string stdoutText = "";
    size_t errorLines = 0;
};

// A record as it stands in the output: the separator follows the record, also the last one, so
// "abc" becomes "abc" plus kMagic.
std::string M(const std::string& record) {
    return record + kMagic;
}

TEST(JexSerializerTest, GoldenRecords) {
    const auto hostA = [](PipelineEventGroup& g) { g.SetTag(std::string("host"), std::string("a")); };
    const std::vector<Case> cases = {
        {"log whole",
         [&](auto& g) {
             hostA(g);
             Log(g, {{"level", "E"}, {"msg", "x"}});
         },
         true, M(R"({"__time__":1000,"host":"a","level":"E","msg":"x"})")},
        {"json content whole",
         [&](auto& g) {
             // With date_type "Json" the content is parsed and embedded as an object. The
             // lower-case case further down keeps it as a string.
             hostA(g);
             Log(g, {{"content", R"({"a":1})"}, {"date_type", "Json"}});
         },
         true, M(R"({"__time__":1000,"content":{"a":1},"date_type":"Json","host":"a"})")},
        {"json content only",
         [&](auto& g) {
             hostA(g);
             Log(g, {{"content", R"({"a":1})"}, {"date_type", "Json"}});
         },
         false, M(R"({"a":1})")},
        {"raw content only",
         [&](auto& g) {
             // No time is set here, since the content-only text does not show one.
             hostA(g);
             g.AddRawEvent()->SetContent(StringView("abc"));
         },
         false, M("abc")},
        {"raw whole",
         [&](auto& g) {
             hostA(g);
             RawEvent* e = g.AddRawEvent();
             e->SetTimestamp(1000);
             e->SetContent(StringView("abc"));
         },
         true, M(R"({"__time__":1000,"content":"abc","host":"a"})")},
        {"content __time__ and a tag's key replace them",
         [&](auto& g) {
             // Log contents win over the built-in time and over group tags: 1000 gives way to "t"
             // and host "a" to "b", without duplicate keys.
             hostA(g);
             Log(g, {{"__time__", "t"}, {"host", "b"}});
         },
         true, M(R"({"__time__":"t","host":"b"})")},
        {"Json from a batch tag",
         [&](auto& g) {
             // The switch is set on the group and not on the event, and the content is still taken
             // as JSON.
             g.SetTag(std::string("date_type"), std::string("Json"));
             Log(g, {{"content", "[1,2]"}});
         },
         false, M("[1,2]")},
        {"json in lower case parses nothing",
         [&](auto& g) { Log(g, {{"content", "[1]"}, {"date_type", "json"}}); }, true,
         M(R"({"__time__":1000,"content":"[1]","date_type":"json"})")},
        {"invalid json content whole stays a string",
         [&](auto& g) { Log(g, {{"content", "{x"}, {"date_type", "Json"}}); }, true,
         M(R"({"__time__":1000,"content":"{x","date_type":"Json"})"), true, "parseJson err. "},
        {"invalid json content only is the quoted text",
         [&](auto& g) { Log(g, {{"content", "{x"}, {"date_type", "Json"}}); }, false, M(R"("{x")"), true,
         "parseJson err. "},
        {"Json without content is null",
         [&](auto& g) { Log(g, {{"date_type", "Json"}}); }, true,
         M(R"({"__time__":1000,"content":null,"date_type":"Json"})"), true, "parseJson err. "},
        {"log without content gives an empty record", [&](auto& g) { Log(g, {{"a", "b"}}); }, false, M("")},
        {"non-ASCII and control characters escaped",
         [&](auto& g) { Log(g, {{"k", "\xc3\xa9\t\"/"}}); }, true,
         M(R"({"__time__":1000,"k":"\u00e9\t\"/"})")},
        {"single-value metric",
         [&](auto& g) {
             // `whole` is false for this case, yet the full object is expected: a metric is not
             // reduced to a content text. The value 0.1 is written with 17 significant digits,
             // hence 0.10000000000000001.
             hostA(g);
             MetricEvent* m = g.AddMetricEvent();
             m->SetTimestamp(1000);
             m->SetName(StringView("cpu"));
             m->SetTag(StringView("core"), StringView("0"));
             m->SetValue(UntypedSingleValue{0.1});
         },
         false, M(R"({"__labels__":{"core":"0"},"__name__":"cpu","__time__":1000,"__value__":0.10000000000000001,"host":"a"})")},
        {"multi-value metric without values",
         [&](auto& g) {
             // Missing labels and values appear as empty objects, not as absent keys.
             MetricEvent* m = g.AddMetricEvent();
             m->SetTimestamp(1000);
             m->SetName(StringView("m"));
             m->SetValue(UntypedMultiDoubleValues(m));
         },
         true, M(R"({"__labels__":{},"__name__":"m","__time__":1000,"__value__":{}})")},
        {"metric without value left out, log kept",
         [&](auto& g) {
             // A metric whose value was never set drops out without an error line, unlike the span
             // below, and does not fail the batch.
             g.AddMetricEvent()->SetName(StringView("m"));
             Log(g, {{"content", "c"}});
         },
         false, M("c")},
        {"span left out, log kept",
         [&](auto& g) {
             g.AddSpanEvent();
             Log(g, {{"content", "c"}});
         },
         false, M("c"), true, "", 1},
        {"spans only", [&](auto& g) {
             // Each span logs its own error line, so two are expected. With no record left the
             // call fails, and its error differs from that of a group without events.
             g.AddSpanEvent();
             g.AddSpanEvent();
         },
         true, "empty event str", false, "", 2},
        {"no events", [](auto&) {}, true, "empty event group", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Owner owner;
        JexEventGroupSerializer serializer(&owner.flusher, c.whole);
        test::LogCapture log;
        std::string output;
        std::string error;
        // Capturing starts right before the call and ends right after it, so stdout holds the
        // serializer's output and not that of the test.
        testing::internal::CaptureStdout();
        const bool ok = serializer.DoSerialize(Batch(c.build), output, error);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.ok, ok);
        // One expected string serves both outcomes: it is compared with the output on success and
        // with the error on failure.
        EXPECT_EQ(c.expected, ok ? output : error);
        // Compares a prefix, so the parser's own wording after "parseJson err. " is not pinned
        // down.
        EXPECT_EQ(c.stdoutText, out.substr(0, c.stdoutText.size()));
        // Needed beside the prefix check: for an empty stdoutText the prefix is empty too and
        // would match whatever was printed.
        EXPECT_EQ(c.stdoutText.empty(), out.empty()) << out;
        EXPECT_EQ(c.errorLines,
                  log.Count({"error\t", "invalid event type:span type is not supported", "config:jex-cfg"}));
    }
}

// Splitting the joined text at the separator would give four pieces here, "a", "b", "" and "c\n".
// Three records must come back, so their bounds cannot be found by searching for the separator.
TEST(JexSerializerTest, RecordHoldingTheSeparatorStaysOneRecord) {
    Owner owner;
    JexEventGroupSerializer serializer(&owner.flusher, false);
    JexRecords records;
    std::string error;
    ASSERT_TRUE(serializer.DoSerializeRecords(Batch([](auto& g) {
                                                  Log(g, {{"content", std::string("a") + kMagic + "b"}});
                                                  Log(g, {{"content", ""}});
                                                  Log(g, {{"content", "c\n"}});
                                              }),
                                              records,
                                              error));
    ASSERT_EQ(3U, records.Count());
    EXPECT_EQ(std::string("a") + kMagic + "b", records.Record(0));
    EXPECT_EQ("", records.Record(1));
    EXPECT_EQ("c\n", records.Record(2));
    // The joined text leaves the separator inside the first record unescaped, and the empty record
    // still adds a separator of its own.
    EXPECT_EQ(M(std::string("a") + kMagic + "b") + M("") + M("c\n"), records.mText);
}

// An event of a kind the serializer does not know (the device deployment's file event).
class OtherEvent : public PipelineEvent {
public:
    explicit OtherEvent(PipelineEventGroup* group) : PipelineEvent(static_cast<Type>(5), group) {}
    std::unique_ptr<PipelineEvent> Copy() const override { return std::make_unique<OtherEvent>(nullptr); }
};

// A span is left out with an error line, this kind without one. The batch still fails in the same
// way when nothing else is in it.
TEST(JexSerializerTest, UnknownEventKindIsSkippedSilently) {
    Owner owner;
    JexEventGroupSerializer serializer(&owner.flusher, true);
    test::LogCapture log;
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    // Placed into the event list by hand, as the group's own Add calls create the kinds they are
    // named for.
    group.MutableEvents().emplace_back(std::make_unique<OtherEvent>(&group), false, nullptr);
    std::shared_ptr<SourceBuffer> buffer = group.GetSourceBuffer();
    BatchedEvents batch(
        std::move(group.MutableEvents()), SizedMap(group.GetTags()), std::move(buffer), StringView(), nullptr);
    std::string output;
    std::string error;
    EXPECT_FALSE(serializer.DoSerialize(std::move(batch), output, error));
    EXPECT_EQ("empty event str", error);
    EXPECT_TRUE(log.Lines().empty());
}

} // namespace
} // namespace ferrow
