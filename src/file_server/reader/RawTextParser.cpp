/*
 * Cuts out one line by searching backwards from its known end to the line feed before it; the
 * result points into the caller's buffer.
 */
#include "file_server/reader/RawTextParser.h"

#include <cstring>

namespace ferrow {

RawTextParser* RawTextParser::Instance() {
    thread_local RawTextParser sParser;
    return &sParser;
}

ParsedLine RawTextParser::ParseLineEndingAt(const char* buffer,
                                            int32_t /*size*/,
                                            int32_t end,
                                            size_t index,
                                            bool /*singleLine*/,
                                            const LineParserChain& /*chain*/) {
    ParsedLine line;
    // A negative end must stop here, since the cast below would turn it into a huge length.
    if (end <= 0 || index != 0) {
        return line;
    }
    // The byte at `end` is the line's own end and is not looked at.
    const void* feed = memrchr(buffer, '\n', static_cast<size_t>(end));
    // In "ab\ncd" with end 5, the feed at 2 gives begin 3 and length 2.
    line.lineBegin = feed == nullptr ? 0 : static_cast<int32_t>(static_cast<const char*>(feed) - buffer) + 1;
    line.content = StringView(buffer + line.lineBegin, static_cast<size_t>(end - line.lineBegin));
    line.lineEnd = end;
    line.lineCount = 1;
    line.complete = true;
    return line;
}

} // namespace ferrow
