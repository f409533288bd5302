/*
 * Signs requests with HMAC-SHA1 and writes the date text that the signature covers. CalcSignature
 * digests the body and passes on to CalcSignatureFromDigest, which has BuildCanonicalString lay
 * out the request, runs that text through one HMACContext and encodes the result in Base64. An
 * HMACContext drives two SHA1Contexts and needs Init, Update and Final in that order. The
 * signature holds only for the header and parameter maps as passed, so "Date" and the signed
 * headers must be in place before signing and stay unchanged afterwards.
 */
#include "plugin/flusher/zaq/ZAQSignature.h"

#include <locale.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>
#include <string_view>

#include "app_config/AppConfig.h"
#include "common/HashUtil.h"
#include "common/TimeUtil.h"
#include "common/http/HttpConstant.h"
#include "plugin/flusher/zaq/ZAQConstants.h"

namespace ferrow {

namespace {

// SHA-1's input block in bytes; HMAC brings every key to this length.
constexpr size_t kHmacBlockSize = 64;
const std::string kDateFormat = "%a, %d %b %Y %H:%M:%S GMT";

// The POSIX locale for the date text: day and month names must be the English ones
// the service parses, whatever locale the process runs in.
locale_t PosixTimeLocale() {
    // Created once, on the first call, and kept for the life of the process. A failed newlocale
    // leaves 0 here, which GetDateString checks before using it.
    static const locale_t sLocale = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    return sLocale;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// A new context is already reset, so Update may follow at once.
SHA1Context::SHA1Context() : mCtx(EVP_MD_CTX_new()) {
    if (mCtx == nullptr) {
        throw std::bad_alloc();
    }
    Reset();
}

SHA1Context::~SHA1Context() {
    EVP_MD_CTX_free(mCtx);
}

void SHA1Context::Reset() {
    EVP_DigestInit_ex(mCtx, EVP_sha1(), nullptr);
}

void SHA1Context::Update(const void* data, size_t length) {
    EVP_DigestUpdate(mCtx, data, length);
}

// The array has exactly the 20 bytes SHA-1 writes, so the reported length is not needed.
Sha1Digest SHA1Context::Final() {
    Sha1Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(mCtx, digest.data(), &length);
    return digest;
}

// Both pads are absorbed here, so the message only has to follow in the inner hash. The key sits
// at the front of a zero-filled block: a 20-byte key leaves 44 zero bytes, which turn into 0x36 in
// the inner pad and 0x5c in the outer one. A 65-byte key is first hashed to 20 bytes and then
// padded the same way. Calling Init again starts a new message.
void HMACContext::Init(const void* key, size_t keyLength) {
    mInner.Reset();
    mOuter.Reset();
    uint8_t block[kHmacBlockSize] = {0};
    if (keyLength > kHmacBlockSize) {
        SHA1Context keyHash;
        keyHash.Update(key, keyLength);
        const Sha1Digest digest = keyHash.Final();
        memcpy(block, digest.data(), digest.size());
    } else if (keyLength > 0) {
        // The length check above keeps memcpy from seeing a null key of length 0.
        memcpy(block, key, keyLength);
    }
    uint8_t pad[kHmacBlockSize];
    for (size_t i = 0; i < kHmacBlockSize; ++i) {
        pad[i] = block[i] ^ 0x36;
    }
    mInner.Update(pad, kHmacBlockSize);
    for (size_t i = 0; i < kHmacBlockSize; ++i) {
        pad[i] = block[i] ^ 0x5c;
    }
    mOuter.Update(pad, kHmacBlockSize);
}

void HMACContext::Update(const void* data, size_t length) {
    mInner.Update(data, length);
}

// The outer hash, which has held only its pad since Init, now takes the inner digest. Both
// contexts are finished afterwards, so the next message needs Init again.
Sha1Digest HMACContext::Final() {
    const Sha1Digest inner = mInner.Final();
    mOuter.Update(inner.data(), inner.size());
    return mOuter.Final();
}

std::string GetDateString(time_t now) {
    if (AppConfig::GetInstance()->GetEnableLogTimeAutoAdjust()) {
        now += GetTimeDelta();
    }
    // "GMT" is literal text in the format, so the fields must be broken down in UTC and not in
    // local time.
    struct tm utc {};
    gmtime_r(&now, &utc);
    char buffer[128];
    size_t length = 0;
    if (locale_t locale = PosixTimeLocale(); locale != static_cast<locale_t>(0)) {
        length = strftime_l(buffer, sizeof(buffer), kDateFormat.c_str(), &utc, locale);
    } else {
        length = strftime(buffer, sizeof(buffer), kDateFormat.c_str(), &utc);
    }
    return std::string(buffer, length);
}

std::string GetDateString() {
    return GetDateString(time(nullptr));
}

// For "GET", "/logstores", an empty digest, a "Date" of D and the parameters a=1 and b=2, the
// result is "GET\n\n\nD\n/logstores?a=1&b=2".
std::string BuildCanonicalString(const std::string& method,
                                 const std::string& resource,
                                 const std::map<std::string, std::string>& header,
                                 const std::map<std::string, std::string>& parameter,
                                 const std::string& bodyDigest) {
    // Signed headers under their signed names; the first to arrive in byte order keeps
    // a name, so "x-log-foo" wins over "x-zaq-foo".
    std::map<std::string, std::string_view> signedHeaders;
    size_t headerBytes = 0;
    for (const auto& [name, value] : header) {
        std::string signedName;
        if (StartsWith(name, ZAQ_HEADER_PREFIX)) {
            signedName.reserve(LOG_HEADER_PREFIX.size() + name.size() - ZAQ_HEADER_PREFIX.size());
            signedName.append(LOG_HEADER_PREFIX).append(name, ZAQ_HEADER_PREFIX.size());
        } else if (StartsWith(name, LOG_HEADER_PREFIX) || StartsWith(name, VUNT_HEADER_PREFIX)) {
            signedName = name;
        } else {
            // "Content-Type" and "Date" are passed over here too; they have fixed lines of their
            // own below.
            continue;
        }
        // The 2 counts the colon and the newline.
        headerBytes += signedName.size() + value.size() + 2;
        // The views point into the caller's header map, which outlives this function's use of
        // them.
        signedHeaders.emplace(std::move(signedName), value);
    }

    auto contentType = header.find(CONTENT_TYPE);
    auto date = header.find(DATE);
    std::string canonical;
    canonical.reserve(method.size() + bodyDigest.size() + 64 + headerBytes + resource.size() + 64);
    canonical.append(method).append("\n");
    canonical.append(bodyDigest).append("\n");
    if (contentType != header.end()) {
        canonical.append(contentType->second);
    }
    // Written even without a content type, as is the one after the date, so that a missing header
    // leaves an empty line and the later fields keep their places.
    canonical.append("\n");
    if (date != header.end()) {
        canonical.append(date->second);
    }
    canonical.append("\n");
    // Sorted by signed name, so a renamed header stands where its new name belongs.
    for (const auto& [name, value] : signedHeaders) {
        canonical.append(name).append(":").append(value).append("\n");
    }
    canonical.append(resource);
    if (!parameter.empty()) {
        char separator = '?';
        // Parameters come in the map's key order and unescaped.
        for (const auto& [key, value] : parameter) {
            canonical.push_back(separator);
            canonical.append(key).append("=").append(value);
            separator = '&';
        }
    }
    return canonical;
}

std::string CalcSignatureFromDigest(const std::string& method,
                                    const std::string& resource,
                                    const std::map<std::string, std::string>& header,
                                    const std::map<std::string, std::string>& parameter,
                                    const std::string& bodyDigest,
                                    const std::string& secret) {
    const std::string canonical = BuildCanonicalString(method, resource, header, parameter, bodyDigest);
    HMACContext hmac;
    hmac.Init(secret.data(), secret.size());
    hmac.Update(canonical.data(), canonical.size());
    const Sha1Digest digest = hmac.Final();
    // The digest is binary and may hold zero bytes, so its length is passed explicitly.
    return Base64Enconde(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string CalcSignature(const std::string& method,
                          const std::string& resource,
                          const std::map<std::string, std::string>& header,
                          const std::map<std::string, std::string>& parameter,
                          const std::string& body,
                          const std::string& secret) {
    // An empty body signs an empty digest line, not the MD5 of empty input.
    return CalcSignatureFromDigest(
        method, resource, header, parameter, body.empty() ? std::string() : CalculateMD5(body), secret);
}

} // namespace ferrow
