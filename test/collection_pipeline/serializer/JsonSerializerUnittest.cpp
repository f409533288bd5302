#include "collection_pipeline/serializer/JsonSerializer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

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

MetricEvent* AddMetric(PipelineEventGroup& group, double value) {
    MetricEvent* metric = group.AddMetricEvent();
    metric->SetTimestamp(kJsonEventTime);
    metric->SetName("m");
    metric->SetValue(UntypedSingleValue{value});
    return metric;
}

} // namespace

TEST(JsonSerializerTest, Lines) {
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
             g.AddLogEvent()->SetTimestamp(-5);
         },
         true, "{\"__time__\":-5,\"host\":\"h\"}\n"},
        {"contents replace the time and a tag",
         [](PipelineEventGroup& g) {
             g.SetTag("host", "h");
             LogEvent* e = g.AddLogEvent();
             e->SetTimestamp(kJsonEventTime);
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
             values.SetValue("b", UntypedMultiDoubleValue{UntypedValueMetricType::MetricTypeGauge, 2});
             values.SetValue("a", UntypedMultiDoubleValue{UntypedValueMetricType::MetricTypeCounter, 0.25});
             m->SetValue(std::move(values));
         },
         true,
         "{\"__labels__\":{},\"__name__\":\"m\",\"__time__\":1700000000,\"__value__\":{\"a\":0.25,\"b\":2.0}}\n"},
        {"metric without a value: no line",
         [](PipelineEventGroup& g) {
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
             g.AddRawEvent()->SetContent("two");
         },
         true, "{\"__time__\":1700000000,\"content\":\"line \\\"one\\\"\"}\n{\"__time__\":0,\"content\":\"two\"}\n"},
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
        std::string output = "untouched";
        std::string error;
        EXPECT_EQ(c.ok, serializer.DoSerialize(test::TakeBatch(group), output, error));
        EXPECT_EQ(c.text, c.ok ? output : error);
        if (!c.ok) {
            EXPECT_EQ("untouched", output);
        }
    }
    EXPECT_EQ(1U, log.Count({"invalid event type:span type is not supported", "config:cfg"})) << log.All();
}

} // namespace ferrow
