/*
 * Feeds handmade protocol-buffer bodies to a ProtoExposition and compares the text lines its sink
 * receives. The local Feed helper makes a new exposition for each body, passes the bytes in pieces
 * until a result other than kOk comes back, and then asks whether the body ended complete. The
 * first test runs well-formed bodies at several piece sizes, which must not change the lines. The
 * second covers cut and malformed bodies and a sink that asks to stop.
 */
#include "prometheus/component/ProtoExposition.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "test/prometheus/ProtoWire.h"

namespace ferrow::prom {

namespace {

namespace wire = test::wire;
using Lines = std::vector<std::string>;

struct Read {
    Lines lines;
    // Starts at kOk because the feeding loop runs only while the result is kOk.
    ProtoExposition::Result result = ProtoExposition::Result::kOk;
    bool complete = false;
};

// Feeds `body` in pieces of `piece` bytes (0: whole).
Read Feed(const std::string& body, size_t piece, size_t maxMessage = 0, size_t stopAfter = SIZE_MAX) {
    ProtoExposition exposition(maxMessage);
    Read read;
    // The sink copies each line, so the lines outlive the buffer the view points into. It returns
    // false on the line that reaches `stopAfter`, and that line is kept as well: with 2, two lines
    // remain.
    auto sink = [&](std::string_view line) {
        read.lines.emplace_back(line);
        return read.lines.size() < stopAfter;
    };
    // An empty body fed whole makes the step 0, which is harmless because the loop condition is
    // false from the start.
    const size_t step = piece == 0 ? body.size() : piece;
    for (size_t at = 0; at < body.size() && read.result == ProtoExposition::Result::kOk; at += step) {
        // Each piece is a string of its own that is gone before the next call, so the exposition
        // has to keep its own copy of a message that is still incomplete.
        const std::string chunk = body.substr(at, step);
        read.result = exposition.Feed(chunk.data(), chunk.size(), sink);
    }
    read.complete = exposition.Complete();
    return read;
}

} // namespace

TEST(ProtoExpositionTest, SamplesBecomeLinesOfTheTextFormat) {
    const double inf = std::numeric_limits<double>::infinity();
    // Expected lines stand in the order they must arrive. A histogram whose buckets stop short of
    // +Inf gets that bucket from its sample count, 7 in the "lat" row; one that brings its own
    // must not get a second.
    struct Case {
        const char* name;
        std::string body;
        Lines lines;
    } cases[] = {
        {"a counter with labels and a timestamp",
         wire::Delimited(wire::Family("http_requests_total", 0,
                                      {wire::Valued(3, 1027, wire::Label("method", "post") + wire::Label("code", "200"),
                                                    1700000000123)})),
         {"http_requests_total{method=\"post\",code=\"200\"} 1027 1700000000123"}},
        {"a gauge, an untyped value and escapes",
         wire::Delimited(wire::Family("temp", 1, {wire::Valued(2, -0.5, wire::Label("room", "a\"b\\c\nd"))}))
             + wire::Delimited(wire::Family("plain", 3, {wire::Valued(5, 1e+06)})),
         {"temp{room=\"a\\\"b\\\\c\\nd\"} -0.5", "plain 1e+06"}},
        {"special values",
         wire::Delimited(wire::Family("g", 1,
                                      {wire::Valued(2, inf), wire::Valued(2, -inf),
                                       wire::Valued(2, std::numeric_limits<double>::quiet_NaN())})),
         {"g +Inf", "g -Inf", "g NaN"}},
        {"a summary: quantiles, sum and count",
         wire::Delimited(wire::Family("rpc", 2, {wire::SummaryMetric(3, 4.5, {{0.5, 1}, {0.99, 2}}, wire::Label("a", "b"))})),
         {"rpc{a=\"b\",quantile=\"0.5\"} 1", "rpc{a=\"b\",quantile=\"0.99\"} 2", "rpc_sum{a=\"b\"} 4.5",
          "rpc_count{a=\"b\"} 3"}},
        {"a histogram gets its +Inf bucket",
         wire::Delimited(wire::Family("lat", 4, {wire::HistogramMetric(7, 1.5, {{0.1, 2}, {1, 5}})})),
         {"lat_bucket{le=\"0.1\"} 2", "lat_bucket{le=\"1\"} 5", "lat_bucket{le=\"+Inf\"} 7", "lat_sum 1.5",
          "lat_count 7"}},
        {"a histogram that has its +Inf bucket keeps it",
         wire::Delimited(wire::Family("lat", 4, {wire::HistogramMetric(7, 1.5, {{1, 5}, {inf, 7}})})),
         {"lat_bucket{le=\"1\"} 5", "lat_bucket{le=\"+Inf\"} 7", "lat_sum 1.5", "lat_count 7"}},
        {"a native histogram without buckets",
         wire::Delimited(wire::Family("nat", 4, {wire::Bytes(7, wire::Number(1, 9) + wire::Double(2, 3)
                                                                    + wire::Tag(5, 0) + wire::Varint(6))})),
         {"nat_bucket{le=\"+Inf\"} 9", "nat_sum 3", "nat_count 9"}},
        {"unknown fields are passed over",
         wire::Delimited(wire::Family("c", 0, {wire::Valued(3, 2) + wire::Bytes(99, "x") + wire::Double(98, 1)})
                         + wire::Number(97, 5)),
         {"c 2"}},
        {"a family without metrics gives nothing", wire::Delimited(wire::Family("empty", 1, {})), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole bodies bring several messages in one call, single bytes cut inside each varint
        // longer than one byte and each double, and pieces of three make the cuts fall at other
        // places.
        for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
            SCOPED_TRACE(piece);
            const Read read = Feed(c.body, piece);
            EXPECT_EQ(ProtoExposition::Result::kOk, read.result);
            // Besides the lines, the exposition must know it stands at the end of a message and
            // not inside one.
            EXPECT_TRUE(read.complete);
            EXPECT_EQ(c.lines, read.lines);
        }
    }
}

TEST(ProtoExpositionTest, WhatIsNotWellFormedFailsTheBody) {
    // One message of 29 bytes after a length of one byte, giving a single line. That is why a
    // limit of 4 refuses it, and why cutting two bytes off a second copy leaves that copy
    // unfinished.
    const std::string good = wire::Delimited(wire::Family("c", 0, {wire::Valued(3, 1)}));
    struct Case {
        const char* name;
        std::string body;
        size_t maxMessage;
        // A cut body still reports kOk, since more bytes could follow; only Complete tells that it
        // ended early. The eleven 0xFF bytes fail at once, because each one says that the length
        // goes on and a 64-bit varint has at most ten bytes.
        ProtoExposition::Result result;
        bool complete;
    } cases[] = {
        {"cut inside a message", good + good.substr(0, good.size() - 2), 0, ProtoExposition::Result::kOk, false},
        {"a length of more than ten bytes", std::string(11, '\xff'), 0, ProtoExposition::Result::kMalformed, false},
        {"a message longer than the limit", good, 4, ProtoExposition::Result::kMalformed, false},
        {"a field that runs past its message", wire::Delimited(wire::Tag(1, 2) + wire::Varint(50) + "ab"), 0,
         ProtoExposition::Result::kMalformed, false},
        {"a group wire type", wire::Delimited(wire::Bytes(1, "c") + wire::Tag(4, 3)), 0,
         ProtoExposition::Result::kMalformed, false},
        {"a family without a name", wire::Delimited(wire::Number(3, 1)), 0, ProtoExposition::Result::kMalformed,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read read = Feed(c.body, 0, c.maxMessage);
        EXPECT_EQ(c.result, read.result);
        // Completeness is compared only where feeding succeeded, so the `complete` value of the
        // malformed rows is not checked.
        if (c.result == ProtoExposition::Result::kOk) {
            EXPECT_EQ(c.complete, read.complete);
        }
    }
    // A sink that stops takes no more lines.
    const Read stopped = Feed(good + good + good, 0, 0, 2);
    // Each of the three messages would give one line; the refusal at the second must end the feed
    // with kStopped, not kOk or kMalformed, and the third line must not reach the sink.
    EXPECT_EQ(ProtoExposition::Result::kStopped, stopped.result);
    EXPECT_EQ(2U, stopped.lines.size());
}

} // namespace ferrow::prom
