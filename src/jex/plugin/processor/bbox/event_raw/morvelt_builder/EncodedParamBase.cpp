// The base of the encoded parameters: key, own raw data, the record order of the
// three parts, and the accessors that the concrete classes do not answer.
#include "jex/plugin/processor/bbox/event_raw/morvelt/EncodedParam.h"
#include "jex/plugin/processor/bbox/event_raw/morvelt/RawDataEncoder.h"

namespace ferrow::bbox::EventRaw {

EncodedParam::EncodedParam(std::string key) : mKey(std::move(key)) {}

EncodedParam::~EncodedParam() = default;

bool EncodedParam::AsUint64(uint64_t&) const {
    return false;
}
bool EncodedParam::AsInt64(int64_t&) const {
    return false;
}
bool EncodedParam::AsDouble(double&) const {
    return false;
}
bool EncodedParam::AsString(std::string&) const {
    return false;
}
bool EncodedParam::AsUint64Vec(std::vector<uint64_t>&) const {
    return false;
}
bool EncodedParam::AsInt64Vec(std::vector<int64_t>&) const {
    return false;
}
bool EncodedParam::AsDoubleVec(std::vector<double>&) const {
    return false;
}
bool EncodedParam::AsStringVec(std::vector<std::string>&) const {
    return false;
}

std::string EncodedParam::GetKey() const {
    return mKey;
}

const RawData& EncodedParam::GetRawData() const {
    return mRawData;
}

bool EncodedParam::Encode() {
    return EncodeKey() && EncodeValueType() && EncodeValue();
}

bool EncodedParam::EncodeKey() {
    return RawDataEncoder::StringValueEncoded(mRawData, mKey);
}

} // namespace ferrow::bbox::EventRaw
