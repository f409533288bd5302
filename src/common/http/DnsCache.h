// Process-wide cache of host name -> IPv4 address, so that a burst of requests to one
// service resolves its name once per time to live. Consulted by CreateCurlHandler when
// host replacement is on; a failed resolution never fails a request (the caller keeps
// the host name and leaves resolution to libcurl).
#pragma once

#include <gflags/gflags_declare.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

DECLARE_int32(dns_cache_ttl_sec);

namespace ferrow {

class DnsCache {
public:
    // Resolves one host into dotted IPv4 text; false when it cannot.
    using Resolver = std::function<bool(const char* host, std::string& address)>;
    // Seconds since the epoch.
    using Clock = std::function<int32_t()>;

    static DnsCache* GetInstance();

    // The time to live is read from dns_cache_ttl_sec here, once. Defaults: ParseHost
    // and time().
    explicit DnsCache(Resolver resolver = nullptr, Clock clock = nullptr);
    DnsCache(const DnsCache&) = delete;
    DnsCache& operator=(const DnsCache&) = delete;

    // True with the cached text (an address, or the host itself after a failed first
    // resolution) while the time to live since the last emptying lasts; once it has
    // run out, the whole cache is emptied and the result is false.
    bool GetIPFromCache(const std::string& host, std::string& address);
    // Resolves `host` unless it was tried less than 3 s ago; true only with a freshly
    // resolved address. The resolution runs under the cache lock.
    bool UpdateHostInCache(const std::string& host, std::string& address);

    // Null or empty: 0.0.0.0. Digits and dots: read by inet_addr (so "010.0.0.1" is
    // 8.0.0.1; 255.255.255.255 fails). Otherwise gethostbyname_r; first IPv4 address.
    static bool ParseHost(const char* host, std::string& address);

    // Replaces the resolver of this instance (tests pin names to the loopback address).
    void SetResolver(Resolver resolver);

private:
    struct Entry {
        std::string mAddress;
        int32_t mLastAttempt = 0;
    };

    Resolver mResolver;
    Clock mClock;
    int32_t mUpdateTime;
    int32_t mTtlSec;
    std::mutex mMutex;
    std::map<std::string, Entry> mEntries;
};

} // namespace ferrow
