// The customized parameters of a record as the builder writes them, the twins of
// the decoded parameters: each holds a key and a value, and Encode appends the
// parameter's record bytes (key, value-type byte, value) to its own raw data.
// Unlike the decoded twins, the numeric vector accessors append to their output.
// The parser makes them; RawDataBuilder::AppendValue takes them into a record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jex/plugin/processor/bbox/event_raw/base/RawData.h"
#include "jex/plugin/processor/bbox/event_raw/base/ValueParam.h"

namespace ferrow::bbox::EventRaw {

// An encoded array keeps at most this many elements, the first ones of the vector
// it is made from; construction drops the rest.
inline constexpr size_t kMaxEncodedArrayElements = 100;

// Appends `value` as a tagged varint whose first byte carries EncodedTag(tag), one
// Append per byte; false at the first append that fails, writing nothing after it.
bool AppendTaggedVarint(RawData& data, uint64_t value, uint8_t tag);

class EncodedParam : public ValueParam {
public:
    explicit EncodedParam(std::string key);
    ~EncodedParam() override;
    EncodedParam(const EncodedParam&) = delete;
    EncodedParam& operator=(const EncodedParam&) = delete;

    // The accessors of other kinds: false, the output untouched.
    bool AsUint64(uint64_t& out) const override;
    bool AsInt64(int64_t& out) const override;
    bool AsDouble(double& out) const override;
    bool AsString(std::string& out) const override;
    bool AsUint64Vec(std::vector<uint64_t>& out) const override;
    bool AsInt64Vec(std::vector<int64_t>& out) const override;
    bool AsDoubleVec(std::vector<double>& out) const override;
    bool AsStringVec(std::vector<std::string>& out) const override;

    virtual std::string GetKey() const;
    // The bytes the encode operations appended so far.
    virtual const RawData& GetRawData() const;
    // EncodeKey, EncodeValueType and EncodeValue in record order; true when all
    // three succeed (bytes of a failed encoding stay).
    virtual bool Encode();
    virtual bool EncodeKey();
    virtual bool EncodeValueType() = 0;
    virtual bool EncodeValue() = 0;

protected:
    std::string mKey;
    RawData mRawData;
};

template <typename T>
class UnsignedVarintEncodedParam : public EncodedParam {
public:
    UnsignedVarintEncodedParam(std::string key, T value) : EncodedParam(std::move(key)), mValue(value) {}
    ~UnsignedVarintEncodedParam() override = default;
    DataCodedType GetDataCodedType() const override { return DataCodedType::UNSIGNED_VARINT; }
    bool EncodeValueType() override;
    bool EncodeValue() override;
    bool AsUint64(uint64_t& out) const override;
    // Decimal digits.
    bool AsString(std::string& out) const override;

private:
    T mValue;
};

template <typename T>
class UnsignedVarintEncodedArrayParam : public EncodedParam {
public:
    UnsignedVarintEncodedArrayParam(std::string key, std::vector<T> values);
    ~UnsignedVarintEncodedArrayParam() override = default;
    DataCodedType GetDataCodedType() const override { return DataCodedType::UNSIGNED_VARINT_ARRAY; }
    bool EncodeValueType() override;
    bool EncodeValue() override;
    bool AsUint64Vec(std::vector<uint64_t>& out) const override;

private:
    std::vector<T> mValue;
};

template <typename T>
class SignedVarintEncodedParam : public EncodedParam {
public:
    SignedVarintEncodedParam(std::string key, T value) : EncodedParam(std::move(key)), mValue(value) {}
    ~SignedVarintEncodedParam() override = default;
    DataCodedType GetDataCodedType() const override { return DataCodedType::SIGNED_VARINT; }
    bool EncodeValueType() override;
    bool EncodeValue() override;
    bool AsInt64(int64_t& out) const override;
    // Decimal digits, a minus sign in front of a negative value.
    bool AsString(std::string& out) const override;

private:
    T mValue;
};

template <typename T>
class SignedVarintEncodedArrayParam : public EncodedParam {
public:
    SignedVarintEncodedArrayParam(std::string key, std::vector<T> values);
    ~SignedVarintEncodedArrayParam() override = default;
    DataCodedType GetDataCodedType() const override { return DataCodedType::SIGNED_VARINT_ARRAY; }
    bool EncodeValueType() override;
    bool EncodeValue() override;
    bool AsInt64Vec(std::vector<int64_t>& out) const override;

private:
    std::vector<T> mValue;
};

template <typename T>
class FloatingNumberEncodedParam : public EncodedParam {
public:
    FloatingNumberEncodedParam(std::string key, T value) : EncodedParam(std::move(key)), mValue(value) {}
    ~FloatingNumberEncodedParam() override = default;
    DataCodedType GetDataCodedType() const override { return DataCodedType::FLOATING_NUMBER; }
    bool EncodeValueType() override;
    bool EncodeValue() override;
    bool AsDouble(double& out) const override;
    // Fixed notation with six decimals ("%f": 2.5 is "2.500000").
    bool AsString(std::string& out) const override;

private:
    T mValue;
};

template <typename T>
class FloatingNumberEncodedArrayParam : public EncodedParam {
public:
    FloatingNumberEncodedArrayParam(std::string key, std::vector<T> values);
    ~FloatingNumberEncodedArrayParam() override = default;
    DataCodedType GetDataCodedType() const override { return DataCodedType::FLOATING_NUMBER_ARRAY; }
    bool EncodeValueType() override;
    bool EncodeValue() override;
    bool AsDoubleVec(std::vector<double>& out) const override;

private:
    std::vector<T> mValue;
};

class StringEncodedParam : public EncodedParam {
public:
    StringEncodedParam(std::string key, std::string value) : EncodedParam(std::move(key)), mValue(std::move(value)) {}
    ~StringEncodedParam() override = default;
    DataCodedType GetDataCodedType() const override { return DataCodedType::STRING; }
    bool EncodeValueType() override;
    bool EncodeValue() override;
    bool AsString(std::string& out) const override;

private:
    std::string mValue;
};

class StringEncodedArrayParam : public EncodedParam {
public:
    StringEncodedArrayParam(std::string key, std::vector<std::string> values);
    ~StringEncodedArrayParam() override = default;
    DataCodedType GetDataCodedType() const override { return DataCodedType::STRING_ARRAY; }
    bool EncodeValueType() override;
    bool EncodeValue() override;
    // Replaces the output's contents.
    bool AsStringVec(std::vector<std::string>& out) const override;

private:
    std::vector<std::string> mValue;
};

extern template class UnsignedVarintEncodedParam<uint64_t>;
extern template class UnsignedVarintEncodedArrayParam<uint64_t>;
extern template class SignedVarintEncodedParam<int64_t>;
extern template class SignedVarintEncodedArrayParam<int64_t>;
extern template class FloatingNumberEncodedParam<double>;
extern template class FloatingNumberEncodedArrayParam<double>;

} // namespace ferrow::bbox::EventRaw
