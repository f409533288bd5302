// Good, malformed and boundary records with what the decoder makes of each: the
// decoder's test checks every row, and the fuzzer starts from the rows' bytes.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "test/jex/plugin/processor/bbox/event_raw/RawEventWriter.h"

namespace ferrow::test::bbox {

// One input with its expected outcome. The defaults describe an input that leaves nothing:
// invalid, no bytes kept, no parameters and no warning, so a row states just its differences. Each
// setter returns the same object for chaining. That reference points to the temporary made by
// Case(), so the row has to be copied, as push_back does, before the full expression ends.
struct PlimsettCase {
    PlimsettCase& NullAddress() {
        nullAddress = true;
        return *this;
    }
    PlimsettCase& Warning(std::vector<std::string> parts) {
        warning = std::move(parts);
        return *this;
    }
    PlimsettCase& Valid() {
        valid = true;
        return *this;
    }
    PlimsettCase& RawDataSize(uint64_t size) {
        rawDataSize = size;
        return *this;
    }
    PlimsettCase& Params(size_t count) {
        params = count;
        return *this;
    }
    PlimsettCase& Json(std::string text) {
        json = std::move(text);
        return *this;
    }
    PlimsettCase& JsonParts(std::vector<std::string> parts) {
        jsonParts = std::move(parts);
        return *this;
    }
    PlimsettCase& JsonEnd(std::string text) {
        jsonEnd = std::move(text);
        return *this;
    }

    std::string name;
    Bytes bytes; // all of them are handed to the decoder as available
    bool nullAddress = false;
    std::vector<std::string> warning; // parts of the one warning line; empty: nothing logged
    bool valid = false;
    // Bytes the decoder consumed and kept, which may be fewer than it was given; the test also
    // compares them with the start of the input.
    uint64_t rawDataSize = 0;
    size_t params = 0;                  // decoded parameters kept
    std::string json;                   // the exact JSON text, when given
    std::vector<std::string> jsonParts; // texts the JSON holds
    std::string jsonEnd;                // the JSON's last characters, when given
};

inline PlimsettCase Case(std::string name, Bytes bytes) {
    PlimsettCase c;
    c.name = std::move(name);
    c.bytes = std::move(bytes);
    return c;
}

// Works on its own copy and leaves the declared size inside the record untouched, which is how a
// record comes to promise more than it holds. A size above the current one would pad with zeros.
inline Bytes Cut(Bytes bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

// Starting point for most rows: without parameters it builds to 88 bytes, an 84-byte header
// followed by a 4-byte count. Rows override single fields by calling the setter again.
inline RecordWriter Base() {
    return RecordWriter().Domain("cam").Name("boot").Type(1).Timestamp(7).TimeZone(27).Id(42);
}

// The text that a stored -1 gives in the warnings, because the decoder reports sizes and counts as
// unsigned 64-bit numbers.
inline const std::string kMaxUint64Text = std::to_string(std::numeric_limits<uint64_t>::max());

// Expected sizes are written as sums in record order. The first parameter starts at 88, and each
// parameter is a key (length byte and characters), a value-type byte and the value. The 93-byte
// example is thus 88 + 2 + 1 + 2, as the value 300 takes two bytes.
inline std::vector<PlimsettCase> PlimsettCases() {
    const std::string failed = "customized parameter:decoded failed";
    std::vector<PlimsettCase> cases;
    cases.push_back(
        Case("the 93-byte example", ExampleRecord()).Valid().RawDataSize(93).Params(1).Json(kExampleRecordJson));
    // With no address the header keeps its zero time-zone code, whose text is "-0100"; this is not
    // the "+0000" fallback for unknown codes. Nothing is logged.
    cases.push_back(Case("null address", {})
                        .NullAddress()
                        .Json(R"({"domain_":"","name_":"","type_":1,"time_":0,"tz_":"-0100","pid_":0,"tid_":0,)"
                              R"("uid_":0,"id_":"00000000000000000000"})"));
    // The declared size itself takes four bytes, so three can't even supply that.
    cases.push_back(Case("fewer than four bytes", Bytes{0x5D, 0, 0}).Warning({"raw data truncated:4", "available:3"}));
    cases.push_back(
        Case("size 83", Cut(Base().NoCount().Size(83).Build(), 83)).Warning({"invalid size of raw data:83"}));
    // 84 is the smallest size accepted. The header is kept and shown in the JSON, yet the record
    // isn't valid without a count, and no warning is logged.
    cases.push_back(Case("size 84: header only, no count", Base().NoCount().Build())
                        .RawDataSize(84)
                        .JsonParts({R"("domain_":"cam")"}));
    cases.push_back(
        Case("size 88, count 0", Base().Build()).Valid().RawDataSize(88).JsonEnd(R"("id_":"00000000000000000042"})"));
    // Trace information adds 17 bytes, so a record with it needs at least 84 + 17 + 4 = 105. At
    // 100 the decoder goes straight to the count at 84 and stops at 88. The JSON still prints the
    // trace fields, as zeros, because the bit is set.
    cases.push_back(
        Case("trace bit with size 100: trace not read, count at 84", Base().TraceFlagOnly().Count(0).PadTo(100).Build())
            .RawDataSize(88)
            .JsonEnd(R"("trace_flag_":0,"traceid_":"0","spanid_":"0","pspanid_":"0"})"));
    cases.push_back(
        Case("trace bit with size 105, count 0; trace id 0, span id 255", Base().Trace(1, 0, 255, 0x1234abcd).Build())
            .Valid()
            .RawDataSize(105)
            .JsonEnd(R"("id_":"00000000000000000042","trace_flag_":1,"traceid_":"0","spanid_":"ff",)"
                     R"("pspanid_":"1234abcd"})"));
    // Key (2 bytes), value-type byte, a 3-byte length and the text fill the record.
    cases.push_back(Case("size 393216", Base().String("s", std::string(393216 - 88 - 6, 'x')).Build())
                        .Valid()
                        .RawDataSize(393216)
                        .Params(1));
    cases.push_back(Case("size 393217", Base().PadTo(393217).Build()).Warning({"invalid size of raw data:393217"}));
    cases.push_back(Case("size -1", Base().Size(-1).Build()).Warning({"invalid size of raw data:" + kMaxUint64Text}));
    // 93 is a permitted size, so this row reaches the comparison with the available bytes and is
    // refused there, before the header is kept.
    cases.push_back(Case("declared size above the bytes given", Cut(ExampleRecord(), 90))
                        .Warning({"raw data truncated:93", "available:90"}));
    {
        // 138 is the largest count accepted; the row after this block declares 139.
        RecordWriter full = Base();
        for (int i = 0; i < 138; ++i) {
            full.Unsigned("p", static_cast<uint64_t>(i));
        }
        Bytes bytes = full.Build();
        // Read before the bytes are moved into the row, since the moved-from vector no longer has
        // this size.
        const uint64_t size = bytes.size();
        cases.push_back(
            Case("count 138", std::move(bytes)).Valid().RawDataSize(size).Params(138).JsonEnd(R"("p":136,"p":137})"));
    }
    // A refused count isn't consumed: the kept bytes end at 84, before the count, and the
    // parameter that follows is never decoded.
    cases.push_back(Case("count 139", Base().Unsigned("n", 1).Count(139).Build())
                        .Warning({"invalid param cnt:139"})
                        .RawDataSize(84)
                        .JsonEnd(R"("id_":"00000000000000000042"})"));
    cases.push_back(
        Case("count -1", Base().Count(-1).Build()).Warning({"invalid param cnt:" + kMaxUint64Text}).RawDataSize(84));
    // A good first parameter (5 bytes from 88), then a key and a bad value-type byte.
    for (uint8_t bad : {uint8_t{0x00}, uint8_t{0x1A}, uint8_t{0x1D}}) {
        // The bad byte counts as consumed but the value after it doesn't: 88 + 5 for the first
        // parameter + 3 for the key and type byte = 96. The first parameter survives the failure
        // and appears in the JSON.
        cases.push_back(Case("value-type byte " + std::to_string(bad) + " in the second parameter",
                             Base().Unsigned("n", 300).Param("m", bad, Varint(1)).Build())
                            .Warning({failed})
                            .RawDataSize(88 + 5 + 3)
                            .Params(1)
                            .JsonEnd(R"("n":300})"));
    }
    // The top three bits are ignored: 0xF1 & 0x1F = 0x11, an array of signed numbers. After key,
    // type byte and element count, zigzag turns -1 into 1 (one byte) and 150 into 300 (two bytes).
    cases.push_back(
        Case("value-type byte 0xF1 reads as 0x11", Base().Param("a", 0xF1, Array({Zigzag(-1), Zigzag(150)})).Build())
            .Valid()
            .RawDataSize(88 + 2 + 1 + 1 + 1 + 2)
            .Params(1)
            .JsonEnd(R"("a":[-1,150]})"));
    // The byte before a floating value gives its width, so 4 and 8 make parameters of 2 + 1 + 1 +
    // 4 = 8 and 2 + 1 + 1 + 8 = 12 bytes. Type code 10 is read as floating too.
    cases.push_back(
        Case("floating length 4 and 8",
             Base().Param("f", TypeByte(kDoubleCode), Float32(1.5F)).Param("g", TypeByte(10), Float64(0.1)).Build())
            .Valid()
            .RawDataSize(88 + 8 + 12)
            .Params(2)
            .JsonEnd(R"("f":1.5,"g":0.1})"));
    // A width other than 4 or 8 fails. Consumption stops at 91, after the key and type byte, so
    // the width byte isn't counted; the next row stops at the same place when the width is good
    // but the bytes run out.
    cases.push_back(
        Case("floating length 5", Base().Param("f", TypeByte(kDoubleCode), Bytes{0x45, 1, 2, 3, 4, 5}).Build())
            .Warning({failed})
            .RawDataSize(88 + 3));
    cases.push_back(Case("floating length 8 with 7 bytes left",
                         Base().Param("f", TypeByte(kDoubleCode), Bytes{0x48, 1, 2, 3, 4, 5, 6, 7}).Build())
                        .Warning({failed})
                        .RawDataSize(88 + 3));
    // JSON has no form for NaN or infinity, so they become null. Finite values print with six
    // significant digits, which turns 1234567 into 1.23457e+06. The scalar takes 4 + 1 + 9 = 14
    // bytes, and each array element 9.
    cases.push_back(Case("floating forms and non-finite values",
                         Base()
                             .Double("nan", std::numeric_limits<double>::quiet_NaN())
                             .Param("v",
                                    TypeByte(kDoubleCode, true),
                                    Array({Float64(3),
                                           Float64(0.1),
                                           Float64(1234567),
                                           Float64(std::numeric_limits<double>::infinity()),
                                           Float64(-std::numeric_limits<double>::infinity())}))
                             .Build())
                        .Valid()
                        .RawDataSize(88 + 14 + 3 + 1 + 5 * 9)
                        .Params(2)
                        .JsonEnd(R"("nan":null,"v":[3,0.1,1.23457e+06,null,null]})"));
    cases.push_back(Case("empty key and empty string", Base().String("", "").Build())
                        .Valid()
                        .RawDataSize(91)
                        .Params(1)
                        .JsonEnd(R"("":""})"));
    {
        // The terminator bytes 20 and 53 hold text too: no reader looks at them.
        Bytes bytes = Base().Domain("abcdefghijklmnop").Name(std::string(32, 'n')).Build();
        // The 16 domain bytes fill offsets 4 to 19 and the 32 name bytes 21 to 52. With the bytes
        // after them overwritten, reading until a NUL would run on, so the expected JSON proves
        // that the lengths are bounded.
        bytes[20] = 'X';
        bytes[53] = 'Y';
        cases.push_back(Case("domain of 16 and name of 32 bytes without NUL", std::move(bytes))
                            .Valid()
                            .RawDataSize(88)
                            .JsonParts({R"({"domain_":"abcdefghijklmnop","name_":")" + std::string(32, 'n') + "\","}));
    }
    cases.push_back(Case("time-zone code 200", Base().TimeZone(200).Build())
                        .Valid()
                        .RawDataSize(88)
                        .JsonParts({R"("tz_":"+0000")"}));
    // The count ends the decoding: after one parameter of 4 bytes the ten extra bytes are left out
    // of the kept data, without a warning.
    cases.push_back(Case("trailing bytes not consumed", Base().Unsigned("n", 5).Trailing(Bytes(10, 0xEE)).Build())
                        .Valid()
                        .RawDataSize(88 + 4)
                        .Params(1)
                        .JsonEnd(R"("n":5})"));
    // 2^64-1 has 20 digits, the width to which smaller identifiers are padded with zeros. The
    // process number 4294967295 must print unsigned, not as -1.
    cases.push_back(Case("identifier 2^64-1 unpadded, all header numbers",
                         Base()
                             .Id(std::numeric_limits<uint64_t>::max())
                             .Type(4)
                             .Timestamp(1700000000123ULL)
                             .Pid(4294967295U)
                             .Tid(2)
                             .Uid(1000)
                             .Build())
                        .Valid()
                        .RawDataSize(88)
                        .JsonEnd(R"("type_":4,"time_":1700000000123,"tz_":"+0800","pid_":4294967295,"tid_":2,)"
                                 R"("uid_":1000,"id_":")"
                                 + kMaxUint64Text + "\"}"));
    cases.push_back(Case("string with quotation mark, backslash and control bytes",
                         Base().String("q\"k", std::string("a\"b\\c\x01\x1f\n\t\xc3\xa9", 11)).Build())
                        .Valid()
                        .RawDataSize(88 + 4 + 1 + 12)
                        .Params(1)
                        .JsonEnd("\"q\\\"k\":\"a\\\"b\\\\c\\u0001\\u001f\\n\\t\xc3\xa9\"}"));
    // An empty array still stores its element count, so "e" takes 2 + 1 + 1 = 4 bytes. In "s" the
    // elements add 2 and 1, and in "u" 1 and 2, giving 7 each.
    cases.push_back(Case("empty string array and integer arrays",
                         Base()
                             .Param("e", TypeByte(kStringCode, true), Array({}))
                             .Param("s", TypeByte(kStringCode, true), Array({Text("x"), Text("")}))
                             .Param("u", TypeByte(3, true), Array({Varint(1), Varint(300)}))
                             .Param("i", TypeByte(1), Zigzag(-3))
                             .Build())
                        .Valid()
                        .RawDataSize(88 + 4 + 7 + 7 + 4)
                        .Params(4)
                        .JsonEnd(R"("e":[],"s":["x",""],"u":[1,300],"i":-3})"));
    // Both are kept in record order, and the JSON repeats the key instead of letting the later
    // value replace the earlier one.
    cases.push_back(Case("two parameters with the same key", Base().Unsigned("k", 1).String("k", "two").Build())
                        .Valid()
                        .RawDataSize(88 + 4 + 7)
                        .Params(2)
                        .JsonEnd(R"("k":1,"k":"two"})"));
    // The key's length byte promises five characters but two follow. Unlike the width byte of a
    // floating value, this length byte is counted as consumed, hence 89.
    cases.push_back(Case("key cut by the end of the record", Base().Count(1).ParamBytes(Bytes{0x05, 'a', 'b'}).Build())
                        .Warning({failed})
                        .RawDataSize(89));
    return cases;
}

} // namespace ferrow::test::bbox
