// The line test of the multiline processors: an expression matches a line when it
// matches from the line's first byte; the match may end anywhere.
#pragma once

#include <boost/regex.hpp>
#include <string>

#include "common/RegexUtil.h"
#include "models/StringView.h"

namespace ferrow {

// False for a null expression and when the engine fails (a match that gives up on its
// work budget), which the callers count as no match; a give-up is counted for the
// thread (RegexGiveUpsOfThisThread), which the callers report once per group.
inline bool MatchesAtStart(const boost::regex* reg, StringView text) {
    if (reg == nullptr) {
        return false;
    }
    std::string ignored;
    return BoostRegexSearch(text.data(), text.size(), *reg, ignored);
}

} // namespace ferrow
