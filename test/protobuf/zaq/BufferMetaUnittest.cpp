/*
 * Checks how a serialized buffer meta is read back and how raw meta bytes are rendered for a log
 * line. StoredMeta produces the bytes of a good record, and the table rows leave them alone, clear
 * fields first or append raw field bytes. ParseStoredBufferMeta must then accept, complete or
 * refuse the result. Appending works because a protobuf message is a plain sequence of tagged
 * fields, so extra ones can simply follow.
 */
#include "protobuf/zaq/BufferMeta.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrow {

namespace {

// A meta as the writer leaves it, before `adjust` changes it.
std::string StoredMeta(void (*adjust)(zaq_logs::FerrowBufferMeta&)) {
    zaq_logs::FerrowBufferMeta meta;
    meta.set_project("proj");
    meta.set_region("region-1");
    meta.set_tessuid("1234");
    meta.set_logstore("store");
    meta.set_datatype(1);
    meta.set_rawsize(100);
    meta.set_shardhashkey("");
    meta.set_compresstype(zaq_logs::ZAQ_CMP_ZSTD);
    meta.set_telemetrytype(zaq_logs::ZAQ_TELEMETRY_TYPE_METRICS);
    meta.set_endpoint("cn.example.com");
    meta.set_subpath("");
    if (adjust != nullptr) {
        adjust(meta);
    }
    std::string out;
    // The partial form skips the required-field check, so a row can clear tessuid and still get
    // bytes to parse.
    meta.SerializePartialToString(&out);
    return out;
}

} // namespace

TEST(BufferMetaTest, ParseStoredBufferMeta) {
    struct Case {
        const char* name;
        std::string stored;
        bool ok;
        // These defaults only fill the refused rows, whose loop pass ends before the values are
        // compared.
        zaq_logs::ZaqCompressType compression = zaq_logs::ZAQ_CMP_NONE;
        zaq_logs::ZaqTelemetryType telemetry = zaq_logs::ZAQ_TELEMETRY_TYPE_LOGS;
        const char* endpoint = "";
    } cases[] = {
        {"as written", StoredMeta(nullptr), true, zaq_logs::ZAQ_CMP_ZSTD, zaq_logs::ZAQ_TELEMETRY_TYPE_METRICS,
         "cn.example.com"},
        {"absent fields are completed",
         StoredMeta([](zaq_logs::FerrowBufferMeta& m) {
             m.clear_compresstype();
             m.clear_telemetrytype();
             m.clear_endpoint();
         }),
         true, zaq_logs::ZAQ_CMP_LZ4, zaq_logs::ZAQ_TELEMETRY_TYPE_LOGS, ""},
        {"unknown telemetry type counts as logs",
         StoredMeta([](zaq_logs::FerrowBufferMeta& m) { m.clear_telemetrytype(); }) + std::string("\x48\x09", 2),
         true, zaq_logs::ZAQ_CMP_ZSTD, zaq_logs::ZAQ_TELEMETRY_TYPE_LOGS, "cn.example.com"},
        {"any endpoint mode changes nothing", StoredMeta(nullptr) + std::string("\x50\x07", 2), true,
         zaq_logs::ZAQ_CMP_ZSTD, zaq_logs::ZAQ_TELEMETRY_TYPE_METRICS, "cn.example.com"},
        {"unknown compression makes the record unreadable",
         StoredMeta([](zaq_logs::FerrowBufferMeta& m) { m.clear_compresstype(); }) + std::string("\x40\x09", 2),
         false},
        {"an unknown compression after a known one still refuses",
         StoredMeta(nullptr) + std::string("\x40\x09", 2), false},
        {"missing tessuid", StoredMeta([](zaq_logs::FerrowBufferMeta& m) { m.clear_tessuid(); }), false},
        {"broken bytes", std::string("\x0a\x10pro", 5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zaq_logs::FerrowBufferMeta meta;
        // A stale value is planted so that the test fails if parsing merges into the old message
        // or leaves it uncleared on refusal.
        meta.set_logstore("left over from the previous record");
        ASSERT_EQ(c.ok, ParseStoredBufferMeta(c.stored, meta));
        if (!c.ok) {
            // A refused record leaves nothing behind for the next one.
            EXPECT_EQ(0u, meta.ByteSizeLong());
            continue;
        }
        EXPECT_EQ("proj", meta.project());
        EXPECT_EQ("store", meta.logstore());
        EXPECT_EQ(c.compression, meta.compresstype());
        EXPECT_EQ(c.telemetry, meta.telemetrytype());
        // Presence is checked apart from the value: a record stored without an endpoint must come
        // back with one set to the empty string.
        EXPECT_TRUE(meta.has_endpoint());
        EXPECT_EQ(c.endpoint, meta.endpoint());
        // This also covers the row that appends 0x50 0x07, which is field 10 with value 7.
        EXPECT_FALSE(meta.has_endpointmode());
    }
}

TEST(BufferMetaTest, LoggedBytesAreHexAndBounded) {
    EXPECT_EQ("", BufferMetaForLog(""));
    // The explicit length keeps the zero byte, which would otherwise end the string after 0x0a.
    EXPECT_EQ("0a00ff7f", BufferMetaForLog(std::string("\x0a\x00\xff\x7f", 4)));
    std::string logged = BufferMetaForLog(std::string(300, '\x01'));
    // 300 bytes would need 600 hex digits; 512 are kept, covering the first 256 bytes, and the
    // 14-character suffix gives the full size.
    EXPECT_EQ(512u + 14u, logged.size());
    EXPECT_EQ("0101", logged.substr(0, 4));
    EXPECT_EQ("...(300 bytes)", logged.substr(512));
}

} // namespace ferrow
