/*
 * Learns which key-exchange groups the host's OpenSSL would offer by starting a handshake against
 * memory buffers, capturing the ClientHello it writes and parsing the group list out of it. That
 * probe runs once and its result is shared by the two public getters: one gives the host's groups
 * for display, the other a colon-joined list with X25519 moved ahead of the NIST curves. Whenever
 * the probe or the reordering yields nothing, the list is an empty string, which means the host's
 * order stays.
 */
#include "common/http/TlsGroups.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "common/http/Curl.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

constexpr uint8_t kClientHello = 1;
constexpr size_t kSupportedGroupsExtension = 10;

bool IsNistCurve(uint16_t group) {
    return group == kTlsGroupSecp256r1 || group == kTlsGroupSecp384r1 || group == kTlsGroupSecp521r1;
}

struct OfferedGroups {
    std::vector<uint16_t> ids;
    // OpenSSL's name of each id; empty for one it does not name.
    std::vector<std::string> names;
};

void KeepClientHello(int writing, int, int contentType, const void* buf, size_t len, SSL*, void* hello) {
    // The callback sees every protocol message in both directions, so only a written handshake
    // message whose first byte is the ClientHello type is kept. It is copied because the buffer
    // belongs to OpenSSL and is valid only during the call.
    if (writing == 1 && contentType == SSL3_RT_HANDSHAKE && len > 0
        && static_cast<const uint8_t*>(buf)[0] == kClientHello) {
        static_cast<std::string*>(hello)->assign(static_cast<const char*>(buf), len);
    }
}

// What a client of the host's OpenSSL, configured as libcurl leaves it, puts in its
// hello: the host's configuration applies to every new context, and OpenSSL has no
// call that tells a client's own groups. The hello goes into memory, never out.
OfferedGroups ProbeOfferedGroups() {
    // libcurl's set-up loads OpenSSL's configuration, as for its own connections.
    InitCurlGlobal();
    OfferedGroups offered;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (ssl != nullptr && in != nullptr && out != nullptr) {
        // SSL_set_bio takes ownership of both BIOs. Clearing the pointers turns the BIO_free calls
        // below into no-ops; otherwise SSL_free would release the same BIOs a second time.
        SSL_set_bio(ssl, in, out);
        in = out = nullptr;
        std::string hello;
        SSL_set_msg_callback(ssl, KeepClientHello);
        SSL_set_msg_callback_arg(ssl, &hello);
        SSL_set_connect_state(ssl);
        // Writes the hello, then waits for an answer that never comes.
        SSL_do_handshake(ssl);
        offered.ids = ClientHelloGroups(hello);
        for (uint16_t id : offered.ids) {
            // The TLSEXT_nid_unknown bit marks the number as a raw TLS group id, so OpenSSL does
            // not read it as a NID.
            const char* name = SSL_group_to_name(ssl, static_cast<int>(TLSEXT_nid_unknown | id));
            offered.names.emplace_back(name != nullptr ? name : "");
        }
    }
    BIO_free(in);
    BIO_free(out);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    // The thread's OpenSSL errors are libcurl's to read after its own calls.
    ERR_clear_error();
    return offered;
}

// Both getters read this one cached result, so ids and names stay parallel: the name at an index
// belongs to the id at that index.
const OfferedGroups& HostOffer() {
    static const OfferedGroups sOffer = ProbeOfferedGroups();
    return sOffer;
}

std::string JoinGroupNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text.append(text.empty() ? "" : ":").append(name);
    }
    return text;
}

std::string BuildPreferredGroups() {
    const OfferedGroups& host = HostOffer();
    if (host.ids.empty()) {
        LOG_WARNING(sLogger, ("failed to read the tls groups of the host", "its own order stays"));
        return std::string();
    }
    std::vector<std::string> names;
    // An empty order, meaning nothing to move, skips the loop and ends at the empty-names return
    // below.
    for (uint16_t id : X25519AheadOfNistCurves(host.ids)) {
        const auto at = std::find(host.ids.begin(), host.ids.end(), id);
        const std::string& name = host.names[static_cast<size_t>(at - host.ids.begin())];
        if (name.empty()) {
            // A list without it would drop a group the host offers.
            return std::string();
        }
        names.push_back(name);
    }
    if (names.empty()) {
        return std::string();
    }
    const std::string list = JoinGroupNames(names);
    LOG_INFO(sLogger, ("tls key exchange", "X25519 ahead of the NIST curves")("host groups", JoinGroupNames(HostTlsGroups()))(
                          "offered groups", list));
    return list;
}

} // namespace

// With 0x0018, 0x001d, 0x0017 offered, nothing precedes the first NIST curve, so X25519 goes in
// first and the rest follow without it: 0x001d, 0x0018, 0x0017. Groups ahead of the first NIST
// curve keep their places.
std::vector<uint16_t> X25519AheadOfNistCurves(const std::vector<uint16_t>& offered) {
    const auto firstNist = std::find_if(offered.begin(), offered.end(), IsNistCurve);
    const auto x25519 = std::find(offered.begin(), offered.end(), kTlsGroupX25519);
    if (x25519 == offered.end() || firstNist == offered.end() || x25519 < firstNist) {
        return {};
    }
    std::vector<uint16_t> order(offered.begin(), firstNist);
    order.push_back(kTlsGroupX25519);
    std::copy_if(firstNist, offered.end(), std::back_inserter(order), [](uint16_t g) { return g != kTlsGroupX25519; });
    return order;
}

std::vector<uint16_t> ClientHelloGroups(const std::string& hello) {
    size_t pos = 0;
    bool ok = true;
    auto skip = [&](size_t n) {
        // The position never passes the end, so the subtraction cannot wrap. Once a skip fails,
        // every later skip and number fails too, which lets callers read several fields and check
        // once.
        if (!ok || hello.size() - pos < n) {
            ok = false;
            return;
        }
        pos += n;
    };
    // A big-endian number of `n` bytes; 0 once the message ran out.
    auto number = [&](size_t n) {
        const size_t at = pos;
        skip(n);
        size_t value = 0;
        for (size_t i = 0; ok && i < n; ++i) {
            value = value << 8 | static_cast<uint8_t>(hello[at + i]);
        }
        return ok ? value : 0;
    };
    if (number(1) != kClientHello) {
        return {};
    }
    const size_t messageLength = number(3);
    // The length must cover exactly what follows the four header bytes: a 204-byte hello has to
    // state 200.
    if (!ok || messageLength != hello.size() - pos) {
        return {};
    }
    skip(2 + 32); // version, random
    skip(number(1)); // session id
    skip(number(2)); // cipher suites
    skip(number(1)); // compression methods
    const size_t extensionsLength = number(2);
    if (!ok || extensionsLength != hello.size() - pos) {
        return {};
    }
    while (ok && pos < hello.size()) {
        const size_t type = number(2);
        const size_t length = number(2);
        if (type != kSupportedGroupsExtension) {
            skip(length);
            continue;
        }
        const size_t listLength = number(2);
        // The extension holds a two-byte list length and then two bytes per group, so three groups
        // give a list length of 6 and an extension length of 8.
        if (!ok || listLength + 2 != length || listLength % 2 != 0) {
            return {};
        }
        std::vector<uint16_t> groups;
        for (size_t i = 0; i < listLength / 2; ++i) {
            groups.push_back(static_cast<uint16_t>(number(2)));
        }
        return ok ? groups : std::vector<uint16_t>();
    }
    return {};
}

const std::vector<std::string>& HostTlsGroups() {
    static const std::vector<std::string> sNames = [] {
        const OfferedGroups& host = HostOffer();
        std::vector<std::string> names;
        for (size_t i = 0; i < host.ids.size(); ++i) {
            if (!host.names[i].empty()) {
                names.push_back(host.names[i]);
            } else {
                // Unlike the preferred list, this one keeps a group without a name, written as its
                // hex id; six characters and the terminator fit the buffer.
                char number[8];
                std::snprintf(number, sizeof(number), "0x%04x", host.ids[i]);
                names.emplace_back(number);
            }
        }
        return names;
    }();
    return sNames;
}

const std::string& PreferredTlsGroups() {
    static const std::string sGroups = BuildPreferredGroups();
    return sGroups;
}

} // namespace ferrow
