// The compression algorithms a batch can be sent with, and their configuration names.
#pragma once

#include <cstdint>
#include <string>

namespace ferrow {

enum class CompressType : int32_t {
    NONE = 0,
    LZ4 = 1,
    ZSTD = 2,
};

// "none", "lz4", "zstd", or "unknown" for any other value; the string lives for the
// whole run.
const std::string& CompressTypeToString(CompressType type);

} // namespace ferrow
