/*
 * Measures the throughput of MD5, two string hashes and Base64 encoding. Each benchmark builds its
 * input once, before the loop, with the size given by its Arg. The reported rate counts input
 * bytes, whatever the size of the result.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "common/HashUtil.h"

namespace {

std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // Kept to the low eight bits, the bytes run 7, 138, 13 and so on. As 131 is odd, all 256
        // values appear before the pattern repeats, zero bytes included.
        s[i] = static_cast<char>(i * 131 + 7);
    }
    return s;
}

void BM_Md5(benchmark::State& state) {
    const std::string data = Bytes(static_cast<size_t>(state.range(0)));
    uint8_t digest[16];
    for (auto _ : state) {
        ferrow::Md5Digest(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(1 << 20);

void BM_HashSignatureString(benchmark::State& state) {
    const std::string data = Bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ferrow::HashSignatureString(data.data(), static_cast<int32_t>(data.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HashSignatureString)->Arg(1024);

void BM_HashString(benchmark::State& state) {
    const std::string data = Bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ferrow::HashString(data));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HashString)->Arg(64);

void BM_Base64Enconde(benchmark::State& state) {
    const std::string data = Bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ferrow::Base64Enconde(data));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Neither size is a multiple of three, so standard Base64 ends in padding: 20 bytes give 28
// characters, 4096 give 5464.
BENCHMARK(BM_Base64Enconde)->Arg(20)->Arg(4096);

} // namespace
