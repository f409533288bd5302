#include "jex/plugin/processor/bbox/event_raw/decoded/plimsett/Plimsett.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

#include "common/BoundedCopy.h"
#include "jex/plugin/processor/bbox/event_raw/base/RawDataDecoder.h"
#include "logger/Logger.h"

namespace ferrow::bbox::EventRaw {

// Reused buffers for the As* copies of one rendering, so that a record's values are
// copied into storage that has already grown rather than into new allocations.
struct JsonRenderScratch {
    std::string text;
    std::vector<uint64_t> uints;
    std::vector<int64_t> ints;
    std::vector<double> doubles;
    std::vector<std::string> texts;
};

namespace {

constexpr size_t kIdDigits = 20;
constexpr size_t kDomainBytes = 16;
constexpr size_t kNameBytes = 32;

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
    char buf[32];
    auto result = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::general, 6);
    out.append(buf, result.ptr);
}

void AppendJsonString(std::string& out, const char* text, size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t runStart = 0;
    for (size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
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
    out.append(text + runStart, size - runStart);
    out += '"';
}

void AppendJsonString(std::string& out, std::string_view text) {
    AppendJsonString(out, text.data(), text.size());
}

void AppendKey(std::string& out, std::string_view key) {
    AppendJsonString(out, key);
    out += ':';
}

template <typename T, typename AppendElement>
void AppendArray(std::string& out, const std::vector<T>& values, AppendElement append) {
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        append(out, values[i]);
    }
    out += ']';
}

void AppendUint(std::string& out, uint64_t value) {
    AppendInteger(out, value);
}
void AppendInt(std::string& out, int64_t value) {
    AppendInteger(out, value);
}
void AppendText(std::string& out, const std::string& value) {
    AppendJsonString(out, value);
}

// Each renderer writes one member, or nothing when the accessor of its kind refuses.
using Renderer = void (*)(std::string& out, const DecodedParam& param, JsonRenderScratch& scratch);
using RendererTable = std::unordered_map<DataCodedType, Renderer>;

const RendererTable& ScalarRenderers() {
    static const RendererTable sTable = {
        {DataCodedType::UNSIGNED_VARINT,
         [](std::string& out, const DecodedParam& param, JsonRenderScratch&) {
             uint64_t value = 0;
             if (param.AsUint64(value)) {
                 AppendKey(out, param.Key());
                 AppendUint(out, value);
                 out += ',';
             }
         }},
        {DataCodedType::SIGNED_VARINT,
         [](std::string& out, const DecodedParam& param, JsonRenderScratch&) {
             int64_t value = 0;
             if (param.AsInt64(value)) {
                 AppendKey(out, param.Key());
                 AppendInt(out, value);
                 out += ',';
             }
         }},
        {DataCodedType::FLOATING_NUMBER,
         [](std::string& out, const DecodedParam& param, JsonRenderScratch&) {
             double value = 0;
             if (param.AsDouble(value)) {
                 AppendKey(out, param.Key());
                 AppendDouble(out, value);
                 out += ',';
             }
         }},
        {DataCodedType::STRING,
         [](std::string& out, const DecodedParam& param, JsonRenderScratch& scratch) {
             if (param.AsString(scratch.text)) {
                 AppendKey(out, param.Key());
                 AppendText(out, scratch.text);
                 out += ',';
             }
         }},
    };
    return sTable;
}

const RendererTable& ArrayRenderers() {
    static const RendererTable sTable = {
        {DataCodedType::UNSIGNED_VARINT_ARRAY,
         [](std::string& out, const DecodedParam& param, JsonRenderScratch& scratch) {
             if (param.AsUint64Vec(scratch.uints)) {
                 AppendKey(out, param.Key());
                 AppendArray(out, scratch.uints, AppendUint);
                 out += ',';
             }
         }},
        {DataCodedType::SIGNED_VARINT_ARRAY,
         [](std::string& out, const DecodedParam& param, JsonRenderScratch& scratch) {
             if (param.AsInt64Vec(scratch.ints)) {
                 AppendKey(out, param.Key());
                 AppendArray(out, scratch.ints, AppendInt);
                 out += ',';
             }
         }},
        {DataCodedType::FLOATING_NUMBER_ARRAY,
         [](std::string& out, const DecodedParam& param, JsonRenderScratch& scratch) {
             if (param.AsDoubleVec(scratch.doubles)) {
                 AppendKey(out, param.Key());
                 AppendArray(out, scratch.doubles, AppendDouble);
                 out += ',';
             }
         }},
        {DataCodedType::STRING_ARRAY,
         [](std::string& out, const DecodedParam& param, JsonRenderScratch& scratch) {
             if (param.AsStringVec(scratch.texts)) {
                 AppendKey(out, param.Key());
                 AppendArray(out, scratch.texts, AppendText);
                 out += ',';
             }
         }},
    };
    return sTable;
}

// The creator of each value-type code's class; none for the codes of a malformed record.
using Creator = std::shared_ptr<DecodedParam> (Plimsett::*)(uint64_t, std::string, bool);

} // namespace

Plimsett::Plimsett(const uint8_t* data) : Plimsett(data, std::numeric_limits<uint64_t>::max()) {
}

Plimsett::Plimsett(const uint8_t* data, uint64_t available) {
    if (data == nullptr) {
        return;
    }
    if (available < kRawEventSizeFieldBytes) {
        LOG_WARNING(sLogger, ("raw data truncated", kRawEventSizeFieldBytes)("available", available));
        return;
    }
    const int32_t totalSize = LoadInt32(data);
    if (totalSize < static_cast<int64_t>(GetValidDataMinimumByteCount()) || totalSize > kRawEventMaxTotalSize) {
        LOG_WARNING(sLogger, ("invalid size of raw data", AsUnsigned64(totalSize)));
        return;
    }
    const auto size = static_cast<uint64_t>(totalSize);
    if (size > available) {
        LOG_WARNING(sLogger, ("raw data truncated", size)("available", available));
        return;
    }
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size]);
    if (copy == nullptr) {
        return;
    }
    if (int err = memcpy_s(copy.get(), size, data, size); err != 0) {
        LOG_WARNING(sLogger, ("Decode memory copy failed", err));
        return;
    }
    data_ = std::move(copy);
    Parse();
}

void Plimsett::Parse() {
    valid_ = true;
    const auto totalSize = static_cast<uint64_t>(LoadInt32(data_.get()));
    offset_ = kRawEventSizeFieldBytes;
    ParseHeader(totalSize);
    // Also after a header fault: a record too short for its announced trace
    // information still has its parameters read, from the count at offset 84.
    ParseCustomizedParams(totalSize);
}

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

void Plimsett::ParseCustomizedParams(uint64_t totalSize) {
    if (offset_ + kRawEventCountFieldBytes > totalSize) {
        valid_ = false;
        return;
    }
    const int32_t count = LoadInt32(data_.get() + offset_);
    if (count < 0 || count > kRawEventMaxParamCount) {
        LOG_WARNING(sLogger, ("invalid param cnt", AsUnsigned64(count)));
        valid_ = false;
        return;
    }
    offset_ += kRawEventCountFieldBytes;
    customizedValues_.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        std::shared_ptr<DecodedParam> param = ParseCustomizedParam(totalSize);
        if (param == nullptr || !param->Decode()) {
            LOG_WARNING(sLogger, ("customized parameter", "decoded failed"));
            valid_ = false;
            return;
        }
        offset_ = param->GetOffset();
        customizedValues_.push_back(std::move(param));
    }
}

std::shared_ptr<DecodedParam> Plimsett::ParseCustomizedParam(uint64_t totalSize) {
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
    const Creator create = kCreators[static_cast<uint8_t>(type.GetValueType())];
    if (create == nullptr) {
        return nullptr;
    }
    return (this->*create)(totalSize, std::move(key), type.IsArray());
}

std::shared_ptr<DecodedParam>
Plimsett::CreateSignedVarintTypeDecodedParam(uint64_t totalSize, std::string key, bool isArray) {
    if (isArray) {
        return std::make_shared<SignedVarintDecodedArrayParam>(data_.get(), totalSize, offset_, std::move(key));
    }
    return std::make_shared<SignedVarintDecodedParam>(data_.get(), totalSize, offset_, std::move(key));
}

std::shared_ptr<DecodedParam>
Plimsett::CreateUnsignedVarintTypeDecodedParam(uint64_t totalSize, std::string key, bool isArray) {
    if (isArray) {
        return std::make_shared<UnsignedVarintDecodedArrayParam>(data_.get(), totalSize, offset_, std::move(key));
    }
    return std::make_shared<UnsignedVarintDecodedParam>(data_.get(), totalSize, offset_, std::move(key));
}

std::shared_ptr<DecodedParam>
Plimsett::CreateFloatingNumTypeDecodedParam(uint64_t totalSize, std::string key, bool isArray) {
    if (isArray) {
        return std::make_shared<FloatingNumberDecodedArrayParam>(data_.get(), totalSize, offset_, std::move(key));
    }
    return std::make_shared<FloatingNumberDecodedParam>(data_.get(), totalSize, offset_, std::move(key));
}

std::shared_ptr<DecodedParam>
Plimsett::CreateStringTypeDecodedParam(uint64_t totalSize, std::string key, bool isArray) {
    if (isArray) {
        return std::make_shared<StringDecodedArrayParam>(data_.get(), totalSize, offset_, std::move(key));
    }
    return std::make_shared<StringDecodedParam>(data_.get(), totalSize, offset_, std::move(key));
}

std::shared_ptr<RawData> Plimsett::GetRawData() const {
    return std::make_shared<RawData>(data_.get(), data_ != nullptr ? offset_ : 0);
}

std::string Plimsett::AsJsonStr() const {
    std::string out;
    // The base members take about 200 bytes; the parameters rarely render larger
    // than twice their record bytes.
    out.reserve(256 + 2 * offset_);
    out += '{';
    AppendBaseInfo(out);
    AppendCustomizedParams(out);
    out.back() = '}';
    return out;
}

void Plimsett::AppendBaseInfo(std::string& out) const {
    AppendKey(out, BASE_INFO_KEY_DOMAIN);
    AppendJsonString(out, header_.domain, strnlen(header_.domain, kDomainBytes));
    out += ',';
    AppendKey(out, BASE_INFO_KEY_NAME);
    AppendJsonString(out, header_.name, strnlen(header_.name, kNameBytes));
    out += ',';
    AppendKey(out, BASE_INFO_KEY_TYPE);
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

    AppendKey(out, BASE_INFO_KEY_ID);
    char digits[kIdDigits];
    auto result = std::to_chars(digits, digits + sizeof(digits), static_cast<uint64_t>(header_.id));
    const auto length = static_cast<size_t>(result.ptr - digits);
    out += '"';
    out.append(kIdDigits - length, '0');
    out.append(digits, length);
    out += "\",";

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
    char buf[16];
    auto result = std::to_chars(buf, buf + sizeof(buf), number, 16);
    return std::string(buf, result.ptr);
}

} // namespace ferrow::bbox::EventRaw
