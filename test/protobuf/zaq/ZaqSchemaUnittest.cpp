// Wire bytes of the log-group, buffer-meta, checkpoint and metric messages. Any drift
// of a field number, type or label changes these bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protobuf/zaq/checkpoint.pb.h"
#include "protobuf/zaq/ferrow_buffer_meta.pb.h"
#include "protobuf/zaq/metric.pb.h"
#include "protobuf/zaq/zaq_logs.pb.h"
#include "test/support/ProtoBytes.h"

namespace ferrow {

namespace {

using test::Bytes;
using test::Serialize;

// Sets just the three fields a buffer meta needs to parse. Tests add optional fields on top or
// clear one to make it incomplete.
zaq_logs::FerrowBufferMeta CompleteMeta() {
    zaq_logs::FerrowBufferMeta meta;
    meta.set_project("p");
    meta.set_region("r");
    meta.set_tessuid("t");
    return meta;
}

// Fills a range checkpoint with small distinct numbers, so each takes a single varint byte and a
// swapped field would show in the expected bytes.
ferrow::RangeCheckpointPB CompleteRange() {
    ferrow::RangeCheckpointPB range;
    range.set_hash_key("k");
    range.set_sequence_id(1);
    range.set_read_offset(2);
    range.set_read_length(3);
    range.set_update_time(4);
    range.set_committed(true);
    return range;
}

} // namespace

// Compares each message with hand-written bytes. A tag byte is the field number times eight plus
// the wire type, so 0x12 is field 2, length-delimited.
TEST(ZaqSchemaTest, GoldenBytes) {
    zaq_logs::LogGroup empty;
    zaq_logs::Log withNanos;
    withNanos.set_time(1);
    // Setting zero explicitly makes the field present, so it is written: tag 0x25 is field 4 as
    // fixed32, followed by four zero bytes. The message below, which never sets it, ends after
    // 0x08 0x01.
    withNanos.set_time_ns(0);
    zaq_logs::Log withoutNanos;
    withoutNanos.set_time(1);
    zaq_logs::LogGroup group;
    auto* log = group.add_logs();
    // Takes five varint bytes, 0x80 0xe2 0xcf 0xaa 0x06. With its tag that is 6 bytes, and the
    // content adds 2 + 6, giving the log's length of 0x0e.
    log->set_time(1700000000);
    auto* content = log->add_contents();
    content->set_key("k");
    content->set_value("v");
    group.set_category("c");
    group.set_topic("t");
    group.set_source("s");
    group.set_machineuuid("m");
    auto* tag = group.add_logtags();
    tag->set_key("a");
    // An empty but set value still costs two bytes, 0x12 0x00, which brings the tag's length to 5.
    tag->set_value("");
    zaq_logs::ZaqLogPackage package;
    package.set_data("x");
    package.set_uncompress_size(0);
    package.set_compress_type(zaq_logs::ZAQ_CMP_NONE);
    zaq_logs::ZaqLogPackage negative;
    negative.set_data("");
    // A negative value is sign-extended to 64 bits before varint encoding, hence nine 0xff bytes
    // and a final 0x01.
    negative.set_uncompress_size(-1);
    zaq_logs::FerrowBufferMeta meta = CompleteMeta();
    meta.set_compresstype(zaq_logs::ZAQ_CMP_ZSTD);
    meta.set_telemetrytype(zaq_logs::ZAQ_TELEMETRY_TYPE_APM_TRACES);
    meta.set_endpointmode(zaq_logs::CUSTOM);
    meta.set_subpath("/x");
    ferrow::RangeCheckpointPB range = CompleteRange();
    // Replaces the 4 from CompleteRange, so field 5 grows from one value byte to ten while its
    // neighbours stay the same.
    range.set_update_time(-1);
    ferrow::PrimaryCheckpointPB primary;
    primary.set_concurrency(8);
    // 1024 no longer fits in seven bits and becomes 0x80 0x08.
    primary.set_sig_size(1024);
    primary.set_sig_hash(1);
    primary.set_real_path("/a");
    quorl::Metric metric;
    // Time is set first but is field 2, so it comes out after accessid, field 1: output follows
    // field numbers, not the order of the setters.
    metric.set_time(5);
    metric.set_accessid(1);
    // The nested entry has a key and no value; its two bytes, 0x0a 0x00, are expected even though
    // such an entry does not parse.
    metric.add_contextgroup()->set_key("");

    struct Case {
        const char* name;
        const google::protobuf::Message* message;
        std::string bytes;
    } cases[] = {
        {"an empty log group is zero bytes", &empty, ""},
        {"Time_ns 0 is written as a fixed 32-bit value", &withNanos, Bytes({0x08, 0x01, 0x25, 0x00, 0x00, 0x00, 0x00})},
        {"unset Time_ns is absent", &withoutNanos, Bytes({0x08, 0x01})},
        {"log group fields in number order", &group,
         Bytes({0x0a, 0x0e, 0x08, 0x80, 0xe2, 0xcf, 0xaa, 0x06, 0x12, 0x06, 0x0a, 0x01, 'k',  0x12, 0x01, 'v',
                0x12, 0x01, 'c',  0x1a, 0x01, 't',  0x22, 0x01, 's',  0x2a, 0x01, 'm',  0x32, 0x05, 0x0a,
                0x01, 'a',  0x12, 0x00})},
        {"package with compression none keeps 0x18 0x00", &package,
         Bytes({0x0a, 0x01, 'x', 0x10, 0x00, 0x18, 0x00})},
        {"negative uncompress_size takes ten bytes", &negative,
         Bytes({0x0a, 0x00, 0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
        {"buffer meta", &meta,
         Bytes({0x0a, 0x01, 'p', 0x12, 0x01, 'r', 0x1a, 0x01, 't', 0x40, 0x03, 0x48, 0x03, 0x50, 0x02, 0x62, 0x02,
                '/', 'x'})},
        {"range checkpoint with a negative update time", &range,
         Bytes({0x0a, 0x01, 'k',  0x10, 0x01, 0x18, 0x02, 0x20, 0x03, 0x28, 0xff, 0xff, 0xff,
                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x30, 0x01})},
        {"primary checkpoint", &primary,
         Bytes({0x08, 0x08, 0x10, 0x80, 0x08, 0x18, 0x01, 0x32, 0x02, '/', 'a'})},
        {"metric", &metric, Bytes({0x08, 0x01, 0x10, 0x05, 0x3a, 0x02, 0x0a, 0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bytes, Serialize(*c.message));
    }
}

// Serializing never checks required fields; parsing does, at any depth.
TEST(ZaqSchemaTest, RequiredFieldsAreEnforcedByParsing) {
    // The first log is complete, so parsing fails only if the check reaches every element of the
    // repeated field.
    zaq_logs::LogGroup secondLogWithoutTime;
    secondLogWithoutTime.add_logs()->set_time(1);
    secondLogWithoutTime.add_logs();
    zaq_logs::LogGroup tagWithoutValue;
    tagWithoutValue.add_logtags()->set_key("k");
    zaq_logs::LogGroup contentWithoutKey;
    auto* log = contentWithoutKey.add_logs();
    log->set_time(1);
    log->add_contents()->set_value("v");
    // Required means present, not non-empty: this tag parses although both strings are empty.
    zaq_logs::LogGroup emptyKeyAndValue;
    auto* tag = emptyKeyAndValue.add_logtags();
    tag->set_key("");
    tag->set_value("");
    zaq_logs::ZaqLogPackageList packageWithoutData;
    packageWithoutData.add_packages()->set_uncompress_size(3);
    zaq_logs::FerrowBufferMeta metaWithoutTessuid = CompleteMeta();
    metaWithoutTessuid.clear_tessuid();
    ferrow::PrimaryCheckpointPB primaryWithoutHash;
    primaryWithoutHash.set_concurrency(1);
    primaryWithoutHash.set_sig_size(1);
    ferrow::RangeCheckpointPB rangeWithoutCommitted = CompleteRange();
    // Clearing differs from setting false: a false value would still be written and satisfy the
    // check, while a cleared field is missing from the bytes.
    rangeWithoutCommitted.clear_committed();
    quorl::Metric metricWithoutTime;
    metricWithoutTime.set_metricname("m");
    quorl::Metric metricWithOnlyTime;
    metricWithOnlyTime.set_time(1);
    // The missing value sits two levels down, in a context entry of a metric of the group, and
    // must still fail the whole parse.
    quorl::MetricGroup contextWithoutValue;
    auto* metric = contextWithoutValue.add_metrics();
    metric->set_time(1);
    metric->add_contextgroup()->set_key("k");

    struct Case {
        const char* name;
        const google::protobuf::Message* message;
        bool parses;
    } cases[] = {
        {"second log without Time", &secondLogWithoutTime, false},
        {"tag without Value", &tagWithoutValue, false},
        {"content without Key", &contentWithoutKey, false},
        {"empty key and value are present", &emptyKeyAndValue, true},
        {"package without data", &packageWithoutData, false},
        {"buffer meta without tessuid", &metaWithoutTessuid, false},
        {"complete buffer meta", nullptr, true},
        {"primary checkpoint without sig_hash", &primaryWithoutHash, false},
        {"range checkpoint without committed", &rangeWithoutCommitted, false},
        {"metric without Time", &metricWithoutTime, false},
        {"metric with only Time", &metricWithOnlyTime, true},
        {"metric context without Value", &contextWithoutValue, false},
    };
    // Stands in for the table row whose message pointer is null.
    zaq_logs::FerrowBufferMeta completeMeta = CompleteMeta();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const google::protobuf::Message& message = c.message != nullptr ? *c.message : completeMeta;
        std::string bytes = Serialize(message);
        // New() makes an empty message of the same concrete type, which lets one loop handle every
        // schema; the caller owns the result.
        std::unique_ptr<google::protobuf::Message> parsed(message.New());
        EXPECT_EQ(c.parses, parsed->ParseFromString(bytes));
    }
    // Zero bytes are an empty, complete log group.
    zaq_logs::LogGroup empty;
    EXPECT_TRUE(empty.ParseFromString(""));
    EXPECT_EQ(0, empty.logs_size());
}

// Data written by a newer schema must pass through unchanged. The rows put the unrecognised field
// last, because that is where it is written back, so input and output can be compared byte for
// byte.
TEST(ZaqSchemaTest, UnknownValuesSurviveARoundTrip) {
    struct Case {
        const char* name;
        // Only a source for New(): default instances live as long as the program and are not
        // modified here.
        const google::protobuf::Message* prototype;
        std::string bytes;
    } cases[] = {
        {"enum value outside ZaqCompressType", &zaq_logs::ZaqLogPackage::default_instance(),
         Bytes({0x0a, 0x01, 'x', 0x18, 0x07})},
        {"unknown field number in a log group", &zaq_logs::LogGroup::default_instance(),
         Bytes({0x1a, 0x01, 't', 0x48, 0x2a})},
        {"unknown telemetry type in a buffer meta", &zaq_logs::FerrowBufferMeta::default_instance(),
         Bytes({0x0a, 0x01, 'p', 0x12, 0x01, 'r', 0x1a, 0x01, 't', 0x48, 0x09})},
        {"unknown field in a range checkpoint", &ferrow::RangeCheckpointPB::default_instance(),
         Serialize(CompleteRange()) + Bytes({0x3a, 0x02, 'z', 'z'})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<google::protobuf::Message> parsed(c.prototype->New());
        ASSERT_TRUE(parsed->ParseFromString(c.bytes));
        // In the first row, 0x18 0x07 is compression type 7, which the enum does not define; it
        // must reappear after the data field.
        EXPECT_EQ(c.bytes, Serialize(*parsed));
    }

    zaq_logs::ZaqLogPackage package;
    // Here the unknown value comes before the data, so the round trip keeps both fields but swaps
    // their order.
    ASSERT_TRUE(package.ParseFromString(Bytes({0x18, 0x07, 0x0a, 0x01, 'x'})));
    // A proto2 parser puts an undefined enum number among the unknown fields, so the field reads
    // as unset. Code that needs to tell an unknown compression from an absent one cannot rely on
    // this accessor alone.
    EXPECT_FALSE(package.has_compress_type());
    // Unknown values are written after the known fields.
    EXPECT_EQ(Bytes({0x0a, 0x01, 'x', 0x18, 0x07}), Serialize(package));
}

} // namespace ferrow
