// Reads the protocol-buffer exposition format ("application/vnd.google.protobuf;
// proto=io.prometheus.client.MetricFamily;encoding=delimited": MetricFamily messages,
// each after its length as a varint) as the body arrives, and writes every sample as a
// line of the text format, which the rest of the scraping road reads as it reads any:
// counters, gauges and untyped values as they are, a summary as its quantiles, "_sum"
// and "_count", a histogram as its "_bucket" lines (with "le"; "+Inf" added where the
// message has none), "_sum" and "_count". A native histogram without classic buckets
// gives its "_sum", "_count" and "+Inf" bucket only. A message is held until it is
// whole; one larger than the limit given, or not well formed, fails the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ferrow::prom {

class ProtoExposition {
public:
    // Called with each sample line; false stops the body (the scraper refused it).
    using LineSink = std::function<bool(std::string_view)>;

    // `maxMessageBytes` bounds the one message held while it arrives; 0: no bound.
    explicit ProtoExposition(size_t maxMessageBytes = 0) : mMaxMessageBytes(maxMessageBytes) {}

    enum class Result { kOk, kStopped, kMalformed };
    // Takes the next bytes of the body and writes the lines of every message they end.
    Result Feed(const char* data, size_t size, const LineSink& sink);
    // The body ended: true when it ended between two messages.
    bool Complete() const { return mPending.empty(); }
    void Reset() { mPending.clear(); }
    // Why the last kMalformed came.
    const char* LastError() const { return mError; }

private:
    // Decodes the whole messages of `bytes` from `used` on, moving `used` past them.
    Result DecodeWhole(std::string_view bytes, size_t& used, const LineSink& sink);
    Result Decode(std::string_view message, const LineSink& sink);

    size_t mMaxMessageBytes;
    std::string mPending; // the start of a message not yet whole
    std::string mLine;
    std::string mLabels;
    const char* mError = "";
};

} // namespace ferrow::prom
