#include "file_server/reader/BlockEncoding.h"

#include <algorithm>
#include <cstring>

#include "common/EncodingConverter.h"

namespace ferrow {

int32_t CharBoundaryEnd(const char* buffer, int32_t size, bool gbk) {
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

GbkBlock::GbkBlock(const char* raw, int32_t size) : mRaw(raw), mSize(size) {
    // Sized once: a block holds thousands of short lines.
    mLineEnds.reserve(static_cast<size_t>(std::count(raw, raw + size, '\n')) + 2);
    mLineEnds.push_back(-1);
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
    return static_cast<int32_t>(mLineEnds[static_cast<size_t>(count - lines - 1)] + 1);
}

} // namespace ferrow
