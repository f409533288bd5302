/*
 * Maps each algorithm to its configuration name; the names are function-local statics, so the
 * returned references stay valid, and a value outside the enumeration reaches the final return.
 */
#include "common/compression/CompressType.h"

namespace ferrow {

const std::string& CompressTypeToString(CompressType type) {
    static const std::string sNone = "none";
    static const std::string sLz4 = "lz4";
    static const std::string sZstd = "zstd";
    static const std::string sUnknown = "unknown";
    switch (type) {
        case CompressType::NONE:
            return sNone;
        case CompressType::LZ4:
            return sLz4;
        case CompressType::ZSTD:
            return sZstd;
    }
    return sUnknown;
}

} // namespace ferrow
