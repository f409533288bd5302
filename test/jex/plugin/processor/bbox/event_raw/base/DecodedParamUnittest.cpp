/*
 * Checks the typed parameter classes that read one value out of a byte buffer. Each is built from
 * the whole buffer, its size, the absolute offset of the value and a key; Decode reads the value
 * and moves the offset past it, and the value is then fetched through the accessor of its kind.
 * One table runs the eight classes over good and cut inputs, and the other tests cover the
 * accessors and the step from one parameter to the next by offset.
 */
#include "jex/plugin/processor/bbox/event_raw/base/DecodedParam.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jex/plugin/processor/bbox/event_raw/base/RawDataDecoder.h"
#include "test/jex/plugin/processor/bbox/event_raw/RawEventWriter.h"
#include "test/jex/plugin/processor/bbox/event_raw/ValueParamText.h"

namespace ferrow::bbox::EventRaw {

using test::bbox::Array;
using test::bbox::Bytes;
using test::bbox::Float32;
using test::bbox::Float64;
using test::bbox::Text;
using test::bbox::ValueOf;
using test::bbox::Varint;
using test::bbox::Zigzag;

namespace {

using Factory = std::function<std::unique_ptr<DecodedParam>(const Bytes&, uint64_t offset)>;

// Hides the concrete class so that one table can hold all kinds. The parameter is given a pointer
// into the caller's vector, which the tests keep alive as long as the parameter.
template <typename T>
Factory Make() {
    return [](const Bytes& bytes, uint64_t offset) {
        return std::make_unique<T>(bytes.data(), bytes.size(), offset, "key");
    };
}

// The number of bytes added here is the offset 3 that the test passes to the factory and adds to
// the expected length, so these must change together.
Bytes Prefixed(Bytes value) {
    // Three unrelated bytes before the value, so that offsets are not all from 0.
    Bytes out{0xAA, 0xBB, 0xCC};
    test::bbox::Put(out, value);
    return out;
}

} // namespace

TEST(DecodedParamTest, DecodeReadsTheValueAndMovesPastIt) {
    struct Case {
        const char* name;
        Factory make;
        Bytes value;
        bool ok;
        // Checked after a failed Decode too: the accessor still has to answer then, with an empty
        // string for a cut string and with the elements read so far for a cut array.
        std::string shown;
        uint64_t length; // bytes consumed when ok
    };
    // 2C 09 holds 12 + (9 << 5) = 300, which zigzag turns into 150. The mixed floating array takes
    // 1 count byte, 9 bytes for the binary64 and 5 for the binary32, so 15. 0x43 announces 3
    // elements: the cut string array keeps "a" and an empty string, shown as [a,]. The huge count
    // is 2^64 - 1 with one element byte behind it; 5 is kept and the next read fails, so the count
    // must not be taken as a size to allocate.
    const Case cases[] = {
        {"unsigned 2C 09", Make<UnsignedVarintDecodedParam>(), {0x2C, 0x09}, true, "300", 2},
        {"signed 2C 09", Make<SignedVarintDecodedParam>(), {0x2C, 0x09}, true, "150", 2},
        {"floating length 4", Make<FloatingNumberDecodedParam>(), Float32(1.25F), true, "1.25", 5},
        {"floating length 8", Make<FloatingNumberDecodedParam>(), Float64(-2.5), true, "-2.5", 9},
        {"string of length 0", Make<StringDecodedParam>(), Text(""), true, "\"\"", 1},
        {"string", Make<StringDecodedParam>(), Text("abc"), true, "\"abc\"", 4},
        {"string cut", Make<StringDecodedParam>(), {0x04, 'a'}, false, "\"\"", 0},
        {"unsigned array of 0", Make<UnsignedVarintDecodedArrayParam>(), Array({}), true, "[]", 1},
        {"unsigned array",
         Make<UnsignedVarintDecodedArrayParam>(),
         Array({Varint(1), Varint(300)}),
         true,
         "[1,300]",
         4},
        {"unsigned array cut keeps its prefix",
         Make<UnsignedVarintDecodedArrayParam>(),
         Bytes{0x43, 0x01, 0x02, 0x20},
         false,
         "[1,2]",
         0},
        {"signed array",
         Make<SignedVarintDecodedArrayParam>(),
         Array({Zigzag(-1), Zigzag(-150)}),
         true,
         "[-1,-150]",
         4},
        {"floating array",
         Make<FloatingNumberDecodedArrayParam>(),
         Array({Float64(1.5), Float32(2)}),
         true,
         "[1.5,2]",
         15},
        {"floating array with a bad length",
         Make<FloatingNumberDecodedArrayParam>(),
         Bytes{0x42, 0x48, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0x45},
         false,
         "[1.5]",
         0},
        {"string array keeps its prefix",
         Make<StringDecodedArrayParam>(),
         Bytes{0x43, 0x01, 'a', 0x00, 0x02, 'b'},
         false,
         "[a,]",
         0},
        {"count cut", Make<StringDecodedArrayParam>(), Bytes{0x60}, false, "[]", 0},
        {"huge count, few bytes",
         Make<UnsignedVarintDecodedArrayParam>(),
         Bytes{0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x05},
         false,
         "[5]",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = Prefixed(c.value);
        auto param = c.make(bytes, 3);
        EXPECT_EQ(c.ok, param->Decode());
        EXPECT_EQ(c.shown, ValueOf(*param));
        EXPECT_EQ("key", param->GetKey());
        if (c.ok) {
            // The offset is absolute, hence the prefix in the sum; where a failed Decode leaves it
            // is not checked.
            EXPECT_EQ(3 + c.length, param->GetOffset());
        }
    }
}

// Decode is not called here, so which accessor answers depends on the class alone.
TEST(DecodedParamTest, OnlyTheAccessorOfTheKindAnswers) {
    const Bytes bytes{0x01};
    struct Case {
        Factory make;
        DataCodedType type;
    };
    const Case cases[] = {
        {Make<UnsignedVarintDecodedParam>(), DataCodedType::UNSIGNED_VARINT},
        {Make<UnsignedVarintDecodedArrayParam>(), DataCodedType::UNSIGNED_VARINT_ARRAY},
        {Make<SignedVarintDecodedParam>(), DataCodedType::SIGNED_VARINT},
        {Make<SignedVarintDecodedArrayParam>(), DataCodedType::SIGNED_VARINT_ARRAY},
        {Make<FloatingNumberDecodedParam>(), DataCodedType::FLOATING_NUMBER},
        {Make<FloatingNumberDecodedArrayParam>(), DataCodedType::FLOATING_NUMBER_ARRAY},
        {Make<StringDecodedParam>(), DataCodedType::STRING},
        {Make<StringDecodedArrayParam>(), DataCodedType::STRING_ARRAY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        auto param = c.make(bytes, 0);
        EXPECT_EQ(c.type, param->GetDataCodedType());
        // None of the presets is zero or empty, so an accessor that writes just a default value is
        // noticed as well.
        uint64_t u = 7;
        int64_t i = 7;
        double d = 7;
        std::string s = "7";
        std::vector<uint64_t> uv{7};
        std::vector<int64_t> iv{7};
        std::vector<double> dv{7};
        std::vector<std::string> sv{"7"};
        // The position in this list is the number of the matching DataCodedType, since the loop
        // below compares k with the enum value. Both lists and the enum must keep the same order.
        const bool answered[] = {param->AsUint64(u),
                                 param->AsUint64Vec(uv),
                                 param->AsInt64(i),
                                 param->AsInt64Vec(iv),
                                 param->AsDouble(d),
                                 param->AsDoubleVec(dv),
                                 param->AsString(s),
                                 param->AsStringVec(sv)};
        const bool untouched[] = {u == 7,
                                  uv == std::vector<uint64_t>{7},
                                  i == 7,
                                  iv == std::vector<int64_t>{7},
                                  d == 7,
                                  dv == std::vector<double>{7},
                                  s == "7",
                                  sv == std::vector<std::string>{"7"}};
        for (size_t k = 0; k < 8; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(k == static_cast<size_t>(c.type), answered[k]);
            // The matching accessor must overwrite its 7 even though nothing was decoded; the
            // other seven must leave theirs.
            EXPECT_EQ(k != static_cast<size_t>(c.type), untouched[k]);
        }
    }
}

TEST(DecodedParamTest, VectorAccessorReplacesWhatTheOutputHeld) {
    const Bytes bytes = Array({Float64(1.5), Float64(-1)});
    FloatingNumberDecodedArrayParam param(bytes.data(), bytes.size(), 0, "v");
    ASSERT_TRUE(param.Decode());
    // Three old elements against two decoded ones: appending, or writing over the front only,
    // would leave a wrong length.
    std::vector<double> out{9, 9, 9};
    ASSERT_TRUE(param.AsDoubleVec(out));
    EXPECT_EQ((std::vector<double>{1.5, -1}), out);
}

TEST(DecodedParamTest, OffsetOfTheFirstIsWhereTheSecondKeyBegins) {
    Bytes bytes = Text("first");
    bytes.push_back(test::bbox::TypeByte(test::bbox::kUnsignedCode));
    test::bbox::Put(bytes, Varint(300));
    test::bbox::Put(bytes, Text("second"));
    bytes.push_back(test::bbox::TypeByte(test::bbox::kStringCode));
    test::bbox::Put(bytes, Text("value"));

    // The first key takes bytes 0 to 5 and its type byte is 6, so the value begins at 7; 300 takes
    // two bytes, which puts the second key at 9.
    UnsignedVarintDecodedParam first(bytes.data(), bytes.size(), 7, "first");
    ASSERT_TRUE(first.Decode());
    uint64_t pos = first.GetOffset();
    EXPECT_EQ(9U, pos);
    std::string key;
    ASSERT_TRUE(RawDataDecoder::StringValueDecoded(bytes.data(), bytes.size(), pos, key));
    EXPECT_EQ("second", key);
    // Reading the key's 1 + 6 bytes moved pos from 9 to 16, the type byte, so the value begins at
    // 17. Its 6 bytes end at 23, the size of the buffer.
    StringDecodedParam second(bytes.data(), bytes.size(), pos + 1, key);
    ASSERT_TRUE(second.Decode());
    EXPECT_EQ(bytes.size(), second.GetOffset());
    EXPECT_EQ("\"value\"", ValueOf(second));
}

} // namespace ferrow::bbox::EventRaw
