// Protocol-buffer bytes written by hand, for tests of the readers of the Prometheus
// protocol-buffer exposition: fields of MetricFamily, Metric and their parts, and the
// delimited framing (each message after its length as a varint).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ferrow::test::wire {

// Messages are built from the inside out: each helper returns finished bytes, so a caller joins
// fields and hands them as payload to the enclosing Bytes or Delimited, whose length prefix is
// then taken from the real size. Varint underlies tags, lengths and integers. It emits seven bits
// per byte, lowest first, with the high bit set while more follow: 300 gives AC 02. The loop tests
// at its end so that 0 still yields one byte.
inline std::string Varint(uint64_t value) {
    std::string out;
    do {
        unsigned char b = value & 0x7F;
        value >>= 7;
        out.push_back(static_cast<char>(value != 0 ? b | 0x80 : b));
    } while (value != 0);
    return out;
}
// The field number sits above the three type bits: field 4 of type 2 gives 0x22. From field 16 on,
// the tag takes two bytes.
inline std::string Tag(uint32_t field, uint32_t type) {
    return Varint((static_cast<uint64_t>(field) << 3) | type);
}
inline std::string Bytes(uint32_t field, const std::string& bytes) {
    return Tag(field, 2) + Varint(bytes.size()) + bytes;
}
inline std::string Number(uint32_t field, uint64_t value) {
    return Tag(field, 0) + Varint(value);
}
inline std::string Double(uint32_t field, double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    std::string out = Tag(field, 1);
    // Shifting the bits out lowest byte first gives the little-endian order of the wire whatever
    // the byte order of the host.
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
    return out;
}
inline std::string Delimited(const std::string& message) {
    return Varint(message.size()) + message;
}

// MetricFamily and its parts, by their field numbers.
inline std::string Label(const std::string& name, const std::string& value) {
    return Bytes(1, Bytes(1, name) + Bytes(2, value));
}
// The type is the MetricType number, which differs from the field that holds the value: a counter
// family has type 0, yet its metrics carry the value in field 3.
inline std::string Family(const std::string& name, uint64_t type, const std::vector<std::string>& metrics) {
    std::string out = Bytes(1, name) + Bytes(2, "help text") + Number(3, type);
    for (const std::string& metric : metrics) {
        out += Bytes(4, metric);
    }
    return out;
}
// A Metric of a counter (3), gauge (2) or untyped (5) family.
inline std::string Valued(uint32_t kindField, double value, const std::string& labels = "", int64_t timestampMs = 0) {
    std::string out = labels + Bytes(kindField, Double(1, value));
    // A zero timestamp leaves field 6 out altogether, so a timestamp of 0 cannot be written with
    // this helper.
    if (timestampMs != 0) {
        out += Number(6, static_cast<uint64_t>(timestampMs));
    }
    return out;
}
inline std::string SummaryMetric(uint64_t count, double sum, const std::vector<std::pair<double, double>>& quantiles,
                                 const std::string& labels = "") {
    std::string summary = Number(1, count) + Double(2, sum);
    for (const auto& [q, v] : quantiles) {
        summary += Bytes(3, Double(1, q) + Double(2, v));
    }
    return labels + Bytes(4, summary);
}
// Buckets are written just as given: the counts must already be cumulative, and no +Inf bucket is
// added.
inline std::string HistogramMetric(uint64_t count, double sum, const std::vector<std::pair<double, uint64_t>>& buckets,
                                   const std::string& labels = "") {
    std::string histogram = Number(1, count) + Double(2, sum);
    for (const auto& [bound, cumulative] : buckets) {
        histogram += Bytes(3, Number(1, cumulative) + Double(2, bound));
    }
    return labels + Bytes(7, histogram);
}

} // namespace ferrow::test::wire
