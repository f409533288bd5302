#include "protobuf/zaq/BufferMeta.h"

#include <google/protobuf/unknown_field_set.h>

namespace ferrow {

static constexpr size_t kMaxLoggedMetaBytes = 256;

bool ParseStoredBufferMeta(const std::string& stored, zaq_logs::FerrowBufferMeta& meta) {
    if (!meta.ParseFromString(stored)) {
        meta.Clear(); // nothing half-parsed reaches the next record
        return false;
    }
    // A compression value outside the enumeration is kept among the unknown fields;
    // sending the payload as LZ4 would hand the service bytes it cannot decode.
    const auto& unknown = meta.GetReflection()->GetUnknownFields(meta);
    for (int i = 0; i < unknown.field_count(); ++i) {
        if (unknown.field(i).number() == zaq_logs::FerrowBufferMeta::kCompresstypeFieldNumber) {
            meta.Clear();
            return false;
        }
    }
    if (!meta.has_compresstype()) {
        meta.set_compresstype(zaq_logs::ZAQ_CMP_LZ4);
    }
    if (!meta.has_telemetrytype()) {
        meta.set_telemetrytype(zaq_logs::ZAQ_TELEMETRY_TYPE_LOGS);
    }
    if (!meta.has_endpoint()) {
        meta.set_endpoint("");
    }
    return true;
}

std::string BufferMetaForLog(const std::string& stored) {
    static const char kDigits[] = "0123456789abcdef";
    size_t shown = stored.size() < kMaxLoggedMetaBytes ? stored.size() : kMaxLoggedMetaBytes;
    std::string out;
    out.reserve(shown * 2 + 32);
    for (size_t i = 0; i < shown; ++i) {
        auto byte = static_cast<unsigned char>(stored[i]);
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0f]);
    }
    if (shown < stored.size()) {
        out += "...(" + std::to_string(stored.size()) + " bytes)";
    }
    return out;
}

} // namespace ferrow
