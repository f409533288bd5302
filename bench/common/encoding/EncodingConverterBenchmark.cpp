// Throughput of the GBK to UTF-8 conversion on 512 KiB of log-like text with Chinese
// words in every fourth line, converted line by line as the readers do.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/common/LogLikeText.h"
#include "common/EncodingConverter.h"

namespace {

constexpr size_t kInputSize = 512 * 1024;

// The bench's own input: UTF-8 text turned into GBK once, outside the measured loop.
std::string ToGbk(const std::string& utf8) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    std::string out(utf8.size() * 2, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* o = out.data();
    size_t outLeft = out.size();
    iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

void BM_ConvertGbk2Utf8(benchmark::State& state) {
    const std::string gbk = ToGbk(ferrow::bench::MakeLogLikeText(kInputSize, "\u7528\u6237\u767b\u5f55\u6210\u529f"));
    std::vector<int64_t> lines;
    for (size_t i = 0; i < gbk.size(); ++i) {
        if (gbk[i] == '\n') {
            lines.push_back(static_cast<int64_t>(i));
        }
    }
    if (lines.empty() || lines.back() != static_cast<int64_t>(gbk.size()) - 1) {
        lines.push_back(static_cast<int64_t>(gbk.size()) - 1);
    }
    ferrow::EncodingConverter* converter = ferrow::EncodingConverter::GetInstance();
    size_t length = gbk.size();
    std::string out(converter->ConvertGbk2Utf8(gbk.data(), &length, nullptr, 0, lines) + 1, '\0');
    for (auto _ : state) {
        length = gbk.size();
        size_t written = converter->ConvertGbk2Utf8(gbk.data(), &length, out.data(), out.size(), lines);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(gbk.size()));
}
BENCHMARK(BM_ConvertGbk2Utf8);

} // namespace
