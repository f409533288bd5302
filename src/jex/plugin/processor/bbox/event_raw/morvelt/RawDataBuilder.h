// The encoder of one bbox raw event record. The JSON parser feeds it key by key:
// fixed-part fields through the append operations, reached by the per-kind handler
// tables, and customized parameters through AppendValue, in any order. Build then
// writes the whole record into one buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "jex/plugin/processor/bbox/event_raw/base/RawData.h"
#include "jex/plugin/processor/bbox/event_raw/base/RawEventFormat.h"

namespace ferrow::bbox::EventRaw {

class EncodedParam;
class RawDataBuilder;

// A handler takes a value of one kind and appends it (or drops it) on the builder
// it points to, which it returns.
template <typename T>
using AppendHandler = std::function<RawDataBuilder&(T)>;
// Handlers by fixed-part key, for values of kind T.
template <typename T>
using AppendHandlerTable = std::unordered_map<std::string, AppendHandler<T>>;

class RawDataBuilder {
public:
    RawDataBuilder() = default;
    ~RawDataBuilder() = default;
    RawDataBuilder(const RawDataBuilder&) = delete;
    RawDataBuilder& operator=(const RawDataBuilder&) = delete;

    // Insert the handlers of "domain_", "name_", "type_", "time_", "tz_" and of
    // "id_" to "trace_flag_"; a key the table already holds keeps its handler.
    // For the eight value kinds: std::string, uint64_t, int64_t, double and their
    // vectors. Only strings and unsigned numbers write fields; the other kinds'
    // handlers drop the value.
    template <typename T>
    void InitBaseAppendHandlers(AppendHandlerTable<T>& table);
    template <typename T>
    void InitIdInfoAppendHandlers(AppendHandlerTable<T>& table);
    // `text` as one hexadecimal number (an 0x prefix allowed, reading up to the first
    // other character): 0 when none is there, all ones when it does not fit. For
    // uint32_t and uint64_t.
    template <typename U>
    static void TransHexStrToNum(const std::string& text, U& out);

    // True for the fourteen fixed-part keys, matched exactly.
    bool IsBaseInfo(const std::string& key) const;
    // Encodes the parameter and keeps it, after those appended before; a null one is
    // ignored.
    RawDataBuilder& AppendValue(std::shared_ptr<EncodedParam> param);

    // Each sets its field; a field set twice keeps the last value.
    // The text is read as an unsigned decimal number (leading zeros allowed).
    RawDataBuilder& AppendId(const std::string& text);
    RawDataBuilder& AppendId(uint64_t id);
    RawDataBuilder& AppendPid(uint32_t pid);
    RawDataBuilder& AppendTid(uint32_t tid);
    RawDataBuilder& AppendUid(uint32_t uid);
    // Kept by the builder; the record has no field that a reader reads for it.
    RawDataBuilder& AppendLog(uint8_t log);
    // The trace fields: each also makes the record carry its trace information.
    RawDataBuilder& AppendTraceId(uint64_t traceId);
    RawDataBuilder& AppendSpanId(uint32_t spanId);
    RawDataBuilder& AppendPSpanId(uint32_t parentSpanId);
    RawDataBuilder& AppendTraceFlag(uint8_t traceFlag);
    // Cut to 16 and 32 bytes.
    RawDataBuilder& AppendDomain(const std::string& domain);
    RawDataBuilder& AppendName(const std::string& name);
    // 1 to 4; any other type is ignored (a new builder's type is 1).
    RawDataBuilder& AppendType(int32_t type);
    RawDataBuilder& AppendTimeStamp(uint64_t timestamp);
    // The code of a text of the time-zone table; "+0000" for any other text.
    RawDataBuilder& AppendTimeZone(const std::string& timeZone);

    // Writes the record into a new buffer of exactly its size and hands it out.
    // False, with `out` untouched, when the record would hold more than 138
    // parameters or more than 393216 bytes, when a parameter failed to encode, or
    // when the buffer cannot be allocated.
    bool Build(std::shared_ptr<RawData>& out) const;

private:
#pragma pack(push, 1)
    struct BaseInfo {
        RawEventHeader header;
        RawEventTraceInfo traceInfo;
    };
#pragma pack(pop)

    BaseInfo mBaseInfo{};
    std::vector<std::shared_ptr<EncodedParam>> mParams;
    uint8_t mLog = 0;
    bool mParamEncodeFailed = false;
};

} // namespace ferrow::bbox::EventRaw
