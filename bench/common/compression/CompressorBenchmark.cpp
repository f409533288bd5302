// Compression of 512 KiB of log-like text: the bare library call into a ready buffer,
// the compressor without a metrics record, and the compressor made by the factory,
// which counts every call. The last two differ only by the metric updates; their
// runs on 64 bytes show what the counting costs per call, and what a call costs beyond
// the library's work (context set-up, output growth). Single runs on a shared machine
// vary by a fifth or more: compare the medians of --benchmark_repetitions=5.
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <lz4.h>
#include <zstd.h>

#include <memory>
#include <string>

#include "bench/common/LogLikeText.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/compression/CompressorFactory.h"

namespace {

constexpr size_t kInputSize = 512 * 1024;

const std::string& Input(size_t size = kInputSize) {
    static const std::string sText = ferrow::bench::MakeLogLikeText(kInputSize);
    static const std::string sSmall = sText.substr(0, 64);
    return size == kInputSize ? sText : sSmall;
}

void Finish(benchmark::State& state, size_t inSize, size_t outSize) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(inSize));
    state.counters["ratio"] = static_cast<double>(inSize) / static_cast<double>(outSize);
}

void BM_Lz4Library(benchmark::State& state) {
    const std::string& in = Input();
    std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))), '\0');
    int size = 0;
    for (auto _ : state) {
        size = LZ4_compress_default(in.data(), out.data(), static_cast<int>(in.size()), static_cast<int>(out.size()));
        benchmark::DoNotOptimize(size);
    }
    Finish(state, in.size(), static_cast<size_t>(size));
}
BENCHMARK(BM_Lz4Library);

void BM_ZstdLibrary(benchmark::State& state) {
    const std::string& in = Input();
    std::string out(ZSTD_compressBound(in.size()), '\0');
    size_t size = 0;
    for (auto _ : state) {
        size = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 1);
        benchmark::DoNotOptimize(size);
    }
    Finish(state, in.size(), size);
}
BENCHMARK(BM_ZstdLibrary);

void RunCompressor(benchmark::State& state, ferrow::Compressor& compressor) {
    const std::string& in = Input(static_cast<size_t>(state.range(1)));
    std::string out;
    std::string error;
    for (auto _ : state) {
        if (!compressor.DoCompress(in, out, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    Finish(state, in.size(), out.size());
}

void BM_CompressorWithoutMetrics(benchmark::State& state) {
    auto compressor = ferrow::CompressorFactory::GetInstance()->CreateByType(
        static_cast<ferrow::CompressType>(state.range(0)));
    RunCompressor(state, *compressor);
}
BENCHMARK(BM_CompressorWithoutMetrics)->ArgNames({"type", "bytes"})->ArgsProduct({{1, 2}, {kInputSize, 64}});

void BM_CompressorWithMetrics(benchmark::State& state) {
    ferrow::CollectionPipelineContext context;
    context.SetConfigName("bench");
    Json::Value config;
    config["CompressType"] = state.range(0) == 1 ? "lz4" : "zstd";
    auto compressor = ferrow::CompressorFactory::GetInstance()->Create(
        config, context, "flusher_zaq", "1", ferrow::CompressType::LZ4);
    RunCompressor(state, *compressor);
}
BENCHMARK(BM_CompressorWithMetrics)->ArgNames({"type", "bytes"})->ArgsProduct({{1, 2}, {kInputSize, 64}});

} // namespace
