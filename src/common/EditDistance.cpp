/*
 * Measures how many edits separate two keys and judges whether one is a likely slip of the other.
 * IsSlipOf takes its limit from AllowedSlip and runs the table only when the lengths are close
 * enough.
 */
#include "common/EditDistance.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace ferrow {

namespace {

char LowerKeyChar(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

} // namespace

size_t EditDistance(std::string_view a, std::string_view b) {
    // Three rows of the optimal string alignment table.
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        previous[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const bool same = LowerKeyChar(a[i - 1]) == LowerKeyChar(b[j - 1]);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
            // For "hots" and "host" at i = j = 4 the last two letters cross over, so the cost is
            // before[2] + 1 = 1 instead of two substitutions.
            if (i > 1 && j > 1 && LowerKeyChar(a[i - 1]) == LowerKeyChar(b[j - 2])
                && LowerKeyChar(a[i - 2]) == LowerKeyChar(b[j - 1])) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        // Rotates the rows: previous becomes row i, before becomes row i - 1, and current gets the
        // oldest buffer to overwrite.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

size_t AllowedSlip(size_t length) {
    // Length 3 gives 1, 11 gives 2 and 40 gives 3.
    return std::clamp<size_t>(length / 4, 1, 3);
}

bool IsSlipOf(std::string_view key, std::string_view known) {
    const size_t allowed = AllowedSlip(key.size());
    // The length alone already tells most keys apart.
    const size_t lengthGap = key.size() > known.size() ? key.size() - known.size() : known.size() - key.size();
    return lengthGap <= allowed && EditDistance(key, known) <= allowed;
}

} // namespace ferrow
