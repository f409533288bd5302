// Zstandard compression: one frame per call at a fixed level (1 everywhere in the agent).
// A compressor keeps one compression context for its calls, so a small batch does not
// pay for setting up a context; a call that finds the context in use by another thread
// compresses with a context of its own instead of waiting.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/compression/Compressor.h"

struct ZSTD_CCtx_s;

namespace ferrow {

class ZstdCompressor : public Compressor {
public:
    explicit ZstdCompressor(int32_t level);
    ~ZstdCompressor() override;

    // False with the library's error name when it fails.
    bool Compress(const std::string& input, std::string& output, std::string& errorMsg) override;

private:
    int32_t mCompressionLevel;
    std::mutex mContextMutex;
    ZSTD_CCtx_s* mContext = nullptr; // null when it could not be made: every call makes its own
};

} // namespace ferrow
