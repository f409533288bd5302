/*
 * Runs the LZ4 and Zstandard compressors over four fixed inputs and gives the results to the
 * libraries' own decoders, so the output is judged independently of the code that wrote it. The
 * unnamed namespace supplies the inputs, the decoders and a compressor that fails on schedule. The
 * tests then cover reuse of one Zstandard compressor across calls and threads, the factory's
 * choice by type, the LZ4 length limit and the counters that DoCompress keeps. The last two tests
 * read the same "component" metric records, one expecting exactly one record and the other none.
 */
#include "common/compression/Compressor.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zstd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/compression/CompressorFactory.h"
#include "common/compression/LZ4Compressor.h"
#include "common/compression/ZstdCompressor.h"
#include "monitor/metric_models/MetricConstants.h"
#include "test/support/MetricSnapshot.h"

namespace ferrow {

namespace {
// An LZ4 block does not store its raw length, so the caller passes it in, and it also bounds what
// the decoder may write. A negative result becomes a marker text that matches no test input.
std::string Lz4Decompress(const std::string& block, size_t rawSize) {
    std::string raw(rawSize, '\0');
    int n = LZ4_decompress_safe(block.data(), raw.data(), static_cast<int>(block.size()), static_cast<int>(rawSize));
    return n < 0 ? "<lz4 error>" : raw.substr(0, static_cast<size_t>(n));
}

// Unlike an LZ4 block, a Zstandard frame can carry its raw size. The two sentinel results must be
// ruled out before the allocation, because as unsigned numbers they are enormous.
std::string ZstdDecompress(const std::string& frame) {
    unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
        return "<zstd error>";
    }
    std::string raw(size, '\0');
    size_t n = ZSTD_decompress(raw.data(), raw.size(), frame.data(), frame.size());
    return ZSTD_isError(n) ? "<zstd error>" : raw.substr(0, n);
}

// The same index gives the same bytes on each call, which the tests rely on when they build an
// input twice and compare the results.
std::string Inputs(size_t i) {
    switch (i) {
        case 0:
            return "";
        case 1:
            return "a";
        case 2: {
            std::string text;
            // The ids jump about while the rest of the line repeats: n = 13 gives 102947 % 100000
            // = 2947. The largest product, 1999 * 7919 = 15830081, still fits an int.
            for (int n = 0; n < 2000; ++n) {
                text += "2024-05-01 12:00:00 INFO request_id=" + std::to_string(n * 7919 % 100000) + " status=200\n";
            }
            return text;
        }
        default: {
            std::string bytes(70000, '\0');
            uint32_t state = 12345;
            for (char& c : bytes) {
                state = state * 1103515245 + 12345;
                // The top byte is used because the low bits of such a generator repeat after short
                // periods. The first step leaves 3554416254 in state, so the first byte is 211.
                c = static_cast<char>(state >> 24);
            }
            return bytes;
        }
    }
}
// Indexed like the cases of Inputs, so both must keep the same order.
const char* const kInputNames[] = {"empty", "one byte", "log text", "random bytes"};

// Fails every second call, so the counters of both outcomes can be seen.
class FlakyCompressor : public Compressor {
public:
    FlakyCompressor() : Compressor(CompressType::LZ4) {}
    bool Compress(const std::string& input, std::string& output, std::string& errorMsg) override {
        // The counter is tested before it is raised: the first call sees 0 and succeeds, the
        // second sees 1 and fails.
        if (mCalls++ % 2 == 1) {
            errorMsg = "error code: -1";
            return false;
        }
        output = input.substr(0, 10);
        return true;
    }

private:
    int mCalls = 0;
};
} // namespace

TEST(CompressorTest, OutputRoundTripsThroughTheLibraries) {
    LZ4Compressor lz4;
    ZstdCompressor zstd(1);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(kInputNames[i]);
        const std::string input = Inputs(i);
        // The old content must be replaced; a compressor that appended to it would fail the
        // decoding below.
        std::string out = "stale";
        std::string error;
        ASSERT_TRUE(lz4.DoCompress(input, out, error)) << error;
        EXPECT_EQ(input, Lz4Decompress(out, input.size()));
        std::string plain;
        ASSERT_TRUE(CompressLz4(input, plain));
        EXPECT_EQ(out, plain) << "the plain function writes the same block";

        ASSERT_TRUE(zstd.DoCompress(input, out, error)) << error;
        EXPECT_EQ(input, ZstdDecompress(out));
        EXPECT_TRUE(error.empty());
    }
    std::string big;
    std::string error;
    ASSERT_TRUE(lz4.DoCompress(Inputs(2), big, error));
    EXPECT_LT(big.size(), Inputs(2).size() / 3) << "log text compresses";
}

// The compression context a Zstandard compressor keeps carries nothing from one call
// to the next: every frame equals the library's one-shot frame, in any order of sizes
// and also with several threads on one compressor.
TEST(CompressorTest, ZstdKeptContextGivesOneShotFrames) {
    ZstdCompressor zstd(1);
    auto oneShot = [](const std::string& input) {
        // ZSTD_compressBound is the worst-case size, so the one-shot call has room for
        // incompressible input too; resize then cuts the frame to the length actually written.
        std::string frame(ZSTD_compressBound(input.size()), '\0');
        frame.resize(ZSTD_compress(frame.data(), frame.size(), input.data(), input.size(), 1));
        return frame;
    };
    // The log text comes first and last, so a trace left by the smaller, random or empty input in
    // between would change its second frame.
    for (size_t i : {2u, 1u, 3u, 0u, 2u}) {
        SCOPED_TRACE(kInputNames[i]);
        std::string out;
        std::string error;
        ASSERT_TRUE(zstd.Compress(Inputs(i), out, error)) << error;
        EXPECT_EQ(oneShot(Inputs(i)), out);
    }

    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (size_t t = 0; t < 4; ++t) {
        // The index is captured by value because the loop changes it while threads start. The rest
        // is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            // Even threads send log text and odd ones random bytes, so 200 calls with different
            // contents and sizes overlap on one compressor.
            const std::string input = Inputs(t % 2 == 0 ? 2 : 3);
            const std::string expected = oneShot(input);
            for (int n = 0; n < 50; ++n) {
                std::string out;
                std::string error;
                if (!zstd.Compress(input, out, error) || out != expected) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, wrong.load());
}

TEST(CompressorTest, TypesAndNames) {
    struct Case {
        CompressType type;
        const char* name;
        bool built;
    } cases[] = {
        {CompressType::NONE, "none", false},
        {CompressType::LZ4, "lz4", true},
        {CompressType::ZSTD, "zstd", true},
        {static_cast<CompressType>(7), "unknown", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.name, CompressTypeToString(c.type));
        std::unique_ptr<Compressor> compressor = CompressorFactory::GetInstance()->CreateByType(c.type);
        // A type without a compressor yields null, so callers have to check the result.
        ASSERT_EQ(c.built, compressor != nullptr);
        if (compressor) {
            EXPECT_EQ(c.type, compressor->GetCompressType());
        }
    }
    // Equal addresses show that the name is a reference to one stored string, not a new one for
    // each call.
    EXPECT_EQ(&CompressTypeToString(CompressType::LZ4), &CompressTypeToString(CompressType::LZ4));
}

TEST(CompressorTest, Lz4RefusesInputAboveTheLibraryMaximum) {
    // The pointer form is never read when the length is over the limit, so no 2 GiB
    // buffer is needed to see the refusal.
    const char byte = 'x';
    std::string out = "kept";
    // The length is 2113929217, one above the limit, and still fits the 32-bit parameter. The
    // output must keep its old text on refusal.
    EXPECT_FALSE(CompressLz4(&byte, static_cast<uint32_t>(LZ4_MAX_INPUT_SIZE) + 1, out));
    EXPECT_EQ("kept", out);
    EXPECT_EQ(2113929216, LZ4_MAX_INPUT_SIZE);
}

TEST(CompressorTest, MetricsCountBothOutcomes) {
    FlakyCompressor compressor;
    // Without this call nothing would be counted, as the next test shows.
    compressor.SetMetricsRecordRef({{"project", "p"}}, {});
    const std::string input(100, 'x');
    std::string out;
    std::string error;
    EXPECT_TRUE(compressor.DoCompress(input, out, error));
    EXPECT_FALSE(compressor.DoCompress(input, out, error));
    EXPECT_EQ("error code: -1", error);

    test::MetricSnapshot snapshot;
    auto records = snapshot.Records("component");
    ASSERT_EQ(1U, records.size());
    const MetricsRecordSnapshot& record = *records[0];
    // The processing time depends on the machine, so only its presence is checked here and it is
    // left out of the value table below.
    EXPECT_EQ((std::vector<std::string>{"in_items_total", "in_size_bytes", "out_items_total", "out_size_bytes",
                                        "discarded_items_total", "discarded_size_bytes", "total_process_time_ms"}),
              test::MetricSnapshot::ValueNames(record));
    // Two calls of 100 bytes give 200 bytes in. The successful one writes 10 bytes; the failed one
    // counts its 100 input bytes as discarded.
    struct Expected {
        const char* name;
        uint64_t value;
    } expected[] = {
        {"in_items_total", 2},
        {"in_size_bytes", 200},
        {"out_items_total", 1},
        {"out_size_bytes", 10},
        {"discarded_items_total", 1},
        {"discarded_size_bytes", 100},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.value, test::MetricSnapshot::CounterValue(record, e.name));
    }
}

TEST(CompressorTest, CompressorsWithoutRecordCountNothing) {
    std::unique_ptr<Compressor> compressor = CompressorFactory::GetInstance()->CreateByType(CompressType::ZSTD);
    std::string out;
    std::string error;
    EXPECT_TRUE(compressor->DoCompress("some text", out, error));
    test::MetricSnapshot snapshot;
    EXPECT_TRUE(snapshot.Records("component").empty());
}

} // namespace ferrow
