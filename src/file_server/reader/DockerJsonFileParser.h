// The docker json-file format of container standard output: one JSON object per line
// with the string members "time", "stream" and "log". A line that does not decode is
// incomplete and waits; lines are never joined. Stateless, one instance per thread.
#pragma once

#include "file_server/reader/BaseLineParse.h"

namespace ferrow {

class DockerJsonFileParser final : public BaseLineParse {
public:
    // The calling thread's instance.
    static DockerJsonFileParser* Instance();

    // The last line ending at or before `end` that decodes, with its log text in
    // `ownedContent`; lines after it that do not decode are counted as skipped.
    ParsedLine ParseLineEndingAt(const char* buffer,
                                 int32_t size,
                                 int32_t end,
                                 size_t index,
                                 bool singleLine,
                                 const LineParserChain& chain) override;

    // True when `rawLine` is one JSON object with the three string members; `out` then
    // holds its "log" text without one trailing line feed. Otherwise `out` is the raw
    // line, incomplete.
    static bool DecodeJsonLine(const ParsedLine& rawLine, ParsedLine& out);
};

} // namespace ferrow
