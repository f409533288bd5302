// LZ4 block compression (no frame, no size prefix: the sender carries the raw size),
// and the plain function for callers that keep no compressor object.
#pragma once

#include <cstdint>
#include <string>

#include "common/compression/Compressor.h"

namespace ferrow {

class LZ4Compressor : public Compressor {
public:
    LZ4Compressor() : Compressor(CompressType::LZ4) {}

    // False with "input size is incorrect" (output untouched) above the library's
    // largest input, or "error code: " and the library's result.
    bool Compress(const std::string& input, std::string& output, std::string& errorMsg) override;
};

// One LZ4 block of the whole input in `output`; false when nothing was produced
// (then the content of `output` means nothing). Counts nothing.
bool CompressLz4(const std::string& input, std::string& output);
bool CompressLz4(const char* data, uint32_t length, std::string& output);

} // namespace ferrow
