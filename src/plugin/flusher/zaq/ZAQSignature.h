// Signing of requests to the log service: SHA-1 and HMAC-SHA1 contexts, the text of the
// "Date" header, and the Base64 HMAC-SHA1 signature over the canonical form of a
// request. Used by the request builders of ZAQClientManager.h; every function is
// re-entrant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>

struct evp_md_ctx_st;

namespace ferrow {

inline constexpr size_t kSha1DigestSize = 20;
using Sha1Digest = std::array<uint8_t, kSha1DigestSize>;

// A streaming SHA-1 (FIPS 180-4) on the TLS library's digest. Fed in pieces of any
// length between Reset and Final; Final leaves the context to be reset before reuse.
class SHA1Context {
public:
    SHA1Context();
    ~SHA1Context();
    SHA1Context(const SHA1Context&) = delete;
    SHA1Context& operator=(const SHA1Context&) = delete;

    void Reset();
    void Update(const void* data, size_t length);
    Sha1Digest Final();

private:
    evp_md_ctx_st* mCtx;
};

// HMAC-SHA1 (RFC 2104) with a key of any length: a key longer than the 64-byte block
// is replaced by its SHA-1.
class HMACContext {
public:
    HMACContext() = default;
    HMACContext(const HMACContext&) = delete;
    HMACContext& operator=(const HMACContext&) = delete;

    void Init(const void* key, size_t keyLength);
    void Update(const void* data, size_t length);
    Sha1Digest Final();

private:
    SHA1Context mInner;
    SHA1Context mOuter;
};

// The "Date" header text of the moment `now` (seconds since the epoch) in UTC,
// "Mon, 14 Dec 2026 14:00:00 GMT", in English whatever the process locale. With the
// agent setting enable_log_time_auto_adjust on, the service's clock offset is added.
std::string GetDateString(time_t now);
// The same for the current time.
std::string GetDateString();

// Base64 of HMAC-SHA1(secret, canonical string of the request): method, body digest,
// "Content-Type", "Date", the signed "x-log-"/"x-zaq-"/"x-vunt-" headers, resource
// path and raw parameters. Always 28 characters.
std::string CalcSignature(const std::string& method,
                          const std::string& resource,
                          const std::map<std::string, std::string>& header,
                          const std::map<std::string, std::string>& parameter,
                          const std::string& body,
                          const std::string& secret);
// The same from the body's digest (CalculateMD5 of it; empty for an empty body), for a
// builder that puts the same digest into "Content-MD5" and hashes the body only once.
std::string CalcSignatureFromDigest(const std::string& method,
                                    const std::string& resource,
                                    const std::map<std::string, std::string>& header,
                                    const std::map<std::string, std::string>& parameter,
                                    const std::string& bodyDigest,
                                    const std::string& secret);
// The canonical string itself, the message CalcSignatureFromDigest signs.
std::string BuildCanonicalString(const std::string& method,
                                 const std::string& resource,
                                 const std::map<std::string, std::string>& header,
                                 const std::map<std::string, std::string>& parameter,
                                 const std::string& bodyDigest);

} // namespace ferrow
