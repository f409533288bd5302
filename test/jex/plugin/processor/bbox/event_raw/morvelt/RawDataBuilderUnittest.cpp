/*
 * Builds binary event records and checks them against known bytes or by decoding them again.
 * Accepted records mostly go through BuildAndDecode, which compares size and capacity with a size
 * worked out by hand; refused ones go through ExpectRefused, which also checks that the caller's
 * pointer is left alone. The parameter count and the record size are tested on both sides of their
 * limits, and copy faults are raised either while a parameter is added or while the record is
 * built.
 */
#include "jex/plugin/processor/bbox/event_raw/morvelt/RawDataBuilder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "jex/plugin/processor/bbox/event_raw/decoded/plimsett/Plimsett.h"
#include "jex/plugin/processor/bbox/event_raw/morvelt/EncodedParam.h"
#include "test/jex/plugin/processor/bbox/event_raw/RawDataBytes.h"
#include "test/jex/plugin/processor/bbox/event_raw/RawEventWriter.h"
#include "test/support/BoundedCopyFault.h"

namespace ferrow::bbox::EventRaw {

using test::bbox::Bytes;
using test::bbox::Held;

namespace {

// Builds, then decodes what was built; the decoder must find it valid.
std::unique_ptr<Plimsett> BuildAndDecode(const RawDataBuilder& builder, uint64_t expectedSize) {
    std::shared_ptr<RawData> record;
    // A refused build ends in a null result instead of a fatal assertion, because the ASSERT
    // macros need a function that returns void; the callers assert on the pointer.
    EXPECT_TRUE(builder.Build(record));
    if (record == nullptr) {
        return nullptr;
    }
    EXPECT_EQ(expectedSize, record->GetSize());
    EXPECT_EQ(expectedSize, record->GetCapacity());
    auto decoder = std::make_unique<Plimsett>(record->GetData(), record->GetSize());
    EXPECT_TRUE(decoder->IsValid());
    return decoder;
}

// Starting from a non-null pointer makes a reset or replaced output visible, not just a wrong
// return value.
void ExpectRefused(const RawDataBuilder& builder) {
    auto sentinel = std::make_shared<RawData>();
    std::shared_ptr<RawData> out = sentinel;
    EXPECT_FALSE(builder.Build(out));
    EXPECT_EQ(sentinel, out);
}

} // namespace

TEST(RawDataBuilderTest, WritesTheExampleRecord) {
    RawDataBuilder builder;
    builder.AppendValue(std::make_shared<UnsignedVarintEncodedParam<uint64_t>>("n", 300))
        .AppendDomain("cam")
        .AppendName("boot")
        .AppendType(2)
        .AppendTimeStamp(100)
        .AppendTimeZone("+0800")
        .AppendPid(10)
        .AppendTid(11)
        .AppendId(42);
    std::shared_ptr<RawData> record;
    ASSERT_TRUE(builder.Build(record));
    // The example's bytes, but for the key's length, which the builder tags 1.
    Bytes expected = test::bbox::ExampleRecord();
    // Offset 88 is the first byte after size, header and count. The check makes sure the patch
    // hits the length 1 of key "n", which becomes 0x41, that is 0x40 plus 1.
    ASSERT_EQ(0x01, expected[88]);
    expected[88] = 0x41;
    EXPECT_EQ(expected, Held(*record));
}

TEST(RawDataBuilderTest, ParameterCountLimit) {
    RawDataBuilder builder;
    // Values 0 to 31 take one byte and 32 to 137 take two, so the record comes to 88 + 552 + 106 =
    // 746 bytes.
    for (int i = 0; i < 138; ++i) {
        builder.AppendValue(std::make_shared<UnsignedVarintEncodedParam<uint64_t>>("k", i));
    }
    // Key "k" (2 bytes), type byte and a one- or two-byte value.
    std::unique_ptr<Plimsett> decoder = BuildAndDecode(builder, 88 + 138 * 4 + (138 - 32));
    ASSERT_NE(nullptr, decoder);
    EXPECT_EQ(138U, decoder->GetAllCustomizedValues().size());

    builder.AppendValue(std::make_shared<UnsignedVarintEncodedParam<uint64_t>>("k", 138));
    ExpectRefused(builder);
}

TEST(RawDataBuilderTest, RecordSizeLimit) {
    // 88 bytes of size, header and count; the key "s" in 2, the type byte, and a
    // length of three bytes (values below 2^19) before the text.
    const size_t fill = static_cast<size_t>(kRawEventMaxTotalSize) - 88 - 2 - 1 - 3;
    RawDataBuilder largest;
    largest.AppendValue(std::make_shared<StringEncodedParam>("s", std::string(fill, 'x')));
    std::unique_ptr<Plimsett> decoder = BuildAndDecode(largest, static_cast<uint64_t>(kRawEventMaxTotalSize));
    ASSERT_NE(nullptr, decoder);
    ASSERT_EQ(1U, decoder->GetAllCustomizedValues().size());
    std::string value;
    ASSERT_TRUE(decoder->GetAllCustomizedValues()[0]->AsString(value));
    EXPECT_EQ(fill, value.size());

    RawDataBuilder tooLarge;
    tooLarge.AppendValue(std::make_shared<StringEncodedParam>("s", std::string(fill + 1, 'x')));
    ExpectRefused(tooLarge);

    // With trace information the same parameter no longer fits.
    largest.AppendTraceFlag(1);
    ExpectRefused(largest);
}

TEST(RawDataBuilderTest, TraceInformationOnlyWhenATraceFieldIsSet) {
    RawDataBuilder plain;
    plain.AppendLog(9).AppendUid(3);
    std::unique_ptr<Plimsett> decoder = BuildAndDecode(plain, 88);
    ASSERT_NE(nullptr, decoder);
    EXPECT_EQ(0, decoder->GetHeader().flags & kRawEventTraceInfoFlag);
    EXPECT_EQ(3U, static_cast<uint32_t>(decoder->GetHeader().uid));

    RawDataBuilder traced;
    traced.AppendPSpanId(7).AppendType(3);
    // The trace information costs 17 bytes: 105 instead of 88.
    decoder = BuildAndDecode(traced, 105);
    ASSERT_NE(nullptr, decoder);
    EXPECT_EQ(7U, static_cast<uint32_t>(decoder->GetTraceInfo().parentSpanId));
    // Type 3 appears in the flags as 2, beside the trace bit.
    EXPECT_EQ(kRawEventTraceInfoFlag | 2, static_cast<int>(decoder->GetHeader().flags));
    EXPECT_TRUE(decoder->GetAllCustomizedValues().empty());
}

TEST(RawDataBuilderTest, ParameterThatFailedToEncodeRefusesTheRecord) {
    RawDataBuilder builder;
    {
        // The fault ends with this block, so the later copies work and the refusal must come from
        // a failure the builder remembered.
        test::ScopedBoundedCopyFault fault(2);
        builder.AppendValue(std::make_shared<StringEncodedParam>("key", "value"));
    }
    builder.AppendValue(std::make_shared<StringEncodedParam>("other", "value"));
    ExpectRefused(builder);
}

TEST(RawDataBuilderTest, FailedWriteRefusesTheRecord) {
    RawDataBuilder builder;
    builder.AppendValue(std::make_shared<StringEncodedParam>("key", "value"));
    // Raised after the parameter was added, so the copy that fails belongs to Build.
    test::ScopedBoundedCopyFault fault(3);
    ExpectRefused(builder);
}

} // namespace ferrow::bbox::EventRaw
