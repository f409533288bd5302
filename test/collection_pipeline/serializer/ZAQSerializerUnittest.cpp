/*
 * Checks the batch and list serializers by parsing their output back with the generated protobuf
 * classes. Random batches are compared with a message built independently, while tables cover
 * refused events, nanoseconds, spans, group tags, size limits and the splitting of large batches.
 * The fixture supplies a context, a flusher and a log capture, and it restores the flags that
 * tests change. Further tests share one serializer between threads and compare the package list
 * with the bytes protobuf itself writes.
 */
#include "collection_pipeline/serializer/ZAQSerializer.h"

#include <gflags/gflags.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/compression/CompressorFactory.h"
#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/RawEvent.h"
#include "models/SpanEvent.h"
#include "protobuf/zaq/zaq_logs.pb.h"
#include "test/collection_pipeline/batch/BatchTestUtil.h"
#include "test/collection_pipeline/serializer/RandomBatches.h"
#include "test/support/FlagTable.h"
#include "test/support/LogCapture.h"
#include "test/support/MetricSnapshot.h"
#include "test/support/ProtoBytes.h"
#include "test/support/TestPlugins.h"

namespace ferrow {

namespace {

// Above both 1e9, below which metrics are dropped, and 2^28, below which Time is raised, so it
// reaches the output unchanged.
constexpr int64_t kTime = 1700000000;

// Gives each test a fresh context and flusher. The plugin id set here is the one
// TakeSerializerOutBytes searches for, so the two have to change together.
class ZAQSerializerTest : public ::testing::Test {
protected:
    ZAQSerializerTest() {
        mContext.SetConfigName("cfg");
        mContext.SetProjectName("proj");
        mFlusher.SetContext(mContext);
        mFlusher.SetPluginID("flusher_zaq_1");
    }

    // Takes effect on serializers that exist already, which the random test relies on when it
    // flips the switch between calls to one serializer.
    void SetNanosecondSwitch(bool on) { mContext.GetGlobalConfig().mEnableTimestampNanosecond = on; }

    // The group as one batch through a new serializer, parsed back; a failure is
    // reported and gives an empty message. The bytes go to `bytes` when given.
    zaq_logs::LogGroup SerializeAndParse(PipelineEventGroup& group, std::string* bytes = nullptr) {
        ZAQEventGroupSerializer serializer(&mFlusher);
        std::string output;
        std::string error;
        zaq_logs::LogGroup parsed;
        if (!serializer.DoSerialize(test::TakeBatch(group), output, error)) {
            ADD_FAILURE() << error;
        } else if (!parsed.ParseFromString(output)) {
            ADD_FAILURE() << "the output does not parse";
        }
        // Runs after a failure too, so the caller's string then gets whatever output holds at that
        // point.
        if (bytes != nullptr) {
            *bytes = std::move(output);
        }
        return parsed;
    }

    // The out_size_bytes of the test flusher's serializers since the last snapshot
    // (a snapshot takes the counts).
    static uint64_t TakeSerializerOutBytes() {
        // Adds up every matching record, as several serializers made for this flusher carry the
        // same id.
        uint64_t total = 0;
        test::MetricSnapshot snapshot;
        for (const MetricsRecordSnapshot* record : snapshot.Records(METRIC_CATEGORY_COMPONENT)) {
            for (const auto& [key, value] : *record->GetLabels()) {
                if (key != METRIC_LABEL_KEY_FLUSHER_PLUGIN_ID || value != "flusher_zaq_1") {
                    continue;
                }
                for (const auto& counter : record->GetCounters()) {
                    if (counter->GetName() == "out_size_bytes") {
                        total += counter->GetValue();
                    }
                }
            }
        }
        return total;
    }

    // Puts the flags back when the test ends, so a lowered size limit or the debug switch does not
    // reach the next test.
    gflags::FlagSaver mFlags;
    test::LogCapture mLog; // made before the context, whose logger it becomes
    CollectionPipelineContext mContext;
    // Declared after the context, so it is destroyed first and never outlives the context it was
    // given.
    test::TestFlusher mFlusher;
};

// The length each Logs entry declares equals the size of the Log it holds.
void ExpectLogLengths(const std::string& output, const zaq_logs::LogGroup& parsed) {
    // Walks the top-level fields by hand, because the parsed message no longer shows the length
    // prefixes that were on the wire.
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(output.data()),
                                              static_cast<int>(output.size()));
    int index = 0;
    // ReadTag gives 0 at the end of the input, which ends the loop.
    while (uint32_t tag = in.ReadTag()) {
        // 0x0A is field 1 with a length in front, a Logs entry. Topic, source, tags and the like
        // are skipped whole.
        if (tag != 0x0A) {
            ASSERT_TRUE(google::protobuf::internal::WireFormatLite::SkipField(&in, tag));
            continue;
        }
        uint32_t length = 0;
        ASSERT_TRUE(in.ReadVarint32(&length));
        // Checked before the index is used, so an extra entry fails the test instead of reading
        // past the parsed Logs.
        ASSERT_LT(index, parsed.logs_size());
        // ByteSizeLong computes the length anew from the parsed fields, so it does not depend on
        // the serializer's own size pass.
        EXPECT_EQ(parsed.logs(index).ByteSizeLong(), length) << "Log " << index;
        ASSERT_TRUE(in.Skip(static_cast<int>(length)));
        ++index;
    }
    EXPECT_EQ(parsed.logs_size(), index);
}

// Keeps order and repeated keys, so a comparison also checks the sequence in which the contents
// were written.
std::vector<std::pair<std::string, std::string>> Contents(const zaq_logs::Log& log) {
    std::vector<std::pair<std::string, std::string>> contents;
    for (const auto& content : log.contents()) {
        contents.emplace_back(content.key(), content.value());
    }
    return contents;
}

// Keeps the runtime quiet about invalid UTF-8 in string fields, which random bytes give.
class QuietProtobuf {
public:
    // The handler belongs to the whole process, so the previous one is remembered here and put
    // back by the destructor.
    QuietProtobuf() : mPrevious(google::protobuf::SetLogHandler(nullptr)) {}
    ~QuietProtobuf() { google::protobuf::SetLogHandler(mPrevious); }

private:
    google::protobuf::LogHandler* mPrevious;
};

} // namespace

// The default limit of 10485760 bytes is 10 * 1024 * 1024.
TEST_F(ZAQSerializerTest, Flags) {
    test::ExpectFlags({{"max_send_log_group_size", "int32", "10485760", "bytes"},
                       {"debug_zaq_serializer", "bool", "false", ""}});
}

// Random batches of every kind parse into the message they stand for; every Log's
// length and the group's total are what the size pass computed.
TEST_F(ZAQSerializerTest, RandomBatchesRoundTrip) {
    QuietProtobuf quiet;
    // A fixed seed, so the round number in a failure message is enough to produce the same batch
    // again.
    std::mt19937_64 random(20240611);
    // One serializer for all the rounds, so anything a call left behind for the next one would
    // show up as a difference.
    ZAQEventGroupSerializer serializer(&mFlusher);
    size_t written = 0;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        // A batch that needs more than this goes on with zeros, as ByteSource gives 0 past its
        // end.
        std::vector<uint8_t> bytes(4096);
        for (auto& b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        test::ByteSource in(bytes.data(), bytes.size());
        BatchedEvents batch = test::RandomBatch(in);
        const bool ns = random() % 2 == 0;
        SetNanosecondSwitch(ns);
        // Built before the first call, while the batch is still exactly as it was generated.
        const zaq_logs::LogGroup expected = test::ExpectedLogGroup(batch, ns);

        // Needed in each round: the previous one leaves the limit one byte below the size of its
        // own output.
        FLAGS_max_send_log_group_size = INT32_MAX;
        std::string output;
        std::string error;
        const bool ok = serializer.DoSerialize(std::move(batch), output, error);
        // An expected message without Logs stands for two cases, a batch without events and one
        // whose events all gave nothing, and each has its own error.
        if (expected.logs_size() == 0) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(error == "empty event group" || error == "all empty logs") << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        ++written;
        zaq_logs::LogGroup parsed;
        ASSERT_TRUE(parsed.ParseFromString(output));
        // Compared as text, so a failure shows the fields that differ.
        EXPECT_EQ(expected.DebugString(), parsed.DebugString());
        EXPECT_EQ(output.size(), parsed.ByteSizeLong());
        ExpectLogLengths(output, parsed);

        // The batch again (it is only read, apart from its metrics' tag order): a limit
        // of exactly the output's size admits it, one byte less names both numbers.
        FLAGS_max_send_log_group_size = static_cast<int32_t>(output.size());
        std::string again;
        // std::move only permits the callee to take the batch. DoSerialize leaves its events in
        // place, which is what lets the same batch go in three times.
        EXPECT_TRUE(serializer.DoSerialize(std::move(batch), again, error));
        EXPECT_EQ(output, again);
        FLAGS_max_send_log_group_size = static_cast<int32_t>(output.size() - 1);
        // The limit is lowered by exactly one, so this also shows that the reported group size is
        // the full output size and not an estimate.
        EXPECT_FALSE(serializer.DoSerialize(std::move(batch), again, error));
        EXPECT_EQ("log group exceeds size limit\tgroup size: " + std::to_string(output.size())
                      + "\tsize limit: " + std::to_string(output.size() - 1),
                  error);
    }
    // Rounds that give no group leave the loop early, so this keeps the test from passing with
    // hardly any comparison made.
    EXPECT_GT(written, 300U) << "most random batches give a group";
}

// One row per way in which a batch or one of its events is refused, plus the exact contents of
// small metrics. A row gives either the error text or a check of the parsed group, and the number
// of warnings the log must hold.
TEST_F(ZAQSerializerTest, EdgeCases) {
    using Fill = std::function<void(PipelineEventGroup&)>;
    using Check = std::function<void(const zaq_logs::LogGroup&, const std::string&)>;
    struct Case {
        const char* name;
        Fill fill;
        bool nanosecondSwitch;
        const char* error; // null: the call succeeds
        Check check;
        std::vector<std::string> warning; // parts of each warning line
        size_t warnings;
    };
    // Makes a metric that would be kept as far as its value goes, so the timestamp alone decides.
    // It returns the event so that a row can rename it or add tags.
    auto metric = [](PipelineEventGroup& g, int64_t timestamp, double value) {
        MetricEvent* m = g.AddMetricEvent();
        m->SetTimestamp(timestamp);
        m->SetName("m");
        m->SetValue(UntypedSingleValue{value});
        return m;
    };
    // Falls back to an empty Log when the group has none, after reporting the wrong count.
    auto oneLog = [](const zaq_logs::LogGroup& g) {
        EXPECT_EQ(1, g.logs_size());
        return g.logs_size() > 0 ? g.logs(0) : zaq_logs::Log();
    };
    // Both parts must occur in the same line, which ties the warning to the config it came from.
    const std::vector<std::string> below1e9 = {"metric event timestamp is less than 1e9:discard event",
                                               "config:cfg"};
    const std::vector<std::string> invalidType = {"invalid metric event type:discard event", "config:cfg"};
    const Case cases[] = {
        {"no events", [](PipelineEventGroup&) {}, false, "empty event group", nullptr, {}, 0},
        {"first event of type 0",
         [](PipelineEventGroup& g) {
             // Put into the event list directly, with no group behind it. Its type is none of the
             // kinds the serializer writes, so the whole batch is refused.
             g.MutableEvents().emplace_back(std::make_unique<test::NoneEvent>(), false, nullptr);
         },
         false, "unsupported event type in event group", nullptr, {}, 0},
        {"log events without contents",
         [](PipelineEventGroup& g) {
             g.AddLogEvent()->SetTimestamp(kTime);
             // An event that had a content and lost it must be treated like one that never had
             // any.
             LogEvent* emptied = g.AddLogEvent();
             emptied->SetContent("k", "v");
             emptied->DelContent("k");
         },
         false, "all empty logs", nullptr, {}, 0},
        {"metrics all below 1e9 s: one warning each",
         [&](PipelineEventGroup& g) {
             // 999999999 is the last second that is too early, one below the limit.
             metric(g, 999999999, 1);
             metric(g, 5, 1);
         },
         false, "all empty logs", nullptr, below1e9, 2},
        {"one metric below 1e9 s: only it is dropped",
         [&](PipelineEventGroup& g) {
             // The fourth content is "__name__", so the name tells which of the two metrics was
             // kept.
             metric(g, 999999999, 1)->SetName("early");
             metric(g, kTime, 2);
         },
         false, nullptr,
         [&](const zaq_logs::LogGroup& g, const std::string&) { EXPECT_EQ("m", oneLog(g).contents(3).value()); },
         below1e9, 1},
        {"metrics with several values or none are dropped",
         [&](PipelineEventGroup& g) {
             MetricEvent* multi = g.AddMetricEvent();
             multi->SetTimestamp(kTime);
             UntypedMultiDoubleValues values(multi);
             values.SetValue("a", UntypedMultiDoubleValue{UntypedValueMetricType::MetricTypeGauge, 1});
             multi->SetValue(std::move(values));
             // No value at all. Together with the multi-value metric above this makes the two
             // warnings the row expects.
             g.AddMetricEvent()->SetTimestamp(kTime);
             metric(g, kTime, 3)->SetName("kept");
         },
         false, nullptr,
         [&](const zaq_logs::LogGroup& g, const std::string&) {
             EXPECT_EQ("kept", oneLog(g).contents(3).value());
         },
         invalidType, 2},
        {"metric without tags: contents in order, empty labels",
         [&](PipelineEventGroup& g) { metric(g, kTime, 1.5); }, false, nullptr,
         [&](const zaq_logs::LogGroup& g, const std::string&) {
             const zaq_logs::Log log = oneLog(g);
             EXPECT_EQ(kTime, log.time());
             EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"__labels__", ""},
                                                                         {"__time_nano__", "1700000000"},
                                                                         {"__value__", "1.500000"},
                                                                         {"__name__", "m"}}),
                       Contents(log));
         },
         {}, 0},
        {"tags {b=1, a=2} and {a=2, b=1}: one labels text",
         [&](PipelineEventGroup& g) {
             // The same two tags in opposite order. Both must come out sorted by key, so that
             // equal tag sets give equal labels.
             MetricEvent* first = metric(g, kTime, 1);
             first->SetTag("b", "1");
             first->SetTag("a", "2");
             MetricEvent* second = metric(g, kTime, 1);
             second->SetTag("a", "2");
             second->SetTag("b", "1");
         },
         false, nullptr,
         [](const zaq_logs::LogGroup& g, const std::string&) {
             ASSERT_EQ(2, g.logs_size());
             EXPECT_EQ("a#$#2|b#$#1", g.logs(0).contents(0).value());
             EXPECT_EQ("a#$#2|b#$#1", g.logs(1).contents(0).value());
         },
         {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, since the warnings are counted from zero.
        mLog.Clear();
        SetNanosecondSwitch(c.nanosecondSwitch);
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        c.fill(group);
        ZAQEventGroupSerializer serializer(&mFlusher);
        // Preset so that a failing call can be seen to leave the caller's output alone.
        std::string output = "untouched";
        std::string error;
        const bool ok = serializer.DoSerialize(test::TakeBatch(group), output, error);
        if (c.error != nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(c.error, error);
            EXPECT_EQ("untouched", output);
        } else {
            ASSERT_TRUE(ok) << error;
            zaq_logs::LogGroup parsed;
            ASSERT_TRUE(parsed.ParseFromString(output));
            c.check(parsed, output);
        }
        if (c.warnings > 0) {
            EXPECT_EQ(c.warnings, mLog.Count(c.warning)) << mLog.All();
        }
        // Counts every captured line, so a row also fails when something unexpected is logged next
        // to the warnings it names.
        EXPECT_EQ(c.warnings, mLog.Lines().size()) << mLog.All();
    }
}

// "__time_nano__" follows the event, not the switch; Time_ns follows the switch, and
// is written after the contents of log and raw events only.
TEST_F(ZAQSerializerTest, NanosecondsAndTheSwitch) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "switch on" : "switch off");
        SetNanosecondSwitch(on);
        struct Row {
            const char* name;
            std::function<void(PipelineEventGroup&)> fill;
            const char* timeNano; // null: no metric
            bool timeNs;          // the Log gets Time_ns 123 (with the switch on)
        };
        // A metric of 12345678901 s and 7 ns becomes "12345678901" followed by "000000007": the
        // nanoseconds are padded to nine digits while the seconds keep their own length.
        const Row rows[] = {
            {"metric with nanoseconds: 19 digits",
             [](PipelineEventGroup& g) {
                 MetricEvent* m = g.AddMetricEvent();
                 m->SetTimestamp(kTime, 123);
                 m->SetValue(UntypedSingleValue{1});
             },
             "1700000000000000123", false},
            {"metric without: 10 digits",
             [](PipelineEventGroup& g) {
                 MetricEvent* m = g.AddMetricEvent();
                 m->SetTimestamp(kTime);
                 m->SetValue(UntypedSingleValue{1});
             },
             "1700000000", false},
            {"metric of an 11-digit second: as many digits as it has",
             [](PipelineEventGroup& g) {
                 MetricEvent* m = g.AddMetricEvent();
                 m->SetTimestamp(12345678901, 7);
                 m->SetValue(UntypedSingleValue{1});
             },
             "12345678901000000007", false},
            {"log with nanoseconds",
             [](PipelineEventGroup& g) {
                 LogEvent* log = g.AddLogEvent();
                 log->SetTimestamp(kTime, 123);
                 log->SetContent("k", "v");
             },
             nullptr, true},
            {"raw with nanoseconds",
             [](PipelineEventGroup& g) {
                 RawEvent* raw = g.AddRawEvent();
                 raw->SetTimestamp(kTime, 123);
                 raw->SetContent("line");
             },
             nullptr, true},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            PipelineEventGroup group(std::make_shared<SourceBuffer>());
            row.fill(group);
            std::string output;
            const zaq_logs::LogGroup parsed = SerializeAndParse(group, &output);
            ASSERT_EQ(1, parsed.logs_size());
            const zaq_logs::Log& log = parsed.logs(0);
            if (row.timeNano != nullptr) {
                // Index 1, because "__labels__" comes first even for a metric without tags.
                EXPECT_EQ("__time_nano__", log.contents(1).key());
                EXPECT_EQ(row.timeNano, log.contents(1).value());
            }
            // Both conditions are needed: the switch alone does not give a metric a Time_ns, and
            // nanoseconds in the event do not give one while the switch is off.
            const bool expectNs = on && row.timeNs;
            EXPECT_EQ(expectNs, log.has_time_ns());
            if (expectNs) {
                EXPECT_EQ(123U, log.time_ns());
                // The group has no tags, so the end of the output is the end of its single Log.
                // The field is one tag byte and four bytes with the lowest first; 123 is 0x7B.
                EXPECT_EQ(test::Bytes({0x25, 0x7B, 0x00, 0x00, 0x00}), output.substr(output.size() - 5))
                    << "the Log's last field";
            }
        }
    }
}

// Two spans, one with nearly everything left unset and one with every content filled. All thirteen
// contents are written in a fixed order even when they are empty, and the JSON texts are compared
// down to their tabs.
TEST_F(ZAQSerializerTest, SpanContents) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    // Shows the defaults: attributes without tags print as "null", while absent links and events
    // give an empty text.
    SpanEvent* bare = group.AddSpanEvent();
    bare->SetTimestamp(kTime);
    bare->SetStartTime(100);
    bare->SetEndTime(250);
    SpanEvent* full = group.AddSpanEvent();
    full->SetTimestamp(kTime);
    full->SetTraceId("t1");
    full->SetSpanId("s1");
    full->SetParentSpanId("p1");
    full->SetName("GET /");
    full->SetKind(SpanEvent::Kind::Client);
    full->SetStatus(SpanEvent::StatusCode::Error);
    full->SetTraceState("st");
    full->SetTag("a", "1");
    full->SetTag("shared", "span");
    // The same key as the span tag above, to show which of the two ends up in the attributes.
    full->SetScopeTag("shared", "scope");
    full->SetStartTime(300);
    // Before the start on purpose: 200 - 300 as unsigned 64-bit numbers is 2^64 - 100.
    full->SetEndTime(200);
    // Its trace state stays unset, and the expected JSON for the link has no entry for it.
    SpanEvent::SpanLink& link = full->AddLink();
    link.SetTraceId("t2");
    link.SetSpanId("s2");
    SpanEvent::InnerEvent& inner = full->AddEvent();
    inner.SetName("e");
    inner.SetTimestamp(5);

    const zaq_logs::LogGroup parsed = SerializeAndParse(group);
    ASSERT_EQ(2, parsed.logs_size());
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ((Pairs{{"traceId", ""},
                     {"spanId", ""},
                     {"parentSpanId", ""},
                     {"spanName", ""},
                     {"kind", "unspecified"},
                     {"statusCode", "UNSET"},
                     {"traceState", ""},
                     {"attributes", "null"},
                     {"links", ""},
                     {"events", ""},
                     {"startTime", "100"},
                     {"endTime", "250"},
                     {"duration", "150"}}),
              Contents(parsed.logs(0)));
    EXPECT_FALSE(parsed.logs(0).has_time_ns());
    EXPECT_EQ((Pairs{{"traceId", "t1"},
                     {"spanId", "s1"},
                     {"parentSpanId", "p1"},
                     {"spanName", "GET /"},
                     {"kind", "client"},
                     {"statusCode", "ERROR"},
                     {"traceState", "st"},
                     {"attributes", "{\n\t\"a\" : \"1\",\n\t\"shared\" : \"scope\"\n}"},
                     {"links", "[\n\t{\n\t\t\"spanId\" : \"s2\",\n\t\t\"traceId\" : \"t2\"\n\t}\n]"},
                     {"events", "[\n\t{\n\t\t\"name\" : \"e\",\n\t\t\"timestamp\" : 5\n\t}\n]"},
                     {"startTime", "300"},
                     {"endTime", "200"},
                     {"duration", "18446744073709551516"}}),
              Contents(parsed.logs(1)))
        << "a scope tag replaces the span tag of its key; the duration wraps as unsigned";
}

// The topic, source and machine tags become fields of their own and must not appear among the
// LogTags as well, so only two of the five tags are left there.
TEST_F(ZAQSerializerTest, GroupTagsAndTime) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    group.SetTag("__topic__", "topic");
    group.SetTag("__source__", "10.0.0.1");
    group.SetTag("__machine_uuid__", "uuid");
    group.SetTag("__pack_id__", "ABC-1");
    group.SetTag("host", "h");
    LogEvent* early = group.AddLogEvent();
    early->SetTimestamp(5);
    early->SetContent("k", "v");
    const zaq_logs::LogGroup parsed = SerializeAndParse(group);
    EXPECT_EQ("topic", parsed.topic());
    EXPECT_EQ("10.0.0.1", parsed.source());
    EXPECT_EQ("uuid", parsed.machineuuid());
    EXPECT_FALSE(parsed.has_category());
    ASSERT_EQ(2, parsed.logtags_size());
    EXPECT_EQ("__pack_id__", parsed.logtags(0).key());
    EXPECT_EQ("ABC-1", parsed.logtags(0).value());
    EXPECT_EQ("host", parsed.logtags(1).key());
    EXPECT_EQ(1U << 28, parsed.logs(0).time()) << "a Time below 2^28 is raised to it";
}

TEST_F(ZAQSerializerTest, SizeLimit) {
    // Builds a new group for each row, since the serializer is handed the batch made from it.
    auto batch = [] {
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        group.SetTag("__topic__", "t");
        LogEvent* log = group.AddLogEvent();
        log->SetTimestamp(kTime);
        log->SetContent(std::string(10, 'k'), "abc");
        return group;
    };
    ZAQEventGroupSerializer serializer(&mFlusher);
    // One Log of 27 bytes and a Topic of 3.
    struct Case {
        int32_t limit;
        bool ok;
        const char* error;
    };
    // The -1 row shows that the limit is compared as a signed number: taken as unsigned it would
    // be enormous and admit the group. Equality is allowed, as the row with 30 shows.
    const Case cases[] = {
        {30, true, ""},
        {29, false, "log group exceeds size limit\tgroup size: 30\tsize limit: 29"},
        {-1, false, "log group exceeds size limit\tgroup size: 30\tsize limit: -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        FLAGS_max_send_log_group_size = c.limit;
        PipelineEventGroup group = batch();
        std::string output;
        std::string error;
        EXPECT_EQ(c.ok, serializer.DoSerialize(test::TakeBatch(group), output, error));
        EXPECT_EQ(c.error, error);
        // A refused group leaves the output as empty as it was, so no partial message gets out.
        EXPECT_EQ(c.ok ? 30U : 0U, output.size());
    }
}

// DoSerializeSplit cuts a batch over the limit between events, each group with the
// batch's tags as the renewal leaves them; within the limit it gives DoSerialize's bytes.
TEST_F(ZAQSerializerTest, SplitCutsBetweenEvents) {
    // Logs of 27 bytes ("k" x10 = "abc"), and 28 with a value of four; a Topic of 3.
    const auto batch = [](const std::vector<std::string>& values) {
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        group.SetTag("__topic__", "t");
        for (const std::string& value : values) {
            LogEvent* log = group.AddLogEvent();
            log->SetTimestamp(kTime);
            log->SetContent(std::string(10, 'k'), value);
        }
        return group;
    };
    // A row gives the values of the Logs going in and how they must be spread over the groups.
    // With a limit of 57, two Logs and the topic fit exactly (27 + 27 + 3), so the third starts a
    // new group.
    struct Case {
        int32_t limit;
        std::vector<std::string> values;
        // The values of each group, the last being the output's.
        std::vector<std::vector<std::string>> groups;
        uint64_t refused;
        const char* error;
    };
    // 84 is 3 * 27 + 3, the whole batch. At 30 one Log fits per group, but the four-byte value
    // makes 28 + 3 = 31, so that event is refused alone and the ones around it are still written.
    // At 29 nothing fits.
    const Case cases[] = {
        {84, {"abc", "bcd", "cde"}, {{"abc", "bcd", "cde"}}, 0, ""},
        {57, {"abc", "bcd", "cde"}, {{"abc", "bcd"}, {"cde"}}, 0, ""},
        {30, {"abc", "bcd", "cde"}, {{"abc"}, {"bcd"}, {"cde"}}, 0, ""},
        {30, {"abc", "long", "cde"}, {{"abc"}, {"cde"}}, 1,
         "log group exceeds size limit\tgroup size: 31\tsize limit: 30"},
        {29, {"abc", "bcd"}, {}, 2, "log group exceeds size limit\tgroup size: 30\tsize limit: 29"},
    };
    ZAQEventGroupSerializer serializer(&mFlusher);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        FLAGS_max_send_log_group_size = c.limit;
        std::string whole;
        std::string error;
        PipelineEventGroup first = batch(c.values);
        // Serves as the reference for rows that need no cut; for the other rows the result is not
        // looked at.
        const bool wholeOk = serializer.DoSerialize(test::TakeBatch(first), whole, error);

        ZAQGroupSplit split;
        int renewals = 0;
        // Gives the topic "u" at the first renewal and "w" after it, so the topic of each group
        // tells how many renewals came before it. All the topics are one byte long, so the group
        // sizes stay as calculated.
        split.mRenewTags = [&renewals](BatchedEvents& cut) {
            cut.mTags.Insert("__topic__", ++renewals == 1 ? "u" : "w");
        };
        PipelineEventGroup group = batch(c.values);
        std::string output;
        error.clear();
        // Throws away the bytes counted for the whole batch above, so that the sum at the end
        // belongs to DoSerializeSplit alone.
        TakeSerializerOutBytes();
        // Succeeds as soon as one group could be written. In the row with the four-byte value it
        // returns true and still reports the refused event in error.
        EXPECT_EQ(!c.groups.empty(), serializer.DoSerializeSplit(test::TakeBatch(group), output, split, error));
        EXPECT_EQ(c.error, error);
        EXPECT_EQ(c.refused, split.mRefusedEvents);
        if (c.groups.size() == 1) {
            EXPECT_TRUE(wholeOk);
            EXPECT_EQ(whole, output) << "a batch within the limit is written as before";
        }
        std::vector<std::string> groups = split.mGroups;
        // Earlier groups are in mGroups and the last one is in output, so together they give the
        // order of the events. When every event was refused there is no last group to add.
        if (!c.groups.empty()) {
            groups.push_back(output);
        }
        ASSERT_EQ(c.groups.size(), groups.size());
        const char* topics[] = {"t", "u", "w"};
        for (size_t i = 0; i < groups.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_LE(groups[i].size(), static_cast<size_t>(c.limit));
            zaq_logs::LogGroup parsed;
            ASSERT_TRUE(parsed.ParseFromString(groups[i]));
            // In the row with a refused event the second group has topic "u", not "w": the refused
            // event used up no renewal.
            EXPECT_EQ(topics[i], parsed.topic());
            std::vector<std::string> values;
            for (const auto& log : parsed.logs()) {
                values.push_back(log.contents(0).value());
            }
            EXPECT_EQ(c.groups[i], values);
        }
        uint64_t written = 0;
        for (const std::string& g : groups) {
            written += g.size();
        }
        EXPECT_EQ(written, TakeSerializerOutBytes()) << "every group of a cut batch is counted";
    }
}

// With the debug flag on, a well-formed group must still be serialized and nothing may be logged.
TEST_F(ZAQSerializerTest, DebugCheckPassesACorrectGroup) {
    FLAGS_debug_zaq_serializer = true;
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    LogEvent* log = group.AddLogEvent();
    log->SetTimestamp(kTime);
    log->SetContent("k", "v");
    EXPECT_EQ(1, SerializeAndParse(group).logs_size());
    EXPECT_TRUE(mLog.Lines().empty()) << mLog.All();
}

// Several processing threads may send to one flusher: each call works in storage of
// its own thread, so concurrent calls give the bytes a lone call gives.
TEST_F(ZAQSerializerTest, ConcurrentCallsOnOneSerializer) {
    // Lives from before the threads start until after they are joined, as the handler it replaces
    // is shared by the whole process.
    QuietProtobuf quiet;
    ZAQEventGroupSerializer serializer(&mFlusher);
    // The seed alone fixes the bytes and so the batch.
    auto batchOf = [](uint8_t seed) {
        std::vector<uint8_t> bytes(4096);
        std::mt19937 random(seed);
        for (auto& b : bytes) {
            b = static_cast<uint8_t>(random());
        }
        test::ByteSource in(bytes.data(), bytes.size());
        return test::RandomBatch(in);
    };
    constexpr int kThreads = 4;
    std::vector<BatchedEvents> batches;
    std::vector<std::string> alone(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // Seeds whose batches give a group.
        for (uint8_t seed = static_cast<uint8_t>(t * 50);; ++seed) {
            BatchedEvents batch = batchOf(seed);
            std::string error;
            // Run on one thread, before any other exists, to get the bytes the concurrent calls
            // must repeat.
            if (serializer.DoSerialize(std::move(batch), alone[t], error)) {
                batches.push_back(std::move(batch));
                break;
            }
        }
    }
    // Chars and not bools: std::vector<bool> packs several flags into one word, so threads that
    // set neighbouring flags would race.
    std::vector<char> same(kThreads, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. Each thread uses its own
        // batch and flag and only reads alone, so the serializer is the one object they all work
        // on.
        threads.emplace_back([&, t] {
            std::string output;
            std::string error;
            for (int i = 0; i < 50; ++i) {
                if (!serializer.DoSerialize(std::move(batches[t]), output, error) || output != alone[t]) {
                    same[t] = 0;
                }
            }
        });
    }
    for (auto& thread : threads) {
        // All threads must have ended before their flags are read below.
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(same[t]) << "thread " << t;
    }
}

// Having no compressor and having type NONE give the same answer, while a value outside the known
// ones counts as LZ4.
TEST(ZAQCompressTypeTest, MapsTheCompressorType) {
    struct Case {
        const char* name;
        std::optional<CompressType> type;
        int32_t expected;
    };
    const Case cases[] = {
        {"no compressor", std::nullopt, zaq_logs::ZAQ_CMP_NONE},
        {"NONE", CompressType::NONE, zaq_logs::ZAQ_CMP_NONE},
        {"ZSTD", CompressType::ZSTD, zaq_logs::ZAQ_CMP_ZSTD},
        {"LZ4", CompressType::LZ4, zaq_logs::ZAQ_CMP_LZ4},
        {"unknown value", static_cast<CompressType>(7), zaq_logs::ZAQ_CMP_LZ4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, GetZaqCompressType(c.type));
    }
}

TEST_F(ZAQSerializerTest, PackageList) {
    // The rows hold plain pointers to these compressors, so both must stay alive until the last
    // serializer is gone.
    std::unique_ptr<Compressor> zstd = CompressorFactory::GetInstance()->CreateByType(CompressType::ZSTD);
    std::unique_ptr<Compressor> lz4 = CompressorFactory::GetInstance()->CreateByType(CompressType::LZ4);
    struct Case {
        const char* name;
        const Compressor* compressor;
        zaq_logs::ZaqCompressType type;
    };
    const Case cases[] = {
        {"without a compressor", nullptr, zaq_logs::ZAQ_CMP_NONE},
        {"Zstandard", zstd.get(), zaq_logs::ZAQ_CMP_ZSTD},
        {"LZ4", lz4.get(), zaq_logs::ZAQ_CMP_LZ4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZAQEventGroupListSerializer serializer(&mFlusher, c.compressor);
        std::string output = "stale";
        std::string error;
        // Unlike an empty batch, an empty list is no error. The old output must still be replaced,
        // here by nothing.
        ASSERT_TRUE(serializer.DoSerialize({}, output, error));
        EXPECT_EQ("", output) << "the encoding of an empty list";

        std::vector<CompressedLogGroup> groups;
        // The length is given explicitly because of the zero byte in the middle; without it the
        // string would stop after "first".
        groups.emplace_back(std::string("first\0bytes", 11), 100);
        groups.emplace_back(std::string(), 0);
        // The raw size is stored as a 32-bit number: 2^32 + 7 keeps only the 7, and 2^31 in the
        // next package turns negative. Both data lengths are over 127 and take two bytes.
        groups.emplace_back(std::string(300, 'z'), (uint64_t{1} << 32) + 7);
        groups.emplace_back(std::string(200, 'n'), uint64_t{1} << 31);
        // Filled before the groups are moved into the serializer, after which they may no longer
        // hold their data.
        zaq_logs::ZaqLogPackageList expected;
        for (const CompressedLogGroup& group : groups) {
            zaq_logs::ZaqLogPackage* package = expected.add_packages();
            package->set_data(group.mData);
            package->set_uncompress_size(static_cast<int32_t>(group.mRawSize));
            package->set_compress_type(c.type);
        }
        ASSERT_TRUE(serializer.DoSerialize(std::move(groups), output, error));
        EXPECT_TRUE(error.empty());
        EXPECT_EQ(expected.SerializeAsString(), output) << "the message's own bytes";
        zaq_logs::ZaqLogPackageList parsed;
        ASSERT_TRUE(parsed.ParseFromString(output));
        ASSERT_EQ(4, parsed.packages_size());
        EXPECT_EQ(std::string("first\0bytes", 11), parsed.packages(0).data());
        EXPECT_EQ(100, parsed.packages(0).uncompress_size());
        EXPECT_EQ("", parsed.packages(1).data());
        EXPECT_EQ(std::string(300, 'z'), parsed.packages(2).data());
        EXPECT_EQ(7, parsed.packages(2).uncompress_size()) << "the low 32 bits";
        for (const auto& package : parsed.packages()) {
            EXPECT_TRUE(package.has_compress_type()) << "written also when 0";
            EXPECT_EQ(c.type, package.compress_type());
        }
    }
}

} // namespace ferrow
