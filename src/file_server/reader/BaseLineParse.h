// The line parsers of the file reader: each finds the last line or record that ends at
// a given offset of a block, so the reader can cut the block after its last complete
// record. A reader holds a chain of them (plain text first, then at most one container
// format parser that reads the physical lines through the parser below it). Parsers are
// per thread and never owned by a reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
                                         const std::vector<BaseLineParse*>& chain)
        = 0;

protected:
    // Never deleted through the base.
    ~BaseLineParse() = default;
};

} // namespace ferrow
