// The decoder of one bbox raw event record: the constructor copies the record,
// validates it and reads the header, the trace information and every customized
// parameter into typed objects; afterwards the decoder is only read. A record it
// cannot read is marked invalid, keeping what was decoded before the fault. The
// bbox processor makes one decoder per record position on a processing thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jex/plugin/processor/bbox/event_raw/base/DecodedParam.h"
#include "jex/plugin/processor/bbox/event_raw/base/RawData.h"
#include "jex/plugin/processor/bbox/event_raw/base/RawEventFormat.h"

namespace ferrow::bbox::EventRaw {

struct JsonRenderScratch;

class Plimsett {
public:
    // Decodes the record at `data`, of which `available` bytes are readable; nothing
    // past them is read. A record whose size field or declared size does not fit in
    // them is refused like a record of a refused size. Never throws for bad data.
    Plimsett(const uint8_t* data, uint64_t available);
    // For a caller that holds a whole record: reads at most the record's declared size.
    explicit Plimsett(const uint8_t* data);
    ~Plimsett() = default;
    Plimsett(const Plimsett&) = delete;
    Plimsett& operator=(const Plimsett&) = delete;

    bool IsValid() const { return valid_; }
    // All zero where not read.
    const RawEventHeader& GetHeader() const { return header_; }
    const RawEventTraceInfo& GetTraceInfo() const { return traceInfo_; }
    // The parameters decoded, in record order; also those before a fault.
    const std::vector<std::shared_ptr<DecodedParam>>& GetAllCustomizedValues() const { return customizedValues_; }
    // A new buffer holding the bytes the parse consumed; empty for a refused record.
    std::shared_ptr<RawData> GetRawData() const;
    // The size of that buffer, without making it: 0 for a refused record.
    uint64_t GetConsumedSize() const { return data_ != nullptr ? offset_ : 0; }
    // The record as one JSON object; validity is not checked (ask IsValid first).
    std::string AsJsonStr() const;

private:
    void Parse();
    void ParseHeader(uint64_t totalSize);
    void ParseCustomizedParams(uint64_t totalSize);
    std::shared_ptr<DecodedParam> ParseCustomizedParam(uint64_t totalSize);
    std::shared_ptr<DecodedParam> CreateSignedVarintTypeDecodedParam(uint64_t totalSize, std::string key, bool isArray);
    std::shared_ptr<DecodedParam> CreateUnsignedVarintTypeDecodedParam(uint64_t totalSize,
                                                                       std::string key,
                                                                       bool isArray);
    std::shared_ptr<DecodedParam> CreateFloatingNumTypeDecodedParam(uint64_t totalSize, std::string key, bool isArray);
    std::shared_ptr<DecodedParam> CreateStringTypeDecodedParam(uint64_t totalSize, std::string key, bool isArray);

    void AppendBaseInfo(std::string& out) const;
    void AppendCustomizedParams(std::string& out) const;
    static void AppendCustomizedParam(std::string& out, const DecodedParam& param, JsonRenderScratch& scratch);
    static void AppendCustomizedArrayParam(std::string& out, const DecodedParam& param, JsonRenderScratch& scratch);

    std::unique_ptr<uint8_t[]> data_;
    uint64_t offset_ = 0;
    RawEventHeader header_{};
    RawEventTraceInfo traceInfo_{};
    bool valid_ = false;
    std::vector<std::shared_ptr<DecodedParam>> customizedValues_;
};

// Lowercase hexadecimal digits without prefix or leading zeros; "0" for zero.
std::string TransNumToHexStr(uint64_t number);

} // namespace ferrow::bbox::EventRaw
