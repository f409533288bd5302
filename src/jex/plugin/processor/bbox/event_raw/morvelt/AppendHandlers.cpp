// The append-handler tables of RawDataBuilder: which fixed-part key writes which
// field, from which value kind, with which narrowing.
#include <concepts>
#include <sstream>
#include <type_traits>

#include "jex/plugin/processor/bbox/event_raw/morvelt/RawDataBuilder.h"

namespace ferrow::bbox::EventRaw {

namespace {

// Drops the high bits without a report: 4294967297 (2^32 + 1) becomes 1.
uint32_t Low32(uint64_t value) {
    return static_cast<uint32_t>(value);
}

// Keeps the value modulo 256, so 257 becomes 1.
uint8_t Low8(uint64_t value) {
    return static_cast<uint8_t>(value);
}

// U sets the width at which the number saturates: "1f" gives 31 for either type, while "100000000"
// fits uint64_t but gives 4294967295 for uint32_t.
template <typename U>
U HexNumber(const std::string& text) {
    U number = 0;
    RawDataBuilder::TransHexStrToNum(text, number);
    return number;
}

// What each key does with a string value (OnString) and with an unsigned 64-bit
// value (OnUnsigned). A key without one of them drops values of that kind; every
// key drops values of the six other kinds.
struct IdKey {
    // The text goes to AppendId's string overload as it is, not through HexNumber as the trace ids
    // do.
    static RawDataBuilder& OnString(RawDataBuilder& b, const std::string& v) { return b.AppendId(v); }
    static RawDataBuilder& OnUnsigned(RawDataBuilder& b, uint64_t v) { return b.AppendId(v); }
};
// Has no OnString, so a pid given as the text "12" is dropped, not parsed.
struct PidKey {
    static RawDataBuilder& OnUnsigned(RawDataBuilder& b, uint64_t v) { return b.AppendPid(Low32(v)); }
};
struct TidKey {
    static RawDataBuilder& OnUnsigned(RawDataBuilder& b, uint64_t v) { return b.AppendTid(Low32(v)); }
};
struct UidKey {
    static RawDataBuilder& OnUnsigned(RawDataBuilder& b, uint64_t v) { return b.AppendUid(Low32(v)); }
};
struct LogKey {
    static RawDataBuilder& OnUnsigned(RawDataBuilder& b, uint64_t v) { return b.AppendLog(Low8(v)); }
};
// Strings are read as hexadecimal, the form in which the decoder renders trace ids: "ff" and the
// number 255 write the same id. The number needs no narrowing, as the field has 64 bits.
struct TraceIdKey {
    static RawDataBuilder& OnString(RawDataBuilder& b, const std::string& v) {
        return b.AppendTraceId(HexNumber<uint64_t>(v));
    }
    static RawDataBuilder& OnUnsigned(RawDataBuilder& b, uint64_t v) { return b.AppendTraceId(v); }
};
// The two kinds treat excess width differently: the string "100000001" saturates to 4294967295,
// while the number 0x100000001 keeps its low 32 bits and becomes 1.
struct SpanIdKey {
    static RawDataBuilder& OnString(RawDataBuilder& b, const std::string& v) {
        return b.AppendSpanId(HexNumber<uint32_t>(v));
    }
    static RawDataBuilder& OnUnsigned(RawDataBuilder& b, uint64_t v) { return b.AppendSpanId(Low32(v)); }
};
struct ParentSpanIdKey {
    static RawDataBuilder& OnString(RawDataBuilder& b, const std::string& v) {
        return b.AppendPSpanId(HexNumber<uint32_t>(v));
    }
    static RawDataBuilder& OnUnsigned(RawDataBuilder& b, uint64_t v) { return b.AppendPSpanId(Low32(v)); }
};
struct TraceFlagKey {
    static RawDataBuilder& OnUnsigned(RawDataBuilder& b, uint64_t v) { return b.AppendTraceFlag(Low8(v)); }
};
struct DomainKey {
    static RawDataBuilder& OnString(RawDataBuilder& b, const std::string& v) { return b.AppendDomain(v); }
};
struct NameKey {
    static RawDataBuilder& OnString(RawDataBuilder& b, const std::string& v) { return b.AppendName(v); }
};
struct TypeKey {
    // The low 32 bits as a two's-complement number: 4294967295 is -1.
    static RawDataBuilder& OnUnsigned(RawDataBuilder& b, uint64_t v) {
        return b.AppendType(static_cast<int32_t>(Low32(v)));
    }
};
struct TimeStampKey {
    static RawDataBuilder& OnUnsigned(RawDataBuilder& b, uint64_t v) { return b.AppendTimeStamp(v); }
};
// Takes the zone's text only; a numeric zone code is dropped.
struct TimeZoneKey {
    static RawDataBuilder& OnString(RawDataBuilder& b, const std::string& v) { return b.AppendTimeZone(v); }
};

// Tests whether the key's struct has a callable OnString. Giving a key support for a kind
// therefore means adding the function to its struct; MakeHandler then picks it up.
template <typename Effect>
concept TakesString = requires(RawDataBuilder& b, const std::string& v) { Effect::OnString(b, v); };
template <typename Effect>
concept TakesUnsigned = requires(RawDataBuilder& b, uint64_t v) { Effect::OnUnsigned(b, v); };

// The handler holds the builder pointer and nothing else; the key's effect is part
// of its type.
template <typename Effect, typename T>
AppendHandler<T> MakeHandler(RawDataBuilder* builder) {
    // The captured pointer is raw, so the builder must outlive its handlers, and tables taken over
    // by another builder object would still write into this one.
    return [builder]([[maybe_unused]] T value) -> RawDataBuilder& {
        // The type must match exactly, with no conversion: an int64_t of 5 for the pid key falls
        // through to the last branch. The branches are chosen at compile time, so a struct without
        // OnString still compiles.
        if constexpr (std::same_as<T, std::string> && TakesString<Effect>) {
            return Effect::OnString(*builder, value);
        } else if constexpr (std::same_as<T, uint64_t> && TakesUnsigned<Effect>) {
            return Effect::OnUnsigned(*builder, value);
        } else {
            // A dropped value leaves the builder unchanged and reports nothing; the caller gets
            // the same reference as after a write.
            return *builder;
        }
    };
}

} // namespace

// Enters every key for every T, even where the handler only drops the value, so a lookup finds the
// key in the table of any kind. try_emplace keeps an existing entry, so a repeated call changes
// nothing.
template <typename T>
void RawDataBuilder::InitBaseAppendHandlers(AppendHandlerTable<T>& table) {
    table.try_emplace(std::string(BASE_INFO_KEY_DOMAIN), MakeHandler<DomainKey, T>(this));
    table.try_emplace(std::string(BASE_INFO_KEY_NAME), MakeHandler<NameKey, T>(this));
    table.try_emplace(std::string(BASE_INFO_KEY_TYPE), MakeHandler<TypeKey, T>(this));
    table.try_emplace(std::string(BASE_INFO_KEY_TIME_STAMP), MakeHandler<TimeStampKey, T>(this));
    table.try_emplace(std::string(BASE_INFO_KEY_TIME_ZONE), MakeHandler<TimeZoneKey, T>(this));
}

// These keys and those of InitBaseAppendHandlers do not overlap, so the two can fill one table in
// either order.
template <typename T>
void RawDataBuilder::InitIdInfoAppendHandlers(AppendHandlerTable<T>& table) {
    table.try_emplace(std::string(BASE_INFO_KEY_ID), MakeHandler<IdKey, T>(this));
    table.try_emplace(std::string(BASE_INFO_KEY_PID), MakeHandler<PidKey, T>(this));
    table.try_emplace(std::string(BASE_INFO_KEY_TID), MakeHandler<TidKey, T>(this));
    table.try_emplace(std::string(BASE_INFO_KEY_UID), MakeHandler<UidKey, T>(this));
    table.try_emplace(std::string(BASE_INFO_KEY_LOG), MakeHandler<LogKey, T>(this));
    table.try_emplace(std::string(BASE_INFO_KEY_TRACE_ID), MakeHandler<TraceIdKey, T>(this));
    table.try_emplace(std::string(BASE_INFO_KEY_SPAN_ID), MakeHandler<SpanIdKey, T>(this));
    table.try_emplace(std::string(BASE_INFO_KEY_PARENT_SPAN_ID), MakeHandler<ParentSpanIdKey, T>(this));
    table.try_emplace(std::string(BASE_INFO_KEY_TRACE_FLAG), MakeHandler<TraceFlagKey, T>(this));
}

// Reads the leading hexadecimal digits: "7b" and "7bz" both give 123, and an empty text gives 0.
template <typename U>
void RawDataBuilder::TransHexStrToNum(const std::string& text, U& out) {
    out = 0;
    std::stringstream stream(std::ios::in | std::ios::out);
    // The base set by std::hex belongs to the stream and stays in force, so it governs the
    // extraction below, not the text written here.
    stream << std::hex << text;
    // The formatted extraction stores all ones for a number too wide for U and 0
    // when no digit can be read.
    stream >> out;
    stream << std::dec;
}

// The template is defined in this source file, so other sources can link only to the widths
// instantiated here; a further one needs its own line.
template void RawDataBuilder::TransHexStrToNum<uint32_t>(const std::string&, uint32_t&);
template void RawDataBuilder::TransHexStrToNum<uint64_t>(const std::string&, uint64_t&);

// One instantiation for each of the eight value kinds, needed because the member templates are
// defined here and not in the header.
template void RawDataBuilder::InitBaseAppendHandlers<std::string>(AppendHandlerTable<std::string>&);
template void RawDataBuilder::InitBaseAppendHandlers<uint64_t>(AppendHandlerTable<uint64_t>&);
template void RawDataBuilder::InitBaseAppendHandlers<int64_t>(AppendHandlerTable<int64_t>&);
template void RawDataBuilder::InitBaseAppendHandlers<double>(AppendHandlerTable<double>&);
template void RawDataBuilder::InitBaseAppendHandlers<std::vector<std::string>>(
    AppendHandlerTable<std::vector<std::string>>&);
template void RawDataBuilder::InitBaseAppendHandlers<std::vector<uint64_t>>(AppendHandlerTable<std::vector<uint64_t>>&);
template void RawDataBuilder::InitBaseAppendHandlers<std::vector<int64_t>>(AppendHandlerTable<std::vector<int64_t>>&);
template void RawDataBuilder::InitBaseAppendHandlers<std::vector<double>>(AppendHandlerTable<std::vector<double>>&);

// The same eight kinds again; a new kind has to be added to both groups, or linking fails where
// its table is filled.
template void RawDataBuilder::InitIdInfoAppendHandlers<std::string>(AppendHandlerTable<std::string>&);
template void RawDataBuilder::InitIdInfoAppendHandlers<uint64_t>(AppendHandlerTable<uint64_t>&);
template void RawDataBuilder::InitIdInfoAppendHandlers<int64_t>(AppendHandlerTable<int64_t>&);
template void RawDataBuilder::InitIdInfoAppendHandlers<double>(AppendHandlerTable<double>&);
template void RawDataBuilder::InitIdInfoAppendHandlers<std::vector<std::string>>(
    AppendHandlerTable<std::vector<std::string>>&);
template void RawDataBuilder::InitIdInfoAppendHandlers<std::vector<uint64_t>>(
    AppendHandlerTable<std::vector<uint64_t>>&);
template void RawDataBuilder::InitIdInfoAppendHandlers<std::vector<int64_t>>(AppendHandlerTable<std::vector<int64_t>>&);
template void RawDataBuilder::InitIdInfoAppendHandlers<std::vector<double>>(AppendHandlerTable<std::vector<double>>&);

} // namespace ferrow::bbox::EventRaw
