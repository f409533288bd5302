/*
 * Checks the static readers of RawDataDecoder on hand-written bytes. Each reader takes the buffer,
 * its total size, a position and an output; on success it moves the position past what it read, on
 * failure it returns false. RunReads drives the tables for the varint, floating and string readers
 * and starts each case from a preset output, so that an unwanted write shows. The value-type byte
 * and the null and end-of-buffer inputs have tests of their own.
 */
#include "jex/plugin/processor/bbox/event_raw/base/RawDataDecoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "test/jex/plugin/processor/bbox/event_raw/RawEventWriter.h"

namespace ferrow::bbox::EventRaw {

using test::bbox::Bytes;

namespace {

// One read: the bytes form the whole record; `ok` false means the output stays at
// its preset and the position is not checked.
template <typename T>
struct ReadCase {
    const char* name;
    Bytes bytes;
    uint64_t pos;
    bool ok;
    T value;
    // An absolute position, not the number of bytes read: the case that starts at 1 and reads two
    // bytes ends at 3.
    uint64_t endPos;
};

template <typename T>
void RunReads(bool (*read)(const uint8_t*, uint64_t, uint64_t&, T&), const std::vector<ReadCase<T>>& cases, T preset) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t pos = c.pos;
        T out = preset;
        // A wrong result ends the whole table and not just this case, because ASSERT returns from
        // RunReads.
        ASSERT_EQ(c.ok, read(c.bytes.data(), c.bytes.size(), pos, out));
        if (c.ok) {
            EXPECT_EQ(c.value, out);
            EXPECT_EQ(c.endPos, pos);
        } else {
            EXPECT_EQ(preset, out);
        }
    }
}

const uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Gives n + 2 bytes. 3F, eight FF and 07 carry 5 + 8 * 7 + 3 = 64 value bits, all ones, in ten
// bytes; with nine FF there is an eleventh byte, which the reader must refuse.
Bytes Repeat(uint8_t first, uint8_t byte, size_t n, uint8_t last) {
    Bytes out{first};
    out.insert(out.end(), n, byte);
    out.push_back(last);
    return out;
}

} // namespace

// The first byte carries five value bits, the continuation flag in bit 5 and the tag above it;
// later bytes carry seven value bits. So 2C 09 is 12 + (9 << 5) = 300, and 32 is the first value
// to need a second byte.
TEST(RawDataDecoderTest, UnsignedVarint) {
    RunReads<uint64_t>(&RawDataDecoder::UnsignedVarintValueDecoded,
                       {
                           {"2C 09 is 300, two bytes", {0x2C, 0x09}, 0, true, 300, 2},
                           {"tag bits ignored: 45 is 5", {0x45}, 0, true, 5, 1},
                           {"31 in one byte", {0x1F}, 0, true, 31, 1},
                           {"32 in two", {0x20, 0x01}, 0, true, 32, 2},
                           {"read at a position inside the record", {0xAA, 0x2C, 0x09, 0xBB}, 1, true, 300, 3},
                           {"largest value in ten bytes", Repeat(0x3F, 0xFF, 8, 0x07), 0, true, kMax, 10},
                           {"continuation on the last byte of the record", {0x20}, 0, false, 0, 0},
                           {"continuation runs off the record", {0x2C, 0x89}, 0, false, 0, 0},
                           {"an eleventh byte", Repeat(0x3F, 0xFF, 9, 0x01), 0, false, 0, 0},
                       },
                       uint64_t{77});
}

// The unsigned value is unfolded by zigzag: an even n gives n / 2, an odd n gives -(n + 1) / 2. 2B
// 09 is 299 and gives -150, while 2C 09 is 300 and gives 150.
TEST(RawDataDecoderTest, SignedVarint) {
    RunReads<int64_t>(&RawDataDecoder::SignedVarintValueDecoded,
                      {
                          {"00 is 0", {0x00}, 0, true, 0, 1},
                          {"01 is -1", {0x01}, 0, true, -1, 1},
                          {"02 is 1", {0x02}, 0, true, 1, 1},
                          {"05 is -3", {0x05}, 0, true, -3, 1},
                          {"2B 09 is -150", {0x2B, 0x09}, 0, true, -150, 2},
                          {"2C 09 is 150", {0x2C, 0x09}, 0, true, 150, 2},
                          {"all ones is the smallest value",
                           Repeat(0x3F, 0xFF, 8, 0x07),
                           0,
                           true,
                           std::numeric_limits<int64_t>::min(),
                           10},
                          {"value bits only: 0B is -6", {0x0B}, 0, true, -6, 1},
                          {"continuation at the end", {0x2B, 0x89}, 0, false, 0, 0},
                      },
                      int64_t{77});
}

// A varint length comes first, and only 4 and 8 are accepted. The case with 7 bytes left is 8
// bytes long in all, so a check of the length against the total size alone would let it through.
// 20 7F is a length of 127 << 5 = 4064.
TEST(RawDataDecoderTest, FloatingNumber) {
    RunReads<double>(&RawDataDecoder::FloatingNumberValueDecoded,
                     {
                         {"length 4 widens binary32", test::bbox::Float32(1.25F), 0, true, 1.25, 5},
                         {"length 8 reads binary64", test::bbox::Float64(0.1), 0, true, 0.1, 9},
                         {"length without tag", {0x04, 0x00, 0x00, 0xC0, 0x3F}, 0, true, 1.5, 5},
                         {"length 0", {0x40}, 0, false, 0, 0},
                         {"length 5", {0x45, 1, 2, 3, 4, 5}, 0, false, 0, 0},
                         {"length 8 with 7 bytes left", {0x48, 1, 2, 3, 4, 5, 6, 7}, 0, false, 0, 0},
                         {"length larger than the record", {0x20, 0x7F}, 0, false, 0, 0},
                     },
                     77.0);
}

// A length of 0 succeeds and moves the position but leaves the output alone, so a caller that
// reuses a string has to empty it first. The text with a zero byte needs its explicit length,
// because a plain literal would end there. The last case declares 2^30 - 1 bytes.
TEST(RawDataDecoderTest, String) {
    RunReads<std::string>(&RawDataDecoder::StringValueDecoded,
                          {
                              {"three bytes", test::bbox::Text("abc"), 0, true, "abc", 4},
                              {"length 0 leaves the output as it was", {0x00}, 0, true, "preset", 1},
                              {"bytes kept as they are",
                               test::bbox::Text(std::string("\0\xff", 2)),
                               0,
                               true,
                               std::string("\0\xff", 2),
                               3},
                              {"length larger than the bytes left", {0x05, 'a', 'b'}, 0, false, "", 0},
                              {"length larger than the record", Bytes{0x3F, 0xFF, 0xFF, 0xFF, 0x0F}, 0, false, "", 0},
                          },
                          std::string("preset"));
}

TEST(RawDataDecoderTest, EveryReaderFailsOnNullBytesAndAtTheEnd) {
    // 01 is a good varint, a string length with one byte behind it and a value type, so those
    // readers have only the null pointer or the bounds to refuse.
    const Bytes bytes{0x01, 0x01};
    struct Reader {
        const char* name;
        bool (*read)(const uint8_t*, uint64_t, uint64_t&);
    };
    const Reader readers[] = {
        {"unsigned",
         [](const uint8_t* d, uint64_t s, uint64_t& p) {
             uint64_t out = 0;
             return RawDataDecoder::UnsignedVarintValueDecoded(d, s, p, out);
         }},
        {"signed",
         [](const uint8_t* d, uint64_t s, uint64_t& p) {
             int64_t out = 0;
             return RawDataDecoder::SignedVarintValueDecoded(d, s, p, out);
         }},
        {"floating",
         [](const uint8_t* d, uint64_t s, uint64_t& p) {
             double out = 0;
             return RawDataDecoder::FloatingNumberValueDecoded(d, s, p, out);
         }},
        {"string",
         [](const uint8_t* d, uint64_t s, uint64_t& p) {
             std::string out;
             return RawDataDecoder::StringValueDecoded(d, s, p, out);
         }},
        {"value type",
         [](const uint8_t* d, uint64_t s, uint64_t& p) {
             ParamValueType out;
             return RawDataDecoder::ValueTypeDecoded(d, s, p, out);
         }},
    };
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.name);
        uint64_t pos = 0;
        EXPECT_FALSE(r.read(nullptr, 2, pos));
        pos = 2;
        EXPECT_FALSE(r.read(bytes.data(), 2, pos));
        // Beyond the end, a check on size - pos would wrap around: 2 - 3 in uint64_t is a huge
        // number.
        pos = 3;
        EXPECT_FALSE(r.read(bytes.data(), 2, pos));
        // The total size bounds the read, not the bytes behind it.
        pos = 0;
        EXPECT_FALSE(r.read(bytes.data(), 0, pos));
    }
}

// Bit 0 is the array flag and bits 1-4 are the type code: 0x13 is an array of code 9. 0xF1 gives
// code 8, its top three bits ignored. 0x1A gives code 13 and the read still succeeds, so judging
// the code is left to the caller.
TEST(RawDataDecoderTest, ValueTypeByte) {
    struct Case {
        uint8_t byte;
        bool array;
        ValueType type;
    };
    const Case cases[] = {
        {0x10, false, ValueType::INT64},
        {0x13, true, ValueType::UINT64},
        {0x18, false, ValueType::STRING},
        {0x19, true, ValueType::STRING},
        {0xF1, true, ValueType::INT64},
        {0x1A, false, static_cast<ValueType>(13)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        const Bytes bytes{0xAA, c.byte};
        uint64_t pos = 1;
        ParamValueType out;
        ASSERT_TRUE(RawDataDecoder::ValueTypeDecoded(bytes.data(), bytes.size(), pos, out));
        EXPECT_EQ(2U, pos);
        EXPECT_EQ(c.byte, out.byte);
        EXPECT_EQ(c.array, out.IsArray());
        EXPECT_EQ(c.type, out.GetValueType());
    }
}

} // namespace ferrow::bbox::EventRaw
