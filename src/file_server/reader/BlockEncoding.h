// The encodings a reader reads its blocks in: where a block may end without cutting a
// character in two, and a GBK block as the UTF-8 text the pipeline gets, which a cut
// after whole lines of the text maps back to the GBK bytes those lines took.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ferrow {

// The length of `buffer` without a trailing incomplete character: of GBK's two-byte
// characters when `gbk`, else of UTF-8's. Inline: asked at every block read.
inline int32_t CharBoundaryEnd(const char* buffer, int32_t size, bool gbk) {
    if (size <= 0) {
        return size;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
    if (bytes[size - 1] == '\n') {
        return size;
    }
    if (gbk) {
        if (bytes[size - 1] < 0x80 || size == 1) {
            return size;
        }
        // Double-byte characters only: an odd run of high bytes ends in a first half.
        int32_t run = 0;
        for (int32_t i = size - 1; i >= 0 && bytes[i] >= 0x80; --i) {
            ++run;
        }
        return (run & 1) != 0 ? size - 1 : size;
    }
    // UTF-8. A lead byte more than six bytes back cannot start an incomplete
    // character, so the walk stops there.
    constexpr int32_t kLongestCharacter = 6;
    for (int32_t i = size - 1; i >= 0 && i >= size - kLongestCharacter; --i) {
        const unsigned char byte = bytes[i];
        if (byte < 0x80) {
            return size;
        }
        int32_t length = 0;
        if (byte >= 0xC0 && byte <= 0xDF) {
            length = 2;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
        } else if (byte >= 0xF0 && byte <= 0xF7) {
            length = 4;
        } else if (byte >= 0xF8 && byte <= 0xFB) {
            length = 5;
        } else if (byte >= 0xFC && byte <= 0xFD) {
            length = 6;
        } else {
            continue; // 0x80 to 0xBF, 0xFE, 0xFF start no character.
        }
        return i + length > size ? i : size;
    }
    return size;
}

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
