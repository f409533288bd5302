// How much of a record the agent's own log and its alarms quote: the first
// kMaxLogExcerpt bytes, so that one huge bad line floods neither.
#pragma once

#include <cstddef>
#include <string_view>

namespace ferrow {

inline constexpr size_t kMaxLogExcerpt = 1024;

// The first kMaxLogExcerpt bytes of `line` (all of it when shorter), ended before a
// UTF-8 character the bound would cut; a view, no copy. Every report that quotes a
// record quotes it through this.
inline std::string_view LogExcerpt(std::string_view line) {
    if (line.size() <= kMaxLogExcerpt) {
        return line;
    }
    size_t end = kMaxLogExcerpt;
    // Back over at most three continuation bytes to the start of the cut character.
    for (size_t back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80; ++back) {
        --end;
    }
    return line.substr(0, end);
}

} // namespace ferrow
