// Where data read from a file begins in that file, carried per group, batch and sender
// item (never per event) so that the exit can take the saved position of a file back
// to the first of its lines that was neither sent nor buffered.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "common/DevInode.h"

namespace ferrow {

struct SourcePosition {
    DevInode devInode;
    // Offset of the first byte in the file; -1 when not known.
    int64_t offset = -1;

    bool IsSet() const { return devInode.IsValid() && offset >= 0; }
};

// (configuration name, file) -> the offset of its first line that was neither sent nor
// written to a buffer file.
using UnsentPositions = std::map<std::pair<std::string, DevInode>, int64_t>;

inline void NoteUnsent(UnsentPositions& unsent, const std::string& configName, const SourcePosition& position) {
    if (!position.IsSet()) {
        return;
    }
    auto [it, added] = unsent.try_emplace({configName, position.devInode}, position.offset);
    if (!added) {
        it->second = std::min(it->second, position.offset);
    }
}

inline void MergeUnsent(UnsentPositions& into, const UnsentPositions& from) {
    for (const auto& [key, offset] : from) {
        NoteUnsent(into, key.first, {key.second, offset});
    }
}

} // namespace ferrow
