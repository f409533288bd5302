/*
 * Times the lookup of a host that UpdateHostInCache has put in the cache beforehand, with a
 * resolver that returns a fixed address so that no network query is made.
 */
#include <benchmark/benchmark.h>

#include "common/http/DnsCache.h"

namespace ferrow {

static void BM_DnsCacheHit(benchmark::State& state) {
    DnsCache cache([](const char*, std::string& address) {
        address = "10.1.2.3";
        return true;
    });
    const std::string host = "cn-region-intranet.log.example.com";
    std::string address;
    cache.UpdateHostInCache(host, address);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.GetIPFromCache(host, address));
    }
}
BENCHMARK(BM_DnsCacheHit);

} // namespace ferrow
