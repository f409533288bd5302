// Plain text: a line ends at a line feed and only there. The first parser of every
// reader's chain; stateless, one instance per thread.
#pragma once

#include "file_server/reader/BaseLineParse.h"

namespace ferrow {

class RawTextParser final : public BaseLineParse {
public:
    // The calling thread's instance.
    static RawTextParser* Instance();

    // The line that ends at `end`, a view into the block; the empty result when `end`
    // is 0 or this parser is not the first of the chain.
    ParsedLine ParseLineEndingAt(const char* buffer,
                                 int32_t size,
                                 int32_t end,
                                 size_t index,
                                 bool singleLine,
                                 const LineParserChain& chain) override;
};

} // namespace ferrow
