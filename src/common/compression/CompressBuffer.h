// How the compressors fill their output: the string grows to the library's bound
// without being zero-filled first, the library writes into it, and the string keeps
// what was written. Used by the compressor sources only.
#pragma once

#include <cstddef>
#include <string>

namespace ferrow {

// `fill(data, capacity)` writes at most `capacity` bytes and returns how many it wrote
// (0 on failure). Allocation failures propagate as exceptions.
template <typename Fill>
void FillCompressedOutput(std::string& output, size_t capacity, Fill&& fill) {
#if defined(__cpp_lib_string_resize_and_overwrite)
    output.resize_and_overwrite(capacity, [&fill](char* data, size_t n) { return fill(data, n); });
#else
    output.resize(capacity);
    output.resize(fill(output.data(), capacity));
#endif
}

} // namespace ferrow
