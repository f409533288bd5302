/*
 * Encodes a single value or a list into mRawData with three layouts: tagged varints for integers,
 * a length byte and eight raw bytes for doubles, and the form RawDataEncoder gives to strings. A
 * list puts a tagged element count in front and then repeats the single-value layout.
 * EncodeValueType must run before EncodeValue, because both append to the same buffer and the
 * order of the calls is the order of the bytes. The accessors read the stored value and not the
 * encoded bytes, so they give the same result before and after encoding. A failed append comes
 * back as false through every helper.
 */
#include "jex/plugin/processor/bbox/event_raw/morvelt/EncodedParam.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "jex/plugin/processor/bbox/event_raw/morvelt/RawDataEncoder.h"

namespace ferrow::bbox::EventRaw {

namespace {

// Marks a number that is itself the value. kPrefixTag marks one that says how much follows: a
// list's element count or a double's length.
constexpr uint8_t kValueTag = 0;
constexpr uint8_t kPrefixTag = 1;
constexpr uint8_t kDoubleLength = 8;

// Interleaves negative and positive numbers so that those near zero stay short as varints: 0, -1,
// 1, -2 become 0, 1, 2, 3. The shift is done on the unsigned copy, so the lowest int64_t is well
// defined too and gives the largest uint64_t.
uint64_t Zigzag(int64_t value) {
    const auto bits = static_cast<uint64_t>(value);
    return (bits << 1) ^ (value < 0 ? ~uint64_t{0} : 0);
}

bool AppendByte(RawData& data, uint8_t byte) {
    return data.Append(&byte, 1);
}

bool AppendDouble(RawData& data, double value) {
    static_assert(sizeof(double) == kDoubleLength, "doubles are written as binary64");
    uint8_t bytes[kDoubleLength];
    // Copies the bit pattern in the machine's own byte order; no conversion takes place.
    std::memcpy(bytes, &value, sizeof(bytes));
    // The length 8 fits in the five value bits of a first byte, so this one byte equals what
    // AppendTaggedVarint would write for 8 with the same tag.
    return AppendByte(data, RawDataEncoder::EncodedTag(kPrefixTag) | kDoubleLength)
        && data.Append(bytes, sizeof(bytes));
}

// The count with tag 1, then each element; no element after the first that fails.
template <typename T, typename AppendElement>
bool AppendArray(RawData& data, const std::vector<T>& values, AppendElement append) {
    // A full list of 100 needs two count bytes: 100 & 0x1F is 4, with 0x20 added 0x24 plus the
    // tag, then 100 >> 5 is 3.
    if (!AppendTaggedVarint(data, values.size(), kPrefixTag)) {
        return false;
    }
    for (const T& value : values) {
        if (!append(data, value)) {
            return false;
        }
    }
    return true;
}

// Works on its own by-value copy, so a vector moved in is cut in place and moved out again without
// copying elements. The array constructors all pass through here, which keeps the count written by
// AppendArray within the limit.
template <typename T>
std::vector<T> FirstElements(std::vector<T> values) {
    if (values.size() > kMaxEncodedArrayElements) {
        values.resize(kMaxEncodedArrayElements);
    }
    return values;
}

template <typename T>
void AssignDecimal(std::string& out, T value) {
    // The longest texts, the largest uint64_t and the lowest int64_t with its sign, take 20
    // characters, so the conversion always fits. No terminator is written, hence the assignment up
    // to result.ptr.
    char buf[24];
    auto result = std::to_chars(buf, buf + sizeof(buf), value);
    out.assign(buf, result.ptr);
}

template <typename T>
void AppendElements(std::vector<T>& out, const std::vector<T>& values) {
    out.insert(out.end(), values.begin(), values.end());
}

} // namespace

// The first byte holds five value bits and each later byte seven, lowest bits first. For 5000 the
// first byte is 8 with 0x20 and the tag, 5000 >> 5 leaves 156, which gives 0x9C, and the remaining
// 1 gives 0x01.
bool AppendTaggedVarint(RawData& data, uint64_t value, uint8_t tag) {
    uint8_t first = static_cast<uint8_t>((value & 0x1F) | RawDataEncoder::EncodedTag(tag));
    if (value > 0x1F) {
        // The continuation mark is 0x20 here and not 0x80 as in later bytes, because the tag
        // shares this byte.
        first |= 0x20;
    }
    if (!AppendByte(data, first)) {
        return false;
    }
    value >>= 5;
    // Values up to 31, zero included, are complete after the first byte and skip the loop.
    while (value != 0) {
        const auto next = static_cast<uint8_t>((value & 0x7F) | (value > 0x7F ? 0x80 : 0));
        if (!AppendByte(data, next)) {
            return false;
        }
        value >>= 7;
    }
    return true;
}

template <typename T>
bool UnsignedVarintEncodedParam<T>::EncodeValueType() {
    // The second argument is false for single values and true for lists; the ValueType names the
    // element in both cases.
    return RawDataEncoder::ValueTypeEncoded(mRawData, false, ValueType::UINT64, 0);
}

template <typename T>
bool UnsignedVarintEncodedParam<T>::EncodeValue() {
    return AppendTaggedVarint(mRawData, mValue, kValueTag);
}

template <typename T>
bool UnsignedVarintEncodedParam<T>::AsUint64(uint64_t& out) const {
    out = mValue;
    return true;
}

template <typename T>
bool UnsignedVarintEncodedParam<T>::AsString(std::string& out) const {
    AssignDecimal(out, mValue);
    return true;
}

template <typename T>
UnsignedVarintEncodedArrayParam<T>::UnsignedVarintEncodedArrayParam(std::string key, std::vector<T> values)
    : EncodedParam(std::move(key)), mValue(FirstElements(std::move(values))) {}

template <typename T>
bool UnsignedVarintEncodedArrayParam<T>::EncodeValueType() {
    return RawDataEncoder::ValueTypeEncoded(mRawData, true, ValueType::UINT64, 0);
}

template <typename T>
bool UnsignedVarintEncodedArrayParam<T>::EncodeValue() {
    // Elements carry the value tag, while the count in front of them carries the prefix tag.
    return AppendArray(mRawData, mValue, [](RawData& data, T value) {
        return AppendTaggedVarint(data, value, kValueTag);
    });
}

template <typename T>
bool UnsignedVarintEncodedArrayParam<T>::AsUint64Vec(std::vector<uint64_t>& out) const {
    AppendElements(out, mValue);
    return true;
}

template <typename T>
bool SignedVarintEncodedParam<T>::EncodeValueType() {
    return RawDataEncoder::ValueTypeEncoded(mRawData, false, ValueType::INT64, 0);
}

template <typename T>
bool SignedVarintEncodedParam<T>::EncodeValue() {
    // Without Zigzag a small negative number would convert to a huge unsigned one and take the
    // longest varint.
    return AppendTaggedVarint(mRawData, Zigzag(mValue), kValueTag);
}

template <typename T>
bool SignedVarintEncodedParam<T>::AsInt64(int64_t& out) const {
    out = mValue;
    return true;
}

template <typename T>
bool SignedVarintEncodedParam<T>::AsString(std::string& out) const {
    AssignDecimal(out, mValue);
    return true;
}

template <typename T>
SignedVarintEncodedArrayParam<T>::SignedVarintEncodedArrayParam(std::string key, std::vector<T> values)
    : EncodedParam(std::move(key)), mValue(FirstElements(std::move(values))) {}

template <typename T>
bool SignedVarintEncodedArrayParam<T>::EncodeValueType() {
    return RawDataEncoder::ValueTypeEncoded(mRawData, true, ValueType::INT64, 0);
}

template <typename T>
bool SignedVarintEncodedArrayParam<T>::EncodeValue() {
    return AppendArray(mRawData, mValue, [](RawData& data, T value) {
        return AppendTaggedVarint(data, Zigzag(value), kValueTag);
    });
}

template <typename T>
bool SignedVarintEncodedArrayParam<T>::AsInt64Vec(std::vector<int64_t>& out) const {
    AppendElements(out, mValue);
    return true;
}

template <typename T>
bool FloatingNumberEncodedParam<T>::EncodeValueType() {
    return RawDataEncoder::ValueTypeEncoded(mRawData, false, ValueType::DOUBLE, 0);
}

template <typename T>
bool FloatingNumberEncodedParam<T>::EncodeValue() {
    return AppendDouble(mRawData, mValue);
}

template <typename T>
bool FloatingNumberEncodedParam<T>::AsDouble(double& out) const {
    out = mValue;
    return true;
}

template <typename T>
bool FloatingNumberEncodedParam<T>::AsString(std::string& out) const {
    // "%f" of the largest double takes 317 characters.
    char buf[512];
    const int length = std::snprintf(buf, sizeof(buf), "%f", static_cast<double>(mValue));
    // snprintf returns the length without the terminator, or a negative number on error. The clamp
    // turns an error into an empty string and keeps the length within what the buffer can hold.
    out.assign(buf, static_cast<size_t>(std::clamp(length, 0, static_cast<int>(sizeof(buf)) - 1)));
    return true;
}

template <typename T>
FloatingNumberEncodedArrayParam<T>::FloatingNumberEncodedArrayParam(std::string key, std::vector<T> values)
    : EncodedParam(std::move(key)), mValue(FirstElements(std::move(values))) {}

template <typename T>
bool FloatingNumberEncodedArrayParam<T>::EncodeValueType() {
    return RawDataEncoder::ValueTypeEncoded(mRawData, true, ValueType::DOUBLE, 0);
}

template <typename T>
bool FloatingNumberEncodedArrayParam<T>::EncodeValue() {
    // Every element repeats its own length byte, so a list of two doubles takes 1 + 2 * 9 = 19
    // bytes.
    return AppendArray(mRawData, mValue, [](RawData& data, T value) { return AppendDouble(data, value); });
}

template <typename T>
bool FloatingNumberEncodedArrayParam<T>::AsDoubleVec(std::vector<double>& out) const {
    AppendElements(out, mValue);
    return true;
}

bool StringEncodedParam::EncodeValueType() {
    return RawDataEncoder::ValueTypeEncoded(mRawData, false, ValueType::STRING, 0);
}

bool StringEncodedParam::EncodeValue() {
    return RawDataEncoder::StringValueEncoded(mRawData, mValue);
}

bool StringEncodedParam::AsString(std::string& out) const {
    out = mValue;
    return true;
}

StringEncodedArrayParam::StringEncodedArrayParam(std::string key, std::vector<std::string> values)
    : EncodedParam(std::move(key)), mValue(FirstElements(std::move(values))) {}

bool StringEncodedArrayParam::EncodeValueType() {
    return RawDataEncoder::ValueTypeEncoded(mRawData, true, ValueType::STRING, 0);
}

bool StringEncodedArrayParam::EncodeValue() {
    return AppendArray(mRawData, mValue, [](RawData& data, const std::string& value) {
        return RawDataEncoder::StringValueEncoded(data, value);
    });
}

bool StringEncodedArrayParam::AsStringVec(std::vector<std::string>& out) const {
    out = mValue;
    return true;
}

// The template members are defined in this source alone, and the header declares these
// instantiations extern. Another element type needs a line here as well, or its users will not
// link.
template class UnsignedVarintEncodedParam<uint64_t>;
template class UnsignedVarintEncodedArrayParam<uint64_t>;
template class SignedVarintEncodedParam<int64_t>;
template class SignedVarintEncodedArrayParam<int64_t>;
template class FloatingNumberEncodedParam<double>;
template class FloatingNumberEncodedArrayParam<double>;

} // namespace ferrow::bbox::EventRaw
