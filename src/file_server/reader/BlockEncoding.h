// The encodings a reader reads its blocks in: where a block may end without cutting a
// character in two, and a GBK block as the UTF-8 text the pipeline gets, which a cut
// after whole lines of the text maps back to the GBK bytes those lines took.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ferrow {

// The length of `buffer` without a trailing incomplete character: of GBK's two-byte
// characters when `gbk`, else of UTF-8's.
int32_t CharBoundaryEnd(const char* buffer, int32_t size, bool gbk);

class GbkBlock {
public:
    // `raw` holds `size` bytes, at least one, and outlives the block.
    GbkBlock(const char* raw, int32_t size);

    // The bytes the text takes at most, before its NUL.
    size_t Room() const { return mRoom > static_cast<size_t>(mSize) ? mRoom : static_cast<size_t>(mSize); }
    // Writes the text into `text`, which has Room() and two more bytes, and returns its
    // length. `converted` is false when no converter could take the bytes: they are
    // then copied as they are, rather than passed over.
    size_t WriteText(char* text, bool& converted) const;
    // The GBK bytes of the block without its last `lines` lines (an unterminated last
    // line counts): all of them when `lines` is 0 or more than the block holds.
    int32_t RawEndWithout(int32_t lines) const;

private:
    const char* mRaw;
    int32_t mSize;
    // Offsets of each line's last byte, after -1: the pieces the converter takes.
    std::vector<int64_t> mLineEnds;
    size_t mRoom = 0;
};

} // namespace ferrow
