// Writes the pieces of a zaq_logs::LogGroup in protocol-buffer wire format straight
// into a byte string, and computes beforehand how many bytes each piece takes, so that
// ZAQEventGroupSerializer can size each Log and write it without building a message
// object. Both sides agree to the byte: a length prefix is written before what it
// measures. Fields come in the order written, not in field-number order, which parsers
// accept.
//
// Each Serialize* appends to `out` and never clears it: a std::string, or a WireCursor
// over a string sized for the group, which writes each piece through a pointer.
// Lengths are measured and written as 64-bit varints, so a piece too long for the
// format is still sized exactly (and refused by the group size limit).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "collection_pipeline/serializer/SerializerConstants.h"
#include "models/MetricEvent.h"
#include "models/StringView.h"

namespace ferrow {

// Writes a group into a string sized for it beforehand: the pieces are many and small,
// and a string's own push_back and append check and maybe grow for each. A piece that
// would go past the size grows the string.
//
// Storage too small is replaced by a string a quarter larger than needed, so that the
// next groups of about the size fit it: a resize past the capacity would double it and
// copy bytes that are about to be overwritten.
class WireCursor {
public:
    // Sizes `out` to `size` bytes (what it held before is overwritten) and writes from
    // its start.
    WireCursor(std::string& out, size_t size) : mOut(out) {
        if (size > out.capacity()) {
            Replace(out, size);
        }
        out.resize(size);
        mPos = out.data();
        mEnd = mPos + size;
    }
    WireCursor(const WireCursor&) = delete;
    WireCursor& operator=(const WireCursor&) = delete;

    void push_back(char c) {
        if (mPos == mEnd) {
            Grow(1);
        }
        *mPos++ = c;
    }
    void append(const char* data, size_t size) {
        if (static_cast<size_t>(mEnd - mPos) < size) {
            Grow(size);
        }
        std::memcpy(mPos, data, size);
        mPos += size;
    }
    // Room for `size` bytes: the position to write them at, then Commit of their end.
    // Inlined into every field's write, which it would otherwise cost a call.
    [[gnu::always_inline]] char* Reserve(size_t size) {
        if (static_cast<size_t>(mEnd - mPos) < size) {
            Grow(size);
        }
        return mPos;
    }
    void Commit(char* end) { mPos = end; }
    // Cuts the string to what was written; the cursor is done until Restart.
    void Finish() { mOut.resize(static_cast<size_t>(mPos - mOut.data())); }
    // Writes from the start again, over what was written, in the room the string has.
    void Restart() {
        mOut.resize(mOut.capacity());
        mPos = mOut.data();
        mEnd = mPos + mOut.size();
    }

private:
    // `out` given fresh storage for `size` bytes and a quarter more, empty.
    static void Replace(std::string& out, size_t size) {
        std::string fresh;
        fresh.reserve(size + size / 4 + kSlack);
        out.swap(fresh);
    }

    [[gnu::noinline, gnu::cold]] void Grow(size_t more) {
        const size_t written = static_cast<size_t>(mPos - mOut.data());
        std::string kept;
        kept.swap(mOut);
        Replace(mOut, written + more);
        mOut.resize(mOut.capacity());
        std::memcpy(mOut.data(), kept.data(), written);
        mPos = mOut.data() + written;
        mEnd = mOut.data() + mOut.size();
    }

    static constexpr size_t kSlack = 64;

    std::string& mOut;
    char* mPos = nullptr;
    char* mEnd = nullptr;
};

namespace loggroup {
// Tag bytes, (field number << 3) | wire type.
inline constexpr char kLogGroupLogs = 0x0A;
inline constexpr char kLogGroupTopic = 0x1A;
inline constexpr char kLogGroupSource = 0x22;
inline constexpr char kLogGroupMachineUUID = 0x2A;
inline constexpr char kLogGroupLogTags = 0x32;
inline constexpr char kLogTime = 0x08;
inline constexpr char kLogContents = 0x12;
inline constexpr char kLogTimeNs = 0x25;
inline constexpr char kPairKey = 0x0A;
inline constexpr char kPairValue = 0x12;

// Every Time takes five varint bytes: smaller values are raised to this one.
inline constexpr uint32_t kMinLogTime = 1U << 28;

inline constexpr size_t kLabelsKeySize = sizeof(METRIC_RESERVED_KEY_LABELS) - 1;
inline constexpr size_t kTimeNanoKeySize = sizeof(METRIC_RESERVED_KEY_TIME_NANO) - 1;
inline constexpr size_t kKeyValueSeparatorSize = sizeof(METRIC_LABELS_KEY_VALUE_SEPARATOR) - 1;
inline constexpr size_t kPairSeparatorSize = sizeof(METRIC_LABELS_SEPARATOR) - 1;

// Bytes of the minimal varint of `v`. Lengths in a log group are mostly below 2^14:
// those take a compare or two.
[[gnu::always_inline]] inline uint64_t VarintSize(uint64_t v) {
    if (v < (1U << 7)) {
        return 1;
    }
    if (v < (1U << 14)) {
        return 2;
    }
    return static_cast<uint64_t>(63 - __builtin_clzll(v)) / 7 + 1;
}

// The varint at `p`; returns its end.
[[gnu::always_inline]] inline char* PutVarint(char* p, uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
}

// The first and the last word of `size` bytes (one to two words long), which covers
// them all.
template <typename Word>
[[gnu::always_inline]] inline void CopyEnds(char* to, const char* from, size_t size) {
    Word head;
    Word tail;
    std::memcpy(&head, from, sizeof(Word));
    std::memcpy(&tail, from + size - sizeof(Word), sizeof(Word));
    std::memcpy(to, &head, sizeof(Word));
    std::memcpy(to + size - sizeof(Word), &tail, sizeof(Word));
}

// The `size` bytes at `from` to `to`, which do not overlap. Keys and parsed fields are
// mostly a few bytes long: up to 16 are moved in two words or fewer, not through a
// call of memcpy, which costs more than such a copy itself.
[[gnu::always_inline]] inline void CopyBytes(char* to, const char* from, size_t size) {
    if (size > 16) {
        std::memcpy(to, from, size);
    } else if (size >= 8) {
        CopyEnds<uint64_t>(to, from, size);
    } else if (size >= 4) {
        CopyEnds<uint32_t>(to, from, size);
    } else if (size > 0) {
        to[0] = from[0];
        to[size / 2] = from[size / 2];
        to[size - 1] = from[size - 1];
    }
}

// A tag byte, the varint length and the bytes of a length-delimited field at `p`;
// returns the end.
[[gnu::always_inline]] inline char* PutLengthDelimited(char* p, char tag, StringView value) {
    *p++ = tag;
    p = PutVarint(p, value.size());
    CopyBytes(p, value.data(), value.size());
    return p + value.size();
}

// Body of a key/value pair message (Log_Content, LogTag).
[[gnu::always_inline]] inline uint64_t PairBodySize(uint64_t keySize, uint64_t valueSize) {
    return 2 + VarintSize(keySize) + keySize + VarintSize(valueSize) + valueSize;
}

// Below this many key and value bytes together, a pair's body (two tags, two one-byte
// lengths and the bytes) stays under 128, so each of its three lengths takes one byte:
// most parsed fields, which then need neither a size nor a varint loop.
inline constexpr uint64_t kShortPairBytes = 124;

template <typename Out>
inline void AppendVarint(Out& out, uint64_t v) {
    char bytes[10];
    out.append(bytes, static_cast<size_t>(PutVarint(bytes, v) - bytes));
}

inline void AppendVarint(WireCursor& out, uint64_t v) {
    out.Commit(PutVarint(out.Reserve(10), v));
}

template <typename Out>
inline void AppendLengthDelimited(Out& out, char tag, StringView value) {
    out.push_back(tag);
    AppendVarint(out, value.size());
    out.append(value.data(), value.size());
}

// One bounds check for the whole field.
inline void AppendLengthDelimited(WireCursor& out, char tag, StringView value) {
    out.Commit(PutLengthDelimited(out.Reserve(1 + VarintSize(value.size()) + value.size()), tag, value));
}

template <typename Out>
inline void AppendPair(Out& out, char tag, StringView key, StringView value) {
    out.push_back(tag);
    AppendVarint(out, PairBodySize(key.size(), value.size()));
    AppendLengthDelimited(out, kPairKey, key);
    AppendLengthDelimited(out, kPairValue, value);
}

// A key/value pair message under `tag` at `p`; returns the end.
[[gnu::always_inline]] inline char* PutPair(char* p, char tag, StringView key, StringView value) {
    const uint64_t keySize = key.size();
    const uint64_t valueSize = value.size();
    if (keySize + valueSize < kShortPairBytes) {
        p[0] = tag;
        p[1] = static_cast<char>(4 + keySize + valueSize);
        p[2] = kPairKey;
        p[3] = static_cast<char>(keySize);
        CopyBytes(p + 4, key.data(), keySize);
        p += 4 + keySize;
        p[0] = kPairValue;
        p[1] = static_cast<char>(valueSize);
        CopyBytes(p + 2, value.data(), valueSize);
        return p + 2 + valueSize;
    }
    *p++ = tag;
    p = PutVarint(p, PairBodySize(key.size(), value.size()));
    p = PutLengthDelimited(p, kPairKey, key);
    return PutLengthDelimited(p, kPairValue, value);
}

// One bounds check for the whole pair.
[[gnu::always_inline]] inline void AppendPair(WireCursor& out, char tag, StringView key, StringView value) {
    const uint64_t body = PairBodySize(key.size(), value.size());
    out.Commit(PutPair(out.Reserve(1 + VarintSize(body) + body), tag, key, value));
}

// The Time written for `seconds`.
[[gnu::always_inline]] inline uint32_t LogTimeValue(uint32_t seconds) {
    return seconds < kMinLogTime ? kMinLogTime : seconds;
}

// The start of a Logs entry at `p`: its tag and body length, then the Time; returns the end.
[[gnu::always_inline]] inline char* PutLogHead(char* p, uint64_t bodySize, uint32_t seconds) {
    *p++ = kLogGroupLogs;
    p = PutVarint(p, bodySize);
    *p++ = kLogTime;
    return PutVarint(p, LogTimeValue(seconds));
}

// The Time_ns field at `p`, four bytes low first; returns the end.
[[gnu::always_inline]] inline char* PutLogTimeNs(char* p, uint32_t nanoseconds) {
    *p++ = kLogTimeNs;
    for (int i = 0; i < 4; ++i) {
        *p++ = static_cast<char>((nanoseconds >> (8 * i)) & 0xFF);
    }
    return p;
}

// Decimal digits of a non-negative value.
inline uint64_t DecimalDigits(uint64_t v) {
    uint64_t digits = 1;
    while (v >= 10) {
        v /= 10;
        ++digits;
    }
    return digits;
}
} // namespace loggroup

// One Contents entry inside a Log, tag and length included.
[[gnu::always_inline]] inline uint64_t GetLogContentSize(uint64_t keySize, uint64_t valueSize) {
    if (keySize + valueSize < loggroup::kShortPairBytes) {
        return 6 + keySize + valueSize;
    }
    const uint64_t body = loggroup::PairBodySize(keySize, valueSize);
    return 1 + loggroup::VarintSize(body) + body;
}

// The whole Logs entry of a Log whose contents take `contentsSize` bytes; its body
// length (Time, contents, Time_ns) goes to `bodySize`.
inline uint64_t GetLogSize(uint64_t contentsSize, bool hasTimeNs, uint64_t& bodySize) {
    bodySize = contentsSize + 6 + (hasTimeNs ? 5 : 0);
    return 1 + loggroup::VarintSize(bodySize) + bodySize;
}

// A Topic, Source or MachineUUID field.
inline uint64_t GetStringFieldSize(uint64_t size) {
    return 1 + loggroup::VarintSize(size) + size;
}

// One LogTags entry.
inline uint64_t GetLogTagSize(uint64_t keySize, uint64_t valueSize) {
    return GetLogContentSize(keySize, valueSize);
}

// Length of the metric's labels text: key, separator, value per tag, and a pair
// separator between two tags; 0 without tags. The same in any tag order.
inline uint64_t GetMetricLabelsSize(const MetricEvent& metric) {
    const auto& tags = metric.GetTags();
    if (tags.Size() == 0) {
        return 0;
    }
    return tags.DataSize() + tags.Size() * loggroup::kKeyValueSeparatorSize
        + (tags.Size() - 1) * loggroup::kPairSeparatorSize;
}

// Length of the metric's "__time_nano__" value: the seconds' digits as they stand,
// and nine more with nanoseconds. The caller has dropped timestamps below 1e9.
inline uint64_t GetMetricTimeNanoSize(const MetricEvent& metric) {
    return loggroup::DecimalDigits(static_cast<uint64_t>(metric.GetTimestamp()))
        + (metric.GetTimestampNanosecond() ? 9 : 0);
}

template <typename Out>
inline void SerializeLogHeader(Out& out, uint64_t bodySize) {
    out.push_back(loggroup::kLogGroupLogs);
    loggroup::AppendVarint(out, bodySize);
}

template <typename Out>
inline void SerializeLogTime(Out& out, uint32_t seconds) {
    out.push_back(loggroup::kLogTime);
    loggroup::AppendVarint(out, loggroup::LogTimeValue(seconds));
}

template <typename Out>
[[gnu::always_inline]] inline void SerializeLogContent(Out& out, StringView key, StringView value) {
    loggroup::AppendPair(out, loggroup::kLogContents, key, value);
}

template <typename Out>
inline void SerializeLogTimeNs(Out& out, uint32_t nanoseconds) {
    char bytes[5];
    out.append(bytes, static_cast<size_t>(loggroup::PutLogTimeNs(bytes, nanoseconds) - bytes));
}

template <typename Out>
inline void SerializeLogGroupTopic(Out& out, StringView value) {
    loggroup::AppendLengthDelimited(out, loggroup::kLogGroupTopic, value);
}

template <typename Out>
inline void SerializeLogGroupSource(Out& out, StringView value) {
    loggroup::AppendLengthDelimited(out, loggroup::kLogGroupSource, value);
}

template <typename Out>
inline void SerializeLogGroupMachineUUID(Out& out, StringView value) {
    loggroup::AppendLengthDelimited(out, loggroup::kLogGroupMachineUUID, value);
}

template <typename Out>
inline void SerializeLogGroupTag(Out& out, StringView key, StringView value) {
    loggroup::AppendPair(out, loggroup::kLogGroupLogTags, key, value);
}

// The "__labels__" content, its tags in their current order; `labelsSize` comes from
// GetMetricLabelsSize. For std::string and WireCursor.
template <typename Out>
void SerializeMetricLabels(Out& out, const MetricEvent& metric, uint64_t labelsSize);

// The "__time_nano__" content: the seconds in decimal, then the nanoseconds as nine
// digits (their last nine) when the metric carries them. For std::string and WireCursor.
template <typename Out>
void SerializeMetricTimeNano(Out& out, const MetricEvent& metric);

} // namespace ferrow
