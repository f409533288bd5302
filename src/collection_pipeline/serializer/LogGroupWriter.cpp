/*
 * Writes the two metric contents whose values are put together here and not handed in as finished
 * strings. Each emits a content head carrying the value's length, then the value's bytes, so the
 * length must be known before anything is appended. The labels take it from the caller, while the
 * time is formatted into a local buffer and measured there.
 */
#include "collection_pipeline/serializer/LogGroupWriter.h"

namespace ferrow::loggroup {
namespace {

// A content up to its value's bytes, which the caller writes itself.
template <typename Out>
void AppendContentHead(Out& out, const char* key, uint64_t keySize, uint64_t valueSize) {
    out.push_back(kLogContents);
    AppendVarint(out, PairBodySize(keySize, valueSize));
    out.push_back(kPairKey);
    AppendVarint(out, keySize);
    out.append(key, keySize);
    out.push_back(kPairValue);
    AppendVarint(out, valueSize);
}

} // namespace
} // namespace ferrow::loggroup

namespace ferrow {

template <typename Out>
void SerializeMetricLabels(Out& out, const MetricEvent& metric, uint64_t labelsSize) {
    // The head commits to labelsSize, so the loop must append exactly that many bytes: tags a=1
    // and b=2 give a#$#1|b#$#2, 11 bytes.
    loggroup::AppendContentHead(out, METRIC_RESERVED_KEY_LABELS, loggroup::kLabelsKeySize, labelsSize);
    bool first = true;
    for (const auto& tag : metric.GetTags()) {
        if (!first) {
            out.append(METRIC_LABELS_SEPARATOR, loggroup::kPairSeparatorSize);
        }
        first = false;
        out.append(tag.first.data(), tag.first.size());
        out.append(METRIC_LABELS_KEY_VALUE_SEPARATOR, loggroup::kKeyValueSeparatorSize);
        out.append(tag.second.data(), tag.second.size());
    }
}

template <typename Out>
void SerializeMetricTimeNano(Out& out, const MetricEvent& metric) {
    // Seconds (at most 19 digits) and nine nanosecond digits, written back to front.
    char digits[28];
    char* end = digits + sizeof(digits);
    char* p = end;
    if (auto ns = metric.GetTimestampNanosecond()) {
        // Leading zeros are kept: 1700000000 seconds with 5 nanoseconds give 1700000000000000005.
        uint32_t v = *ns % 1000000000;
        for (int i = 0; i < 9; ++i) {
            *--p = static_cast<char>('0' + v % 10);
            v /= 10;
        }
    }
    uint64_t seconds = static_cast<uint64_t>(metric.GetTimestamp());
    // Runs at least once, so zero seconds still give one digit, as DecimalDigits counts it.
    do {
        *--p = static_cast<char>('0' + seconds % 10);
        seconds /= 10;
    } while (seconds != 0);
    const uint64_t valueSize = static_cast<uint64_t>(end - p);
    loggroup::AppendContentHead(out, METRIC_RESERVED_KEY_TIME_NANO, loggroup::kTimeNanoKeySize, valueSize);
    out.append(p, valueSize);
}

// The template bodies are in this file, so another output type needs its own instantiation here to
// link.
template void SerializeMetricLabels(std::string&, const MetricEvent&, uint64_t);
template void SerializeMetricLabels(WireCursor&, const MetricEvent&, uint64_t);
template void SerializeMetricTimeNano(std::string&, const MetricEvent&);
template void SerializeMetricTimeNano(WireCursor&, const MetricEvent&);

} // namespace ferrow
