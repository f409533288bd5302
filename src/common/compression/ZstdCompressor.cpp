/*
 * Compresses each input into a Zstandard frame, in the context the object owns when its lock is
 * free and in a temporary one otherwise. Both paths use the same level and bound, and the
 * library's result, kept outside the fill callback, decides the outcome.
 */
#include "common/compression/ZstdCompressor.h"

#include <zstd.h>

#include <exception>

#include "common/compression/CompressBuffer.h"

namespace ferrow {

ZstdCompressor::ZstdCompressor(int32_t level)
    : Compressor(CompressType::ZSTD), mCompressionLevel(level), mContext(ZSTD_createCCtx()) {
}

ZstdCompressor::~ZstdCompressor() {
    ZSTD_freeCCtx(mContext);
}

bool ZstdCompressor::Compress(const std::string& input, std::string& output, std::string& errorMsg) {
    try {
        // Held until the return, as one context cannot serve two compressions at once.
        std::unique_lock<std::mutex> lock(mContextMutex, std::try_to_lock);
        ZSTD_CCtx* context = lock.owns_lock() ? mContext : nullptr;
        size_t result = 0;
        FillCompressedOutput(output, ZSTD_compressBound(input.size()), [&](char* data, size_t capacity) {
            result = context != nullptr
                ? ZSTD_compressCCtx(context, data, capacity, input.data(), input.size(), mCompressionLevel)
                : ZSTD_compress(data, capacity, input.data(), input.size(), mCompressionLevel);
            // Zstd encodes errors as very large size_t values, which must not be taken for a
            // length.
            return ZSTD_isError(result) ? 0 : result;
        });
        if (ZSTD_isError(result)) {
            errorMsg = ZSTD_getErrorName(result);
            return false;
        }
        return true;
    } catch (const std::exception&) {
        // Results, not exceptions, leave the compressor, also when the output cannot grow.
        errorMsg = "failed to allocate output";
        return false;
    }
}

} // namespace ferrow
