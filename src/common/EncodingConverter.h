// Converts log text that files store in GBK to UTF-8 for the log readers, line by
// line: a line that is not valid GBK passes unchanged (with a log line and an
// ENCODING_CONVERT_ALARM) while the other lines of the block still convert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ferrow {

class EncodingConverter {
public:
    // The process-wide converter; its descriptor is opened on the first call.
    static EncodingConverter* GetInstance();

    ~EncodingConverter();
    EncodingConverter(const EncodingConverter&) = delete;
    EncodingConverter& operator=(const EncodingConverter&) = delete;

    // Converts `*srcLength` bytes at `src`, one piece per entry of `linePositions`
    // (increasing offsets of each line's last byte; a piece runs from the byte after
    // the previous entry through the entry, bytes after the last entry stay out).
    // With a null `des` returns the room to allocate, twice the source length (plus
    // one byte for the NUL the conversion writes). Returns 0 when `desLength` is below
    // that plus one, and 0 with an error line for a null or empty source or a
    // descriptor that failed to open; otherwise the bytes written. `*srcLength` is the
    // work counter: afterwards it holds the unconverted rest of the last piece.
    // Calls from several threads are serialised.
    size_t ConvertGbk2Utf8(const char* src,
                           size_t* srcLength,
                           char* des,
                           size_t desLength,
                           const std::vector<int64_t>& linePositions);

private:
    EncodingConverter();
    // Converts the first `end` bytes at once into at most `room` bytes; false (nothing
    // usable written) when any of it is not valid GBK or the room is short.
    bool ConvertValidBlock(const char* src, size_t end, char* des, size_t room, size_t& written);

    void* mDescriptor; // iconv_t, kept out of this header
    std::mutex mMutex; // the descriptor carries conversion state
};

} // namespace ferrow
