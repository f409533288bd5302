/*
 * Holds the digest, hash, Base64 and signature helpers to fixed outputs. MD5, FNV-1a and
 * MurmurHash3 are compared with known reference values, and Base64 output is decoded again by
 * OpenSSL. The signature tests sign a stored head with Sig, then ask whether a text or the start
 * of a file still begins with that head. Sig itself calls HashSignatureString, so those tests show
 * that the helpers agree with each other, while the stability test pins the actual value.
 */
#include "common/HashUtil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "test/support/TempDir.h"

namespace ferrow {

using test::TempDir;

namespace {

// Bytes 0..255 repeating with a stride, so every byte value and alignment shows up.
std::string PatternBytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // 131 is odd, so it shares no factor with 256 and any 256 consecutive bytes take each
        // value once. The sequence starts 7, 138, 13, the last being 269 modulo 256.
        s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    }
    return s;
}

uint64_t Sig(const std::string& text) {
    return HashSignatureString(text.data(), static_cast<int32_t>(text.size()));
}

// An independent decoder, so the round trip does not check the encoder against itself.
std::string OpenSslBase64Decode(const std::string& text) {
    // Four characters decode to three bytes; the extra three leave room beyond the exact result.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) {
        return "<invalid>";
    }
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they have to be cut off by hand.
    // "YQ==" returns 3 with two pad characters, which leaves the one byte "a".
    size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') {
        ++pad;
    }
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// The check used by the hash family's authors: hash keys {0}, {0,1}, ... {0..254} with
// seeds 256, 255, ..., hash the concatenated results with seed 0, take the first word.
template <typename Fn>
uint32_t MurmurVerification(Fn fn, size_t hashBytes) {
    uint8_t key[256];
    std::vector<uint8_t> hashes(hashBytes * 256);
    for (int i = 0; i < 256; ++i) {
        key[i] = static_cast<uint8_t>(i);
        // The length is i, so the byte just stored is not hashed until the next round. The first
        // call hashes an empty key with seed 256, the last one bytes 0..254 with seed 1. Results
        // are packed hashBytes apart, as the final hash runs over the whole buffer.
        fn(key, i, 256 - i, hashes.data() + i * hashBytes);
    }
    // Sixteen bytes hold the widest variant's result; the 32-bit variant fills the first four,
    // which are the ones read below.
    uint8_t final[16] = {0};
    fn(hashes.data(), static_cast<int32_t>(hashes.size()), 0, final);
    // Assembled from single bytes, lowest first, so the value does not depend on the byte order of
    // the host.
    return uint32_t(final[0]) | uint32_t(final[1]) << 8 | uint32_t(final[2]) << 16 | uint32_t(final[3]) << 24;
}

} // namespace

TEST(HashUtilTest, Md5Rfc1321Vectors) {
    struct Case {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(c.digest, CalculateMD5(c.input));
    }
    // The raw form writes 16 bytes instead of hex text. The "abc" digest above begins with 90 and
    // ends with 72, which also shows the byte order.
    uint8_t digest[16];
    Md5Digest(reinterpret_cast<const uint8_t*>("abc"), 3, digest);
    EXPECT_EQ(0x90, digest[0]);
    EXPECT_EQ(0x72, digest[15]);
}

// FNV-1a XORs a byte into the hash and then multiplies, so a char that is sign-extended would flip
// the upper bits as well. The "\xff" row catches this on platforms where char is signed.
TEST(HashUtilTest, StringHashesReferenceValues) {
    struct Case {
        const char* name;
        std::string input;
        uint64_t fnv;
    } cases[] = {
        {"empty gives the offset basis", "", 0xcbf29ce484222325ULL},
        {"a", "a", 0xaf63dc4c8601ec8cULL},
        {"foobar", "foobar", 0x85944171f73967e8ULL},
        {"0xFF is 255, not -1", "\xff", 0xaf64724c8602eb6eULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fnv, HashString(c.input));
    }

    // Seed and value are added before mixing: the all-ones seed plus 1 wraps to 0, so the third
    // row must give the same result as the first.
    struct CombineCase {
        const char* name;
        uint64_t seed, value, result;
    } combines[] = {
        {"zero", 0, 0, 0xa55db391e20904c2ULL},
        {"mixed", 0x12345678, 0xdeadbeefcafebabeULL, 0x9d10baaa4e84281dULL},
        {"sum wraps modulo 2^64", ~0ULL, 1, 0xa55db391e20904c2ULL},
    };
    for (const CombineCase& c : combines) {
        SCOPED_TRACE(c.name);
        uint64_t seed = c.seed;
        HashCombine(seed, c.value);
        EXPECT_EQ(c.result, seed);
    }
    // The seed is updated in place, so the three calls form a chain in which each starts from the
    // result of the one before.
    uint64_t seed = 0;
    for (uint64_t v : {1, 2, 3}) {
        HashCombine(seed, v);
    }
    EXPECT_EQ(0x883efb5f30c0424cULL, seed);
}

TEST(HashUtilTest, MurmurHash3ReferenceValues) {
    EXPECT_EQ(0xB0F57EE3u, MurmurVerification(MurmurHash3_x86_32, 4));
    EXPECT_EQ(0xB3ECE62Au, MurmurVerification(MurmurHash3_x86_128, 16));
    EXPECT_EQ(0x6384BA69u, MurmurVerification(MurmurHash3_x64_128, 16));

    struct Case {
        const char* input;
        uint32_t seed;
        uint32_t x86_32;
    } cases[] = {
        {"", 0, 0},
        {"", 1, 0x514E28B7},
        {"", 0xffffffff, 0x81F16F39},
        {"hello", 0, 0x248BFA47},
        {"The quick brown fox jumps over the lazy dog", 0, 0x2E4FF723},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        uint32_t h = 0;
        MurmurHash3_x86_32(c.input, static_cast<int32_t>(strlen(c.input)), c.seed, &h);
        EXPECT_EQ(c.x86_32, h);
    }
    const char* fox = "The quick brown fox jumps over the lazy dog";
    // The 128-bit result is read as two 64-bit words in host order.
    uint64_t h128[2];
    MurmurHash3_x64_128(fox, static_cast<int32_t>(strlen(fox)), 0, h128);
    EXPECT_EQ(0xe34bbc7bbc071b6cULL, h128[0]);
    EXPECT_EQ(0x7a433ca9c49a9347ULL, h128[1]);
}

TEST(HashUtilTest, SignatureHashIsStable) {
    // Stored in checkpoints: a change here makes every stored signature a mismatch.
    EXPECT_EQ(0x63ee95357d02e667ULL, HashSignatureString("hello", 5));
    // A negative length hashes like an empty text, although the pointer refers to five characters.
    EXPECT_EQ(HashSignatureString("", 0), HashSignatureString("hello", -1));
    EXPECT_NE(HashSignatureString("hello", 5), HashSignatureString("hello", 4));

    uint64_t hash = 0;
    uint32_t size = 0;
    EXPECT_TRUE(CalculateStringSignature("hello", hash, size));
    EXPECT_EQ(5u, size);
    EXPECT_EQ(HashSignatureString("hello", 5), hash);
}

// The expected texts use the standard alphabet with + and / and are padded with = to a multiple of
// four.
TEST(HashUtilTest, Base64) {
    struct Case {
        std::string input;
        std::string encoded;
    } cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"foobar", "Zm9vYmFy"},
        {"fooba", "Zm9vYmE="},
        // Not text at all: NUL, high bytes and broken UTF-8 are plain bytes.
        {std::string("\0\xff\xfe", 3), "AP/+"},
        {"\xc3\x28", "wyg="},
        {"\xfb\xff", "+/8="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(c.encoded, Base64Enconde(c.input));
    }
    // 300 bytes encode to 400 characters, well past the 64 or 76 columns at which some encoders
    // break lines, so an inserted line end would show. The size formula rounds up to whole groups:
    // 3 bytes give 4 characters, 4 bytes give 8.
    for (size_t n = 0; n <= 300; ++n) {
        SCOPED_TRACE(n);
        std::string data = PatternBytes(n);
        std::string encoded = Base64Enconde(data);
        ASSERT_EQ((n + 2) / 3 * 4, encoded.size());
        ASSERT_EQ(std::string::npos, encoded.find_first_of("\r\n"));
        ASSERT_EQ(data, OpenSslBase64Decode(encoded));
    }
}

// The stored size says how much of the new text to compare: "hello world" passes against a
// signature over 5 bytes because its first 5 are unchanged. A text shorter than the stored size is
// a mismatch.
TEST(HashUtilTest, CheckAndUpdateSignature) {
    struct Case {
        const char* name;
        std::string storedHead; // the head the stored signature was taken of
        uint32_t storedSize;    // 0: nothing stored yet
        std::string text;
        bool matches;
        std::string signedAfter; // the head the signature covers afterwards
    } cases[] = {
        {"nothing stored yet", "", 0, "hello", true, "hello"},
        {"nothing stored, empty head", "", 0, "", true, ""},
        {"unchanged", "hello", 5, "hello", true, "hello"},
        {"grown, old head intact", "hello", 5, "hello world", true, "hello world"},
        {"changed, same length", "hello", 5, "jello", false, "jello"},
        {"changed and grown", "hello", 5, "jello world", false, "jello world"},
        {"shorter than stored (truncated)", "hello world", 11, "hello", false, "hello"},
        {"now empty", "hello", 5, "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t hash = c.storedSize == 0 ? 0 : Sig(c.storedHead);
        uint32_t size = c.storedSize;
        EXPECT_EQ(c.matches, CheckAndUpdateSignature(c.text, hash, size));
        // Hash and size are replaced on a mismatch too, so the next check starts from the text
        // seen last.
        EXPECT_EQ(c.signedAfter.size(), size);
        EXPECT_EQ(Sig(c.signedAfter), hash);
    }
}

TEST(HashUtilTest, CheckFileSignature) {
    TempDir tmp;
    std::string hello = tmp.Write("hello.log", "hello world");
    // The length is passed explicitly, because building the string from the literal alone would
    // stop at the NUL.
    std::string nulFirst = tmp.Write("nul-first.log", std::string("\0hello", 6));
    std::string nulInside = tmp.Write("nul-inside.log", std::string("hello\0world", 11));
    std::string big = tmp.Write("big.log", std::string(5000, 'x'));
    std::string dir = tmp.File("dir");
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));

    const std::string x1024(1024, 'x');
    const std::string x2048(2048, 'x');
    // What is read of the file ends at the first NUL, so nul-inside.log has the head "hello": a
    // stored size of 5 fits, 7 does not. 1024 is the largest size that can match; larger ones are
    // refused even where the file, 5000 bytes long, still begins with the signed text.
    struct Case {
        const char* name;
        std::string path;
        std::string storedHead;
        uint32_t storedSize;
        bool matches;
    } cases[] = {
        {"unchanged", hello, "hello world", 11, true},
        {"grown since", hello, "hello", 5, true},
        {"nothing stored", hello, "", 0, true},
        {"changed head", hello, "jello", 5, false},
        {"missing file", tmp.File("missing"), "hello", 5, false},
        {"directory cannot be read", dir, "hello", 5, false},
        {"NUL first byte", nulFirst, "hello", 5, false},
        {"head cut at NUL", nulInside, "hello", 5, true},
        {"head now shorter than stored", nulInside, "hello w", 7, false},
        {"largest signature", big, x1024, 1024, true},
        {"stored size beyond the buffer", big, x2048, 2048, false},
        {"stored size far beyond the buffer", big, "", 0xffffffffu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t hash = c.storedSize == 0 ? 0 : Sig(c.storedHead);
        EXPECT_EQ(c.matches, CheckFileSignature(c.path, hash, c.storedSize));
    }
}

} // namespace ferrow
