// The readers of a record's items: tagged varints, zigzag varints, floating numbers,
// strings and the value-type byte. Each reads at `pos` of a record of `size` bytes,
// never past `size`, and on success moves `pos` just past the item and sets `out`.
// On failure `out` is untouched and `pos` may have moved over what was read; the
// caller stops reading the record. Pure functions; nothing is logged.
#pragma once

#include <cstdint>
#include <string>

#include "jex/plugin/processor/bbox/event_raw/base/RawEventFormat.h"

namespace ferrow::bbox::EventRaw {

class RawDataDecoder {
public:
    // One tagged varint. Fails past the record, and once a varint would need an
    // eleventh byte (ten bytes hold every 64-bit value).
    static bool UnsignedVarintValueDecoded(const uint8_t* data, uint64_t size, uint64_t& pos, uint64_t& out);
    // One tagged varint holding a zigzag-mapped value.
    static bool SignedVarintValueDecoded(const uint8_t* data, uint64_t size, uint64_t& pos, int64_t& out);
    // A varint length of 4 (binary32, widened) or 8 (binary64), then that many bytes.
    static bool FloatingNumberValueDecoded(const uint8_t* data, uint64_t size, uint64_t& pos, double& out);
    // A varint length, then that many bytes of text; a length of 0 succeeds and leaves
    // `out` as it was.
    static bool StringValueDecoded(const uint8_t* data, uint64_t size, uint64_t& pos, std::string& out);
    static bool ValueTypeDecoded(const uint8_t* data, uint64_t size, uint64_t& pos, ParamValueType& out);
};

} // namespace ferrow::bbox::EventRaw
