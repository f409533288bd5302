// The string types of the event model: `StringView`, a non-owning view into a
// group's arena (or into bytes the caller keeps alive), and `StringBuffer`, the
// writable space the arena hands out.
#pragma once

#include <cstddef>
#include <string_view>

namespace ferrow {

// Compares byte-wise as unsigned bytes, the shorter view first on equal bytes; the
// default-constructed view (null data, length 0) is what every lookup returns when
// it finds nothing.
using StringView = std::string_view;

// Writable bytes in a `SourceBuffer`, valid as long as the buffer. `size` is the
// length written so far; `capacity` the room that was asked for.
struct StringBuffer {
    char* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;

    StringBuffer() = default;
    StringBuffer(char* d, size_t sz, size_t cap) : data(d), size(sz), capacity(cap) {}

    operator StringView() const { return StringView(data, size); }
};

} // namespace ferrow
