#include "common/compression/ZstdCompressor.h"

#include <zstd.h>

#include <exception>

namespace ferrow {

bool ZstdCompressor::Compress(const std::string& input, std::string& output, std::string& errorMsg) {
    try {
        output.resize(ZSTD_compressBound(input.size()));
        size_t size = ZSTD_compress(output.data(), output.size(), input.data(), input.size(), mCompressionLevel);
        if (ZSTD_isError(size)) {
            errorMsg = ZSTD_getErrorName(size);
            return false;
        }
        output.resize(size);
        return true;
    } catch (const std::exception&) {
        // Results, not exceptions, leave the compressor, also when the output cannot grow.
        errorMsg = "failed to allocate output";
        return false;
    }
}

} // namespace ferrow
