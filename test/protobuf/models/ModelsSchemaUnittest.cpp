// Registration and wire bytes of the event-model messages.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protobuf/models/pipeline_event_group.pb.h"
#include "test/support/ProtoBytes.h"

namespace ferrow {

namespace {

using GroupMessage = models::PipelineEventGroup;

using test::Bytes;
using test::Serialize;

} // namespace

// Every schema file registers at start, under its bare name, also when nothing in
// the program names its classes.
TEST(ModelsSchemaTest, DescriptorPoolFindsEverySchemaFile) {
    struct Case {
        const char* file;
        const char* package;
        google::protobuf::FileDescriptor::Syntax syntax;
        // Top-level messages only; nested ones, including the entry types generated for map
        // fields, are not counted.
        int messages;
        // Listed in the order of the schema's import statements, because the vectors are compared
        // element by element.
        std::vector<std::string> imports;
    } cases[] = {
        {"zaq_logs.proto", "zaq_logs", google::protobuf::FileDescriptor::SYNTAX_PROTO2, 6, {}},
        {"ferrow_buffer_meta.proto", "zaq_logs", google::protobuf::FileDescriptor::SYNTAX_PROTO2, 1,
         {"zaq_logs.proto"}},
        {"metric.proto", "quorl", google::protobuf::FileDescriptor::SYNTAX_PROTO2, 2, {}},
        {"checkpoint.proto", "ferrow", google::protobuf::FileDescriptor::SYNTAX_PROTO2, 2, {}},
        {"log_event.proto", "ferrow.models", google::protobuf::FileDescriptor::SYNTAX_PROTO3, 1, {}},
        {"span_event.proto", "ferrow.models", google::protobuf::FileDescriptor::SYNTAX_PROTO3, 1, {}},
        {"metric_event.proto", "ferrow.models", google::protobuf::FileDescriptor::SYNTAX_PROTO3, 2, {}},
        {"pipeline_event_group.proto", "ferrow.models", google::protobuf::FileDescriptor::SYNTAX_PROTO3, 1,
         {"log_event.proto", "metric_event.proto", "span_event.proto"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The generated pool holds the schemas compiled into the program. Lookup is by the exact
        // name the file was compiled under, so a directory prefix added in the build would make
        // this return null.
        const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(c.file);
        // Ends the test on a missing file, because the lines below dereference the pointer.
        ASSERT_NE(nullptr, file);
        EXPECT_EQ(c.package, file->package());
        EXPECT_EQ(c.syntax, file->syntax());
        EXPECT_EQ(c.messages, file->message_type_count());
        std::vector<std::string> imports;
        for (int i = 0; i < file->dependency_count(); ++i) {
            imports.push_back(file->dependency(i)->name());
        }
        EXPECT_EQ(c.imports, imports);
    }
}

TEST(ModelsSchemaTest, GoldenBytes) {
    GroupMessage empty;
    GroupMessage emptyLogs;
    // Choosing a oneof member carries meaning even when it is empty, so it is written as 1A 00
    // (field 3, length 0).
    emptyLogs.mutable_logs();
    GroupMessage emptyTag;
    (*emptyTag.mutable_tags())[""] = "";
    models::MetricEvent zeroValue;
    // Inside the submessage 0.0 is left out, but the chosen member still appears as 22 00. This
    // keeps a metric of zero apart from a metric without a value.
    zeroValue.mutable_untypedsinglevalue()->set_value(0.0);
    models::SpanEvent internalKind;
    internalKind.set_kind(models::SpanEvent::INTERVAL);
    internalKind.set_status(models::SpanEvent::Unset);
    models::SpanEvent defaults;
    models::LogEvent log;
    log.set_timestamp(1);
    // The content takes 3 bytes, just the key (0A 01 'k'), since its empty value is dropped. The
    // empty level vanishes too, and the file offset follows as 20 03 (field 4).
    auto* content = log.add_contents();
    content->set_key("k");
    content->set_value("");
    log.set_level("");
    log.set_fileoffset(3);

    struct Case {
        const char* name;
        // Points at the locals above, which must outlive the loop. The base class lets one table
        // hold different message types.
        const google::protobuf::Message* message;
        std::string bytes;
    } cases[] = {
        {"empty group is zero bytes", &empty, ""},
        {"empty span is zero bytes", &defaults, ""},
        {"an empty Logs member is still written", &emptyLogs, Bytes({0x1a, 0x00})},
        {"map entry with empty key and value", &emptyTag, Bytes({0x12, 0x04, 0x0a, 0x00, 0x12, 0x00})},
        {"a zero value is written", &zeroValue, Bytes({0x22, 0x00})},
        {"kind 1 is written, status 0 is not", &internalKind, Bytes({0x38, 0x01})},
        {"defaults are left out", &log, Bytes({0x08, 0x01, 0x12, 0x03, 0x0a, 0x01, 'k', 0x20, 0x03})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bytes, Serialize(*c.message));
    }
}

TEST(ModelsSchemaTest, ParsingRules) {
    struct Case {
        const char* name;
        // Nested lengths must agree, or a row would fail for the wrong reason. In the span link
        // row 0B (11) covers 0A 09 and 9 bytes, 09 covers 62 07 and 7 bytes, 07 covers 22 05 and 5
        // bytes, and those 5 are the key C3 and an empty value.
        std::string bytes;
        bool parses;
        // This and the event count are not looked at for rows that must fail to parse.
        GroupMessage::PipelineEventsCase kind;
        int events;
    } cases[] = {
        {"zero bytes", "", true, GroupMessage::PIPELINEEVENTS_NOT_SET, 0},
        {"empty Logs member", Bytes({0x1a, 0x00}), true, GroupMessage::kLogs, 0},
        {"a later member of another kind replaces the first", Bytes({0x1a, 0x02, 0x0a, 0x00, 0x22, 0x00}), true,
         GroupMessage::kMetrics, 0},
        {"two Logs members merge their lists", Bytes({0x1a, 0x02, 0x0a, 0x00, 0x1a, 0x04, 0x0a, 0x00, 0x0a, 0x00}),
         true, GroupMessage::kLogs, 3},
        {"invalid UTF-8 group tag key", Bytes({0x12, 0x05, 0x0a, 0x01, 0xff, 0x12, 0x00}), false,
         GroupMessage::PIPELINEEVENTS_NOT_SET, 0},
        {"invalid UTF-8 key deep in a span link",
         Bytes({0x2a, 0x0b, 0x0a, 0x09, 0x62, 0x07, 0x22, 0x05, 0x0a, 0x01, 0xc3, 0x12, 0x00}), false,
         GroupMessage::PIPELINEEVENTS_NOT_SET, 0},
        {"invalid UTF-8 in a bytes field is fine", Bytes({0x1a, 0x07, 0x0a, 0x05, 0x12, 0x03, 0x0a, 0x01, 0xff}),
         true, GroupMessage::kLogs, 1},
        {"truncated input", Bytes({0x1a, 0x05, 0x0a}), false, GroupMessage::PIPELINEEVENTS_NOT_SET, 0},
    };
    // The runtime logs an error for invalid UTF-8; this keeps the expected ones out of the output
    // until the test ends.
    google::protobuf::LogSilencer silence;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GroupMessage group;
        ASSERT_EQ(c.parses, group.ParseFromString(c.bytes));
        if (!c.parses) {
            continue; // what a failed parse leaves behind is the runtime's business
        }
        EXPECT_EQ(c.kind, group.PipelineEvents_case());
        int events = 0;
        switch (group.PipelineEvents_case()) {
            case GroupMessage::kLogs:
                events = group.logs().events_size();
                break;
            case GroupMessage::kSpans:
                events = group.spans().events_size();
                break;
            // Metrics land here and count as 0. That fits the one metrics row: its list is empty,
            // and the log event read before it went away with the replaced member.
            default:
                break;
        }
        EXPECT_EQ(c.events, events);
    }

    // A repeated map key keeps the later value.
    GroupMessage group;
    ASSERT_TRUE(group.ParseFromString(Bytes({0x12, 0x06, 0x0a, 0x01, 'a', 0x12, 0x01, '1', 0x12, 0x06, 0x0a, 0x01,
                                             'a', 0x12, 0x01, '2'})));
    ASSERT_EQ(1u, group.tags().size());
    EXPECT_EQ("2", group.tags().at("a"));
}

TEST(ModelsSchemaTest, UnknownAndOpenValuesSurvive) {
    struct Case {
        const char* name;
        // A default instance lives as long as the program; here it only serves to create a fresh
        // message of its type.
        const google::protobuf::Message* prototype;
        std::string bytes;
    } cases[] = {
        {"unknown field 9 of a group", &GroupMessage::default_instance(),
         Bytes({0x12, 0x04, 0x0a, 0x00, 0x12, 0x00, 0x48, 0x07})},
        {"span kind outside the enumeration", &models::SpanEvent::default_instance(), Bytes({0x38, 0x09})},
        {"negative status", &models::SpanEvent::default_instance(),
         Bytes({0x68, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
        {"known number with another wire type", &models::LogEvent::default_instance(),
         Bytes({0x08, 0x05, 0x1d, 0x01, 0x02, 0x03, 0x04})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New() hands ownership to the caller, so the result goes straight into a unique_ptr.
        std::unique_ptr<google::protobuf::Message> parsed(c.prototype->New());
        ASSERT_TRUE(parsed->ParseFromString(c.bytes));
        // Byte equality works because unknown fields stand last in these inputs, where the runtime
        // writes them. In the wire type row, 1D is field 3 as a fixed 32-bit value; it does not
        // fit the declared type and is kept as an unknown field.
        EXPECT_EQ(c.bytes, Serialize(*parsed));
    }
    models::SpanEvent span;
    ASSERT_TRUE(span.ParseFromString(Bytes({0x38, 0x09})));
    // The number stays in the field itself, so code that switches on kind() has to expect values
    // the enum does not name.
    EXPECT_EQ(9, span.kind());

    // An invalid key is written unchanged.
    GroupMessage group;
    (*group.mutable_tags())[std::string("\xff", 1)] = "v";
    // Serialising checks UTF-8 as well but only logs, whereas parsing refuses such a key, as
    // ParsingRules shows. A group with this tag can therefore be written but not read back.
    google::protobuf::LogSilencer silence;
    EXPECT_EQ(Bytes({0x12, 0x06, 0x0a, 0x01, 0xff, 0x12, 0x01, 'v'}), Serialize(group));
}

} // namespace ferrow
