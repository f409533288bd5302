/*
 * Drives a DNS cache with a table-backed resolver and a hand-set clock, so the caching tests need
 * neither a network nor real waiting. UpdateHostInCache is the call that resolves and stores,
 * while GetIPFromCache reads what is stored. The tests advance the clock between these calls to
 * cross the retry guard and the time to live, then compare resolver call counts to tell a cached
 * answer from a fresh one. The ParseHost cases use neither the fake resolver nor the clock.
 */
#include "common/http/DnsCache.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace ferrow {

namespace {

// A resolver that answers from a table and counts its calls, and a settable clock.
struct FakeDns {
    std::map<std::string, std::string> table;
    std::map<std::string, int> calls;
    int32_t now = 1000000;

    // The flag override lasts until this function returns, so the cache has to pick up its time to
    // live while it is constructed. Both callbacks capture this object by pointer, hence the tests
    // declare FakeDns before the cache and it is destroyed after it.
    std::unique_ptr<DnsCache> MakeCache(int32_t ttl) {
        gflags::FlagSaver saver;
        FLAGS_dns_cache_ttl_sec = ttl;
        return std::make_unique<DnsCache>(
            [this](const char* host, std::string& address) {
                // Counted before the lookup, so failed resolutions show up in the count too.
                ++calls[host];
                auto it = table.find(host);
                if (it == table.end()) {
                    return false;
                }
                address = it->second;
                return true;
            },
            [this] { return now; });
    }
};

} // namespace

TEST(DnsCacheTest, ResolvesOnceAndServesFromTheCache) {
    FakeDns dns;
    dns.table["svc"] = "10.1.2.3";
    auto cache = dns.MakeCache(600);
    std::string address;
    EXPECT_FALSE(cache->GetIPFromCache("svc", address));
    EXPECT_TRUE(cache->UpdateHostInCache("svc", address));
    EXPECT_EQ("10.1.2.3", address);
    // 100 seconds is well within the 600 second lifetime, so the entry must still be there and the
    // call count must stay at 1.
    dns.now += 100;
    address.clear();
    EXPECT_TRUE(cache->GetIPFromCache("svc", address));
    EXPECT_EQ("10.1.2.3", address);
    EXPECT_EQ(1, dns.calls["svc"]);
}

TEST(DnsCacheTest, RecentAttemptIsNotRepeated) {
    struct Case {
        const char* name;
        int32_t secondsLater;
        bool resolvesAgain;
    };
    // The guard ends between two and three seconds after the last attempt: at 2 the resolver is
    // not asked, at 3 it is.
    const Case cases[] = {
        {"same second", 0, false},
        {"two seconds later", 2, false},
        {"three seconds later", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDns dns;
        dns.table["svc"] = "10.0.0.9";
        auto cache = dns.MakeCache(600);
        std::string address;
        EXPECT_TRUE(cache->UpdateHostInCache("svc", address));
        dns.now += c.secondsLater;
        // Cleared so that a suppressed attempt can be seen to leave the address unwritten,
        // although the cache does hold 10.0.0.9.
        address.clear();
        EXPECT_EQ(c.resolvesAgain, cache->UpdateHostInCache("svc", address));
        EXPECT_EQ(c.resolvesAgain ? 2 : 1, dns.calls["svc"]);
        EXPECT_EQ(c.resolvesAgain ? "10.0.0.9" : "", address);
    }
}

TEST(DnsCacheTest, FailedFirstResolutionCachesTheNameItself) {
    FakeDns dns;
    auto cache = dns.MakeCache(600);
    std::string address;
    EXPECT_FALSE(cache->UpdateHostInCache("nowhere", address));
    // The failed lookup stored the host name as its own address, so this read succeeds even though
    // nothing was resolved.
    EXPECT_TRUE(cache->GetIPFromCache("nowhere", address));
    EXPECT_EQ("nowhere", address);

    // A later failure keeps the address that an earlier success stored.
    dns.table["flaky"] = "10.9.9.9";
    EXPECT_TRUE(cache->UpdateHostInCache("flaky", address));
    dns.table.erase("flaky");
    // Five seconds is past the guard, so the next update really reaches the resolver, which no
    // longer knows the name.
    dns.now += 5;
    EXPECT_FALSE(cache->UpdateHostInCache("flaky", address));
    address.clear();
    EXPECT_TRUE(cache->GetIPFromCache("flaky", address));
    EXPECT_EQ("10.9.9.9", address);
    // ... and the failure counts as an attempt for the guard.
    dns.now += 1;
    // This is six seconds after the success but one second after the failure. A guard that counted
    // from the last success would let a third call through; the count of 2 shows that it counts
    // from the last attempt.
    EXPECT_FALSE(cache->UpdateHostInCache("flaky", address));
    EXPECT_EQ(2, dns.calls["flaky"]);
}

TEST(DnsCacheTest, TimeToLiveEmptiesTheWholeCache) {
    FakeDns dns;
    dns.table["a"] = "10.0.0.1";
    dns.table["b"] = "10.0.0.2";
    auto cache = dns.MakeCache(60);
    std::string address;
    EXPECT_TRUE(cache->UpdateHostInCache("a", address));
    dns.now += 59;
    EXPECT_TRUE(cache->UpdateHostInCache("b", address)); // resolved a second before the end
    EXPECT_TRUE(cache->GetIPFromCache("b", address));
    // Now 60 seconds have passed since the start, and b goes although it is one second old: the
    // lifetime belongs to the cache as a whole, not to an entry.
    dns.now += 1;
    EXPECT_FALSE(cache->GetIPFromCache("b", address));
    EXPECT_FALSE(cache->GetIPFromCache("a", address));
    // The emptying restarts the period.
    EXPECT_TRUE(cache->UpdateHostInCache("a", address));
    // 119 seconds after the start but 59 after the emptying, so a is still served.
    dns.now += 59;
    EXPECT_TRUE(cache->GetIPFromCache("a", address));
}

TEST(DnsCacheTest, ParseHostCases) {
    struct Case {
        const char* name;
        const char* host;
        bool ok;
        const char* address;
    };
    const Case cases[] = {
        {"dotted address", "10.0.0.1", true, "10.0.0.1"},
        {"octal octet read as inet_addr reads it", "010.0.0.1", true, "8.0.0.1"},
        {"broadcast is indistinguishable from an error", "255.255.255.255", false, ""},
        {"short form", "127.1", true, "127.0.0.1"},
        {"digits and dots that are no address", "1.2.3.4.5", false, ""},
        {"empty text", "", true, "0.0.0.0"},
        {"null", nullptr, true, "0.0.0.0"},
        {"name from the hosts file", "localhost", true, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string address;
        EXPECT_EQ(c.ok, DnsCache::ParseHost(c.host, address));
        EXPECT_EQ(c.address, address);
    }
}

} // namespace ferrow
