#include "common/EncodingConverter.h"

#include <errno.h>
#include <iconv.h>
#include <string.h>

#include <cstring>

#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

namespace {
const iconv_t kInvalidDescriptor = reinterpret_cast<iconv_t>(-1);

const char* ErrnoText(int err, char* buffer, size_t size) {
    return strerror_r(err, buffer, size);
}

// One past the last byte of the piece that `position` closes when the previous piece
// ended at `inOffset`; 0 when it adds no bytes (negative, not past the previous
// position, or the block already used up). A position past the block ends at its end.
size_t PieceEnd(int64_t position, size_t inOffset, size_t length) {
    if (position < 0 || static_cast<uint64_t>(position) < inOffset) {
        return 0;
    }
    size_t end = static_cast<uint64_t>(position) < length ? static_cast<size_t>(position) + 1 : length;
    return end > inOffset ? end : 0;
}
} // namespace

EncodingConverter* EncodingConverter::GetInstance() {
    // Never destroyed: reader threads may still convert while the process exits.
    static EncodingConverter* sInstance = new EncodingConverter();
    return sInstance;
}

EncodingConverter::EncodingConverter() : mDescriptor(iconv_open("UTF-8", "GBK")) {
    if (mDescriptor == kInvalidDescriptor) {
        int err = errno;
        char buffer[128];
        LOG_ERROR(sLogger, ("create Gbk2Utf8 iconv descriptor fail, errno", ErrnoText(err, buffer, sizeof(buffer))));
        return;
    }
    iconv(mDescriptor, nullptr, nullptr, nullptr, nullptr);
}

EncodingConverter::~EncodingConverter() {
    if (mDescriptor != kInvalidDescriptor) {
        iconv_close(mDescriptor);
    }
}

bool EncodingConverter::ConvertValidBlock(const char* src, size_t end, char* des, size_t room, size_t& written) {
    // ASCII is the same in both encodings and is copied; iconv sees only the runs of
    // two-byte characters (and the one-byte euro sign) between.
    char* out = des;
    size_t outLeft = room;
    size_t i = 0;
    while (i < end) {
        size_t start = i;
        while (i < end && static_cast<unsigned char>(src[i]) < 0x80) {
            ++i;
        }
        if (i - start > outLeft) {
            break;
        }
        std::memcpy(out, src + start, i - start);
        out += i - start;
        outLeft -= i - start;
        if (i == end) {
            written = static_cast<size_t>(out - des);
            return true;
        }
        start = i;
        while (i < end && static_cast<unsigned char>(src[i]) >= 0x80) {
            i += static_cast<unsigned char>(src[i]) == 0x80 ? 1 : 2;
        }
        i = i < end ? i : end;
        char* in = const_cast<char*>(src) + start;
        size_t inLeft = i - start;
        if (iconv(mDescriptor, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) {
            break;
        }
    }
    iconv(mDescriptor, nullptr, nullptr, nullptr, nullptr);
    return false;
}

size_t EncodingConverter::ConvertGbk2Utf8(
    const char* src, size_t* srcLength, char* des, size_t desLength, const std::vector<int64_t>& linePositions) {
    if (src == nullptr || srcLength == nullptr || *srcLength == 0 || mDescriptor == kInvalidDescriptor) {
        LOG_ERROR(sLogger, ("invalid iconv descriptor fail or invalid buffer pointer, cd", mDescriptor));
        return 0;
    }
    const size_t length = *srcLength;
    if (des == nullptr) {
        return 2 * length;
    }
    if (desLength < 2 * length + 1) {
        return 0;
    }
    des[2 * length] = '\0';

    // A block whose pieces all end at line feeds converts in one pass when it is valid
    // GBK: a line feed is never part of a two-byte character, so the result is the
    // same as line by line. Only a block that fails is converted again line by line.
    size_t blockEnd = 0;
    bool lineFeedBoundaries = true;
    for (int64_t position : linePositions) {
        size_t end = PieceEnd(position, blockEnd, length);
        if (end == 0) {
            continue;
        }
        if (blockEnd != 0 && src[blockEnd - 1] != '\n') {
            lineFeedBoundaries = false;
        }
        blockEnd = end;
    }
    if (blockEnd == 0) {
        return 0;
    }

    std::lock_guard<std::mutex> lock(mMutex);
    size_t written = 0;
    if (lineFeedBoundaries && ConvertValidBlock(src, blockEnd, des, 2 * length - (length - blockEnd), written)) {
        *srcLength = 0;
        return written;
    }

    size_t inOffset = 0;
    size_t outLength = 0;
    for (int64_t position : linePositions) {
        size_t lineEnd = PieceEnd(position, inOffset, length);
        if (lineEnd == 0) {
            continue;
        }
        char* in = const_cast<char*>(src) + inOffset;
        size_t inLeft = lineEnd - inOffset;
        char* out = des + outLength;
        // GBK's one-byte euro sign becomes three UTF-8 bytes, so twice the input is not
        // always enough: a line may only use room beyond one byte per input byte still
        // to come, so that a later line that fails still fits unconverted.
        size_t outLeft = 2 * length - outLength - (length - lineEnd);
        size_t result = iconv(mDescriptor, &in, &inLeft, &out, &outLeft);
        int err = errno;
        *srcLength = inLeft;
        if (result == static_cast<size_t>(-1)) {
            char buffer[128];
            LOG_ERROR(sLogger, ("convert GBK to UTF8 fail, errno", ErrnoText(err, buffer, sizeof(buffer))));
            iconv(mDescriptor, nullptr, nullptr, nullptr, nullptr);
            AlarmManager::GetInstance()->SendAlarm(ENCODING_CONVERT_ALARM, "convert GBK to UTF8 fail");
            // The line goes on as it was, over whatever part of it was converted.
            std::memcpy(des + outLength, src + inOffset, lineEnd - inOffset);
            outLength += lineEnd - inOffset;
        } else {
            outLength = static_cast<size_t>(out - des);
        }
        inOffset = lineEnd;
    }
    return outLength;
}

} // namespace ferrow
