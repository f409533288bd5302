/*
 * Checks request signing from the bottom up: SHA-1 and HMAC-SHA1 against standard digests, then
 * the canonical string, then the signature made from it, and last the date text that goes into the
 * signed headers. The helpers turn binary digests into hex so that they can be compared with
 * literals. The date test changes process-wide state, namely the time zone, the LC_TIME locale and
 * the service clock offset, so its steps depend on their order and on being undone.
 */
#include "plugin/flusher/zaq/ZAQSignature.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common/HashUtil.h"
#include "common/TimeUtil.h"
#include "test/plugin/flusher/zaq/ZaqTestSettings.h"
#include "test/support/ScopedTimeZone.h"

namespace ferrow {

namespace {

using namespace std::string_literals;
using Header = std::map<std::string, std::string>;

std::string Hex(const Sha1Digest& digest) {
    std::string out;
    // Two hex digits and the terminating zero. The padding in the format keeps leading zeros, so
    // the byte 0x0b gives "0b" and a digest always has 40 characters.
    char byte[3];
    for (uint8_t b : digest) {
        snprintf(byte, sizeof(byte), "%02x", b);
        out += byte;
    }
    return out;
}

std::string Sha1Hex(const std::string& data) {
    SHA1Context sha;
    sha.Update(data.data(), data.size());
    return Hex(sha.Final());
}

std::string HmacHex(const std::string& key, const std::string& data) {
    HMACContext hmac;
    // The key has to go in before any data, because HMAC starts its inner hash with the padded
    // key.
    hmac.Init(key.data(), key.size());
    hmac.Update(data.data(), data.size());
    return Hex(hmac.Final());
}

// 14 Dec 2026 14:00:00 UTC, a Monday.
constexpr time_t kMonday = 1797256800;

// The process's LC_TIME for the lifetime of the object; Ok() tells whether the locale
// is installed.
class ScopedTimeLocale {
public:
    // Calling setlocale with a null name only queries the current locale. The result is copied
    // into a string before the constructor body changes the locale, since a later setlocale call
    // may overwrite the returned text.
    explicit ScopedTimeLocale(const char* name) : mPrevious(setlocale(LC_TIME, nullptr)) {
        mOk = setlocale(LC_TIME, name) != nullptr;
    }
    // If the requested locale was not installed, nothing was changed and this sets the same locale
    // again.
    ~ScopedTimeLocale() { setlocale(LC_TIME, mPrevious.c_str()); }
    bool Ok() const { return mOk; }

private:
    std::string mPrevious;
    bool mOk = false;
};

} // namespace

TEST(ZAQSignatureTest, Sha1GivesTheStandardDigests) {
    struct Case {
        const char* name;
        std::string data;
        const char* digest;
    } cases[] = {
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
         "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {"a million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.digest, Sha1Hex(c.data));
        // Fed in pieces that straddle the 64-byte blocks, after a reset of a used context.
        SHA1Context sha;
        // Leaves four bytes pending in the context, which Reset() must drop or the digest below
        // would differ.
        sha.Update("junk", 4);
        sha.Reset();
        // With 37-byte pieces the 112-byte message is fed as 37, 37, 37 and 1 bytes, and the
        // second piece crosses the block boundary at 64. The minimum trims the last piece. For the
        // empty message the loop does not run, and Final() follows Reset() directly.
        for (size_t pos = 0; pos < c.data.size(); pos += 37) {
            sha.Update(c.data.data() + pos, std::min<size_t>(37, c.data.size() - pos));
        }
        EXPECT_EQ(c.digest, Hex(sha.Final()));
    }
}

TEST(ZAQSignatureTest, HmacSha1GivesTheStandardDigests) {
    std::string counting;
    // Builds the 25-byte key of the fourth case, the bytes 0x01 to 0x19 in order.
    for (int i = 1; i <= 25; ++i) {
        counting.push_back(static_cast<char>(i));
    }
    struct Case {
        const char* name;
        std::string key;
        std::string data;
        const char* digest;
    } cases[] = {
        {"20-byte key", std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"4-byte key", "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"20-byte key, 50 bytes of data", std::string(20, '\xaa'), std::string(50, '\xdd'),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"25-byte key", counting, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {"80-byte key", std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"80-byte key, 73 bytes of data", std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    // The cases cover both ways a key is used. Keys of up to 64 bytes, SHA-1's block size, are
    // padded with zeros, while the 80-byte keys are first hashed down to 20 bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.digest, HmacHex(c.key, c.data));
    }
}

TEST(ZAQSignatureTest, CanonicalStringOfALogstoreWrite) {
    // The s suffix keeps the leading zero byte, giving 13 bytes. Built from a plain literal, the
    // string would end at that zero and be empty.
    const std::string body = "\x00\x01 body bytes"s;
    const Header header = {
        {"Content-Type", "application/x-protobuf"},
        {"Date", "Mon, 14 Dec 2026 14:00:00 GMT"},
        {"x-log-apiversion", "0.6.0"},
        {"x-log-bodyrawsize", "1024"},
        {"x-log-compresstype", "lz4"},
        {"x-log-signaturemethod", "hmac-sha1"},
        {"Host", "proj.zaq.test"},
        {"User-Agent", "quenlo/test"},
        {"Content-Length", std::to_string(body.size())},
        {"Content-MD5", CalculateMD5(body)},
    };
    // The lines are the method, the body digest, the content type, the date, the signed x-log-
    // headers in key order, and the resource without a newline at the end. Host, User-Agent and
    // Content-Length are in the header map but do not appear here.
    const std::string canonical = "POST\n"
                                  "CD0DDCE9F608E9CE2083555D97ACEE9F\n"
                                  "application/x-protobuf\n"
                                  "Mon, 14 Dec 2026 14:00:00 GMT\n"
                                  "x-log-apiversion:0.6.0\n"
                                  "x-log-bodyrawsize:1024\n"
                                  "x-log-compresstype:lz4\n"
                                  "x-log-signaturemethod:hmac-sha1\n"
                                  "/logstores/app/shards/lb";
    EXPECT_EQ(canonical, BuildCanonicalString("POST", "/logstores/app/shards/lb", header, {}, CalculateMD5(body)));
    // The expected signature was computed apart from this code.
    EXPECT_EQ("7UBjhlkDWkO0MHCngWbtgNeQ9ek=",
              CalcSignature("POST", "/logstores/app/shards/lb", header, {}, body, "test-secret"));
    // Signing from the body and signing from its ready-made MD5 text must agree, so a caller that
    // already has the digest need not hash the body again.
    EXPECT_EQ(CalcSignature("POST", "/logstores/app/shards/lb", header, {}, body, "test-secret"),
              CalcSignatureFromDigest("POST", "/logstores/app/shards/lb", header, {}, CalculateMD5(body),
                                      "test-secret"));
}

TEST(ZAQSignatureTest, CanonicalStringEdgeCases) {
    const Header base = {{"Content-Type", "application/x-protobuf"}, {"Date", "D"}};
    struct Case {
        const char* name;
        Header header;
        std::map<std::string, std::string> parameter;
        std::string body;
        // A missing digest, type or date still leaves its empty line, hence the four newlines
        // after POST in many cases. Renaming comes before sorting: x-zaq-c would sort after
        // x-vunt-b, but as x-log-c it comes first.
        std::string canonical;
    } cases[] = {
        {"empty body: empty digest line", base, {}, "", "POST\n\napplication/x-protobuf\nD\n/r"},
        {"no Content-Type", {{"Date", "D"}}, {}, "b", "POST\n" + CalculateMD5("b") + "\n\nD\n/r"},
        {"no Date", {{"Content-Type", "T"}}, {}, "", "POST\n\nT\n\n/r"},
        {"x-zaq- alone is signed as x-log-", {{"x-zaq-a", "1"}}, {}, "", "POST\n\n\n\nx-log-a:1\n/r"},
        {"x-log- beats x-zaq- of the same name", {{"x-zaq-a", "1"}, {"x-log-a", "2"}}, {}, "",
         "POST\n\n\n\nx-log-a:2\n/r"},
        {"x-vunt- in byte order among the signed", {{"x-vunt-b", "3"}, {"x-log-z", "9"}, {"x-zaq-c", "4"}}, {}, "",
         "POST\n\n\n\nx-log-c:4\nx-log-z:9\nx-vunt-b:3\n/r"},
        {"other letter case and other names unsigned",
         {{"X-Log-Case", "1"}, {"Host", "h"}, {"Content-MD5", "m"}, {"User-Agent", "u"}, {"Content-Length", "0"}},
         {},
         "",
         "POST\n\n\n\n/r"},
        {"values copied untrimmed", {{"x-log-v", " a b "}}, {}, "", "POST\n\n\n\nx-log-v: a b \n/r"},
        {"parameters in key order, raw", {}, {{"seqid", "7"}, {"key", "ab"}}, "", "POST\n\n\n\n/r?key=ab&seqid=7"},
        {"unencoded parameter value", {}, {{"key", "a b/c"}}, "", "POST\n\n\n\n/r?key=a b/c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty body is signed with an empty digest line, not with the MD5 of zero bytes, which
        // would be 32 hex digits.
        const std::string digest = c.body.empty() ? "" : CalculateMD5(c.body);
        EXPECT_EQ(c.canonical, BuildCanonicalString("POST", "/r", c.header, c.parameter, digest));
        const std::string signature = CalcSignature("POST", "/r", c.header, c.parameter, c.body, "secret");
        // An HMAC-SHA1 result has 20 bytes. Base64 turns them into 7 groups of 4 characters, 28 in
        // all, and the last group holds only 2 bytes, so it ends in one equals sign.
        EXPECT_EQ(28u, signature.size());
        EXPECT_EQ('=', signature.back());
    }
}

TEST(ZAQSignatureTest, SecretsLongerThanABlockSignLikeTheirDigest) {
    const Header header = {{"Date", "D"}, {"x-log-a", "1"}};
    // 65 is the first length past the 64-byte block, where HMAC replaces the key by its SHA-1
    // digest. Signing with that digest as the secret must therefore give the same signature.
    for (size_t length : {65u, 80u, 200u}) {
        SCOPED_TRACE(length);
        const std::string secret(length, 's');
        SHA1Context sha;
        sha.Update(secret.data(), secret.size());
        const Sha1Digest digest = sha.Final();
        // The digest is binary, so its size is passed along; a zero byte in it must not cut the
        // secret short.
        const std::string digestSecret(reinterpret_cast<const char*>(digest.data()), digest.size());
        EXPECT_EQ(CalcSignature("POST", "/r", header, {}, "body", digestSecret),
                  CalcSignature("POST", "/r", header, {}, "body", secret));
    }
    // The two sides of the boundary: 64 bytes are used as they stand, 65 are hashed first.
    EXPECT_NE(CalcSignature("POST", "/r", header, {}, "body", std::string(64, 's')),
              CalcSignature("POST", "/r", header, {}, "body", std::string(65, 's')));
    EXPECT_EQ(28u, CalcSignature("POST", "/r", header, {}, "body", "").size()) << "an empty secret is a key too";
}

TEST(ZAQSignatureTest, DateTextIsUtcEnglishAndFollowsTheServiceClockWhenAsked) {
    test::ZaqSettings settings;
    // In POSIX notation this is a zone 8 hours ahead of UTC. A date formatted in local time would
    // read 22:00 instead of 14:00 and fail the checks below.
    test::ScopedTimeZone zone("CST-8");
    ScopedTimeLocale german("de_DE.UTF-8");
    if (!german.Ok()) {
        // Skips before the clock offset or the auto-adjust setting is touched, so nothing of these
        // has to be undone.
        GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (scripts/install-deps.sh generates it)";
    }
    {
        // The locale is really in force: the process's own formatting is German.
        char day[16];
        struct tm utc {};
        gmtime_r(&kMonday, &utc);
        // A return value of 0 would mean that the text did not fit and the buffer content is
        // undefined, so this is checked before the comparison.
        ASSERT_GT(strftime(day, sizeof(day), "%a", &utc), 0u);
        // With English day names still in force, the checks below would pass even for a formatter
        // that follows the locale, and prove nothing about it.
        ASSERT_STRNE("Mon", day);
    }
    // A clock offset of exactly +30 s, however the seconds tick meanwhile.
    do {
        // The offset is the given time minus the current time. If the second changes between the
        // two clock readings, the result is 29 and not 30, so the loop repeats until it is exact.
        UpdateTimeDelta(time(nullptr) + 30);
    } while (GetTimeDelta() != 30);

    settings.SetTimeAutoAdjust(false);
    EXPECT_EQ("Mon, 14 Dec 2026 14:00:00 GMT", GetDateString(kMonday)) << "the offset is ignored";
    settings.SetTimeAutoAdjust(true);
    // The offset is now added: 14:00:00 plus 30 seconds.
    EXPECT_EQ("Mon, 14 Dec 2026 14:00:30 GMT", GetDateString(kMonday));
    // 18 days on from the Monday, less 14 hours and 1 second, is 31 Dec 2026 23:59:59. The 30
    // seconds carry it over to 00:00:29 on 1 January, so the offset must be applied before the
    // weekday, month and year are worked out.
    EXPECT_EQ("Fri, 01 Jan 2027 00:00:29 GMT", GetDateString(kMonday + 18 * 86400 - 14 * 3600 - 1))
        << "two-digit day of the month";
    // The offset outlives the test's local objects, so it is brought back to about zero here.
    UpdateTimeDelta(time(nullptr));
    settings.SetTimeAutoAdjust(false);

    // The current time in the same form.
    const time_t before = time(nullptr);
    const std::string now = GetDateString();
    const time_t after = time(nullptr);
    EXPECT_TRUE(now == GetDateString(before) || now == GetDateString(after)) << now;
}

} // namespace ferrow
