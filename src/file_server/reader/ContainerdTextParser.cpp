/*
 * Finds the last complete containerd record up to an offset by walking backwards over the physical
 * lines the parser below returns. Incomplete lines at the end are counted as skipped until a
 * complete one is found; the partial pieces in front of that one are then joined to it. Text is
 * assembled from the back of a per-thread buffer towards its front, so an earlier piece goes in
 * without moving the later ones. A record's content is a view into that buffer and holds only
 * until the same thread parses again.
 */
#include "file_server/reader/ContainerdTextParser.h"

#include <algorithm>
#include <cstring>

#include "file_server/reader/LogFileReader.h"

namespace ferrow {

namespace {

constexpr StringView kStdout = "stdout";
constexpr StringView kStderr = "stderr";

void DropLineFeed(ParsedLine& line) {
    if (!line.content.empty() && line.content.back() == '\n') {
        line.content.remove_suffix(1);
    }
}

} // namespace

ContainerdTextParser* ContainerdTextParser::Instance() {
    thread_local ContainerdTextParser sParser;
    return &sParser;
}

ContainerdTextParser::ContainerdTextParser() {
    Reserve(LogFileReader::sReadBufferSize + 1);
}

void ContainerdTextParser::Reserve(int64_t size) {
    if (size <= mBufferSize) {
        return;
    }
    auto arena = std::make_unique<char[]>(static_cast<size_t>(size));
    char* buffer = arena.get();
    if (mAssembledSize > 0) {
        // The assembled text sits at the end of the buffer, so it is copied to the end of the new
        // one. Views into the old buffer dangle once it is replaced.
        memcpy(buffer + size - mAssembledSize, mBuffer + mBufferSize - mAssembledSize, static_cast<size_t>(mAssembledSize));
    }
    mArena = std::move(arena);
    mBuffer = buffer;
    mBufferSize = size;
}

void ContainerdTextParser::PrependContent(StringView& out, StringView content, bool restart) {
    if (restart) {
        mAssembledSize = 0;
    }
    const auto length = static_cast<int64_t>(content.size());
    // Never reached from a parse (a record is never longer than its block); keeps a
    // direct caller from writing before the buffer.
    Reserve(mAssembledSize + length);
    mAssembledSize += length;
    // With a buffer of 100 bytes holding "def" at 97, prepending "abc" makes the size 6 and the
    // front 94, and `out` becomes "abcdef".
    char* front = mBuffer + mBufferSize - mAssembledSize;
    if (length > 0) {
        memcpy(front, content.data(), static_cast<size_t>(length));
    }
    out = StringView(front, static_cast<size_t>(mAssembledSize));
}

ParsedLine ContainerdTextParser::SplitLineFields(const ParsedLine& rawLine) {
    ParsedLine line = rawLine;
    // Lines without two spaces count as complete and keep their whole text, so output in another
    // shape still ends a record.
    line.complete = true;
    const StringView text = rawLine.content;
    if (text.empty()) {
        return line;
    }
    const size_t firstSpace = text.find(' ');
    if (firstSpace == StringView::npos) {
        return line;
    }
    const size_t secondSpace = text.find(' ', firstSpace + 1);
    if (secondSpace == StringView::npos) {
        return line;
    }
    const StringView stream = text.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    if (stream != kStdout && stream != kStderr) {
        line.complete = false;
        return line;
    }
    // In "T stdout F hi" the spaces are at 1 and 8, the tag at 9 and the text starts at 11. An F
    // completes the record; a P leaves it open for a later piece.
    const size_t tagAt = secondSpace + 1;
    if (tagAt == text.size()) {
        line.content = text.substr(tagAt);
        return line;
    }
    const char tag = text[tagAt];
    if (tag != 'P' && tag != 'F') {
        line.content = text.substr(tagAt);
        return line;
    }
    // A tag with no space after it makes the line incomplete, and the tag stays in the content.
    if (tagAt + 1 == text.size() || text[tagAt + 1] != ' ') {
        line.content = text.substr(tagAt);
        line.complete = false;
        return line;
    }
    line.content = text.substr(tagAt + 2);
    line.complete = tag == 'F';
    return line;
}

ParsedLine ContainerdTextParser::ParseLineEndingAt(const char* buffer,
                                                   int32_t size,
                                                   int32_t end,
                                                   size_t index,
                                                   bool singleLine,
                                                   const LineParserChain& chain) {
    // Index 0 has no parser below it to supply physical lines.
    if (end <= 0 || index == 0) {
        return {};
    }
    // The read buffer may have grown since this thread's parser was made.
    Reserve(std::max<int64_t>(LogFileReader::sReadBufferSize, size) + 1);
    BaseLineParse* below = chain[index - 1];

    int32_t skipped = 0;
    ParsedLine record;
    while (true) {
        ParsedLine raw = below->ParseLineEndingAt(buffer, size, end, index - 1, singleLine, chain);
        DropLineFeed(raw);
        record = SplitLineFields(raw);
        // Even a record of one line is copied, as pieces may have to go in front of it; restarting
        // drops the text of the incomplete line tried before.
        PrependContent(record.content, record.content, true);
        if (record.complete) {
            break;
        }
        skipped += record.lineCount + record.skippedLineCount;
        // The block's start is reached with no complete line, so the result carries just the
        // skipped count.
        if (record.lineBegin == 0) {
            ParsedLine none;
            none.skippedLineCount = skipped;
            return none;
        }
        // The byte before a line's start is the line feed that ends the previous line: a start of
        // 40 makes the next end 39.
        end = record.lineBegin - 1;
    }
    record.skippedLineCount = skipped;
    if (record.lineBegin == 0 || singleLine) {
        return record;
    }

    // Pieces in front of the final one belong to this record until a complete line,
    // which ends the previous record.
    while (true) {
        ParsedLine raw = below->ParseLineEndingAt(buffer, size, record.lineBegin - 1, index - 1, false, chain);
        DropLineFeed(raw);
        const ParsedLine piece = SplitLineFields(raw);
        // The complete line is left out. Lines P "ab", P "cd", F "ef" after it give "abcdef" with
        // a lineCount of 3 and the start of the "ab" line.
        if (piece.complete) {
            return record;
        }
        PrependContent(record.content, piece.content, false);
        record.lineCount += piece.lineCount;
        record.lineBegin = piece.lineBegin;
        if (record.lineBegin == 0) {
            return record;
        }
    }
}

} // namespace ferrow
