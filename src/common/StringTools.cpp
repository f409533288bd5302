#include "common/StringTools.h"

#include <strings.h>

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

} // namespace ferrow
