// The line parsers of the file reader: each finds the last line or record that ends at
// a given offset of a block, so the reader can cut the block after its last complete
// record. A reader holds a chain of them (plain text first, then at most one container
// format parser that reads the physical lines through the parser below it). Parsers are
// per thread and never owned by a reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "models/StringView.h"

namespace ferrow {

// One line or record found by a parser. `content` may point into `ownedContent`; copies
// and moves keep it pointing into their own `ownedContent`.
struct ParsedLine {
    ParsedLine() = default;
    ParsedLine(const ParsedLine& other) { *this = other; }
    ParsedLine(ParsedLine&& other) noexcept { *this = std::move(other); }
    ParsedLine& operator=(const ParsedLine& other);
    ParsedLine& operator=(ParsedLine&& other) noexcept;

    // The log text: a view into the block, the containerd assembly buffer, or
    // ownedContent.
    StringView content;
    // Decoded text owned by the result (docker json-file only).
    std::string ownedContent;
    // Block offset of the first byte of the line or record.
    int32_t lineBegin = 0;
    // Block offset of the byte that ends it: its line feed, or the block size.
    int32_t lineEnd = 0;
    // Physical lines that form the record.
    int32_t lineCount = 0;
    bool complete = false;
    // Physical lines after the record passed over as part of no complete record.
    int32_t skippedLineCount = 0;
};

class BaseLineParse;

// A reader's chain of parsers: plain text, then at most one container parser. Held
// inline, not in a heap vector: there is one chain in every reader, thousands at once.
class LineParserChain {
public:
    static constexpr size_t kCapacity = 2;
    size_t size() const { return mParsers[1] != nullptr ? 2 : (mParsers[0] != nullptr ? 1 : 0); }
    bool empty() const { return mParsers[0] == nullptr; }
    BaseLineParse* operator[](size_t i) const { return mParsers[i]; }
    BaseLineParse* back() const { return mParsers[size() - 1]; }
    // On a full chain the last parser is replaced: a reader detects its container
    // format once, and a chain never holds two container parsers.
    void push_back(BaseLineParse* parser) { mParsers[std::min(size(), kCapacity - 1)] = parser; }
    // The last line or record ending at `end`, asked of the last parser of the chain.
    ParsedLine ParseLineEndingAt(const char* buffer, int32_t size, int32_t end, bool singleLine) const;

private:
    BaseLineParse* mParsers[kCapacity] = {nullptr, nullptr};
};

class BaseLineParse {
public:
    // The last line or record that ends at `end` (the offset of its line feed, or
    // `size`) or, for the container parsers, before it. `index` is this parser's
    // position in `chain`; the physical lines come from the parser below it. With
    // `singleLine` a container parser does not join the partial lines before the last
    // complete one. `buffer[size]` must be readable (the block's terminating NUL).
    virtual ParsedLine ParseLineEndingAt(const char* buffer,
                                         int32_t size,
                                         int32_t end,
                                         size_t index,
                                         bool singleLine,
                                         const LineParserChain& chain)
        = 0;

protected:
    // Never deleted through the base.
    ~BaseLineParse() = default;
};

inline ParsedLine LineParserChain::ParseLineEndingAt(const char* buffer,
                                                     int32_t size,
                                                     int32_t end,
                                                     bool singleLine) const {
    return back()->ParseLineEndingAt(buffer, size, end, this->size() - 1, singleLine, *this);
}

} // namespace ferrow
