// Throughput of the disk-buffer record cipher on 512 KiB of log-like text: the
// authenticated cipher of new files both ways, and the read-only cipher of old files.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/common/LogLikeText.h"
#include "common/FileEncryption.h"

namespace {

constexpr size_t kCipherInputSize = 512 * 1024;

// The one cipher object is shared by the three benchmarks and built on the first call. Both key
// flags are set before the constructor runs, so keep that order: a constructor that reads them
// then sees these values. The object is never deleted and stays valid until the process ends.
ferrow::FileEncryption& Encryption() {
    static ferrow::FileEncryption* sEncryption = [] {
        FLAGS_file_encryption_key = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
        FLAGS_file_encryption_key_v1 = "0123456789abcdef0123456789abcdef";
        return new ferrow::FileEncryption();
    }();
    return *sEncryption;
}

void BM_EncryptAesGcm(benchmark::State& state) {
    const std::string text = ferrow::bench::MakeLogLikeText(kCipherInputSize);
    for (auto _ : state) {
        // The pointer starts empty on each pass and frees its buffer at the end of it, so the cost
        // of the output buffer is part of the figure.
        std::unique_ptr<char[]> stored;
        int32_t storedLength = 0;
        if (!Encryption().Encrypt(text.data(), static_cast<int32_t>(text.size()), stored, storedLength)) {
            state.SkipWithError("encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(stored.get());
    }
    // Throughput counts plaintext bytes, not storedLength, so the encrypt and decrypt figures can
    // be compared directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EncryptAesGcm);

void BM_DecryptAesGcm(benchmark::State& state) {
    const std::string text = ferrow::bench::MakeLogLikeText(kCipherInputSize);
    std::unique_ptr<char[]> stored;
    int32_t storedLength = 0;
    // One record is encrypted before the loop and decrypted again on each pass, so encryption
    // stays out of the timing.
    Encryption().Encrypt(text.data(), static_cast<int32_t>(text.size()), stored, storedLength);
    // The output buffer has exactly the length of the original text, and that length is what
    // Decrypt is given as the plaintext size.
    std::string plain(text.size(), '\0');
    for (auto _ : state) {
        if (!Encryption().Decrypt(stored.get(), storedLength, plain.data(), static_cast<int32_t>(plain.size()),
                                  ferrow::FileEncryption::kAesGcmKeyVersion)) {
            state.SkipWithError("decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecryptAesGcm);

// The log text itself is passed as the stored bytes, so the output is not readable text; only the
// cost of the pass matters here. The input makes 524288 / 32 = 16384 key blocks.
void BM_DecryptXorVersion1(benchmark::State& state) {
    // 512 KiB is a whole number of 32-byte key blocks, as version 1 stored it.
    const std::string stored = ferrow::bench::MakeLogLikeText(kCipherInputSize);
    std::string plain(stored.size(), '\0');
    for (auto _ : state) {
        Encryption().Decrypt(stored.data(), static_cast<int32_t>(stored.size()), plain.data(),
                             static_cast<int32_t>(plain.size()), ferrow::FileEncryption::kXorKeyVersion);
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stored.size()));
}
BENCHMARK(BM_DecryptXorVersion1);

} // namespace
