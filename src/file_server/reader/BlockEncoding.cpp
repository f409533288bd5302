/*
 * Converts a GBK block to UTF-8 in two passes, one in the constructor that measures the room and
 * one that writes, both over the same line ends. Those ends also map a cut after whole lines back
 * to raw bytes.
 */
#include "file_server/reader/BlockEncoding.h"

#include <algorithm>
#include <cstring>

#include "common/EncodingConverter.h"

namespace ferrow {

GbkBlock::GbkBlock(const char* raw, int32_t size) : mRaw(raw), mSize(size) {
    // Sized once: a block holds thousands of short lines.
    mLineEnds.reserve(static_cast<size_t>(std::count(raw, raw + size, '\n')) + 2);
    mLineEnds.push_back(-1);
    // Stops before the last byte, which is added below whether or not it is a line feed, so a
    // final line feed is not entered twice.
    for (int32_t i = 0; i < size - 1; ++i) {
        if (raw[i] == '\n') {
            mLineEnds.push_back(i);
        }
    }
    mLineEnds.push_back(size - 1);
    size_t srcLength = static_cast<size_t>(size);
    // 0 without a converter.
    mRoom = EncodingConverter::GetInstance()->ConvertGbk2Utf8(raw, &srcLength, nullptr, 0, mLineEnds);
}

size_t GbkBlock::WriteText(char* text, bool& converted) const {
    size_t srcLength = static_cast<size_t>(mSize);
    const size_t written = EncodingConverter::GetInstance()->ConvertGbk2Utf8(mRaw, &srcLength, text, mRoom + 1, mLineEnds);
    converted = written != 0;
    if (!converted) {
        std::memcpy(text, mRaw, static_cast<size_t>(mSize));
        return static_cast<size_t>(mSize);
    }
    return written;
}

int32_t GbkBlock::RawEndWithout(int32_t lines) const {
    const auto count = static_cast<int32_t>(mLineEnds.size());
    if (lines <= 0 || lines >= count) {
        return mSize;
    }
    // For "ab\ncd\nef" the ends are -1, 2, 5, 7; without 1 line, index 4 - 1 - 1 = 2 gives 5 + 1 =
    // 6 bytes.
    return static_cast<int32_t>(mLineEnds[static_cast<size_t>(count - lines - 1)] + 1);
}

} // namespace ferrow
