#include "common/StringTools.h"

#include <strings.h>

#include <cstdint>
#include <cstring>

namespace ferrow {

namespace {
inline char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
} // namespace

std::string ToLowerCaseString(const std::string& s) {
    std::string out(s);
    for (char& c : out) {
        c = AsciiLower(c);
    }
    return out;
}

std::string ToUpperCaseString(const std::string& s) {
    std::string out(s);
    for (char& c : out) {
        c = AsciiUpper(c);
    }
    return out;
}

std::string TrimString(const std::string& s, char leftChar, char rightChar) {
    size_t begin = 0;
    while (begin < s.size() && s[begin] == leftChar) {
        ++begin;
    }
    size_t end = s.size();
    while (end > begin && s[end - 1] == rightChar) {
        --end;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string> SplitString(const std::string& s, const std::string& separators) {
    std::vector<std::string> pieces;
    size_t start = 0;
    if (!separators.empty()) {
        for (size_t i = 0; i < s.size(); ++i) {
            if (separators.find(s[i]) != std::string::npos) {
                pieces.emplace_back(s, start, i - start);
                start = i + 1;
            }
        }
    }
    pieces.emplace_back(s, start, std::string::npos);
    return pieces;
}

std::vector<std::string> SplitByDelimiterString(const std::string& s, const std::string& delimiter) {
    std::vector<std::string> pieces;
    if (delimiter.empty()) {
        if (!s.empty()) {
            pieces.push_back(s);
        }
        return pieces;
    }
    size_t start = 0;
    while (start < s.size()) {
        size_t pos = s.find(delimiter, start);
        if (pos == std::string::npos) {
            pos = s.size();
        }
        if (pos > start) {
            pieces.emplace_back(s, start, pos - start);
        }
        start = pos + delimiter.size();
    }
    return pieces;
}

std::string ToCommaSeparatedString(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        out += items[i];
    }
    return out;
}

bool BoolFromString(const std::string& s) {
    return s == "true";
}

bool IsNumericString(const char* s) {
    if (s == nullptr || *s == '\0') {
        return false;
    }
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') {
            return false;
        }
    }
    return true;
}

void RemoveFilePathTrailingSlash(std::string& path) {
    if (path.empty() || path.back() != '/') {
        return;
    }
    if (path.find_first_not_of('/') == std::string::npos && path.size() != 2) {
        return; // "/" and "///"... are root directories; "//" is not.
    }
    path.pop_back();
}

void ReplaceString(std::string& s, const std::string& search, const std::string& replacement) {
    if (search.empty()) {
        return;
    }
    size_t pos = 0;
    while ((pos = s.find(search, pos)) != std::string::npos) {
        s.replace(pos, search.size(), replacement);
        pos += replacement.size();
    }
}

int CaseInsensitiveCompare(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str());
}

int CaseInsensitiveCompareN(const char* a, const char* b, size_t n) {
    return strncasecmp(a, b, n);
}

std::string ClipForLog(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return std::string(text);
    }
    size_t cut = maxBytes;
    // Back to the start of the sequence the cut would split (continuation bytes are
    // 10xxxxxx); at most three steps in valid UTF-8.
    for (size_t step = 0; cut > 0 && step < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++step) {
        --cut;
    }
    std::string out;
    out.reserve(cut + 3);
    out.append(text.data(), cut).append("...");
    return out;
}

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

inline uint64_t LoadWord(const unsigned char* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    return word;
}

} // namespace

// ASCII runs are skipped a word at a time.
size_t FindInvalidUtf8(const unsigned char* text, size_t size, size_t from) {
    size_t i = from;
    while (i < size) {
        while (i + 32 <= size
               && ((LoadWord(text + i) | LoadWord(text + i + 8) | LoadWord(text + i + 16) | LoadWord(text + i + 24))
                   & kHighBits)
                   == 0) {
            i += 32;
        }
        while (i + 8 <= size && (LoadWord(text + i) & kHighBits) == 0) {
            i += 8;
        }
        if (i >= size) {
            break;
        }
        const unsigned char lead = text[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t following = 0;
        uint32_t codePoint = 0;
        uint32_t lowest = 0;
        if (lead >= 0xC0 && lead <= 0xDF) {
            following = 1;
            codePoint = lead & 0x1Fu;
            lowest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            following = 2;
            codePoint = lead & 0x0Fu;
            lowest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            following = 3;
            codePoint = lead & 0x07u;
            lowest = 0x10000;
        } else {
            return i;
        }
        if (size - i <= following) {
            return i;
        }
        for (size_t k = 1; k <= following; ++k) {
            const unsigned char next = text[i + k];
            if ((next & 0xC0u) != 0x80u) {
                return i;
            }
            codePoint = (codePoint << 6) | (next & 0x3Fu);
        }
        if (codePoint < lowest || codePoint > 0x10FFFF) {
            return i;
        }
        i += following + 1;
    }
    return size;
}

} // namespace ferrow
