// The line test of the multiline processors: an expression matches a line when it
// matches from the line's first byte; the match may end anywhere.
#pragma once

#include <boost/regex.hpp>

#include "models/StringView.h"

namespace ferrow {

// False for a null expression and when the engine fails (a match too complex to
// finish), which the callers count as no match and do not report. `what` is scratch
// kept by the caller across lines, so that a call allocates nothing once it has grown.
inline bool MatchesAtStart(const boost::regex* reg, StringView text, boost::match_results<const char*>& what) {
    if (reg == nullptr) {
        return false;
    }
    const char* begin = text.data() != nullptr ? text.data() : "";
    try {
        return boost::regex_search(begin, begin + text.size(), what, *reg, boost::match_continuous);
    } catch (...) {
        return false;
    }
}

} // namespace ferrow
