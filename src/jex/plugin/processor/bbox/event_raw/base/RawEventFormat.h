// The layout of a bbox raw event record, shared by every reader and writer of it:
// a 4-byte total size, the 80-byte header, optional 17-byte trace information, a
// 4-byte parameter count and the customized parameters (key, value-type byte,
// value). All multi-byte numbers are little-endian; the header structs are copied
// byte for byte out of and into records.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace ferrow::bbox::EventRaw {

static_assert(std::endian::native == std::endian::little,
              "records hold little-endian numbers and are copied into the structs as they are");

#pragma pack(push, 1)
// Record bytes 4 to 83.
struct RawEventHeader {
    char domain[17];    // up to 16 bytes of text, NUL-ended when shorter
    char name[33];      // up to 32 bytes of text, NUL-ended when shorter
    uint64_t timestamp; // as the device wrote it
    uint8_t timeZone;   // index into TIME_ZONE_TEXTS
    uint32_t uid;
    uint32_t pid;
    uint32_t tid;
    uint64_t id;
    uint8_t flags; // bits 0-1: type - 1; bit 2: trace information follows
};

// Record bytes 84 to 100, present only when the header's trace flag bit is set.
struct RawEventTraceInfo {
    uint8_t traceFlag;
    uint64_t traceId;
    uint32_t spanId;
    uint32_t parentSpanId;
};
#pragma pack(pop)

static_assert(sizeof(RawEventHeader) == 80, "the header is 80 record bytes");
static_assert(sizeof(RawEventTraceInfo) == 17, "the trace information is 17 record bytes");

inline constexpr uint8_t kRawEventTypeMask = 0x03;
inline constexpr uint8_t kRawEventTraceInfoFlag = 0x04;

inline constexpr uint64_t kRawEventSizeFieldBytes = 4;
inline constexpr uint64_t kRawEventCountFieldBytes = 4;
inline constexpr int64_t kRawEventMaxTotalSize = 0x60000; // 393216
inline constexpr int32_t kRawEventMaxParamCount = 138;

// The 4-bit value-type code of a parameter. Codes 1 to 7 are older integer codes
// that readers take by family; the builder writes only INT64, UINT64, DOUBLE and
// STRING. NONE and codes 13 to 15 mark a malformed record.
enum class ValueType : uint8_t {
    NONE = 0,
    SIGNED_1 = 1,
    SIGNED_2 = 2,
    UNSIGNED_3 = 3,
    SIGNED_4 = 4,
    UNSIGNED_5 = 5,
    SIGNED_6 = 6,
    UNSIGNED_7 = 7,
    INT64 = 8,
    UINT64 = 9,
    FLOAT = 10,
    DOUBLE = 11,
    STRING = 12,
};

// The value-type byte: bit 0 the array flag, bits 1-4 the ValueType code, bits 5-7
// read by no one.
struct ParamValueType {
    uint8_t byte = 0;

    bool IsArray() const { return (byte & 0x01) != 0; }
    ValueType GetValueType() const { return static_cast<ValueType>((byte >> 1) & 0x0F); }
};

// The kind of a typed parameter value: even values single values, odd values
// arrays of the kind before them.
enum class DataCodedType : uint8_t {
    UNSIGNED_VARINT = 0,
    UNSIGNED_VARINT_ARRAY = 1,
    SIGNED_VARINT = 2,
    SIGNED_VARINT_ARRAY = 3,
    FLOATING_NUMBER = 4,
    FLOATING_NUMBER_ARRAY = 5,
    STRING = 6,
    STRING_ARRAY = 7,
};

// Names of the fixed-part fields, as the decoder renders them and the builder reads them.
inline constexpr std::string_view BASE_INFO_KEY_ID = "id_";
inline constexpr std::string_view BASE_INFO_KEY_DOMAIN = "domain_";
inline constexpr std::string_view BASE_INFO_KEY_NAME = "name_";
inline constexpr std::string_view BASE_INFO_KEY_TYPE = "type_";
inline constexpr std::string_view BASE_INFO_KEY_TIME_STAMP = "time_";
inline constexpr std::string_view BASE_INFO_KEY_UID = "uid_";
inline constexpr std::string_view BASE_INFO_KEY_PID = "pid_";
inline constexpr std::string_view BASE_INFO_KEY_TID = "tid_";
inline constexpr std::string_view BASE_INFO_KEY_TRACE_FLAG = "trace_flag_";
inline constexpr std::string_view BASE_INFO_KEY_TRACE_ID = "traceid_";
inline constexpr std::string_view BASE_INFO_KEY_SPAN_ID = "spanid_";
inline constexpr std::string_view BASE_INFO_KEY_PARENT_SPAN_ID = "pspanid_";
inline constexpr std::string_view BASE_INFO_KEY_LOG = "log_";
inline constexpr std::string_view BASE_INFO_KEY_TIME_ZONE = "tz_";

inline constexpr uint8_t kDefaultTimeZoneCode = 14; // "+0000"

// The time-zone texts by code; constant from before `main` to exit.
inline constexpr std::array<std::string_view, 38> TIME_ZONE_TEXTS = {
    "-0100", "-0200", "-0300", "-0330", "-0400", "-0500", "-0600", "-0700", "-0800", "-0900", // 0-9
    "-0930", "-1000", "-1100", "-1200", "+0000", "+0100", "+0200", "+0300", "+0330", "+0400", // 10-19
    "+0430", "+0500", "+0530", "+0545", "+0600", "+0630", "+0700", "+0800", "+0845", "+0900", // 20-29
    "+0930", "+1000", "+1030", "+1100", "+1200", "+1245", "+1300", "+1400", // 30-37
};

// The text of `code`; "+0000" for a code past the table.
std::string ParseTimeZone(uint8_t code);
// The code of the first entry equal to `text`; 14 ("+0000") when none is.
uint8_t GetTimeZoneCode(std::string_view text);
// The smallest total size a decoder accepts: the size field and the header.
uint64_t GetValidDataMinimumByteCount();

} // namespace ferrow::bbox::EventRaw
