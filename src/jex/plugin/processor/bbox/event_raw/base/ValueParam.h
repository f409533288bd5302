// A typed parameter value as the decoded and the encoded parameters expose it: the
// one As* operation of the value's kind copies it out and returns true; every other
// returns false and leaves its output untouched (no conversion between kinds).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jex/plugin/processor/bbox/event_raw/base/RawEventFormat.h"

namespace ferrow::bbox::EventRaw {

class ValueParam {
public:
    virtual bool AsUint64(uint64_t& out) const = 0;
    virtual bool AsInt64(int64_t& out) const = 0;
    virtual bool AsDouble(double& out) const = 0;
    virtual bool AsString(std::string& out) const = 0;
    // The decoded parameters' vector forms replace whatever the output held; the
    // encoded ones append numbers to it (strings replace there too).
    virtual bool AsUint64Vec(std::vector<uint64_t>& out) const = 0;
    virtual bool AsInt64Vec(std::vector<int64_t>& out) const = 0;
    virtual bool AsDoubleVec(std::vector<double>& out) const = 0;
    virtual bool AsStringVec(std::vector<std::string>& out) const = 0;
    virtual DataCodedType GetDataCodedType() const = 0;
    virtual ~ValueParam() = default;
};

} // namespace ferrow::bbox::EventRaw
