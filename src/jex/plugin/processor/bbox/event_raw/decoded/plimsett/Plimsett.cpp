/*
 * Decodes one record and renders it as JSON. The constructor checks the declared size, copies the
 * record and runs the parse, in which `offset_` moves over size field, header, optional trace
 * information, count and parameters; each step starts where the last one stopped. A fault clears
 * `valid_` but keeps what was read before it. Rendering reads only the decoded state: the fixed
 * fields come first, then each parameter goes through a table that maps its kind to a function
 * pairing the matching As* accessor with a JSON writer.
 */
#include "jex/plugin/processor/bbox/event_raw/decoded/plimsett/Plimsett.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <tuple>
#include <unordered_map>

#include "common/BoundedCopy.h"
#include "jex/plugin/processor/bbox/event_raw/base/DecodeWarnings.h"
#include "jex/plugin/processor/bbox/event_raw/base/RawDataDecoder.h"
#include "logger/Logger.h"

namespace ferrow::bbox::EventRaw {

// Where the As* accessors copy the values of one rendering: the strings and vectors
// are reused from parameter to parameter, so a value is copied into storage that has
// already grown rather than into a new allocation.
struct JsonRenderScratch {
    // A type may occur only once here, because AppendMember picks its slot with std::get by type;
    // a second one of the same type would not compile.
    std::tuple<uint64_t,
               int64_t,
               double,
               std::string,
               std::vector<uint64_t>,
               std::vector<int64_t>,
               std::vector<double>,
               std::vector<std::string>>
        slots;
};

namespace {

// The largest 64-bit id, 18446744073709551615, has 20 digits, so the padding computed from this in
// AppendBaseInfo cannot go below zero.
constexpr size_t kIdDigits = 20;
// One less than the 17-byte array, and likewise 32 of 33 for the name: the last byte is not read
// as text.
constexpr size_t kDomainBytes = 16;
constexpr size_t kNameBytes = 32;

// Copies instead of casting the pointer, since a number may lie at any offset: the count is at 84,
// or at 101 after trace information. The bytes 54 00 00 00 (hex) give 84.
int32_t LoadInt32(const uint8_t* bytes) {
    int32_t value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// A negative 32-bit number as its unsigned 64-bit pattern (-1 as 2^64 - 1).
uint64_t AsUnsigned64(int32_t value) {
    return static_cast<uint64_t>(static_cast<int64_t>(value));
}

template <typename T>
void AppendInteger(std::string& out, T value) {
    // The longest 64-bit decimals, such as -9223372036854775808, take 20 characters, so to_chars
    // cannot run out of room and its error code needs no check.
    char buf[24];
    auto result = std::to_chars(buf, buf + sizeof(buf), value);
    out.append(buf, result.ptr);
}

// "%g" with six significant digits, as the consumers of these records read it;
// JSON has no form for NaN or infinity, so those become null.
void AppendDouble(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Six significant digits need at most 13 characters, as in -1.23457e-308. 1234567.0 becomes
    // 1.23457e+06 and 0.5 stays 0.5.
    char buf[32];
    auto result = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::general, 6);
    out.append(buf, result.ptr);
}

// The bytes a JSON string cannot hold as they are: the control bytes, '"' and '\\'.
constexpr std::array<bool, 256> kNeedsEscape = [] {
    // Bytes from 0x80 on stay false, so UTF-8 text passes through byte for byte.
    std::array<bool, 256> table{};
    for (size_t c = 0; c < 0x20; ++c) {
        table[c] = true;
    }
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

void AppendJsonString(std::string& out, const char* text, size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t runStart = 0;
    for (size_t i = 0; i < size; ++i) {
        // Without the unsigned conversion, a byte from 0x80 on could be negative where char is
        // signed and index outside the table.
        const auto c = static_cast<unsigned char>(text[i]);
        if (!kNeedsEscape[c]) {
            continue;
        }
        out.append(text + runStart, i - runStart);
        runStart = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
                out.append(escaped, sizeof(escaped));
            }
        }
    }
    // The stretch after the last escape; it is empty when the text ends with an escaped byte.
    out.append(text + runStart, size - runStart);
    out += '"';
}

void AppendJsonString(std::string& out, std::string_view text) {
    AppendJsonString(out, text.data(), text.size());
}

// Parameter keys come out of the record, so they are escaped like any other text.
void AppendKey(std::string& out, std::string_view key) {
    AppendJsonString(out, key);
    out += ':';
}

// Numbers by value: the header's fields lie at unaligned offsets, where no
// reference may bind.
void AppendUint(std::string& out, uint64_t value) {
    AppendInteger(out, value);
}
void AppendInt(std::string& out, int64_t value) {
    AppendInteger(out, value);
}
void AppendText(std::string& out, const std::string& value) {
    AppendJsonString(out, value);
}

// The comma goes before every element but the first, so {1, 2} gives [1,2] and an empty vector
// gives [].
template <typename T, auto AppendElement>
void AppendArray(std::string& out, const std::vector<T>& values) {
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        AppendElement(out, values[i]);
    }
    out += ']';
}

// One member: the value through the accessor of its kind, or nothing when the
// accessor refuses.
template <typename T, bool (ValueParam::*Get)(T&) const, auto AppendValue>
void AppendMember(std::string& out, const DecodedParam& param, JsonRenderScratch& scratch) {
    // The slot may still hold an earlier parameter's value, so it is rendered only after the
    // accessor has returned true. Writing the key after that check too keeps a refused parameter
    // from leaving a key without a value.
    T& value = std::get<T>(scratch.slots);
    if ((param.*Get)(value)) {
        AppendKey(out, param.Key());
        AppendValue(out, value);
        out += ',';
    }
}

using Renderer = void (*)(std::string& out, const DecodedParam& param, JsonRenderScratch& scratch);
using RendererTable = std::unordered_map<DataCodedType, Renderer>;

// Built on the first call, which C++ makes thread-safe for a local static, and only read
// afterwards, so decoders on several threads can share it.
const RendererTable& ScalarRenderers() {
    static const RendererTable sTable = {
        {DataCodedType::UNSIGNED_VARINT, &AppendMember<uint64_t, &ValueParam::AsUint64, &AppendUint>},
        {DataCodedType::SIGNED_VARINT, &AppendMember<int64_t, &ValueParam::AsInt64, &AppendInt>},
        {DataCodedType::FLOATING_NUMBER, &AppendMember<double, &ValueParam::AsDouble, &AppendDouble>},
        {DataCodedType::STRING, &AppendMember<std::string, &ValueParam::AsString, &AppendText>},
    };
    return sTable;
}

// The odd kinds only. A new kind needs an entry in the table that fits its parity, because
// AppendCustomizedParams chooses the table by the lowest bit.
const RendererTable& ArrayRenderers() {
    static const RendererTable sTable = {
        {DataCodedType::UNSIGNED_VARINT_ARRAY,
         &AppendMember<std::vector<uint64_t>, &ValueParam::AsUint64Vec, &AppendArray<uint64_t, &AppendUint>>},
        {DataCodedType::SIGNED_VARINT_ARRAY,
         &AppendMember<std::vector<int64_t>, &ValueParam::AsInt64Vec, &AppendArray<int64_t, &AppendInt>>},
        {DataCodedType::FLOATING_NUMBER_ARRAY,
         &AppendMember<std::vector<double>, &ValueParam::AsDoubleVec, &AppendArray<double, &AppendDouble>>},
        {DataCodedType::STRING_ARRAY,
         &AppendMember<std::vector<std::string>, &ValueParam::AsStringVec, &AppendArray<std::string, &AppendText>>},
    };
    return sTable;
}

// The object of a kind's scalar or array class, to be decoded from `offset` on.
template <typename Scalar, typename Array>
std::shared_ptr<DecodedParam> MakeParam(
    const uint8_t* data, uint64_t size, uint64_t offset, std::string key, bool isArray) {
    // Only constructs the object; the value is read by the Decode call in ParseCustomizedParams,
    // which is also where a malformed value shows.
    if (isArray) {
        return std::make_shared<Array>(data, size, offset, std::move(key));
    }
    return std::make_shared<Scalar>(data, size, offset, std::move(key));
}

// The creator of each value-type code's class; none for the codes of a malformed record.
using Creator = std::shared_ptr<DecodedParam> (Plimsett::*)(uint64_t, std::string, bool);

} // namespace

// With the largest number as `available`, neither truncation check can fire, so the declared size
// alone bounds the read.
Plimsett::Plimsett(const uint8_t* data) : Plimsett(data, std::numeric_limits<uint64_t>::max()) {}

// Every early return leaves `data_` null, `valid_` false and `offset_` 0, which is the state of a
// refused record. The order matters: the size field must be readable before it is loaded, and the
// declared size must be in range and available before that many bytes are allocated and copied.
Plimsett::Plimsett(const uint8_t* data, uint64_t available) {
    if (data == nullptr) {
        return;
    }
    if (available < kRawEventSizeFieldBytes) {
        if (ScopedDecodeWarningLimit::Allow()) {
            LOG_WARNING(sLogger, ("raw data truncated", kRawEventSizeFieldBytes)("available", available));
        }
        return;
    }
    const int32_t totalSize = LoadInt32(data);
    // Accepts 84 to 393216 inclusive. The cast keeps the lower comparison signed: against the
    // unsigned minimum, -1 would turn into 2^64 - 1 and pass, and the upper check would not stop
    // it either.
    if (totalSize < static_cast<int64_t>(GetValidDataMinimumByteCount()) || totalSize > kRawEventMaxTotalSize) {
        if (ScopedDecodeWarningLimit::Allow()) {
            LOG_WARNING(sLogger, ("invalid size of raw data", AsUnsigned64(totalSize)));
        }
        return;
    }
    const auto size = static_cast<uint64_t>(totalSize);
    if (size > available) {
        if (ScopedDecodeWarningLimit::Allow()) {
            LOG_WARNING(sLogger, ("raw data truncated", size)("available", available));
        }
        return;
    }
    // A failed allocation yields null instead of an exception, and the record is refused without a
    // log line.
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size]);
    if (copy == nullptr) {
        return;
    }
    if (int err = memcpy_s(copy.get(), size, data, size); err != 0) {
        if (ScopedDecodeWarningLimit::Allow()) {
            LOG_WARNING(sLogger, ("Decode memory copy failed", err));
        }
        return;
    }
    // Set only once the copy is complete: a non-null `data_` is what GetConsumedSize takes as the
    // sign of an accepted record.
    data_ = std::move(copy);
    Parse();
}

void Plimsett::Parse() {
    // Starts true because the steps below only ever clear it; one fault anywhere leaves the record
    // invalid.
    valid_ = true;
    const auto totalSize = static_cast<uint64_t>(LoadInt32(data_.get()));
    offset_ = kRawEventSizeFieldBytes;
    ParseHeader(totalSize);
    // Also after a header fault: a record too short for its announced trace
    // information still has its parameters read, from the count at offset 84.
    ParseCustomizedParams(totalSize);
}

// Moves `offset_` from 4 to 84, and to 101 when trace information is read. If that does not fit,
// `offset_` stays at 84 and `traceInfo_` stays zero.
void Plimsett::ParseHeader(uint64_t totalSize) {
    if (offset_ + sizeof(header_) > totalSize) {
        valid_ = false;
        return;
    }
    std::memcpy(&header_, data_.get() + offset_, sizeof(header_));
    offset_ += sizeof(header_);
    if ((header_.flags & kRawEventTraceInfoFlag) != 0) {
        if (offset_ + sizeof(traceInfo_) > totalSize) {
            valid_ = false;
            return;
        }
        std::memcpy(&traceInfo_, data_.get() + offset_, sizeof(traceInfo_));
        offset_ += sizeof(traceInfo_);
    }
}

// A record of exactly 84 bytes passes the constructor but fails here, as the count needs bytes 84
// to 87; its header remains readable. The smallest valid record is 88 bytes with a count of 0.
void Plimsett::ParseCustomizedParams(uint64_t totalSize) {
    if (offset_ + kRawEventCountFieldBytes > totalSize) {
        valid_ = false;
        return;
    }
    const int32_t count = LoadInt32(data_.get() + offset_);
    // This check comes before `offset_` moves, so a refused count is not part of the consumed
    // size. It also limits the reserve below to 138 entries.
    if (count < 0 || count > kRawEventMaxParamCount) {
        if (ScopedDecodeWarningLimit::Allow()) {
            LOG_WARNING(sLogger, ("invalid param cnt", AsUnsigned64(count)));
        }
        valid_ = false;
        return;
    }
    offset_ += kRawEventCountFieldBytes;
    customizedValues_.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        std::shared_ptr<DecodedParam> param = ParseCustomizedParam(totalSize);
        // A null object (bad key, bad type byte or a code without a creator) and a failed Decode
        // end the same way. Parameters have no index, so without the end of this one the next
        // cannot be found and the loop must stop.
        if (param == nullptr || !param->Decode()) {
            if (ScopedDecodeWarningLimit::Allow()) {
                LOG_WARNING(sLogger, ("customized parameter", "decoded failed"));
            }
            valid_ = false;
            return;
        }
        // Taken over only after a successful Decode, so the consumed size does not include a value
        // that failed.
        offset_ = param->GetOffset();
        customizedValues_.push_back(std::move(param));
    }
}

std::shared_ptr<DecodedParam> Plimsett::ParseCustomizedParam(uint64_t totalSize) {
    // Indexed by value-type code: 1, 2, 4, 6 and 8 are signed, 3, 5, 7 and 9 unsigned, 10 and 11
    // floating, 12 string. All 16 entries are needed, since a 4-bit code can be anything from 0 to
    // 15.
    static constexpr std::array<Creator, 16> kCreators = {
        nullptr,
        &Plimsett::CreateSignedVarintTypeDecodedParam,
        &Plimsett::CreateSignedVarintTypeDecodedParam,
        &Plimsett::CreateUnsignedVarintTypeDecodedParam,
        &Plimsett::CreateSignedVarintTypeDecodedParam,
        &Plimsett::CreateUnsignedVarintTypeDecodedParam,
        &Plimsett::CreateSignedVarintTypeDecodedParam,
        &Plimsett::CreateUnsignedVarintTypeDecodedParam,
        &Plimsett::CreateSignedVarintTypeDecodedParam,
        &Plimsett::CreateUnsignedVarintTypeDecodedParam,
        &Plimsett::CreateFloatingNumTypeDecodedParam,
        &Plimsett::CreateFloatingNumTypeDecodedParam,
        &Plimsett::CreateStringTypeDecodedParam,
        nullptr,
        nullptr,
        nullptr,
    };
    std::string key;
    if (!RawDataDecoder::StringValueDecoded(data_.get(), totalSize, offset_, key)) {
        valid_ = false;
        return nullptr;
    }
    ParamValueType type;
    if (!RawDataDecoder::ValueTypeDecoded(data_.get(), totalSize, offset_, type)) {
        valid_ = false;
        return nullptr;
    }
    // A type byte of 0x19 has bit 0 set and (0x19 >> 1) & 0x0F = 12, so it selects the string
    // creator with the array form.
    const Creator create = kCreators[static_cast<uint8_t>(type.GetValueType())];
    // `valid_` is not touched here; the caller clears it for every null result.
    if (create == nullptr) {
        return nullptr;
    }
    return (this->*create)(totalSize, std::move(key), type.IsArray());
}

// The four creators share one signature so that they fit the Creator table. `offset_` is passed by
// value: the object advances its own offset, and ParseCustomizedParams fetches it back with
// GetOffset.
std::shared_ptr<DecodedParam> Plimsett::CreateSignedVarintTypeDecodedParam(uint64_t totalSize,
                                                                           std::string key,
                                                                           bool isArray) {
    return MakeParam<SignedVarintDecodedParam, SignedVarintDecodedArrayParam>(
        data_.get(), totalSize, offset_, std::move(key), isArray);
}

std::shared_ptr<DecodedParam> Plimsett::CreateUnsignedVarintTypeDecodedParam(uint64_t totalSize,
                                                                             std::string key,
                                                                             bool isArray) {
    return MakeParam<UnsignedVarintDecodedParam, UnsignedVarintDecodedArrayParam>(
        data_.get(), totalSize, offset_, std::move(key), isArray);
}

std::shared_ptr<DecodedParam> Plimsett::CreateFloatingNumTypeDecodedParam(uint64_t totalSize,
                                                                          std::string key,
                                                                          bool isArray) {
    return MakeParam<FloatingNumberDecodedParam, FloatingNumberDecodedArrayParam>(
        data_.get(), totalSize, offset_, std::move(key), isArray);
}

std::shared_ptr<DecodedParam> Plimsett::CreateStringTypeDecodedParam(uint64_t totalSize,
                                                                     std::string key,
                                                                     bool isArray) {
    return MakeParam<StringDecodedParam, StringDecodedArrayParam>(
        data_.get(), totalSize, offset_, std::move(key), isArray);
}

// Copies from the size field up to `offset_`; bytes of the declared size behind the last decoded
// parameter are left out. A refused record passes a null pointer with size 0.
std::shared_ptr<RawData> Plimsett::GetRawData() const {
    return std::make_shared<RawData>(data_.get(), GetConsumedSize());
}

std::string Plimsett::AsJsonStr() const {
    std::string out;
    // The base members take about 200 bytes; the parameters rarely render larger
    // than twice their record bytes.
    out.reserve(256 + 2 * offset_);
    out += '{';
    AppendBaseInfo(out);
    AppendCustomizedParams(out);
    // Each member ends with a comma, and the base members are written for every record, so the
    // last character here is a comma to be replaced, not the opening brace.
    out.back() = '}';
    return out;
}

// Renders the header as it stands, even if it was not read: a refused record gives empty domain
// and name, type 1 and the zone of code 0, "-0100".
void Plimsett::AppendBaseInfo(std::string& out) const {
    AppendKey(out, BASE_INFO_KEY_DOMAIN);
    // The bound matters when the text fills all 16 bytes and has no NUL to stop at.
    AppendJsonString(out, header_.domain, strnlen(header_.domain, kDomainBytes));
    out += ',';
    AppendKey(out, BASE_INFO_KEY_NAME);
    AppendJsonString(out, header_.name, strnlen(header_.name, kNameBytes));
    out += ',';
    AppendKey(out, BASE_INFO_KEY_TYPE);
    // The two stored bits hold type - 1, so 0 to 3 render as 1 to 4; flags 0x05 mean type 2 with
    // trace information.
    AppendUint(out, static_cast<uint64_t>(header_.flags & kRawEventTypeMask) + 1);
    out += ',';
    AppendKey(out, BASE_INFO_KEY_TIME_STAMP);
    AppendUint(out, header_.timestamp);
    out += ',';
    AppendKey(out, BASE_INFO_KEY_TIME_ZONE);
    AppendJsonString(out, ParseTimeZone(header_.timeZone));
    out += ',';
    AppendKey(out, BASE_INFO_KEY_PID);
    AppendUint(out, header_.pid);
    out += ',';
    AppendKey(out, BASE_INFO_KEY_TID);
    AppendUint(out, header_.tid);
    out += ',';
    AppendKey(out, BASE_INFO_KEY_UID);
    AppendUint(out, header_.uid);
    out += ',';

    // Written as a quoted string padded to 20 digits: 42 has length 2 and gets 18 zeros in front.
    AppendKey(out, BASE_INFO_KEY_ID);
    char digits[kIdDigits];
    auto result = std::to_chars(digits, digits + sizeof(digits), static_cast<uint64_t>(header_.id));
    const auto length = static_cast<size_t>(result.ptr - digits);
    out += '"';
    out.append(kIdDigits - length, '0');
    out.append(digits, length);
    out += "\",";

    // Decided by the flag bit alone. If the record was too short for its trace information, these
    // members appear with zero values.
    if ((header_.flags & kRawEventTraceInfoFlag) != 0) {
        AppendKey(out, BASE_INFO_KEY_TRACE_FLAG);
        AppendUint(out, traceInfo_.traceFlag);
        out += ',';
        AppendKey(out, BASE_INFO_KEY_TRACE_ID);
        AppendJsonString(out, TransNumToHexStr(traceInfo_.traceId));
        out += ',';
        AppendKey(out, BASE_INFO_KEY_SPAN_ID);
        AppendJsonString(out, TransNumToHexStr(traceInfo_.spanId));
        out += ',';
        AppendKey(out, BASE_INFO_KEY_PARENT_SPAN_ID);
        AppendJsonString(out, TransNumToHexStr(traceInfo_.parentSpanId));
        out += ',';
    }
}

void Plimsett::AppendCustomizedParams(std::string& out) const {
    // Local to one rendering, so concurrent renderings of the same decoder share no scratch
    // storage.
    JsonRenderScratch scratch;
    for (const auto& param : customizedValues_) {
        // Even kinds are single values, odd kinds their arrays.
        if ((static_cast<uint8_t>(param->GetDataCodedType()) & 1) == 0) {
            AppendCustomizedParam(out, *param, scratch);
        } else {
            AppendCustomizedArrayParam(out, *param, scratch);
        }
    }
}

// A kind without a table entry adds no member, just like a refused accessor; the JSON stays well
// formed either way.
void Plimsett::AppendCustomizedParam(std::string& out, const DecodedParam& param, JsonRenderScratch& scratch) {
    const RendererTable& table = ScalarRenderers();
    if (auto it = table.find(param.GetDataCodedType()); it != table.end()) {
        it->second(out, param, scratch);
    }
}

void Plimsett::AppendCustomizedArrayParam(std::string& out, const DecodedParam& param, JsonRenderScratch& scratch) {
    const RendererTable& table = ArrayRenderers();
    if (auto it = table.find(param.GetDataCodedType()); it != table.end()) {
        it->second(out, param, scratch);
    }
}

std::string TransNumToHexStr(uint64_t number) {
    // 16 digits hold the largest value, ffffffffffffffff. There is no terminator, so the string is
    // built from the range.
    char buf[16];
    auto result = std::to_chars(buf, buf + sizeof(buf), number, 16);
    return std::string(buf, result.ptr);
}

} // namespace ferrow::bbox::EventRaw
