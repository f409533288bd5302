/*
 * Builds the query text in one pass over the sorted map, handing each value to AppendQueryEscaped
 * while keys and separators go in unescaped.
 */
#include "common/http/QueryString.h"

namespace ferrow {

namespace {

inline bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

} // namespace

void AppendQueryEscaped(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (IsUnreserved(c)) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            // The high four bits pick the first hex digit and the low four the second: byte 0x2F
            // gives "%2F".
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
}

std::string GetQueryString(const std::map<std::string, std::string>& parameters) {
    size_t reserve = 0;
    for (const auto& [key, value] : parameters) {
        // Worst case: each value byte grows to three characters, and 2 covers "=" and "&", so
        // appending never reallocates.
        reserve += key.size() + value.size() * 3 + 2;
    }
    std::string out;
    out.reserve(reserve);
    bool first = true;
    for (const auto& [key, value] : parameters) {
        if (!first) {
            out.push_back('&');
        }
        first = false;
        out.append(key);
        out.push_back('=');
        AppendQueryEscaped(out, value);
    }
    return out;
}

} // namespace ferrow
