/*
 * Reads typed parameter values out of a record and hands out copies of them. Each Decode passes
 * the object's own offset by reference to a RawDataDecoder reader, so a successful read leaves it
 * at the byte where the next item starts. Array classes share one template that reads a count and
 * then calls the scalar reader for each element. Decode must run once, before the accessor: a
 * second call would read on from the moved offset, and an accessor called too early returns true
 * with a zero or empty value.
 */
#include "jex/plugin/processor/bbox/event_raw/base/DecodedParam.h"

#include <algorithm>

#include "jex/plugin/processor/bbox/event_raw/base/RawDataDecoder.h"

namespace ferrow::bbox::EventRaw {

namespace {

// The common signature of the scalar readers, which lets DecodeArray take any of them as a plain
// function pointer.
template <typename T>
using Reader = bool (*)(const uint8_t*, uint64_t, uint64_t&, T&);

// Room reserved up front for this many elements at most, so that a count the record
// cannot hold ends in a failed read, not in a large allocation; longer arrays grow.
constexpr uint64_t kMaxReservedElements = 64;

// Count, then that many elements appended one by one.
template <typename T>
bool DecodeArray(const uint8_t* data, uint64_t size, uint64_t& offset, std::vector<T>& values, Reader<T> read) {
    // Once the count is read, offset is at most size, so the subtraction in the reserve below
    // cannot wrap. A count of 1000000 with 10 bytes left reserves 10 elements, and the loop then
    // fails when the bytes run out.
    uint64_t count = 0;
    if (!RawDataDecoder::UnsignedVarintValueDecoded(data, size, offset, count)) {
        return false;
    }
    // Every element takes at least one byte.
    values.reserve(static_cast<size_t>(std::min({count, size - offset, kMaxReservedElements})));
    for (uint64_t i = 0; i < count; ++i) {
        // A fresh element is needed in each round: the string reader leaves its output untouched
        // for a length of 0, so a reused one could carry over what an earlier round left in it.
        T element{};
        if (!read(data, size, offset, element)) {
            return false;
        }
        values.push_back(std::move(element));
    }
    // A count of 0 arrives here directly and gives an empty array, which is a success.
    return true;
}

} // namespace

bool UnsignedVarintDecodedParam::Decode() {
    return RawDataDecoder::UnsignedVarintValueDecoded(data_, size_, offset_, value_);
}
bool UnsignedVarintDecodedParam::AsUint64(uint64_t& out) const {
    out = value_;
    return true;
}

bool UnsignedVarintDecodedArrayParam::Decode() {
    return DecodeArray<uint64_t>(data_, size_, offset_, value_, &RawDataDecoder::UnsignedVarintValueDecoded);
}
bool UnsignedVarintDecodedArrayParam::AsUint64Vec(std::vector<uint64_t>& out) const {
    out = value_;
    return true;
}

bool SignedVarintDecodedParam::Decode() {
    return RawDataDecoder::SignedVarintValueDecoded(data_, size_, offset_, value_);
}
bool SignedVarintDecodedParam::AsInt64(int64_t& out) const {
    out = value_;
    return true;
}

bool SignedVarintDecodedArrayParam::Decode() {
    return DecodeArray<int64_t>(data_, size_, offset_, value_, &RawDataDecoder::SignedVarintValueDecoded);
}
bool SignedVarintDecodedArrayParam::AsInt64Vec(std::vector<int64_t>& out) const {
    out = value_;
    return true;
}

bool FloatingNumberDecodedParam::Decode() {
    return RawDataDecoder::FloatingNumberValueDecoded(data_, size_, offset_, value_);
}
bool FloatingNumberDecodedParam::AsDouble(double& out) const {
    out = value_;
    return true;
}

bool FloatingNumberDecodedArrayParam::Decode() {
    return DecodeArray<double>(data_, size_, offset_, value_, &RawDataDecoder::FloatingNumberValueDecoded);
}
bool FloatingNumberDecodedArrayParam::AsDoubleVec(std::vector<double>& out) const {
    out = value_;
    return true;
}

bool StringDecodedParam::Decode() {
    // An empty string in the record leaves the value as constructed, which is empty too.
    return RawDataDecoder::StringValueDecoded(data_, size_, offset_, value_);
}
bool StringDecodedParam::AsString(std::string& out) const {
    out = value_;
    return true;
}

bool StringDecodedArrayParam::Decode() {
    return DecodeArray<std::string>(data_, size_, offset_, value_, &RawDataDecoder::StringValueDecoded);
}
bool StringDecodedArrayParam::AsStringVec(std::vector<std::string>& out) const {
    out = value_;
    return true;
}

} // namespace ferrow::bbox::EventRaw
