// Byte-string helpers used across the agent: ASCII case conversion, trimming,
// splitting, joining and a few predicates. Stateless; never log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ferrow {

std::string ToLowerCaseString(const std::string& s);
std::string ToUpperCaseString(const std::string& s);

// Removes the whole leading run of `leftChar` and trailing run of `rightChar`.
std::string TrimString(const std::string& s, char leftChar = ' ', char rightChar = ' ');

// Splits at every byte of `separators`, keeping empty pieces; "" gives {""}.
std::vector<std::string> SplitString(const std::string& s, const std::string& separators);

// Splits at every occurrence of the whole `delimiter`, dropping empty pieces.
// An empty delimiter gives the text as the only piece (none for an empty text).
std::vector<std::string> SplitByDelimiterString(const std::string& s, const std::string& delimiter);

std::string ToCommaSeparatedString(const std::vector<std::string>& items);

// True only for exactly "true".
bool BoolFromString(const std::string& s);

// C-locale classification and case folding: results never depend on the process locale.
inline bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

inline char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of one hexadecimal digit (either case), or -1 for any other byte.
inline int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// True for a non-null, non-empty text of digits only.
bool IsNumericString(const char* s);

// Removes one trailing "/" unless the path is a root directory ("/" or "///"...).
void RemoveFilePathTrailingSlash(std::string& path);

// Replaces every occurrence left to right; replaced text is never searched again.
// An empty search text changes nothing.
void ReplaceString(std::string& s, const std::string& search, const std::string& replacement);

int CaseInsensitiveCompare(const std::string& a, const std::string& b);
int CaseInsensitiveCompareN(const char* a, const char* b, size_t n);

// What a log line or an alarm shows of a text from outside (an answer's body): all of
// it up to `maxBytes`, else its first `maxBytes` at most, never splitting a UTF-8
// sequence, followed by "...".
inline constexpr size_t kMaxLoggedTextBytes = 1024;
std::string ClipForLog(std::string_view text, size_t maxBytes = kMaxLoggedTextBytes);

// Position of the first byte of `text` from `from` on where no valid UTF-8 sequence
// starts (overlong forms and code points above U+10FFFF are invalid, three-byte
// encodings of surrogates valid), or `size` when there is none.
size_t FindInvalidUtf8(const unsigned char* text, size_t size, size_t from);

} // namespace ferrow
