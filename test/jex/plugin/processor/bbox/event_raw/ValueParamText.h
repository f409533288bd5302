// A typed parameter's value as text, read through the one accessor of its kind
// (which must answer): numbers as the stream writes them, a string in quotes,
// arrays as [a,b]. For the tests of the decoded and the encoded parameters.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "jex/plugin/processor/bbox/event_raw/base/ValueParam.h"

namespace ferrow::test::bbox {

template <typename T>
std::string Join(const std::vector<T>& values) {
    std::ostringstream out;
    out << '[';
    for (size_t i = 0; i < values.size(); ++i) {
        out << (i ? "," : "") << values[i];
    }
    out << ']';
    return out.str();
}

inline std::string ValueOf(const ferrow::bbox::EventRaw::ValueParam& param) {
    using ferrow::bbox::EventRaw::DataCodedType;
    std::ostringstream out;
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
    std::string s;
    std::vector<uint64_t> uv;
    std::vector<int64_t> iv;
    std::vector<double> dv;
    std::vector<std::string> sv;
    switch (param.GetDataCodedType()) {
        case DataCodedType::UNSIGNED_VARINT:
            EXPECT_TRUE(param.AsUint64(u));
            out << u;
            break;
        case DataCodedType::SIGNED_VARINT:
            EXPECT_TRUE(param.AsInt64(i));
            out << i;
            break;
        case DataCodedType::FLOATING_NUMBER:
            EXPECT_TRUE(param.AsDouble(d));
            out << d;
            break;
        case DataCodedType::STRING:
            EXPECT_TRUE(param.AsString(s));
            out << '"' << s << '"';
            break;
        case DataCodedType::UNSIGNED_VARINT_ARRAY:
            EXPECT_TRUE(param.AsUint64Vec(uv));
            out << Join(uv);
            break;
        case DataCodedType::SIGNED_VARINT_ARRAY:
            EXPECT_TRUE(param.AsInt64Vec(iv));
            out << Join(iv);
            break;
        case DataCodedType::FLOATING_NUMBER_ARRAY:
            EXPECT_TRUE(param.AsDoubleVec(dv));
            out << Join(dv);
            break;
        case DataCodedType::STRING_ARRAY:
            EXPECT_TRUE(param.AsStringVec(sv));
            out << Join(sv);
            break;
    }
    return out.str();
}

} // namespace ferrow::test::bbox
