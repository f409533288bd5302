/*
 * Measures building and freeing a curl easy handle for a POST with a 64 KiB body; the request is
 * never performed. One handle is made and dropped before the loop with the same arguments, so
 * first-call work for the host falls outside the timing. The header map and body are also built
 * once, beforehand.
 */
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "common/http/Curl.h"

namespace ferrow {

// Handle preparation of a typical log-service request whose host the DNS cache
// already holds: what every request pays before libcurl does any I/O.
static void BM_CreateCurlHandlerCachedHost(benchmark::State& state) {
    const std::map<std::string, std::string> header = {
        {"Content-Type", "application/x-protobuf"},
        {"x-log-apiversion", "0.6.0"},
        {"x-log-bodyrawsize", "1048576"},
        {"x-log-compresstype", "lz4"},
        {"Authorization", "LOG key:signature0123456789abcdef"},
    };
    const std::string body(64 * 1024, 'x');
    HttpResponse response;
    curl_slist* headers = nullptr;
    std::optional<CurlTLS> tls;
    std::optional<CurlSocket> socket;
    CURL* warm = CreateCurlHandler("POST", true, "localhost", 443, "/logstores/ls/shards/lb", "", header, body,
                                   response, headers, 15, true, "", false, tls, socket);
    curl_slist_free_all(headers);
    curl_easy_cleanup(warm);
    for (auto _ : state) {
        CURL* curl = CreateCurlHandler("POST", true, "localhost", 443, "/logstores/ls/shards/lb", "", header, body,
                                       response, headers, 15, true, "", false, tls, socket);
        benchmark::DoNotOptimize(curl);
        // curl_easy_cleanup does not free a header list, so each pass releases both. The figure
        // therefore includes the clean-up.
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
}
BENCHMARK(BM_CreateCurlHandlerCachedHost)->Unit(benchmark::kMicrosecond);

} // namespace ferrow
