/*
 * Packs input into a single raw LZ4 block, through the compressor class or the plain functions.
 * Each route asks Lz4Bound for the worst-case size, lets FillCompressedOutput provide that much
 * room and runs the library inside the callback. The library's result is kept outside the
 * callback, since it decides success once the fill returns.
 */
#include "common/compression/LZ4Compressor.h"

#include <lz4.h>

#include <exception>

#include "common/compression/CompressBuffer.h"

namespace ferrow {

namespace {
// The library's bound, 0 above its largest input, computed without narrowing a size
// that does not fit an int.
int Lz4Bound(size_t length) {
    return length > static_cast<size_t>(LZ4_MAX_INPUT_SIZE) ? 0 : LZ4_compressBound(static_cast<int>(length));
}
} // namespace

bool LZ4Compressor::Compress(const std::string& input, std::string& output, std::string& errorMsg) {
    int bound = Lz4Bound(input.size());
    // An empty input passes, its bound being 16; 1000 bytes give 1000 + 1000 / 255 + 16 = 1019.
    if (bound <= 0) {
        errorMsg = "input size is incorrect";
        return false;
    }
    try {
        int size = 0;
        FillCompressedOutput(output, static_cast<size_t>(bound), [&](char* data, size_t) {
            size = LZ4_compress_default(input.data(), data, static_cast<int>(input.size()), bound);
            // A negative result cast to size_t would become a huge length, so failure is passed on
            // as 0.
            return size > 0 ? static_cast<size_t>(size) : 0;
        });
        if (size <= 0) {
            errorMsg = "error code: " + std::to_string(size);
            return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CompressLz4(const char* data, uint32_t length, std::string& output) {
    int bound = Lz4Bound(length);
    if (bound <= 0) {
        return false;
    }
    int size = 0;
    try {
        FillCompressedOutput(output, static_cast<size_t>(bound), [&](char* out, size_t) {
            size = LZ4_compress_default(data, out, static_cast<int>(length), bound);
            return size > 0 ? static_cast<size_t>(size) : 0;
        });
    } catch (const std::exception&) {
        return false;
    }
    return size > 0;
}

bool CompressLz4(const std::string& input, std::string& output) {
    // The cast below would wrap: 4294967301 bytes would turn into 5.
    if (input.size() > UINT32_MAX) {
        return false;
    }
    return CompressLz4(input.data(), static_cast<uint32_t>(input.size()), output);
}

} // namespace ferrow
