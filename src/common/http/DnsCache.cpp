/*
 * Keeps resolved IPv4 text per host in one map behind one mutex, emptied as a whole when its time
 * to live runs out. GetIPFromCache only reads or empties the map and UpdateHostInCache fills it,
 * so a caller asks the first and, on false, the second. The resolver runs with the mutex held: a
 * slow name holds up every other lookup, and a resolver must not call back into the same cache.
 */
#include "common/http/DnsCache.h"

#include <arpa/inet.h>
#include <gflags/gflags.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

DEFINE_int32(dns_cache_ttl_sec, 600, "");

namespace ferrow {

namespace {

bool IsDigitsAndDots(const char* s) {
    for (; *s != '\0'; ++s) {
        if (!((*s >= '0' && *s <= '9') || *s == '.')) {
            return false;
        }
    }
    return true;
}

std::string DottedText(in_addr addr) {
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &addr, buf, sizeof(buf)) != nullptr ? std::string(buf) : std::string();
}

// A refresh of a name tried this recently is left to the request that tried it.
constexpr int32_t kRetryGuardSec = 2;

} // namespace

DnsCache* DnsCache::GetInstance() {
    // Never destroyed: sender threads may still build handles while the process exits.
    static DnsCache* sInstance = new DnsCache();
    return sInstance;
}

// mClock must be set before mUpdateTime calls it, which the order of the members in the class
// ensures.
DnsCache::DnsCache(Resolver resolver, Clock clock)
    : mResolver(resolver ? std::move(resolver) : Resolver(&DnsCache::ParseHost)),
      mClock(clock ? std::move(clock) : Clock([] { return static_cast<int32_t>(time(nullptr)); })),
      mUpdateTime(mClock()),
      mTtlSec(FLAGS_dns_cache_ttl_sec) {
}

void DnsCache::SetResolver(Resolver resolver) {
    std::lock_guard<std::mutex> lock(mMutex);
    mResolver = resolver ? std::move(resolver) : Resolver(&DnsCache::ParseHost);
}

bool DnsCache::GetIPFromCache(const std::string& host, std::string& address) {
    std::lock_guard<std::mutex> lock(mMutex);
    int32_t now = mClock();
    if (now - mUpdateTime < mTtlSec) {
        auto it = mEntries.find(host);
        if (it == mEntries.end()) {
            return false;
        }
        address = it->second.mAddress;
        return true;
    }
    // Entries share one expiry, whatever their age: with 600 s, a name added 590 s after the last
    // emptying is served for 10 s more.
    mEntries.clear();
    mUpdateTime = now;
    return false;
}

bool DnsCache::UpdateHostInCache(const std::string& host, std::string& address) {
    int32_t now = mClock();
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(host);
    // After an attempt at second 100, calls up to second 102 return here with `address` untouched;
    // at 103 the name is resolved again.
    if (it != mEntries.end() && now - it->second.mLastAttempt <= kRetryGuardSec) {
        return false;
    }
    std::string resolved;
    if (mResolver(host.c_str(), resolved)) {
        Entry& entry = mEntries[host];
        entry.mAddress = resolved;
        entry.mLastAttempt = now;
        address = std::move(resolved);
        return true;
    }
    // A first failure stores the name as its own address, so that lookups are answered without
    // another resolution; a later failure keeps the text already stored and moves only the attempt
    // time.
    if (it == mEntries.end()) {
        mEntries.emplace(host, Entry{host, now});
    } else {
        it->second.mLastAttempt = now;
    }
    return false;
}

bool DnsCache::ParseHost(const char* host, std::string& address) {
    if (host == nullptr || host[0] == '\0') {
        address = "0.0.0.0";
        return true;
    }
    if (IsDigitsAndDots(host)) {
        in_addr_t value = inet_addr(host);
        if (value == INADDR_NONE) {
            return false;
        }
        in_addr addr{};
        addr.s_addr = value;
        address = DottedText(addr);
        return !address.empty();
    }
    // ERANGE means the buffer was too small, so the tries use 2048, 8192 and 32768 bytes. The
    // address list lies in `buf`, hence the copy before it goes out of scope.
    size_t bufSize = 2048;
    for (int attempt = 0; attempt < 3; ++attempt, bufSize *= 4) {
        std::vector<char> buf(bufSize);
        hostent entry{};
        hostent* result = nullptr;
        int herr = 0;
        int rc = gethostbyname_r(host, &entry, buf.data(), buf.size(), &result, &herr);
        if (rc == ERANGE) {
            continue;
        }
        if (rc != 0 || result == nullptr || result->h_addrtype != AF_INET || result->h_addr_list == nullptr
            || result->h_addr_list[0] == nullptr) {
            return false;
        }
        in_addr addr{};
        memcpy(&addr, result->h_addr_list[0], sizeof(addr));
        address = DottedText(addr);
        return !address.empty();
    }
    return false;
}

} // namespace ferrow
