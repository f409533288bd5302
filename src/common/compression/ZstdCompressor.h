// Zstandard compression: one frame per call at a fixed level (1 everywhere in the agent).
#pragma once

#include <cstdint>
#include <string>

#include "common/compression/Compressor.h"

namespace ferrow {

class ZstdCompressor : public Compressor {
public:
    explicit ZstdCompressor(int32_t level) : Compressor(CompressType::ZSTD), mCompressionLevel(level) {}

    // False with the library's error name when it fails.
    bool Compress(const std::string& input, std::string& output, std::string& errorMsg) override;

private:
    int32_t mCompressionLevel;
};

} // namespace ferrow
