// Lookup keys joined from free texts (labels, alarm targets). Each part is escaped so
// that two different lists of parts never give the same key.
#pragma once

#include <string>
#include <string_view>

namespace ferrow {

// Appends `part` to `key`, putting '\' before every '\' and every byte of `separators`.
inline void AppendKeyPart(std::string& key, std::string_view part, std::string_view separators) {
    for (char c : part) {
        if (c == '\\' || separators.find(c) != std::string_view::npos) {
            key.push_back('\\');
        }
        key.push_back(c);
    }
}

} // namespace ferrow
