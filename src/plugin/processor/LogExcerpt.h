// How much of a raw log line a parse-failure report may quote: the agent's own log
// and its alarms carry at most the first kMaxLogExcerpt bytes of a line, so one huge
// bad line cannot flood either.
#pragma once

#include <cstddef>

#include "models/StringView.h"

namespace ferrow {

inline constexpr size_t kMaxLogExcerpt = 1024;

// The first kMaxLogExcerpt bytes of `line` (all of it when shorter); a view, no copy.
inline StringView LogExcerpt(StringView line) {
    return line.substr(0, kMaxLogExcerpt);
}

} // namespace ferrow
