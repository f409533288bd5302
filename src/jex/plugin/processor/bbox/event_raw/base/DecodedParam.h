// The customized parameters of a record as the decoder reads them: created at the
// byte after the value-type byte, an object reads its value out of the record in
// `Decode` (bounded by the record's size) and then holds it itself; the record bytes
// are borrowed only until then. One concrete class per DataCodedType.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jex/plugin/processor/bbox/event_raw/base/ValueParam.h"

namespace ferrow::bbox::EventRaw {

class DecodedParam : public ValueParam {
public:
    // `data` is the whole record of `size` bytes, `offset` where the value starts.
    DecodedParam(const uint8_t* data, uint64_t size, uint64_t offset, std::string key)
        : data_(data), size_(size), offset_(offset), key_(std::move(key)) {}

    bool AsUint64(uint64_t&) const override { return false; }
    bool AsInt64(int64_t&) const override { return false; }
    bool AsDouble(double&) const override { return false; }
    bool AsString(std::string&) const override { return false; }
    bool AsUint64Vec(std::vector<uint64_t>&) const override { return false; }
    bool AsInt64Vec(std::vector<int64_t>&) const override { return false; }
    bool AsDoubleVec(std::vector<double>&) const override { return false; }
    bool AsStringVec(std::vector<std::string>&) const override { return false; }

    virtual std::string GetKey() const { return key_; }
    // After a successful Decode: the first byte after the value.
    virtual uint64_t GetOffset() const { return offset_; }
    // Reads the whole value; false when the record cannot hold it. An array that
    // fails keeps the elements read before the failure.
    virtual bool Decode() = 0;

    // The key without a copy, for rendering.
    const std::string& Key() const { return key_; }

protected:
    const uint8_t* data_;
    uint64_t size_;
    uint64_t offset_;
    std::string key_;
};

class UnsignedVarintDecodedParam : public DecodedParam {
public:
    using DecodedParam::DecodedParam;
    ~UnsignedVarintDecodedParam() override = default;
    DataCodedType GetDataCodedType() const override { return DataCodedType::UNSIGNED_VARINT; }
    bool Decode() override;
    bool AsUint64(uint64_t& out) const override;

private:
    uint64_t value_ = 0;
};

class UnsignedVarintDecodedArrayParam : public DecodedParam {
public:
    using DecodedParam::DecodedParam;
    ~UnsignedVarintDecodedArrayParam() override = default;
    DataCodedType GetDataCodedType() const override { return DataCodedType::UNSIGNED_VARINT_ARRAY; }
    bool Decode() override;
    bool AsUint64Vec(std::vector<uint64_t>& out) const override;

private:
    std::vector<uint64_t> value_;
};

class SignedVarintDecodedParam : public DecodedParam {
public:
    using DecodedParam::DecodedParam;
    ~SignedVarintDecodedParam() override = default;
    DataCodedType GetDataCodedType() const override { return DataCodedType::SIGNED_VARINT; }
    bool Decode() override;
    bool AsInt64(int64_t& out) const override;

private:
    int64_t value_ = 0;
};

class SignedVarintDecodedArrayParam : public DecodedParam {
public:
    using DecodedParam::DecodedParam;
    ~SignedVarintDecodedArrayParam() override = default;
    DataCodedType GetDataCodedType() const override { return DataCodedType::SIGNED_VARINT_ARRAY; }
    bool Decode() override;
    bool AsInt64Vec(std::vector<int64_t>& out) const override;

private:
    std::vector<int64_t> value_;
};

class FloatingNumberDecodedParam : public DecodedParam {
public:
    using DecodedParam::DecodedParam;
    ~FloatingNumberDecodedParam() override = default;
    DataCodedType GetDataCodedType() const override { return DataCodedType::FLOATING_NUMBER; }
    bool Decode() override;
    bool AsDouble(double& out) const override;

private:
    double value_ = 0.0;
};

class FloatingNumberDecodedArrayParam : public DecodedParam {
public:
    using DecodedParam::DecodedParam;
    ~FloatingNumberDecodedArrayParam() override = default;
    DataCodedType GetDataCodedType() const override { return DataCodedType::FLOATING_NUMBER_ARRAY; }
    bool Decode() override;
    bool AsDoubleVec(std::vector<double>& out) const override;

private:
    std::vector<double> value_;
};

class StringDecodedParam : public DecodedParam {
public:
    using DecodedParam::DecodedParam;
    ~StringDecodedParam() override = default;
    DataCodedType GetDataCodedType() const override { return DataCodedType::STRING; }
    bool Decode() override;
    bool AsString(std::string& out) const override;

private:
    std::string value_;
};

class StringDecodedArrayParam : public DecodedParam {
public:
    using DecodedParam::DecodedParam;
    ~StringDecodedArrayParam() override = default;
    DataCodedType GetDataCodedType() const override { return DataCodedType::STRING_ARRAY; }
    bool Decode() override;
    bool AsStringVec(std::vector<std::string>& out) const override;

private:
    std::vector<std::string> value_;
};

} // namespace ferrow::bbox::EventRaw
