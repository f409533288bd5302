/*
 * Reads single items from a record and moves the caller's position over them. ReadTaggedVarint is
 * the base of the number and string readers: it yields a plain value, a zigzag value or the length
 * of the bytes that follow. Lengths are compared with what is left of the record before any byte
 * is copied. No state is kept between calls, so the order of items is up to the caller.
 */
#include "jex/plugin/processor/bbox/event_raw/base/RawDataDecoder.h"

#include "common/BoundedCopy.h"

namespace ferrow::bbox::EventRaw {

namespace {

// The first byte carries five value bits and the continuation flag in bit 5; its top two bits are
// ignored here. Later bytes carry seven value bits and the flag in bit 7.
constexpr uint8_t kFirstByteValueBits = 0x1F;
constexpr uint8_t kFirstByteMoreFlag = 0x20;
constexpr uint8_t kNextByteValueBits = 0x7F;
constexpr uint8_t kNextByteMoreFlag = 0x80;
constexpr unsigned kFirstByteShift = 5;
constexpr unsigned kNextByteShift = 7;

// Value bits come lowest first. The bytes 0x25 0x03 give 5 from the first byte, whose flag 0x20 is
// set, plus 3 shifted left by 5, which is 96, so the result is 101.
bool ReadTaggedVarint(const uint8_t* data, uint64_t size, uint64_t& pos, uint64_t& out) {
    if (data == nullptr || pos >= size) {
        return false;
    }
    uint8_t byte = data[pos++];
    uint64_t value = byte & kFirstByteValueBits;
    if ((byte & kFirstByteMoreFlag) != 0) {
        unsigned shift = kFirstByteShift;
        do {
            // The tenth byte holds bits 61-63; a further byte would start at bit 68.
            if (shift >= 64 || pos >= size) {
                return false;
            }
            byte = data[pos++];
            value |= static_cast<uint64_t>(byte & kNextByteValueBits) << shift;
            shift += kNextByteShift;
        } while ((byte & kNextByteMoreFlag) != 0);
    }
    out = value;
    return true;
}

} // namespace

bool RawDataDecoder::UnsignedVarintValueDecoded(const uint8_t* data, uint64_t size, uint64_t& pos, uint64_t& out) {
    return ReadTaggedVarint(data, size, pos, out);
}

bool RawDataDecoder::SignedVarintValueDecoded(const uint8_t* data, uint64_t size, uint64_t& pos, int64_t& out) {
    uint64_t z = 0;
    if (!ReadTaggedVarint(data, size, pos, z)) {
        return false;
    }
    // The lowest bit holds the sign: 4 becomes 2, while 3 becomes 1 with all bits flipped, which
    // is -2.
    out = static_cast<int64_t>((z >> 1) ^ (0 - (z & 1)));
    return true;
}

bool RawDataDecoder::FloatingNumberValueDecoded(const uint8_t* data, uint64_t size, uint64_t& pos, double& out) {
    uint64_t length = 0;
    if (!ReadTaggedVarint(data, size, pos, length)) {
        return false;
    }
    // A successful varint read leaves pos at most size, so the subtraction cannot wrap, whereas
    // adding a huge length to pos could.
    if (length > size - pos) {
        return false;
    }
    if (length == sizeof(double)) {
        double value = 0;
        // Copying the bytes avoids a misaligned read, as the value may start at any offset; they
        // are taken in the host's byte order.
        if (memcpy_s(&value, sizeof(value), data + pos, sizeof(value)) != 0) {
            return false;
        }
        out = value;
    } else if (length == sizeof(float)) {
        float value = 0;
        if (memcpy_s(&value, sizeof(value), data + pos, sizeof(value)) != 0) {
            return false;
        }
        out = static_cast<double>(value);
    } else {
        // Any other length is refused, 0 included, so a floating number has no empty form.
        return false;
    }
    pos += length;
    return true;
}

bool RawDataDecoder::StringValueDecoded(const uint8_t* data, uint64_t size, uint64_t& pos, std::string& out) {
    uint64_t length = 0;
    if (!ReadTaggedVarint(data, size, pos, length)) {
        return false;
    }
    if (length > size - pos) {
        return false;
    }
    // The length is a byte count and no terminator is expected, so zero bytes inside the text are
    // kept.
    if (length > 0) {
        out.assign(reinterpret_cast<const char*>(data + pos), length);
        pos += length;
    }
    return true;
}

bool RawDataDecoder::ValueTypeDecoded(const uint8_t* data, uint64_t size, uint64_t& pos, ParamValueType& out) {
    if (data == nullptr || pos >= size) {
        return false;
    }
    // The byte is stored as it stands; whether it names a known type is not checked here.
    out.byte = data[pos++];
    return true;
}

} // namespace ferrow::bbox::EventRaw
