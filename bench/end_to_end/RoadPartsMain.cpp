// road_parts: the work a sending road cannot avoid, measured on the bytes that road
// handled, for bench/end_to_end/zaq_road.sh to set the agent's CPU against. It reads the
// bodies the fake service recorded (fake_zaq_service --bodies) and the input log, and
// times, one after another on one thread, in CPU-seconds (utime + stime):
//   split   memchr over the input, line by line;
//   regex   (with --regex) a bare boost::regex_match of every line, results reused;
//   codec   each body's log group compressed again, LZ4 or Zstandard at --zstd-level,
//           checked to give the very bytes that were sent;
//   md5     OpenSSL's MD5 of each body as sent.
// The decompression that recovers the log groups is not timed.
//
//   road_parts --bodies FILE --input FILE [--zstd-level N] [--regex PATTERN]
//
// Prints one line: "parts: split S s, [regex R s, ]lz4|zstd C s (G MB of groups in N
// bodies), md5 D s (B MB); sum T s". Exits 1 when a body does not compress back to itself.
#include <lz4.h>
#include <openssl/evp.h>
#include <time.h>
#include <zstd.h>

#include <boost/regex.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool ReadLe64(std::FILE* file, uint64_t& value) {
    unsigned char bytes[8];
    if (std::fread(bytes, 1, sizeof(bytes), file) != sizeof(bytes)) {
        return false;
    }
    value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return true;
}

int Usage(const std::string& problem) {
    std::cerr << "road_parts: " << problem << "\n"
              << "usage: road_parts --bodies FILE --input FILE [--zstd-level N] [--regex PATTERN]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string bodiesPath;
    std::string inputPath;
    std::string pattern;
    int zstdLevel = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return Usage("incomplete argument " + arg);
        }
        const std::string value = argv[++i];
        if (arg == "--bodies") {
            bodiesPath = value;
        } else if (arg == "--input") {
            inputPath = value;
        } else if (arg == "--regex") {
            pattern = value;
        } else if (arg == "--zstd-level") {
            zstdLevel = std::stoi(value);
        } else {
            return Usage("unknown argument " + arg);
        }
    }
    if (bodiesPath.empty() || inputPath.empty()) {
        return Usage("--bodies and --input are needed");
    }

    std::ifstream in(inputPath, std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        return Usage("cannot read " + inputPath);
    }

    // Line splitting, and with it the lines for the regex loop.
    double start = CpuSeconds();
    size_t lines = 0;
    for (const char* p = input.data(), *end = input.data() + input.size(); p < end; ++lines) {
        const void* eol = std::memchr(p, '\n', static_cast<size_t>(end - p));
        p = eol == nullptr ? end : static_cast<const char*>(eol) + 1;
    }
    const double splitSeconds = CpuSeconds() - start;

    double regexSeconds = 0;
    size_t matched = 0;
    if (!pattern.empty()) {
        const boost::regex re(pattern);
        boost::match_results<const char*> what;
        start = CpuSeconds();
        for (const char* p = input.data(), *end = input.data() + input.size(); p < end;) {
            const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* lineEnd = eol == nullptr ? end : eol;
            matched += boost::regex_match(p, lineEnd, what, re) ? 1 : 0;
            p = eol == nullptr ? end : eol + 1;
        }
        regexSeconds = CpuSeconds() - start;
    }

    std::FILE* bodies = std::fopen(bodiesPath.c_str(), "rb");
    if (bodies == nullptr) {
        return Usage("cannot read " + bodiesPath);
    }
    ZSTD_CCtx* zstd = ZSTD_createCCtx();
    std::string body;
    std::string raw;
    std::string again;
    double codecSeconds = 0;
    double md5Seconds = 0;
    size_t count = 0;
    uint64_t rawBytes = 0;
    uint64_t bodyBytes = 0;
    size_t differing = 0;
    const char* codecName = "none";
    int codec = 0;
    while ((codec = std::fgetc(bodies)) != EOF) {
        uint64_t rawSize = 0;
        uint64_t bodySize = 0;
        if (!ReadLe64(bodies, rawSize) || !ReadLe64(bodies, bodySize)) {
            return Usage("truncated body record in " + bodiesPath);
        }
        body.resize(bodySize);
        if (std::fread(body.data(), 1, bodySize, bodies) != bodySize) {
            return Usage("truncated body in " + bodiesPath);
        }
        raw.resize(rawSize);
        size_t rawLength = bodySize;
        if (codec == 1) {
            codecName = "lz4";
            rawLength = static_cast<size_t>(LZ4_decompress_safe(
                body.data(), raw.data(), static_cast<int>(bodySize), static_cast<int>(rawSize)));
        } else if (codec == 2) {
            codecName = "zstd";
            rawLength = ZSTD_decompress(raw.data(), rawSize, body.data(), bodySize);
        } else {
            raw = body;
        }
        if (rawLength != rawSize) {
            return Usage("a body does not decompress to its raw size");
        }

        if (codec == 1) {
            again.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(rawSize))));
            start = CpuSeconds();
            const int n = LZ4_compress_default(
                raw.data(), again.data(), static_cast<int>(rawSize), static_cast<int>(again.size()));
            codecSeconds += CpuSeconds() - start;
            again.resize(n > 0 ? static_cast<size_t>(n) : 0);
        } else if (codec == 2) {
            again.resize(ZSTD_compressBound(rawSize));
            start = CpuSeconds();
            const size_t n = ZSTD_compressCCtx(zstd, again.data(), again.size(), raw.data(), rawSize, zstdLevel);
            codecSeconds += CpuSeconds() - start;
            again.resize(ZSTD_isError(n) ? 0 : n);
        } else {
            again = body;
        }
        differing += again == body ? 0 : 1;

        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        start = CpuSeconds();
        EVP_Digest(body.data(), body.size(), digest, &digestLength, EVP_md5(), nullptr);
        md5Seconds += CpuSeconds() - start;

        ++count;
        rawBytes += rawSize;
        bodyBytes += bodySize;
    }
    std::fclose(bodies);
    ZSTD_freeCCtx(zstd);

    std::printf("parts: split %.3f s (%zu lines), ", splitSeconds, lines);
    if (!pattern.empty()) {
        std::printf("regex %.3f s (%zu matched), ", regexSeconds, matched);
    }
    std::printf("%s %.3f s (%.1f MB of groups in %zu bodies), md5 %.3f s (%.1f MB); sum %.3f s\n",
                codecName,
                codecSeconds,
                static_cast<double>(rawBytes) / 1e6,
                count,
                md5Seconds,
                static_cast<double>(bodyBytes) / 1e6,
                splitSeconds + regexSeconds + codecSeconds + md5Seconds);
    if (differing != 0) {
        std::fprintf(stderr, "road_parts: %zu bodies do not compress back to the bytes sent\n", differing);
        return 1;
    }
    return 0;
}
