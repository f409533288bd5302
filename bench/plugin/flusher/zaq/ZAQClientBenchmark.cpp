// What building a signed logstore write costs (the body's MD5, the header map, the
// canonical string and its HMAC-SHA1), alone and as a share of one whole LZ4 request:
// compression, building, and the synchronous send over HTTPS to the loopback server,
// all on the calling thread. CPU time is the thread's own; the server runs on another.
#include <benchmark/benchmark.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>

#include "bench/common/LogLikeText.h"
#include "bench/support/CountingAllocator.h"
#include "common/compression/LZ4Compressor.h"
#include "common/http/Curl.h"
#include "common/http/HttpRequest.h"
#include "plugin/flusher/zaq/ZAQClientManager.h"
#include "test/support/LoopbackHttpServer.h"

namespace ferrow {

namespace {

// The compression the flusher applies to a serialized batch.
std::string Lz4(const std::string& raw) {
    std::string out;
    CompressLz4(raw, out);
    return out;
}

// Log text whose LZ4 form is about `bodyBytes` long, so that the body the builder
// hashes and the request carries has the size named.
std::string RawForBody(size_t bodyBytes) {
    if (bodyBytes == 0) {
        return std::string();
    }
    const std::string sample = bench::MakeLogLikeText(1 << 20);
    const double ratio = static_cast<double>(sample.size()) / static_cast<double>(Lz4(sample).size());
    return bench::MakeLogLikeText(static_cast<size_t>(static_cast<double>(bodyBytes) * ratio));
}

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void Prepare(const std::string& body,
             size_t rawSize,
             std::string& path,
             std::string& query,
             std::map<std::string, std::string>& header) {
    PreparePostLogStoreLogsRequest("access-key-id",
                                   "access-key-secret",
                                   1,
                                   "localhost",
                                   false,
                                   "proj",
                                   "app",
                                   "lz4",
                                   RawDataType::EVENT_GROUP,
                                   body,
                                   rawSize,
                                   "",
                                   std::nullopt,
                                   path,
                                   query,
                                   header);
}

} // namespace

static void BM_PreparePostLogStoreLogsRequest(benchmark::State& state) {
    const std::string raw = RawForBody(static_cast<size_t>(state.range(0)));
    const std::string body = Lz4(raw);
    std::string path, query;
    uint64_t allocations = 0;
    for (auto _ : state) {
        std::map<std::string, std::string> header;
        const uint64_t before = bench::HeapAllocationCount();
        Prepare(body, raw.size(), path, query, header);
        allocations += bench::HeapAllocationCount() - before;
        benchmark::DoNotOptimize(header);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
    state.counters["body_bytes"] = static_cast<double>(body.size());
    state.counters["allocs_per_request"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
// The empty body shows the cost beside the body's digest.
BENCHMARK(BM_PreparePostLogStoreLogsRequest)->Arg(0)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);

// One whole request per iteration: LZ4 of the raw group, the builder, and the
// synchronous client over HTTPS (a connection and handshake per request, as the
// synchronous senders make). "prepare_share_pct" is the builder's part of the thread's
// CPU time.
static void BM_Lz4LogstoreRequestOverLoopback(benchmark::State& state) {
    test::TestCertificateAuthority ca;
    test::LoopbackHttpServer server(ca.Issue("localhost"));
    server.KeepRequests(false);
    server.SetDefaultReply(test::HttpReply(200, {{"x-log-requestid", "bench"}}, ""));
    const std::string raw = RawForBody(static_cast<size_t>(state.range(0)));
    CurlTLS tls;
    tls.mCaFile = ca.CaFile();
    double prepareSeconds = 0;
    double totalSeconds = 0;
    size_t bodyBytes = 0;
    for (auto _ : state) {
        const double start = ThreadCpuSeconds();
        const std::string body = Lz4(raw);
        std::string path, query;
        std::map<std::string, std::string> header;
        const double beforePrepare = ThreadCpuSeconds();
        Prepare(body, raw.size(), path, query, header);
        prepareSeconds += ThreadCpuSeconds() - beforePrepare;
        auto request = std::make_unique<HttpRequest>(
            "POST", true, "localhost", server.Port(), path, query, header, body, 30, 1, false, tls);
        HttpResponse response;
        if (!SendHttpRequest(request, response) || response.GetStatusCode() != 200) {
            state.SkipWithError("the loopback request failed");
            break;
        }
        totalSeconds += ThreadCpuSeconds() - start;
        bodyBytes = body.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
    state.counters["body_bytes"] = static_cast<double>(bodyBytes);
    state.counters["raw_bytes"] = static_cast<double>(raw.size());
    state.counters["prepare_share_pct"] = totalSeconds > 0 ? 100.0 * prepareSeconds / totalSeconds : 0;
}
BENCHMARK(BM_Lz4LogstoreRequestOverLoopback)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);

} // namespace ferrow
