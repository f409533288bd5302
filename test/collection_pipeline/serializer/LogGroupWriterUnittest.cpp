/*
 * Pins the bytes of a log group piece by piece. Hand-written byte strings are compared with what
 * the write functions append to a std::string and with what the size functions predict, because a
 * length prefix goes out before its body and has to be known in advance. The string output then
 * serves as the reference for WireCursor, at exact and too small sizes and at the lengths where
 * copying or length encoding changes. The last test checks the size arithmetic and the varint
 * lengths on their own.
 */
#include "collection_pipeline/serializer/LogGroupWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "models/PipelineEventGroup.h"
#include "test/support/ProtoBytes.h"

namespace ferrow {

namespace {

using test::Bytes;

// Ten bytes, so its length prefix is 0x0A. With the value "abc" a content body is 1 + 1 + 10 + 1 +
// 1 + 3 = 17 bytes (0x11), and the whole field is 19 with its own tag and length.
const std::string kKey10 = "0123456789";

} // namespace

// Each row writes one piece and names its bytes and the size the size pass gives it.
TEST(LogGroupWriterTest, GoldenBytes) {
    // The rows below reach these events through captured pointers, so the group has to live until
    // the loop over the cases has ended.
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    MetricEvent* tagged = group.AddMetricEvent();
    // The tags are set in key order already, so the expected text "a#$#2|b#$#1" does not depend on
    // any sorting. It is 5 + 1 + 5 = 11 bytes (0x0B).
    tagged->SetTag("a", "2");
    tagged->SetTag("b", "1");
    MetricEvent* untagged = group.AddMetricEvent();
    MetricEvent* stamped = group.AddMetricEvent();
    stamped->SetTimestamp(1700000000, 123);
    MetricEvent* seconds = group.AddMetricEvent();
    seconds->SetTimestamp(1700000000);
    MetricEvent* eleven = group.AddMetricEvent();
    // Eleven digits of seconds plus nine of nanoseconds make 20 (0x14), so the length prefix
    // cannot be a constant 10 or 19.
    eleven->SetTimestamp(10000000000, 5);
    MetricEvent* longNs = group.AddMetricEvent();
    // More than one second's worth of nanoseconds: 1234567890 modulo 1e9 leaves 234567890, and the
    // seconds are not carried up.
    longNs->SetTimestamp(1700000000, 1234567890);

    // A varint holds 7 bits per byte: 127 is the last length that fits one byte, 128 the first
    // that needs two, and 16384 (2^14) the first that needs three.
    const std::string s127(127, 'x');
    const std::string s128(128, 'x');
    const std::string s16384(16384, 'x');
    struct Case {
        const char* name;
        std::function<void(std::string&)> write;
        std::string bytes;
        uint64_t size; // what the size functions give for the piece
    };
    const Case cases[] = {
        {"content, 10-byte key and 3-byte value",
         [&](std::string& out) { SerializeLogContent(out, kKey10, "abc"); },
         Bytes({0x12, 0x11, 0x0A, 0x0A}) + kKey10 + Bytes({0x12, 0x03}) + "abc", GetLogContentSize(10, 3)},
        {"Log holding only that content",
         [&](std::string& out) {
             // The header states the length of what follows it, so the size pass has to run first.
             // It leaves 6 bytes of Time plus 19 of content, 25 (0x19), in body; the returned
             // total would be too large for the header.
             uint64_t body = 0;
             GetLogSize(GetLogContentSize(10, 3), false, body);
             SerializeLogHeader(out, body);
             // Time is raised to at least 2^28, and from there up to 2^32 - 1 a varint takes five
             // bytes. The field is therefore six bytes for any second, which is why GetLogSize
             // needs no time argument.
             SerializeLogTime(out, 1700000000);
             SerializeLogContent(out, kKey10, "abc");
         },
         Bytes({0x0A, 0x19, 0x08, 0x80, 0xE2, 0xCF, 0xAA, 0x06, 0x12, 0x11, 0x0A, 0x0A}) + kKey10
             + Bytes({0x12, 0x03}) + "abc",
         [] {
             // GetLogSize reports the body through a reference, so the row needs a local variable
             // and a lambda called on the spot. The result is 1 + 1 + 25 = 27.
             uint64_t body = 0;
             return GetLogSize(GetLogContentSize(10, 3), false, body);
         }()},
        {"Time 1700000000", [](std::string& out) { SerializeLogTime(out, 1700000000); },
         Bytes({0x08, 0x80, 0xE2, 0xCF, 0xAA, 0x06}), 6},
        {"Time 0 written as 2^28", [](std::string& out) { SerializeLogTime(out, 0); },
         Bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x01}), 6},
        {"Time 2^32 - 1", [](std::string& out) { SerializeLogTime(out, 0xFFFFFFFF); },
         Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 6},
        {"Time_ns 123", [](std::string& out) { SerializeLogTimeNs(out, 123); },
         Bytes({0x25, 0x7B, 0x00, 0x00, 0x00}), 5},
        {"Time_ns, four bytes low first", [](std::string& out) { SerializeLogTimeNs(out, 0x01020304); },
         Bytes({0x25, 0x04, 0x03, 0x02, 0x01}), 5},
        {"zero-length value", [](std::string& out) { SerializeLogContent(out, "k", ""); },
         Bytes({0x12, 0x05, 0x0A, 0x01, 'k', 0x12, 0x00}), GetLogContentSize(1, 0)},
        {"length 127: one byte", [&](std::string& out) { SerializeLogGroupTopic(out, s127); },
         Bytes({0x1A, 0x7F}) + s127, GetStringFieldSize(127)},
        {"length 128: two bytes", [&](std::string& out) { SerializeLogGroupSource(out, s128); },
         Bytes({0x22, 0x80, 0x01}) + s128, GetStringFieldSize(128)},
        {"length 16384: three bytes", [&](std::string& out) { SerializeLogGroupMachineUUID(out, s16384); },
         Bytes({0x2A, 0x80, 0x80, 0x01}) + s16384, GetStringFieldSize(16384)},
        {"log tag", [](std::string& out) { SerializeLogGroupTag(out, "__pack_id__", "A-1"); },
         Bytes({0x32, 0x12, 0x0A, 0x0B}) + "__pack_id__" + Bytes({0x12, 0x03}) + "A-1", GetLogTagSize(11, 3)},
        {"content with a 128-byte value: the body takes two bytes",
         [&](std::string& out) { SerializeLogContent(out, "k", s128); },
         Bytes({0x12, 0x86, 0x01, 0x0A, 0x01, 'k', 0x12, 0x80, 0x01}) + s128, GetLogContentSize(1, 128)},
        {"labels of tags a=2, b=1",
         [&](std::string& out) { SerializeMetricLabels(out, *tagged, GetMetricLabelsSize(*tagged)); },
         Bytes({0x12, 0x19, 0x0A, 0x0A}) + "__labels__" + Bytes({0x12, 0x0B}) + "a#$#2|b#$#1",
         GetLogContentSize(10, GetMetricLabelsSize(*tagged))},
        {"labels of a metric without tags", [&](std::string& out) { SerializeMetricLabels(out, *untagged, 0); },
         Bytes({0x12, 0x0E, 0x0A, 0x0A}) + "__labels__" + Bytes({0x12, 0x00}), GetLogContentSize(10, 0)},
        {"time nano with nanoseconds: 19 digits", [&](std::string& out) { SerializeMetricTimeNano(out, *stamped); },
         Bytes({0x12, 0x24, 0x0A, 0x0D}) + "__time_nano__" + Bytes({0x12, 0x13}) + "1700000000000000123",
         GetLogContentSize(13, GetMetricTimeNanoSize(*stamped))},
        {"time nano without: 10 digits", [&](std::string& out) { SerializeMetricTimeNano(out, *seconds); },
         Bytes({0x12, 0x1B, 0x0A, 0x0D}) + "__time_nano__" + Bytes({0x12, 0x0A}) + "1700000000",
         GetLogContentSize(13, GetMetricTimeNanoSize(*seconds))},
        {"time nano of an 11-digit second: 20 digits, length as written",
         [&](std::string& out) { SerializeMetricTimeNano(out, *eleven); },
         Bytes({0x12, 0x25, 0x0A, 0x0D}) + "__time_nano__" + Bytes({0x12, 0x14}) + "10000000000000000005",
         GetLogContentSize(13, GetMetricTimeNanoSize(*eleven))},
        {"time nano keeps the last nine nanosecond digits",
         [&](std::string& out) { SerializeMetricTimeNano(out, *longNs); },
         Bytes({0x12, 0x24, 0x0A, 0x0D}) + "__time_nano__" + Bytes({0x12, 0x13}) + "1700000000234567890",
         GetLogContentSize(13, GetMetricTimeNanoSize(*longNs))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "prefix";
        c.write(out);
        EXPECT_EQ("prefix" + c.bytes, out) << "appended, nothing cleared";
        // Compared with the golden bytes and not with out, so a wrong size is reported even when
        // the written bytes are wrong in the same way.
        EXPECT_EQ(c.bytes.size(), c.size) << "the size pass agrees with the bytes";
    }
}

// A cursor writes what a string gets, whether it was sized to the bytes or too short
// (it grows then).
TEST(LogGroupWriterTest, CursorWritesWhatTheStringGets) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    MetricEvent* metric = group.AddMetricEvent();
    metric->SetTag("a", "2");
    metric->SetTimestamp(1700000000, 123);
    const std::string s200(200, 'v');
    // Generic over the output, so one list of calls runs for both std::string and WireCursor and
    // the two cannot drift apart.
    auto write = [&](auto& out) {
        // The 300 is only a number to encode, in two length bytes; nothing parses this output, so
        // it need not match the fields after it.
        SerializeLogHeader(out, 300);
        SerializeLogTime(out, 1700000000);
        SerializeLogContent(out, kKey10, s200);
        SerializeLogTimeNs(out, 7);
        SerializeMetricLabels(out, *metric, GetMetricLabelsSize(*metric));
        SerializeMetricTimeNano(out, *metric);
        SerializeLogGroupTopic(out, "topic");
        SerializeLogGroupTag(out, "k", "v");
    };
    std::string expected;
    write(expected);
    // The exact size needs no growth; 1 and 0 make the cursor grow in the middle of writing, where
    // bytes already written must survive.
    for (size_t size : {expected.size(), size_t{1}, size_t{0}}) {
        SCOPED_TRACE(size);
        std::string written = "old bytes, overwritten";
        WireCursor cursor(written, size);
        write(cursor);
        // The string is compared only after Finish, when it must end at the last byte written,
        // with neither old contents nor spare room left over.
        cursor.Finish();
        EXPECT_EQ(expected, written);
    }
}

// Short keys and values are copied by words of their own: every length around those
// words' sizes reaches the cursor whole, neighbours untouched.
TEST(LogGroupWriterTest, CursorCopiesFieldsOfEveryShortLength) {
    // Forty different characters, from 'A' to 'h', so a byte copied from or to the wrong place
    // changes the result.
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text.push_back(static_cast<char>('A' + i));
    }
    for (size_t keySize = 0; keySize <= 20; ++keySize) {
        for (size_t valueSize = 0; valueSize <= 40; ++valueSize) {
            SCOPED_TRACE(std::to_string(keySize) + " key bytes, " + std::to_string(valueSize) + " value bytes");
            const StringView key(text.data() + 3, keySize);
            // The value ends exactly where the text ends: with valueSize 5 it covers offsets 35 to
            // 39. The key starts at offset 3 instead, so the two are cut from different places.
            const StringView value(text.data() + 40 - valueSize, valueSize);
            std::string expected;
            SerializeLogContent(expected, key, value);
            SerializeLogGroupTopic(expected, value);
            std::string written;
            WireCursor cursor(written, expected.size());
            SerializeLogContent(cursor, key, value);
            // The topic starts right where the content ended, so a copy that wrote past its field,
            // or left the position wrong, would show here.
            SerializeLogGroupTopic(cursor, value);
            cursor.Finish();
            EXPECT_EQ(expected, written);
        }
    }
}

// Pairs whose three lengths all fit one byte are written by a path of their own: on both
// sides of where the body reaches 128 bytes, the cursor writes what the string gets and
// the size pass gives its length.
TEST(LogGroupWriterTest, PairsAroundOneByteLengths) {
    const std::string text(200, 'k');
    const std::string other(200, 'v');
    // With one-byte lengths the body is the sum plus 4: a sum of 123 gives 127, still a one-byte
    // length, and 124 gives 128, which needs two. Keys or values of 128 bytes need a two-byte
    // length of their own.
    for (size_t keySize : {0, 1, 60, 122, 123, 124, 127, 128}) {
        for (size_t sum : {122, 123, 124, 125, 126, 127, 128}) {
            // Without this the unsigned subtraction below would wrap to a huge value size. A key
            // of 127 bytes, for instance, runs only with the sums 127 and 128.
            if (sum < keySize) {
                continue;
            }
            const size_t valueSize = sum - keySize;
            SCOPED_TRACE(std::to_string(keySize) + " key bytes, " + std::to_string(valueSize) + " value bytes");
            const StringView key(text.data(), keySize);
            const StringView value(other.data(), valueSize);
            std::string expected;
            SerializeLogContent(expected, key, value);
            std::string written;
            WireCursor cursor(written, expected.size());
            SerializeLogContent(cursor, key, value);
            cursor.Finish();
            EXPECT_EQ(expected, written);
            EXPECT_EQ(expected.size(), GetLogContentSize(keySize, valueSize));
        }
    }
}

// Checks the arithmetic without writing a Log. The body is the contents plus 6 for Time, and 5
// more with Time_ns; the total adds the tag and the length. The body argument is overwritten on
// each call, not added to: 25 becomes 30, not 55.
TEST(LogGroupWriterTest, SizeFunctions) {
    uint64_t body = 0;
    EXPECT_EQ(27U, GetLogSize(19, false, body));
    EXPECT_EQ(25U, body);
    EXPECT_EQ(32U, GetLogSize(19, true, body)) << "Time_ns adds five bytes";
    EXPECT_EQ(30U, body);
    EXPECT_EQ(1U + 2 + 206, GetLogSize(200, false, body)) << "a body of 206 takes a two-byte length";

    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    MetricEvent* metric = group.AddMetricEvent();
    EXPECT_EQ(0U, GetMetricLabelsSize(*metric));
    metric->SetTag("key", "value");
    // Three key bytes, three for "#$#" and five value bytes. The second tag adds one "|" and 2 + 3
    // + 0 bytes, so an empty value still costs its separator.
    EXPECT_EQ(11U, GetMetricLabelsSize(*metric));
    metric->SetTag("k2", "");
    EXPECT_EQ(11U + 1 + 5, GetMetricLabelsSize(*metric));

    // Varint lengths at every boundary of 7 bits, as written.
    const uint64_t values[] = {0,          1,          127,        128,        16383,      16384,
                               2097151,    2097152,    268435455,  268435456,  4294967295, 4294967296,
                               34359738367, 34359738368};
    // AppendVarint is the reference for VarintSize. 34359738367 (2^35 - 1) is the last value of
    // five bytes, and the one after it takes six.
    for (uint64_t v : values) {
        SCOPED_TRACE(v);
        std::string out;
        loggroup::AppendVarint(out, v);
        EXPECT_EQ(out.size(), loggroup::VarintSize(v));
    }
}

} // namespace ferrow
