/*
 * Turns the last decodable JSON log line of a read buffer into its log text. The parser walks
 * backwards: it takes a raw line from the parser one step below in the chain, decodes it, and
 * moves in front of it when decoding fails. Lines passed over this way are counted, so the caller
 * learns how many lines behind the result did not decode.
 */
#include "file_server/reader/DockerJsonFileParser.h"

#include <cstring>

#include "common/JsonStringMembers.h"
#include "file_server/reader/ContainerLogFormat.h"

namespace ferrow {

DockerJsonFileParser* DockerJsonFileParser::Instance() {
    thread_local DockerJsonFileParser sParser;
    return &sParser;
}

bool DockerJsonFileParser::DecodeJsonLine(const ParsedLine& rawLine, ParsedLine& out) {
    out = rawLine;
    out.complete = false;
    if (rawLine.content.empty()) {
        return false;
    }
    // A leading byte order mark is skipped, anything but white space after the object
    // is an error; each key must hold a string.
    static constexpr std::string_view kKeys[] = {
        ContainerLogFormat::JsonTimeKey, ContainerLogFormat::JsonStreamKey, ContainerLogFormat::JsonLogKey};
    // Filled in the order of kKeys, so the log text is values[2]; reordering the keys means
    // changing that index.
    std::string_view values[std::size(kKeys)];
    thread_local std::string tScratch;
    if (!ReadJsonStringMembers(rawLine.content, kKeys, values, std::size(kKeys), tScratch)) {
        return false;
    }
    // Read as a NUL-terminated text: an escaped NUL ends it.
    const std::string_view log = values[2];
    out.ownedContent.assign(log.data(), strnlen(log.data(), log.size()));
    if (!out.ownedContent.empty() && out.ownedContent.back() == '\n') {
        out.ownedContent.pop_back();
    }
    // Set only after the trim, so the view has the final length: a log of "hello\n" gives the five
    // bytes "hello".
    out.content = out.ownedContent;
    out.complete = true;
    return true;
}

ParsedLine DockerJsonFileParser::ParseLineEndingAt(const char* buffer,
                                                   int32_t size,
                                                   int32_t end,
                                                   size_t index,
                                                   bool singleLine,
                                                   const LineParserChain& chain) {
    ParsedLine result;
    if (end <= 0 || index == 0) {
        return result;
    }
    BaseLineParse* below = chain[index - 1];
    int32_t skipped = 0;
    while (true) {
        ParsedLine raw = below->ParseLineEndingAt(buffer, size, end, index - 1, singleLine, chain);
        if (!raw.content.empty() && raw.content.back() == '\n') {
            raw.content.remove_suffix(1);
        }
        if (DecodeJsonLine(raw, result)) {
            result.skippedLineCount = skipped;
            return result;
        }
        skipped += raw.lineCount + raw.skippedLineCount;
        if (raw.lineBegin == 0) {
            ParsedLine none;
            none.skippedLineCount = skipped;
            return none;
        }
        // Steps to the byte before this line: one that began at 120 makes the next search end at
        // 119. Each failed line thus moves the search towards the start of the buffer.
        end = raw.lineBegin - 1;
    }
}

} // namespace ferrow
