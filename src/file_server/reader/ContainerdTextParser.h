// The containerd (CRI) text format of container standard output: "time stream tag text"
// separated by single spaces, where tag "P" marks a piece of a long line that the
// runtime split and "F" its final piece. Joins the pieces of a record into an assembly
// buffer of its own, so the cut can test the record's text; one instance per thread.
#pragma once

#include <cstdint>
#include <memory>

#include "file_server/reader/BaseLineParse.h"

namespace ferrow {

class ContainerdTextParser final : public BaseLineParse {
public:
    // The calling thread's instance, its assembly buffer allocated on first use.
    static ContainerdTextParser* Instance();

    ContainerdTextParser();

    // The last complete record ending at or before `end`, its pieces joined in file
    // order (only the last complete line with `singleLine`). `content` is valid until
    // the next parse on this thread.
    ParsedLine ParseLineEndingAt(const char* buffer,
                                 int32_t size,
                                 int32_t end,
                                 size_t index,
                                 bool singleLine,
                                 const LineParserChain& chain) override;

    // The raw line with `content` narrowed to its log text and `complete` set from its
    // tag; a line with a malformed stream field or tag is incomplete.
    static ParsedLine SplitLineFields(const ParsedLine& rawLine);
    // Copies `content` in front of the assembled bytes (after emptying them with
    // `restart`) and points `out` at all assembled bytes.
    void PrependContent(StringView& out, StringView content, bool restart);

    int64_t GetBufferSize() const { return mBufferSize; }

private:
    // Makes room for `size` bytes, keeping the assembled ones right-aligned.
    void Reserve(int64_t size);

    std::unique_ptr<char[]> mArena;
    char* mBuffer = nullptr;
    int64_t mAssembledSize = 0;
    int64_t mBufferSize = 0;
};

} // namespace ferrow
