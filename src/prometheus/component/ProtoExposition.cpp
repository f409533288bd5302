/*
 * Turns length-prefixed protocol-buffer metric messages into lines of the text format and hands
 * them to a sink one at a time. Feed takes body chunks of whatever size, DecodeWhole cuts them
 * into whole messages, and Decode walks one message with nested Wire cursors, gathers a Metric
 * into a Sample and builds its lines in mLabels and mLine. The parsed pieces are views into the
 * input, so the bytes must stay put while a message is decoded. Between calls the unfinished tail
 * waits in mPending; a result other than kOk leaves that tail as it was, so feeding goes on only
 * after Reset.
 */
#include "prometheus/component/ProtoExposition.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace ferrow::prom {

namespace {

// The wire types of the protocol-buffer encoding.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kBytes = 2;
constexpr uint32_t kFixed32 = 5;

// The metric types of a MetricFamily.
enum MetricType : uint64_t { kCounter = 0, kGauge = 1, kSummary = 2, kUntyped = 3, kHistogram = 4, kGaugeHistogram = 5 };

// A cursor over the bytes of one message.
class Wire {
public:
    // The bytes are not copied: they must outlive the cursor and the views that Bytes hands out.
    explicit Wire(std::string_view bytes) : mData(bytes) {}

    bool AtEnd() const { return mPos >= mData.size(); }
    // Sticky: after one failed read this stays true, so a caller may ignore the results of single
    // reads and ask here once at the end of a step.
    bool Failed() const { return mFailed; }

    // Seven bits a byte, the lowest group first, the high bit telling that more follow: AC 02
    // gives 0x2C + (2 << 7) = 44 + 256 = 300. Fails when the bytes run out first or when the tenth
    // byte (shift 63) still announces another.
    bool Varint(uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (mPos >= mData.size()) {
                return Fail();
            }
            const auto b = static_cast<unsigned char>(mData[mPos++]);
            value |= static_cast<uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) {
                return true;
            }
        }
        return Fail();
    }
    // The next field's number and wire type.
    bool Tag(uint32_t& field, uint32_t& type) {
        uint64_t tag = 0;
        // Field numbers run from 1 to 2^29 - 1; zero or a larger one means the bytes are no
        // message. A tag of 0x22 = 34 splits into field 34 >> 3 = 4 and wire type 34 & 7 = 2. The
        // range check also keeps the narrowing to 32 bits lossless.
        if (!Varint(tag) || tag >> 3 == 0 || tag >> 3 > 0x1FFFFFFF) {
            return Fail();
        }
        field = static_cast<uint32_t>(tag >> 3);
        type = static_cast<uint32_t>(tag & 7);
        return true;
    }
    bool Double(double& value) {
        // No read moves mPos past the end, so this subtraction cannot wrap.
        if (mData.size() - mPos < 8) {
            return Fail();
        }
        uint64_t bits = 0;
        // The wire order is little-endian. Starting at the eighth byte and shifting up gives the
        // right bits whatever the byte order of the host: 1.0 arrives as 00 00 00 00 00 00 F0 3F
        // and becomes 0x3FF0000000000000.
        for (int i = 7; i >= 0; --i) {
            bits = (bits << 8) | static_cast<unsigned char>(mData[mPos + static_cast<size_t>(i)]);
        }
        mPos += 8;
        // Copying the bits is the defined way to reinterpret them; a pointer cast would break the
        // aliasing rules.
        std::memcpy(&value, &bits, sizeof(value));
        return true;
    }
    bool Bytes(std::string_view& value) {
        uint64_t size = 0;
        // The claimed size is compared with what is left before it is narrowed or added to mPos,
        // so a huge one fails here instead of wrapping the position.
        if (!Varint(size) || size > mData.size() - mPos) {
            return Fail();
        }
        value = mData.substr(mPos, static_cast<size_t>(size));
        mPos += static_cast<size_t>(size);
        return true;
    }
    // Passes over a field of the given wire type.
    bool Skip(uint32_t type) {
        // Unknown fields have to be passed by their exact length, or the next Tag would be read
        // from the middle of a value.
        uint64_t ignored = 0;
        std::string_view bytes;
        switch (type) {
            case kVarint:
                return Varint(ignored);
            case kFixed64:
                return Advance(8);
            case kBytes:
                return Bytes(bytes);
            case kFixed32:
                return Advance(4);
            default:
                return Fail(); // groups and unknown types
        }
    }
    // The field read as a double of wire type kFixed64, else the type skipped.
    bool DoubleField(uint32_t type, double& value) { return type == kFixed64 ? Double(value) : Skip(type); }
    // As with the other two, a field of an unexpected wire type leaves `value` untouched and still
    // returns true: true says that the cursor moved on, not that a value came. Where the
    // difference matters the caller tests the wire type as well.
    bool VarintField(uint32_t type, uint64_t& value) { return type == kVarint ? Varint(value) : Skip(type); }
    bool BytesField(uint32_t type, std::string_view& value) { return type == kBytes ? Bytes(value) : Skip(type); }

private:
    bool Advance(size_t n) {
        if (mData.size() - mPos < n) {
            return Fail();
        }
        mPos += n;
        return true;
    }
    bool Fail() {
        mFailed = true;
        return false;
    }

    std::string_view mData;
    size_t mPos = 0;
    bool mFailed = false;
};

// A double as the text format writes it: the shortest form that reads back the same.
void AppendDouble(std::string& out, double value) {
    // std::to_chars would write "nan" and "inf", so the spellings of the text format are given by
    // hand.
    if (std::isnan(value)) {
        out.append("NaN");
    } else if (std::isinf(value)) {
        out.append(value > 0 ? "+Inf" : "-Inf");
    } else {
        char text[32];
        // Without a precision 0.1 comes out as "0.1", not with seventeen digits. The shortest form
        // of a double takes at most 24 characters, so the buffer suffices and the error code needs
        // no check.
        const auto result = std::to_chars(text, text + sizeof(text), value);
        out.append(text, static_cast<size_t>(result.ptr - text));
    }
}

void AppendUint(std::string& out, uint64_t value) {
    // The largest value, 2^64 - 1, has 20 digits.
    char text[24];
    const auto result = std::to_chars(text, text + sizeof(text), value);
    out.append(text, static_cast<size_t>(result.ptr - text));
}

// A label value between double quotes, with the text format's escapes.
void AppendQuoted(std::string& out, std::string_view value) {
    out.push_back('"');
    // A raw newline would end the sample line early and a bare quote would end the value; the
    // backslash is escaped too, so that a reader can tell an escape from the character itself.
    for (char c : value) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out.append("\\n");
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

// What one Metric message holds that the lines need.
struct Sample {
    // Views into the message being decoded, names at even positions and values at odd ones.
    std::string_view labels[64]; // pairs of name and value, up to 32
    size_t labelCount = 0;
    // Set instead of writing past the array; Decode turns it into kMalformed once the Metric has
    // been read.
    bool tooManyLabels = false;
    double value = 0;
    bool hasValue = false;
    int64_t timestampMs = 0;
    uint64_t count = 0;
    // Takes the place of `count` when it is above zero.
    double countFloat = 0;
    double sum = 0;
    std::vector<std::pair<double, double>> quantiles; // quantile, value
    std::vector<std::pair<double, double>> buckets; // upper bound, cumulative count
};

} // namespace

// On kOk both branches leave in mPending just the bytes after the last whole message. Decoding
// works on views of the chunk or of mPending itself, so the sink must not call Feed or Reset on
// this object.
ProtoExposition::Result ProtoExposition::Feed(const char* data, size_t size, const LineSink& sink) {
    size_t used = 0;
    Result result = Result::kOk;
    if (mPending.empty()) {
        // Whole messages are read from the body's own bytes; only a cut one is held.
        const std::string_view input(data, size);
        result = DecodeWhole(input, used, sink);
        if (result == Result::kOk) {
            // With messages ending at byte 70 of a 100-byte chunk, 30 bytes are kept; a next chunk
            // of 50 is then decoded as 80 bytes from the start of the cut message, its length
            // prefix included.
            mPending.assign(input.data() + used, input.size() - used);
        }
    } else {
        mPending.append(data, size);
        result = DecodeWhole(mPending, used, sink);
        if (result == Result::kOk) {
            mPending.erase(0, used);
        }
    }
    return result;
}

// kOk comes both when the bytes end with a message and when the last one is cut; `used` falls
// short of the size in the second case. It moves only after a message has been decoded in full, so
// a cut one is later read again from its first byte.
ProtoExposition::Result ProtoExposition::DecodeWhole(std::string_view bytes, size_t& used, const LineSink& sink) {
    while (used < bytes.size()) {
        // The message's length, a varint of at most ten bytes, may itself be cut.
        uint64_t length = 0;
        size_t prefix = 0;
        for (size_t i = used; i < bytes.size() && i - used < 10; ++i) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            length |= static_cast<uint64_t>(b & 0x7F) << (7 * (i - used));
            if ((b & 0x80) == 0) {
                prefix = i - used + 1;
                break;
            }
        }
        // A prefix that was found is at least 1, so 0 means that no ending byte was seen. With ten
        // bytes present the varint is too long; with fewer its end may still arrive.
        if (prefix == 0) {
            if (bytes.size() - used >= 10) {
                mError = "bad message length";
                return Result::kMalformed;
            }
            return Result::kOk;
        }
        // Tested as soon as the length is known, so an oversized message fails at once instead of
        // growing mPending chunk by chunk.
        if (mMaxMessageBytes != 0 && length > mMaxMessageBytes) {
            mError = "message larger than the scrape's body limit";
            return Result::kMalformed;
        }
        if (bytes.size() - used - prefix < length) {
            return Result::kOk;
        }
        const Result result = Decode(bytes.substr(used + prefix, static_cast<size_t>(length)), sink);
        if (result != Result::kOk) {
            return result;
        }
        used += prefix + static_cast<size_t>(length);
    }
    return Result::kOk;
}

// The family's own fields are read first and its Metric messages only set aside, because fields
// may come in any order and a line needs both name and type. Lines given to the sink are not taken
// back when a later Metric turns out malformed: the caller has to discard them.
ProtoExposition::Result ProtoExposition::Decode(std::string_view message, const LineSink& sink) {
    std::string_view name;
    uint64_t type = kUntyped;
    std::vector<std::string_view> metrics;
    Wire family(message);
    while (!family.AtEnd()) {
        uint32_t field = 0;
        uint32_t wireType = 0;
        if (!family.Tag(field, wireType)) {
            break;
        }
        std::string_view bytes;
        bool ok = true;
        switch (field) {
            case 1:
                ok = family.BytesField(wireType, name);
                break;
            case 3:
                ok = family.VarintField(wireType, type);
                break;
            case 4:
                ok = family.BytesField(wireType, bytes);
                // BytesField returns true for a skipped field of another wire type too; without
                // the second test that would add an empty Metric.
                if (ok && wireType == kBytes) {
                    metrics.push_back(bytes);
                }
                break;
            default:
                ok = family.Skip(wireType);
                break;
        }
        if (!ok) {
            break;
        }
    }
    if (family.Failed() || name.empty()) {
        mError = family.Failed() ? "MetricFamily is not well formed" : "MetricFamily without a name";
        return Result::kMalformed;
    }
    // The field of the Metric that carries the family's kind.
    const uint32_t kindField = type == kCounter ? 3 : type == kGauge ? 2 : type == kSummary ? 4
        : (type == kHistogram || type == kGaugeHistogram) ? 7
                                                          : 5;
    // One Sample serves the whole family, so its vectors keep their capacity; what one Metric
    // fills in must therefore be cleared before the next.
    Sample sample;
    for (std::string_view metricBytes : metrics) {
        sample.labelCount = 0;
        sample.tooManyLabels = false;
        sample.value = 0;
        sample.timestampMs = 0;
        sample.count = 0;
        sample.countFloat = 0;
        sample.sum = 0;
        sample.quantiles.clear();
        sample.buckets.clear();
        Wire metric(metricBytes);
        while (!metric.AtEnd()) {
            uint32_t field = 0;
            uint32_t wireType = 0;
            if (!metric.Tag(field, wireType)) {
                break;
            }
            std::string_view bytes;
            uint64_t number = 0;
            bool ok = true;
            if (field == 1) {
                ok = metric.BytesField(wireType, bytes);
                if (ok && wireType == kBytes) {
                    std::string_view labelName;
                    std::string_view labelValue;
                    Wire pair(bytes);
                    while (!pair.AtEnd()) {
                        uint32_t f = 0;
                        uint32_t t = 0;
                        if (!pair.Tag(f, t)) {
                            break;
                        }
                        const bool read = f == 1 ? pair.BytesField(t, labelName)
                                                 : f == 2 ? pair.BytesField(t, labelValue) : pair.Skip(t);
                        if (!read) {
                            break;
                        }
                    }
                    if (pair.Failed()) {
                        mError = "LabelPair is not well formed";
                        return Result::kMalformed;
                    }
                    // 64 views are 32 pairs: with 32 stored, 64 + 2 exceeds 64 and the 33rd pair
                    // only raises the flag.
                    if (sample.labelCount + 2 > std::size(sample.labels)) {
                        sample.tooManyLabels = true;
                    } else {
                        sample.labels[sample.labelCount++] = labelName;
                        sample.labels[sample.labelCount++] = labelValue;
                    }
                }
            } else if (field == 6) {
                ok = metric.VarintField(wireType, number);
                // A negative int64 travels as its two's complement in ten varint bytes; the cast
                // brings the sign back.
                sample.timestampMs = static_cast<int64_t>(number);
            } else if (field == kindField && wireType == kBytes) {
                // Just the field that fits the family's type is opened; the value field of another
                // kind falls to the Skip further down.
                ok = metric.Bytes(bytes);
                Wire kind(bytes);
                while (ok && !kind.AtEnd()) {
                    uint32_t f = 0;
                    uint32_t t = 0;
                    if (!kind.Tag(f, t)) {
                        break;
                    }
                    if (kindField == 4 || kindField == 7) {
                        // Summary and Histogram: 1 count, 2 sum, 3 quantiles or buckets,
                        // 4 the count as a float (histograms).
                        std::string_view item;
                        if (f == 1) {
                            // The results of these reads are dropped on purpose: kind.Failed() at
                            // the end of the loop body sees a failure of whichever branch ran.
                            kind.VarintField(t, sample.count);
                        } else if (f == 2) {
                            kind.DoubleField(t, sample.sum);
                        } else if (f == 4 && kindField == 7) {
                            kind.DoubleField(t, sample.countFloat);
                        } else if (f == 3 && t == kBytes && kind.Bytes(item)) {
                            // Quantile: 1 quantile, 2 value. Bucket: 1 count, 2 upper
                            // bound, 4 the count as a float.
                            double first = 0;
                            double second = 0;
                            uint64_t cumulative = 0;
                            double cumulativeFloat = 0;
                            Wire entry(item);
                            while (!entry.AtEnd()) {
                                uint32_t ef = 0;
                                uint32_t et = 0;
                                if (!entry.Tag(ef, et)) {
                                    break;
                                }
                                if (kindField == 4) {
                                    ef == 1 ? entry.DoubleField(et, first)
                                            : ef == 2 ? entry.DoubleField(et, second) : entry.Skip(et);
                                } else {
                                    ef == 1   ? entry.VarintField(et, cumulative)
                                    : ef == 2 ? entry.DoubleField(et, first)
                                    : ef == 4 ? entry.DoubleField(et, cumulativeFloat)
                                              : entry.Skip(et);
                                }
                                if (entry.Failed()) {
                                    break;
                                }
                            }
                            if (entry.Failed()) {
                                mError = "quantile or bucket is not well formed";
                                return Result::kMalformed;
                            }
                            if (kindField == 4) {
                                sample.quantiles.emplace_back(first, second);
                            } else {
                                // A positive float count wins over the integer one. The conversion
                                // of the integer is exact up to 2^53.
                                sample.buckets.emplace_back(
                                    first, cumulativeFloat > 0 ? cumulativeFloat : static_cast<double>(cumulative));
                            }
                        } else {
                            // Also reached when kind.Bytes failed in the condition above; the
                            // failure stays recorded whatever Skip then returns, so the message is
                            // still refused.
                            kind.Skip(t);
                        }
                    } else {
                        // Counter, Gauge, Untyped: 1 the value.
                        if (f == 1) {
                            kind.DoubleField(t, sample.value);
                        } else {
                            kind.Skip(t);
                        }
                    }
                    if (kind.Failed()) {
                        break;
                    }
                }
                if (kind.Failed()) {
                    mError = "metric value is not well formed";
                    return Result::kMalformed;
                }
            } else {
                ok = metric.Skip(wireType);
            }
            if (!ok) {
                break;
            }
        }
        if (metric.Failed()) {
            mError = "Metric is not well formed";
            return Result::kMalformed;
        }
        if (sample.tooManyLabels) {
            mError = "Metric with more than 32 labels";
            return Result::kMalformed;
        }
        // The labels of the sample, written once for all its lines.
        mLabels.clear();
        // Labels method and code give method="get",code="200" without braces; emit adds those, so
        // that "quantile" or "le" can still follow inside them.
        for (size_t i = 0; i < sample.labelCount; i += 2) {
            mLabels.append(mLabels.empty() ? "" : ",").append(sample.labels[i]).push_back('=');
            AppendQuoted(mLabels, sample.labels[i + 1]);
        }
        // Builds one line, such as name_bucket{code="200",le="0.5"} 7 1000, and returns the sink's
        // answer. The next call overwrites mLine, so a sink that keeps the line must copy it.
        auto emit = [&](std::string_view suffix, std::string_view extraName, double extraValue, bool extra,
                        double value) {
            mLine.assign(name.data(), name.size()).append(suffix);
            if (!mLabels.empty() || extra) {
                mLine.push_back('{');
                mLine.append(mLabels);
                if (extra) {
                    mLine.append(mLabels.empty() ? "" : ",").append(extraName).append("=\"");
                    AppendDouble(mLine, extraValue);
                    mLine.push_back('"');
                }
                mLine.push_back('}');
            }
            mLine.push_back(' ');
            AppendDouble(mLine, value);
            if (sample.timestampMs != 0) {
                mLine.push_back(' ');
                if (sample.timestampMs < 0) {
                    mLine.push_back('-');
                    // Negating as unsigned also holds for the smallest int64, whose magnitude 2^63
                    // has no signed form.
                    AppendUint(mLine, static_cast<uint64_t>(0) - static_cast<uint64_t>(sample.timestampMs));
                } else {
                    AppendUint(mLine, static_cast<uint64_t>(sample.timestampMs));
                }
            }
            return sink(mLine);
        };
        bool more = true;
        if (kindField == 4) {
            for (const auto& [quantile, value] : sample.quantiles) {
                // Once the sink has answered false, the short circuit keeps `more` false and no
                // further line of this Metric is built.
                more = more && emit("", "quantile", quantile, true, value);
            }
            more = more && emit("_sum", "", 0, false, sample.sum);
            more = more && emit("_count", "", 0, false, static_cast<double>(sample.count));
        } else if (kindField == 7) {
            const double count = sample.countFloat > 0 ? sample.countFloat : static_cast<double>(sample.count);
            bool infinite = false;
            for (const auto& [bound, cumulative] : sample.buckets) {
                infinite = infinite || (std::isinf(bound) && bound > 0);
                more = more && emit("_bucket", "le", bound, true, cumulative);
            }
            if (!infinite) {
                // The +Inf bucket equals the total count, so it can be made up from it: buckets
                // 0.5 with 3 and 1 with 5 under a count of 7 get a last line le="+Inf" of 7.
                more = more && emit("_bucket", "le", std::numeric_limits<double>::infinity(), true, count);
            }
            more = more && emit("_sum", "", 0, false, sample.sum);
            more = more && emit("_count", "", 0, false, count);
        } else {
            more = emit("", "", 0, false, sample.value);
        }
        if (!more) {
            // Not an error of the body: mError keeps whatever text it had.
            return Result::kStopped;
        }
    }
    return Result::kOk;
}

} // namespace ferrow::prom
