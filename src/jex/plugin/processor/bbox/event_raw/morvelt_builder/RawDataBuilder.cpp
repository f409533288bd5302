// The record-writing side of RawDataBuilder: the fixed-part fields, the parameter
// list and the record itself.
#include "jex/plugin/processor/bbox/event_raw/morvelt/RawDataBuilder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>
#include <string_view>

#include "jex/plugin/processor/bbox/event_raw/morvelt/EncodedParam.h"

namespace ferrow::bbox::EventRaw {

namespace {

// These names decide which keys are kept out of the customized parameters. The lookup compares
// whole strings one after another, so the order here carries no meaning.
constexpr std::array<std::string_view, 14> kBaseInfoKeys = {
    BASE_INFO_KEY_ID,
    BASE_INFO_KEY_PID,
    BASE_INFO_KEY_TID,
    BASE_INFO_KEY_UID,
    BASE_INFO_KEY_LOG,
    BASE_INFO_KEY_TRACE_ID,
    BASE_INFO_KEY_SPAN_ID,
    BASE_INFO_KEY_PARENT_SPAN_ID,
    BASE_INFO_KEY_TRACE_FLAG,
    BASE_INFO_KEY_DOMAIN,
    BASE_INFO_KEY_NAME,
    BASE_INFO_KEY_TYPE,
    BASE_INFO_KEY_TIME_STAMP,
    BASE_INFO_KEY_TIME_ZONE,
};

// The copy is bounded by these limits and also by the size of the header field, whichever is
// smaller.
constexpr size_t kDomainBytes = 16;
constexpr size_t kNameBytes = 32;
constexpr int32_t kMinType = 1;
constexpr int32_t kMaxType = 4;

// The text's first `maxBytes` bytes, NUL bytes after them up to the field's end.
template <size_t N>
void SetText(char (&field)[N], const std::string& text, size_t maxBytes) {
    static_assert(N > 0);
    // The whole field is cleared first: a name set a second time with a shorter text would
    // otherwise keep the end of the longer one.
    std::memset(field, 0, N);
    // N - 1 leaves the field's last byte at NUL whatever the text's length.
    std::memcpy(field, text.data(), std::min({text.size(), maxBytes, N - 1}));
}

// Writes the value in the byte order of the machine, with no conversion.
template <typename T>
bool AppendNumber(RawData& record, T value) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    return record.Append(bytes, sizeof(T));
}

} // namespace

bool RawDataBuilder::IsBaseInfo(const std::string& key) const {
    return std::find(kBaseInfoKeys.begin(), kBaseInfoKeys.end(), key) != kBaseInfoKeys.end();
}

RawDataBuilder& RawDataBuilder::AppendValue(std::shared_ptr<EncodedParam> param) {
    if (param == nullptr) {
        return *this;
    }
    // Encoded once, here, so that Build only sizes and copies; a parameter appended
    // a second time keeps its bytes.
    if (param->GetRawData().IsEmpty() && !param->Encode()) {
        // The flag is never cleared: one parameter that failed to encode makes every later Build
        // of this builder return false, although the parameter still joins the list.
        mParamEncodeFailed = true;
    }
    mParams.push_back(std::move(param));
    return *this;
}

RawDataBuilder& RawDataBuilder::AppendId(const std::string& text) {
    // The zero is the result for an empty text, where the extraction stores nothing.
    uint64_t id = 0;
    std::stringstream stream(text, std::ios::in | std::ios::out);
    // Reading stops at the first character that is no digit, so "12ab" gives 12 and "007" gives 7.
    // A number too large for 64 bits gives the largest uint64_t.
    stream >> id;
    return AppendId(id);
}

RawDataBuilder& RawDataBuilder::AppendId(uint64_t id) {
    mBaseInfo.header.id = id;
    return *this;
}

RawDataBuilder& RawDataBuilder::AppendPid(uint32_t pid) {
    mBaseInfo.header.pid = pid;
    return *this;
}

RawDataBuilder& RawDataBuilder::AppendTid(uint32_t tid) {
    mBaseInfo.header.tid = tid;
    return *this;
}

RawDataBuilder& RawDataBuilder::AppendUid(uint32_t uid) {
    mBaseInfo.header.uid = uid;
    return *this;
}

RawDataBuilder& RawDataBuilder::AppendLog(uint8_t log) {
    mLog = log;
    return *this;
}

RawDataBuilder& RawDataBuilder::AppendTraceId(uint64_t traceId) {
    mBaseInfo.traceInfo.traceId = traceId;
    // The flag follows the call and not the value: a trace id of 0 also makes Build write the
    // trace block.
    mBaseInfo.header.flags |= kRawEventTraceInfoFlag;
    return *this;
}

RawDataBuilder& RawDataBuilder::AppendSpanId(uint32_t spanId) {
    mBaseInfo.traceInfo.spanId = spanId;
    mBaseInfo.header.flags |= kRawEventTraceInfoFlag;
    return *this;
}

RawDataBuilder& RawDataBuilder::AppendPSpanId(uint32_t parentSpanId) {
    mBaseInfo.traceInfo.parentSpanId = parentSpanId;
    mBaseInfo.header.flags |= kRawEventTraceInfoFlag;
    return *this;
}

RawDataBuilder& RawDataBuilder::AppendTraceFlag(uint8_t traceFlag) {
    mBaseInfo.traceInfo.traceFlag = traceFlag;
    mBaseInfo.header.flags |= kRawEventTraceInfoFlag;
    return *this;
}

RawDataBuilder& RawDataBuilder::AppendDomain(const std::string& domain) {
    SetText(mBaseInfo.header.domain, domain, kDomainBytes);
    return *this;
}

RawDataBuilder& RawDataBuilder::AppendName(const std::string& name) {
    SetText(mBaseInfo.header.name, name, kNameBytes);
    return *this;
}

RawDataBuilder& RawDataBuilder::AppendType(int32_t type) {
    if (type >= kMinType && type <= kMaxType) {
        // Types 1 to 4 are stored as 0 to 3, so type 3 becomes 2. The old type bits are cleared
        // before the new ones are set, and bits outside the mask, set by other calls, stay.
        const auto bits = static_cast<uint8_t>(type - 1);
        mBaseInfo.header.flags = static_cast<uint8_t>((mBaseInfo.header.flags & ~kRawEventTypeMask) | bits);
    }
    return *this;
}

RawDataBuilder& RawDataBuilder::AppendTimeStamp(uint64_t timestamp) {
    mBaseInfo.header.timestamp = timestamp;
    return *this;
}

RawDataBuilder& RawDataBuilder::AppendTimeZone(const std::string& timeZone) {
    mBaseInfo.header.timeZone = GetTimeZoneCode(timeZone);
    return *this;
}

bool RawDataBuilder::Build(std::shared_ptr<RawData>& out) const {
    if (mParamEncodeFailed || mParams.size() > static_cast<size_t>(kRawEventMaxParamCount)) {
        return false;
    }
    // Without a trace call the trace block is left out of both the size and the record; the two
    // places must agree on this value.
    const bool withTrace = (mBaseInfo.header.flags & kRawEventTraceInfoFlag) != 0;
    // The size counts its own field too, so it is the length of the complete record.
    uint64_t size = kRawEventSizeFieldBytes + sizeof(RawEventHeader) + (withTrace ? sizeof(RawEventTraceInfo) : 0)
        + kRawEventCountFieldBytes;
    for (const auto& param : mParams) {
        size += param->GetRawData().GetSize();
        // Tested after each parameter, so the sum stops growing soon after it passes the limit.
        if (size > static_cast<uint64_t>(kRawEventMaxTotalSize)) {
            return false;
        }
    }

    auto record = std::make_shared<RawData>(size);
    // A capacity below the request is how a failed allocation shows here.
    if (record->GetCapacity() < size) {
        return false;
    }
    // The order is total size, header, optional trace block, parameter count, and then the
    // parameters as they were appended. It has to match the parts summed into the size above.
    bool written = AppendNumber(*record, static_cast<int32_t>(size))
        && record->Append(reinterpret_cast<const uint8_t*>(&mBaseInfo.header), sizeof(RawEventHeader))
        && (!withTrace
            || record->Append(reinterpret_cast<const uint8_t*>(&mBaseInfo.traceInfo), sizeof(RawEventTraceInfo)))
        && AppendNumber(*record, static_cast<int32_t>(mParams.size()));
    for (auto it = mParams.begin(); written && it != mParams.end(); ++it) {
        // The bytes were encoded by AppendValue; they are copied as they are, so Build can run
        // again and give the same record.
        const RawData& bytes = (*it)->GetRawData();
        written = record->Append(bytes.GetData(), bytes.GetSize());
    }
    if (!written) {
        return false;
    }
    // Handed over after the last append succeeded, so a caller never receives half a record.
    out = std::move(record);
    return true;
}

} // namespace ferrow::bbox::EventRaw
