// Writes bbox raw event records byte by byte for tests, benchmarks and the fuzzer's
// seeds, independently of the agent's own code: item encoders, and a record writer
// whose every field, the size field and the count included, can be set to any value,
// so that malformed records are as easy to make as good ones.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ferrow::test::bbox {

using Bytes = std::vector<uint8_t>;

inline void Put(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

template <typename T>
void PutLittleEndian(Bytes& out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
    }
}

// A tagged varint: five value bits in the first byte, the tag in its bits 6-7.
inline Bytes Varint(uint64_t value, uint8_t tag = 0) {
    Bytes out;
    uint8_t first = static_cast<uint8_t>((value & 0x1F) | (tag << 6));
    value >>= 5;
    if (value == 0) {
        out.push_back(first);
        return out;
    }
    out.push_back(first | 0x20);
    while (value > 0x7F) {
        out.push_back(static_cast<uint8_t>(value & 0x7F) | 0x80);
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
    return out;
}

inline Bytes Zigzag(int64_t value) {
    const auto v = static_cast<uint64_t>(value);
    return Varint((v << 1) ^ (value < 0 ? ~uint64_t{0} : 0));
}

inline Bytes Text(std::string_view text) {
    Bytes out = Varint(text.size());
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// A length of 4 or 8 (tag 1), then the binary32 or binary64 bytes.
template <typename F>
Bytes Floating(F value) {
    Bytes out = Varint(sizeof(F), 1);
    std::conditional_t<sizeof(F) == 8, uint64_t, uint32_t> bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    PutLittleEndian(out, bits);
    return out;
}
inline Bytes Float64(double value) {
    return Floating(value);
}
inline Bytes Float32(float value) {
    return Floating(value);
}

// An element count and the elements, each already encoded.
inline Bytes Array(const std::vector<Bytes>& elements) {
    Bytes out = Varint(elements.size(), 1);
    for (const Bytes& element : elements) {
        Put(out, element);
    }
    return out;
}

// The value-type byte of a code, with the array flag.
inline uint8_t TypeByte(uint8_t code, bool array = false) {
    return static_cast<uint8_t>((code << 1) | (array ? 1 : 0));
}

inline constexpr uint8_t kSignedCode = 8;
inline constexpr uint8_t kUnsignedCode = 9;
inline constexpr uint8_t kDoubleCode = 11;
inline constexpr uint8_t kStringCode = 12;

class RecordWriter {
public:
    RecordWriter& Domain(std::string_view text) { return Field(4, text, 17); }
    RecordWriter& Name(std::string_view text) { return Field(21, text, 33); }
    RecordWriter& Timestamp(uint64_t value) { return Number(54, value, 8); }
    RecordWriter& TimeZone(uint8_t code) { return Number(62, code, 1); }
    RecordWriter& Uid(uint32_t value) { return Number(63, value, 4); }
    RecordWriter& Pid(uint32_t value) { return Number(67, value, 4); }
    RecordWriter& Tid(uint32_t value) { return Number(71, value, 4); }
    RecordWriter& Id(uint64_t value) { return Number(75, value, 8); }
    RecordWriter& Flags(uint8_t value) { return Number(83, value, 1); }
    // Type 1 to 4 in flags bits 0-1.
    RecordWriter& Type(uint8_t type) {
        return Flags(static_cast<uint8_t>((mHead[kFlagsIndex] & ~0x03) | ((type - 1) & 0x03)));
    }
    // Sets flags bit 2 and appends the 17 trace bytes.
    RecordWriter& Trace(uint8_t flag, uint64_t traceId, uint32_t spanId, uint32_t parentSpanId) {
        mHead[kFlagsIndex] |= 0x04;
        mTrace.clear();
        mTrace.push_back(flag);
        PutLittleEndian(mTrace, traceId);
        PutLittleEndian(mTrace, spanId);
        PutLittleEndian(mTrace, parentSpanId);
        return *this;
    }
    // Sets flags bit 2 without writing trace bytes.
    RecordWriter& TraceFlagOnly() { return Flags(mHead[kFlagsIndex] | 0x04); }

    // A parameter as key, value-type byte and encoded value.
    RecordWriter& Param(std::string_view key, uint8_t typeByte, const Bytes& value) {
        Put(mParams, Text(key));
        mParams.push_back(typeByte);
        Put(mParams, value);
        ++mParamCount;
        return *this;
    }
    RecordWriter& Unsigned(std::string_view key, uint64_t value) {
        return Param(key, TypeByte(kUnsignedCode), Varint(value));
    }
    RecordWriter& Signed(std::string_view key, int64_t value) {
        return Param(key, TypeByte(kSignedCode), Zigzag(value));
    }
    RecordWriter& Double(std::string_view key, double value) {
        return Param(key, TypeByte(kDoubleCode), Float64(value));
    }
    RecordWriter& String(std::string_view key, std::string_view value) {
        return Param(key, TypeByte(kStringCode), Text(value));
    }
    // Raw bytes in the parameter area, counted as no parameter.
    RecordWriter& ParamBytes(const Bytes& bytes) {
        Put(mParams, bytes);
        return *this;
    }

    // The count field as written; by default the number of parameters added.
    RecordWriter& Count(int32_t count) {
        mCount = count;
        return *this;
    }
    // Leaves the count field out (a record that ends after its header).
    RecordWriter& NoCount() {
        mWithCount = false;
        return *this;
    }
    RecordWriter& Trailing(const Bytes& bytes) {
        Put(mTrailing, bytes);
        return *this;
    }
    // The size field as written; by default the length of the record.
    RecordWriter& Size(int64_t size) {
        mSize = size;
        return *this;
    }

    // Bytes after the parameters up to `total` record bytes.
    RecordWriter& PadTo(size_t total) {
        const size_t now = Length();
        if (total > now) {
            mTrailing.insert(mTrailing.end(), total - now, 0);
        }
        return *this;
    }

    size_t Length() const {
        return 4 + mHead.size() + mTrace.size() + (mWithCount ? 4 : 0) + mParams.size() + mTrailing.size();
    }

    Bytes Build() const {
        Bytes out;
        PutLittleEndian(out, static_cast<uint32_t>(mSize.value_or(static_cast<int64_t>(Length()))));
        Put(out, mHead);
        Put(out, mTrace);
        if (mWithCount) {
            PutLittleEndian(out, static_cast<uint32_t>(mCount.value_or(mParamCount)));
        }
        Put(out, mParams);
        Put(out, mTrailing);
        return out;
    }

private:
    RecordWriter& Field(size_t offset, std::string_view text, size_t width) {
        for (size_t i = 0; i < width; ++i) {
            mHead[offset - 4 + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
        }
        return *this;
    }
    RecordWriter& Number(size_t offset, uint64_t value, size_t width) {
        for (size_t i = 0; i < width; ++i) {
            mHead[offset - 4 + i] = static_cast<uint8_t>(value >> (8 * i));
        }
        return *this;
    }

    static constexpr size_t kFlagsIndex = 83 - 4; // record byte 83 in the header bytes

    Bytes mHead = Bytes(80, 0);
    Bytes mTrace;
    Bytes mParams;
    Bytes mTrailing;
    int32_t mParamCount = 0;
    std::optional<int32_t> mCount;
    bool mWithCount = true;
    std::optional<int64_t> mSize;
};

// The 93-byte example record: domain "cam", name "boot", type 2, time 100, zone
// code 27, pid 10, tid 11, uid 0, id 42, one unsigned parameter n = 300.
inline Bytes ExampleRecord() {
    return RecordWriter()
        .Domain("cam")
        .Name("boot")
        .Type(2)
        .Timestamp(100)
        .TimeZone(27)
        .Pid(10)
        .Tid(11)
        .Uid(0)
        .Id(42)
        .Unsigned("n", 300)
        .Build();
}

inline const char* const kExampleRecordJson
    = R"({"domain_":"cam","name_":"boot","type_":2,"time_":100,"tz_":"+0800","pid_":10,"tid_":11,"uid_":0,)"
      R"("id_":"00000000000000000042","n":300})";

} // namespace ferrow::test::bbox
