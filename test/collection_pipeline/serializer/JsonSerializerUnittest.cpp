/*
 * Checks the text a JSON serializer makes from a batch of events: one compact object with sorted
 * keys per line, for log, metric and raw events. A table of cases fixes the exact output or error
 * text, including number format, key precedence and the treatment of malformed UTF-8. A second
 * test generates random valid text and compares the result with what JsonCpp writes for the same
 * data. In both, a flusher bound to a context must exist before the serializer, which is built
 * from it and then reused for every batch.
 */
#include "collection_pipeline/serializer/JsonSerializer.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/RawEvent.h"
#include "models/SpanEvent.h"
#include "test/collection_pipeline/batch/BatchTestUtil.h"
#include "test/support/LogCapture.h"
#include "test/support/TestPlugins.h"

namespace ferrow {

namespace {

constexpr int64_t kJsonEventTime = 1700000000;

// Returns the metric so that a case can add tags or replace the value; the time and the name "m"
// are the same throughout.
MetricEvent* AddMetric(PipelineEventGroup& group, double value) {
    MetricEvent* metric = group.AddMetricEvent();
    metric->SetTimestamp(kJsonEventTime);
    metric->SetName("m");
    metric->SetValue(UntypedSingleValue{value});
    return metric;
}

} // namespace

TEST(JsonSerializerTest, Lines) {
    // Comes before the context, which takes its logger when it is made; a later capture would miss
    // the span error counted at the end.
    test::LogCapture log;
    CollectionPipelineContext context;
    context.SetConfigName("cfg");
    test::TestFlusher flusher;
    flusher.SetContext(context);
    JsonEventGroupSerializer serializer(&flusher);

    struct Case {
        const char* name;
        std::function<void(PipelineEventGroup&)> fill;
        bool ok;
        std::string text; // the output, or the error text
    };
    const Case cases[] = {
        {"log line: keys sorted, compact",
         [](PipelineEventGroup& g) {
             g.SetTag("__topic__", "t");
             LogEvent* e = g.AddLogEvent();
             e->SetTimestamp(kJsonEventTime);
             e->SetContent("b", "x");
             e->SetContent("a", "1");
         },
         true, "{\"__time__\":1700000000,\"__topic__\":\"t\",\"a\":\"1\",\"b\":\"x\"}\n"},
        {"log without contents: tags and time",
         [](PipelineEventGroup& g) {
             g.SetTag("host", "h");
             // Times are signed, so one before the epoch is written as a negative number.
             g.AddLogEvent()->SetTimestamp(-5);
         },
         true, "{\"__time__\":-5,\"host\":\"h\"}\n"},
        {"contents replace the time and a tag",
         [](PipelineEventGroup& g) {
             g.SetTag("host", "h");
             LogEvent* e = g.AddLogEvent();
             e->SetTimestamp(kJsonEventTime);
             // A content key equal to "__time__" or to a tag key replaces that entry instead of
             // producing a duplicate, and the time then becomes a string.
             e->SetContent("__time__", "now");
             e->SetContent("host", "mine");
         },
         true, "{\"__time__\":\"now\",\"host\":\"mine\"}\n"},
        {"metric with tags b=1 and a=2",
         [](PipelineEventGroup& g) {
             MetricEvent* m = AddMetric(g, 1.5);
             m->SetTag("b", "1");
             m->SetTag("a", "2");
         },
         true,
         "{\"__labels__\":{\"a\":\"2\",\"b\":\"1\"},\"__name__\":\"m\",\"__time__\":1700000000,\"__value__\":1.5}\n"},
        {"metric without tags, value with 17 significant digits",
         [](PipelineEventGroup& g) { AddMetric(g, 0.1); }, true,
         "{\"__labels__\":{},\"__name__\":\"m\",\"__time__\":1700000000,\"__value__\":0.10000000000000001}\n"},
        {"metric with several values",
         [](PipelineEventGroup& g) {
             MetricEvent* m = AddMetric(g, 0);
             UntypedMultiDoubleValues values(m);
             // Set as b then a, but written in key order. The whole number 2 appears as 2.0, so it
             // stays recognisable as a floating-point value.
             values.SetValue("b", UntypedMultiDoubleValue{UntypedValueMetricType::MetricTypeGauge, 2});
             values.SetValue("a", UntypedMultiDoubleValue{UntypedValueMetricType::MetricTypeCounter, 0.25});
             m->SetValue(std::move(values));
         },
         true,
         "{\"__labels__\":{},\"__name__\":\"m\",\"__time__\":1700000000,\"__value__\":{\"a\":0.25,\"b\":2.0}}\n"},
        {"metric without a value: no line",
         [](PipelineEventGroup& g) {
             // A metric whose value is empty is skipped without an error. Only the second metric
             // gives a line, and a batch of nothing but such metrics succeeds with empty output.
             AddMetric(g, 1)->SetValue(MetricValue());
             AddMetric(g, 2);
         },
         true, "{\"__labels__\":{},\"__name__\":\"m\",\"__time__\":1700000000,\"__value__\":2.0}\n"},
        {"only metrics without a value: empty output",
         [](PipelineEventGroup& g) { AddMetric(g, 1)->SetValue(MetricValue()); }, true, ""},
        {"raw events, one line each",
         [](PipelineEventGroup& g) {
             RawEvent* first = g.AddRawEvent();
             first->SetTimestamp(kJsonEventTime);
             first->SetContent("line \"one\"");
             // No timestamp is set, so the line carries a time of 0.
             g.AddRawEvent()->SetContent("two");
         },
         true, "{\"__time__\":1700000000,\"content\":\"line \\\"one\\\"\"}\n{\"__time__\":0,\"content\":\"two\"}\n"},
        {"quotes, backslashes and controls escaped, '/' and DEL kept",
         [](PipelineEventGroup& g) {
             LogEvent* e = g.AddLogEvent();
             e->SetContent(std::string("k\"\n", 3), std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f\0z", 13));
         },
         true, "{\"__time__\":0,\"k\\\"\\n\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000z\"}\n"},
        {"characters beyond ASCII as escapes, a surrogate pair above U+FFFF",
         [](PipelineEventGroup& g) { g.AddLogEvent()->SetContent("k", "\xC3\xA3 \xE2\x82\xAC \xF0\x9F\x98\x80"); },
         true, "{\"__time__\":0,\"k\":\"\\u00e3 \\u20ac \\ud83d\\ude00\"}\n"},
        {"an invalid byte is escaped alone, its neighbours kept",
         [](PipelineEventGroup& g) {
             LogEvent* e = g.AddLogEvent();
             // The literal is split because a hex escape takes every hex digit that follows, and
             // "c" is one. The byte C3 announces a two-byte character, but "c" cannot continue it,
             // so C3 is escaped alone and "c" is kept.
             e->SetContent("lead", "\xC3" "c");
             e->SetContent("stray", "a\x80\xFF" "b");
             e->SetContent("cut", "x\xE2\x82");
             // Both sequences encode '/' in more bytes than needed, which UTF-8 forbids, so their
             // bytes are escaped one by one.
             e->SetContent("overlong", "\xC0\xAF\xE0\x80\xAF");
             // These bytes would decode to U+D800, a surrogate, and those of the next entry to
             // U+110000, just past the last code point U+10FFFF. Neither is valid UTF-8.
             e->SetContent("surrogate", "\xED\xA0\x80");
             e->SetContent("beyond", "\xF4\x90\x80\x80");
         },
         true,
         "{\"__time__\":0,\"beyond\":\"\\u00f4\\u0090\\u0080\\u0080\",\"cut\":\"x\\u00e2\\u0082\","
         "\"lead\":\"\\u00c3c\",\"overlong\":\"\\u00c0\\u00af\\u00e0\\u0080\\u00af\","
         "\"stray\":\"a\\u0080\\u00ffb\",\"surrogate\":\"\\u00ed\\u00a0\\u0080\"}\n"},
        {"no events", [](PipelineEventGroup&) {}, false, "empty event group"},
        {"first event of type 0",
         [](PipelineEventGroup& g) {
             g.MutableEvents().emplace_back(std::make_unique<test::NoneEvent>(), false, nullptr);
         },
         false, "unsupported event type in event group"},
        {"span batch", [](PipelineEventGroup& g) { g.AddSpanEvent(); }, false, "span type is not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        c.fill(group);
        // A marker that shows both outcomes: a failure must leave it as it is, and a success must
        // overwrite it and not append, even when the result is empty.
        std::string output = "untouched";
        std::string error;
        EXPECT_EQ(c.ok, serializer.DoSerialize(test::TakeBatch(group), output, error));
        EXPECT_EQ(c.text, c.ok ? output : error);
        if (!c.ok) {
            EXPECT_EQ("untouched", output);
        }
    }
    // Counted over the whole table: the span case logs this line once, and the other failures do
    // not add to it.
    EXPECT_EQ(1U, log.Count({"invalid event type:span type is not supported", "config:cfg"})) << log.All();
}

// On well-formed UTF-8 the lines are JsonCpp's own, byte for byte: random keys and
// values of every kind of character, tags among them and keys repeated.
TEST(JsonSerializerTest, LinesAreJsonCppsOnValidText) {
    CollectionPipelineContext context;
    test::TestFlusher flusher;
    flusher.SetContext(context);
    JsonEventGroupSerializer serializer(&flusher);
    std::unique_ptr<Json::StreamWriter> writer([] {
        Json::StreamWriterBuilder builder;
        // Without indentation JsonCpp writes each value on one line without spaces. By default it
        // also escapes characters beyond ASCII, as the serializer does.
        builder["indentation"] = "";
        return builder.newStreamWriter();
    }());

    // The fixed seed gives the same sequence in each run, so a failing round can be repeated.
    std::mt19937 random(88);
    // The multi-byte pieces include the edges of valid UTF-8: U+07FF, U+0800, U+D7FF, U+FFFF,
    // U+10000 and U+10FFFF. The NUL is built by count, as the literal "\0" would convert to an
    // empty string.
    const std::vector<std::string> pieces = {"a", "b", "__time__", "\"", "\\", "/", "\n", "\t", "\x01", "\x7f",
                                             std::string(1, '\0'), "\xC3\xA9", "\xDF\xBF", "\xE0\xA0\x80",
                                             "\xED\x9F\xBF", "\xEF\xBF\xBF", "\xF0\x90\x80\x80",
                                             "\xF4\x8F\xBF\xBF", "host", " "};
    // Joins between 0 and most whole pieces, so the text may be empty but no character is ever
    // cut.
    auto text = [&](size_t most) {
        std::string out;
        for (size_t n = random() % (most + 1); n > 0; --n) {
            out += pieces[random() % pieces.size()];
        }
        return out;
    };
    for (int round = 0; round < 300; ++round) {
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        Json::Value tags;
        for (size_t n = random() % 3; n > 0; --n) {
            const std::string key = text(2);
            const std::string value = text(4);
            group.SetTag(key, value);
            tags[key] = value;
        }
        std::string expected;
        for (size_t events = 1 + random() % 3; events > 0; --events) {
            LogEvent* event = group.AddLogEvent();
            // The generator yields unsigned 32-bit numbers, so times run from -1000 to 4294966295
            // and include negative ones.
            event->SetTimestamp(static_cast<int64_t>(random()) - 1000);
            // The order of assignment sets the precedence: the time replaces a tag named
            // "__time__", and contents added below replace both. A repeated content key keeps its
            // last value.
            Json::Value line = tags;
            line["__time__"] = static_cast<Json::Int64>(event->GetTimestamp());
            for (size_t n = random() % 4; n > 0; --n) {
                const std::string key = text(2);
                const std::string value = text(16);
                event->SetContent(key, value);
                line[key] = value;
            }
            std::ostringstream stream;
            writer->write(line, &stream);
            // The writer adds no line feed of its own, whereas the serializer ends each line with
            // one.
            expected += stream.str() + "\n";
        }
        std::string output;
        std::string error;
        ASSERT_TRUE(serializer.DoSerialize(test::TakeBatch(group), output, error)) << error;
        ASSERT_EQ(expected, output) << "round " << round;
    }
}

} // namespace ferrow
