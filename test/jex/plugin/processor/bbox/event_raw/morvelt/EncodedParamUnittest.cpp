/*
 * Checks the encoded parameters from three sides: the exact bytes they produce, what the matching
 * decoded classes read back from those bytes, and which typed accessors answer for each kind. The
 * byte tests call EncodeValue for the value alone, while the read-back test calls Encode, which
 * puts the key and a type byte in front. The last test makes one bounded copy after another fail
 * and checks that encoding stops right there.
 */
#include "jex/plugin/processor/bbox/event_raw/morvelt/EncodedParam.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "jex/plugin/processor/bbox/event_raw/base/DecodedParam.h"
#include "jex/plugin/processor/bbox/event_raw/base/RawDataDecoder.h"
#include "test/jex/plugin/processor/bbox/event_raw/RawDataBytes.h"
#include "test/jex/plugin/processor/bbox/event_raw/RawEventWriter.h"
#include "test/jex/plugin/processor/bbox/event_raw/ValueParamText.h"
#include "test/support/BoundedCopyFault.h"

namespace ferrow::bbox::EventRaw {

using test::bbox::Bytes;
using test::bbox::Float64;
using test::bbox::Held;
using test::bbox::ValueOf;
using test::bbox::Varint;

namespace {

using Unsigned = UnsignedVarintEncodedParam<uint64_t>;
using UnsignedArray = UnsignedVarintEncodedArrayParam<uint64_t>;
using Signed = SignedVarintEncodedParam<int64_t>;
using SignedArray = SignedVarintEncodedArrayParam<int64_t>;
using Double = FloatingNumberEncodedParam<double>;
using DoubleArray = FloatingNumberEncodedArrayParam<double>;

// Joins the parts in order with nothing between them, for expected values made of a count and
// several encoded elements.
Bytes Concat(std::vector<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        test::bbox::Put(out, part);
    }
    return out;
}

// Each element equals its index, so the encoded bytes show which elements were kept and in what
// order.
std::vector<uint64_t> Numbers(size_t count) {
    std::vector<uint64_t> numbers(count);
    for (size_t i = 0; i < count; ++i) {
        numbers[i] = i;
    }
    return numbers;
}

} // namespace

// The first byte of a number holds five value bits, 0x20 for "more follows" and the tag from 0x40
// up; later bytes hold seven bits each. 300 has low five bits 12, giving 0x2C, and 300 >> 5 is 9,
// giving 0x09. Signed values are zigzag mapped first: -150 becomes 299, which gives 0x2B, 0x09.
// Lengths and counts carry tag 1, so a two-character string starts with 0x42.
TEST(EncodedParamTest, ValueBytes) {
    struct Case {
        const char* name;
        std::shared_ptr<EncodedParam> param;
        Bytes value;
    };
    // Starts with the count header: 32 no longer fits in five bits, so the header takes two bytes,
    // 0x60 and 0x01. The elements 0 to 31 follow with one byte each.
    Bytes thirtyTwo = Varint(32, 1);
    // The header must state the shortened count of 100, not the 150 elements given; otherwise a
    // reader would expect elements that are not there.
    Bytes firstHundred = Varint(100, 1);
    for (uint64_t i = 0; i < 150; ++i) {
        if (i < 32) {
            test::bbox::Put(thirtyTwo, Varint(i));
        }
        if (i < 100) {
            test::bbox::Put(firstHundred, Varint(i));
        }
    }
    const Case cases[] = {
        {"31 in one byte", std::make_shared<Unsigned>("k", 31), {0x1F}},
        {"32 in two bytes", std::make_shared<Unsigned>("k", 32), {0x20, 0x01}},
        {"300", std::make_shared<Unsigned>("k", 300), {0x2C, 0x09}},
        {"largest unsigned in ten bytes",
         std::make_shared<Unsigned>("k", std::numeric_limits<uint64_t>::max()),
         {0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
        {"-1 as the varint of 1", std::make_shared<Signed>("k", -1), {0x01}},
        {"-150", std::make_shared<Signed>("k", -150), {0x2B, 0x09}},
        {"most negative in ten bytes",
         std::make_shared<Signed>("k", std::numeric_limits<int64_t>::min()),
         {0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
        {"double: length 8 with tag 1, then binary64", std::make_shared<Double>("k", -2.5), Float64(-2.5)},
        {"string: length with tag 1", std::make_shared<StringEncodedParam>("k", "ab"), {0x42, 'a', 'b'}},
        {"empty string", std::make_shared<StringEncodedParam>("k", ""), {0x40}},
        {"empty unsigned array", std::make_shared<UnsignedArray>("k", std::vector<uint64_t>{}), {0x40}},
        {"empty signed array", std::make_shared<SignedArray>("k", std::vector<int64_t>{}), {0x40}},
        {"empty double array", std::make_shared<DoubleArray>("k", std::vector<double>{}), {0x40}},
        {"empty string array", std::make_shared<StringEncodedArrayParam>("k", std::vector<std::string>{}), {0x40}},
        {"32 elements: the count in two bytes", std::make_shared<UnsignedArray>("k", Numbers(32)), thirtyTwo},
        {"150 elements keep the first 100", std::make_shared<UnsignedArray>("k", Numbers(150)), firstHundred},
        {"signed elements", std::make_shared<SignedArray>("k", std::vector<int64_t>{-1, 1}), {0x42, 0x01, 0x02}},
        {"double elements",
         std::make_shared<DoubleArray>("k", std::vector<double>{0.5, 2}),
         Concat({Varint(2, 1), Float64(0.5), Float64(2)})},
        {"string elements",
         std::make_shared<StringEncodedArrayParam>("k", std::vector<std::string>{"a", ""}),
         {0x42, 0x41, 'a', 0x40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EncodeValue leaves out the key and the type byte, so the expected bytes start directly
        // with the value.
        EXPECT_TRUE(c.param->EncodeValue());
        EXPECT_EQ(c.value, Held(c.param->GetRawData()));
    }
}

// Encodes a parameter, then walks the bytes as a reader would: key, type byte, value. In the table
// an array's type byte is that of its scalar plus one, for example 0x12 and 0x13 for unsigned. The
// rows include an empty key, both 64-bit extremes and a 40-character element, whose length needs a
// two-byte header.
TEST(EncodedParamTest, DecodedTwinReadsBackKeyTypeAndValue) {
    using Twin = std::function<std::unique_ptr<DecodedParam>(const Bytes&, uint64_t offset, std::string key)>;
    // Builds a factory for one decoded class, so the table can name a class per row. A lambda's
    // template argument cannot be deduced from an empty parameter list, hence the explicit
    // operator()<T>() calls.
    auto twin = []<typename T>() -> Twin {
        return [](const Bytes& bytes, uint64_t offset, std::string key) {
            return std::make_unique<T>(bytes.data(), bytes.size(), offset, std::move(key));
        };
    };
    struct Case {
        std::shared_ptr<EncodedParam> param;
        uint8_t typeByte;
        Twin makeTwin;
        // Expected text for both sides: the decoded value and the value the encoder still holds
        // are compared with it.
        std::string shown;
    };
    const Case cases[] = {
        {std::make_shared<Unsigned>("u", 300), 0x12, twin.operator()<UnsignedVarintDecodedParam>(), "300"},
        {std::make_shared<UnsignedArray>("ua", std::vector<uint64_t>{1, std::numeric_limits<uint64_t>::max()}),
         0x13,
         twin.operator()<UnsignedVarintDecodedArrayParam>(),
         "[1,18446744073709551615]"},
        {std::make_shared<Signed>("s", std::numeric_limits<int64_t>::min()),
         0x10,
         twin.operator()<SignedVarintDecodedParam>(),
         "-9223372036854775808"},
        {std::make_shared<SignedArray>("sa", std::vector<int64_t>{-3, 150}),
         0x11,
         twin.operator()<SignedVarintDecodedArrayParam>(),
         "[-3,150]"},
        {std::make_shared<Double>("d", 0.1), 0x16, twin.operator()<FloatingNumberDecodedParam>(), "0.1"},
        {std::make_shared<DoubleArray>("da", std::vector<double>{1.5, -1e300}),
         0x17,
         twin.operator()<FloatingNumberDecodedArrayParam>(),
         "[1.5,-1e+300]"},
        {std::make_shared<StringEncodedParam>("", "a \"b\""),
         0x18,
         twin.operator()<StringDecodedParam>(),
         "\"a \"b\"\""},
        {std::make_shared<StringEncodedArrayParam>("sv", std::vector<std::string>{"x", std::string(40, 'y')}),
         0x19,
         twin.operator()<StringDecodedArrayParam>(),
         "[x," + std::string(40, 'y') + "]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        ASSERT_TRUE(c.param->Encode());
        const Bytes bytes = Held(c.param->GetRawData());
        uint64_t pos = 0;
        std::string key;
        // Moves pos past the key, which leaves it on the type byte.
        ASSERT_TRUE(RawDataDecoder::StringValueDecoded(bytes.data(), bytes.size(), pos, key));
        EXPECT_EQ(c.param->GetKey(), key);
        // Guards the read of bytes[pos] below.
        ASSERT_LT(pos, bytes.size());
        EXPECT_EQ(c.typeByte, bytes[pos]);

        // The value begins one byte after the type byte.
        std::unique_ptr<DecodedParam> decoded = c.makeTwin(bytes, pos + 1, key);
        ASSERT_TRUE(decoded->Decode());
        // The decoder must end exactly at the last byte; a smaller offset would mean that part of
        // the value was left unread.
        EXPECT_EQ(bytes.size(), decoded->GetOffset());
        EXPECT_EQ(c.param->GetDataCodedType(), decoded->GetDataCodedType());
        EXPECT_EQ(c.shown, ValueOf(*decoded));
        EXPECT_EQ(c.shown, ValueOf(*c.param));
    }
}

// Calls all eight accessors on each kind and compares two bit masks with the expected one: who
// returned true, and whose output changed. Together they show that an accessor which refuses also
// leaves its output alone. Scalars answer as text as well, so an unsigned value expects U | S,
// which is 1 | 64 = 65, while arrays answer only through their own vector accessor.
TEST(EncodedParamTest, OnlyTheAccessorsOfTheKindAnswer) {
    // One bit per accessor.
    constexpr unsigned U = 1, UV = 2, I = 4, IV = 8, D = 16, DV = 32, S = 64, SV = 128;
    struct Case {
        std::shared_ptr<EncodedParam> param;
        DataCodedType type;
        unsigned answers;
        std::string text; // AsString's output, when it answers
    };
    const Case cases[] = {
        {std::make_shared<Unsigned>("k", 0), DataCodedType::UNSIGNED_VARINT, U | S, "0"},
        {std::make_shared<UnsignedArray>("k", std::vector<uint64_t>{1}), DataCodedType::UNSIGNED_VARINT_ARRAY, UV, ""},
        {std::make_shared<Signed>("k", -42), DataCodedType::SIGNED_VARINT, I | S, "-42"},
        {std::make_shared<SignedArray>("k", std::vector<int64_t>{1}), DataCodedType::SIGNED_VARINT_ARRAY, IV, ""},
        {std::make_shared<Double>("k", 0.1), DataCodedType::FLOATING_NUMBER, D | S, "0.100000"},
        {std::make_shared<DoubleArray>("k", std::vector<double>{1}), DataCodedType::FLOATING_NUMBER_ARRAY, DV, ""},
        {std::make_shared<StringEncodedParam>("k", "x"), DataCodedType::STRING, S, "x"},
        {std::make_shared<StringEncodedArrayParam>("k", std::vector<std::string>{"x"}),
         DataCodedType::STRING_ARRAY,
         SV,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(c.type, c.param->GetDataCodedType());
        // The starting value 7 is held by none of the cases, so any write shows up as a
        // difference.
        uint64_t u = 7;
        int64_t i = 7;
        double d = 7;
        std::string s = "7";
        // Numeric vectors start empty because their accessors append; one added element is enough
        // to show a write.
        std::vector<uint64_t> uv;
        std::vector<int64_t> iv;
        std::vector<double> dv;
        // Starts with an element because this accessor replaces the content, so the change from
        // "7" to "x" is what shows the write.
        std::vector<std::string> sv{"7"};
        // Each accessor writes to a variable of its own, so the order in which the operands are
        // evaluated does not matter.
        const unsigned answered = (c.param->AsUint64(u) ? U : 0) | (c.param->AsUint64Vec(uv) ? UV : 0)
            | (c.param->AsInt64(i) ? I : 0) | (c.param->AsInt64Vec(iv) ? IV : 0) | (c.param->AsDouble(d) ? D : 0)
            | (c.param->AsDoubleVec(dv) ? DV : 0) | (c.param->AsString(s) ? S : 0)
            | (c.param->AsStringVec(sv) ? SV : 0);
        EXPECT_EQ(c.answers, answered);
        const unsigned touched = (u != 7 ? U : 0) | (!uv.empty() ? UV : 0) | (i != 7 ? I : 0)
            | (!iv.empty() ? IV : 0) | (d != 7 ? D : 0) | (!dv.empty() ? DV : 0) | (s != "7" ? S : 0)
            | (sv != std::vector<std::string>{"7"} ? SV : 0);
        // Unsigned 0 is written over 7 and so counts as touched; the rest change
        // what they answer with.
        EXPECT_EQ(c.answers, touched);
        // For arrays AsString returns false and s still holds "7", so there is no text to compare.
        if ((c.answers & S) != 0) {
            EXPECT_EQ(c.text, s);
        }
    }
}

// A caller that reuses a numeric vector must clear it first, or the old elements stay in front:
// {7} becomes {7, 1, 2}. String vectors and the text of AsString are overwritten, so nothing of
// the earlier content remains.
TEST(EncodedParamTest, NumericVectorsAppendWhileStringVectorsReplace) {
    const SignedArray numbers("k", {1, 2});
    std::vector<int64_t> out{7};
    ASSERT_TRUE(numbers.AsInt64Vec(out));
    EXPECT_EQ((std::vector<int64_t>{7, 1, 2}), out);

    const StringEncodedArrayParam strings("k", {"a", "b"});
    std::vector<std::string> texts{"7"};
    ASSERT_TRUE(strings.AsStringVec(texts));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), texts);

    const Double real("k", 2.5);
    std::string text = "longer text that is replaced";
    ASSERT_TRUE(real.AsString(text));
    // The text has six decimals, as std::to_string gives for a double.
    EXPECT_EQ("2.500000", text);
}

// A failed append in the middle of an array ends the encoding there: the result is
// false, and no copy is attempted after the one that failed.
TEST(EncodedParamTest, FailedAppendStopsTheArray) {
    using Factory = std::function<std::shared_ptr<EncodedParam>()>;
    const std::pair<const char*, Factory> kinds[] = {
        {"unsigned", [] { return std::make_shared<UnsignedArray>("k", std::vector<uint64_t>{1, 300, 5}); }},
        {"signed", [] { return std::make_shared<SignedArray>("k", std::vector<int64_t>{-1, -300, 5}); }},
        {"double", [] { return std::make_shared<DoubleArray>("k", std::vector<double>{1, 2, 3}); }},
        {"string",
         [] { return std::make_shared<StringEncodedArrayParam>("k", std::vector<std::string>{"a", "bc", "d"}); }},
    };
    for (const auto& [name, make] : kinds) {
        SCOPED_TRACE(name);
        Bytes whole;
        int copies = 0;
        {
            // The limit is never reached, so this pass succeeds and yields the complete bytes and
            // the number of copies they take. The block ends the counter's life before the first
            // fault is set up.
            test::ScopedBoundedCopyFault counter(INT_MAX);
            std::shared_ptr<EncodedParam> param = make();
            ASSERT_TRUE(param->EncodeValue());
            whole = Held(param->GetRawData());
            copies = counter.Calls();
        }
        // Lets each copy fail in turn, from the first to the last, which covers the count header
        // as well as every element.
        for (int failing = 1; failing <= copies; ++failing) {
            SCOPED_TRACE(failing);
            std::shared_ptr<EncodedParam> param = make();
            // Set up after the parameter is built, so the count starts with the copies of
            // EncodeValue. The total taken above fits only as long as building a parameter makes
            // no counted copy.
            test::ScopedBoundedCopyFault fault(failing);
            EXPECT_FALSE(param->EncodeValue());
            // The failing copy must be the last one tried; a higher number would mean that
            // encoding went on after the failure.
            EXPECT_EQ(failing, fault.Calls());
            const Bytes held = Held(param->GetRawData());
            // What was written before the failure stays and must be a true prefix of the complete
            // bytes. The size check also keeps std::equal from reading past the end of whole.
            ASSERT_LT(held.size(), whole.size());
            EXPECT_TRUE(std::equal(held.begin(), held.end(), whole.begin()));
        }
    }
}

} // namespace ferrow::bbox::EventRaw
