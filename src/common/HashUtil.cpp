/*
 * Hashes byte ranges in several ways (MD5, MurmurHash3, a running 64-bit string hash), encodes
 * Base64, and keeps the content signatures used to recognise a text or file by its head. The
 * signature functions build on one another: a fixed-seed MurmurHash3 gives the hash, the byte
 * count is stored beside it, and a later check hashes the same number of leading bytes and
 * compares. A file check reads the head of the file and then follows the same path as a text
 * check. The one state kept between calls is the MD5 context of each thread.
 */
#include "common/HashUtil.h"

#include <openssl/evp.h>

#include <bit>
#include <cstring>

#include "common/FileHandle.h"

namespace ferrow {

namespace {

// Fixed for ever: signatures stored in checkpoints are compared against it.
constexpr uint32_t kSignatureSeed = 0xdeadbeaf;

// memcpy allows an unaligned `p`, and the swap on big-endian hosts makes a hash the same on every
// machine: bytes 01 02 03 04 give 0x04030201.
inline uint32_t LoadLe32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    return v;
}

// The eight-byte form of LoadLe32, with the same rule: the first byte is the lowest one whatever
// the host.
inline uint64_t LoadLe64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    return v;
}

// ---- MurmurHash3 ----

inline uint32_t Fmix32(uint32_t h) {
    // Each step can be undone (a shift-xor, or a multiplication by an odd constant), so two
    // different inputs never meet here. 0 stays 0.
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

inline uint64_t Fmix64(uint64_t k) {
    // As in Fmix32, the steps are reversible, so the final mixing loses nothing of the 64-bit
    // state.
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

// The low and high words of MurmurHash3_x64_128.
void Murmur3X64(const uint8_t* data, int32_t length, uint32_t seed, uint64_t& out1, uint64_t& out2) {
    // A negative length is hashed as empty input, so `data` is not read at all and the result
    // depends on the seed alone.
    if (length < 0) {
        length = 0;
    }
    const size_t len = static_cast<size_t>(length);
    const size_t nblocks = len / 16;
    uint64_t h1 = seed;
    uint64_t h2 = seed;
    constexpr uint64_t c1 = 0x87c37b91114253d5ULL;
    constexpr uint64_t c2 = 0x4cf5ad432745937fULL;

    // The order inside a block matters: h1 takes in h2 as the previous block left it, then h2
    // takes in the new h1. Swapping the halves would change every hash of 16 bytes or more.
    for (size_t i = 0; i < nblocks; ++i) {
        uint64_t k1 = LoadLe64(data + i * 16);
        uint64_t k2 = LoadLe64(data + i * 16 + 8);
        k1 *= c1;
        k1 = std::rotl(k1, 31);
        k1 *= c2;
        h1 ^= k1;
        h1 = std::rotl(h1, 27);
        h1 += h2;
        h1 = h1 * 5 + 0x52dce729;
        k2 *= c2;
        k2 = std::rotl(k2, 33);
        k2 *= c1;
        h2 ^= k2;
        h2 = std::rotl(h2, 31);
        h2 += h1;
        h2 = h2 * 5 + 0x38495ab5;
    }

    const uint8_t* tail = data + nblocks * 16;
    uint64_t k1 = 0;
    uint64_t k2 = 0;
    // The 1 to 15 bytes after the last full block enter from the highest down, each case falling
    // into the next. For len 19 the switch gets 3, so tail[2], tail[1] and tail[0] fill bits
    // 16-23, 8-15 and 0-7 of k1. From 9 bytes on, k2 is finished first and then k1 takes the lower
    // eight.
    switch (len & 15) {
        case 15: k2 ^= static_cast<uint64_t>(tail[14]) << 48; [[fallthrough]];
        case 14: k2 ^= static_cast<uint64_t>(tail[13]) << 40; [[fallthrough]];
        case 13: k2 ^= static_cast<uint64_t>(tail[12]) << 32; [[fallthrough]];
        case 12: k2 ^= static_cast<uint64_t>(tail[11]) << 24; [[fallthrough]];
        case 11: k2 ^= static_cast<uint64_t>(tail[10]) << 16; [[fallthrough]];
        case 10: k2 ^= static_cast<uint64_t>(tail[9]) << 8; [[fallthrough]];
        case 9:
            k2 ^= static_cast<uint64_t>(tail[8]);
            k2 *= c2;
            k2 = std::rotl(k2, 33);
            k2 *= c1;
            h2 ^= k2;
            [[fallthrough]];
        case 8: k1 ^= static_cast<uint64_t>(tail[7]) << 56; [[fallthrough]];
        case 7: k1 ^= static_cast<uint64_t>(tail[6]) << 48; [[fallthrough]];
        case 6: k1 ^= static_cast<uint64_t>(tail[5]) << 40; [[fallthrough]];
        case 5: k1 ^= static_cast<uint64_t>(tail[4]) << 32; [[fallthrough]];
        case 4: k1 ^= static_cast<uint64_t>(tail[3]) << 24; [[fallthrough]];
        case 3: k1 ^= static_cast<uint64_t>(tail[2]) << 16; [[fallthrough]];
        case 2: k1 ^= static_cast<uint64_t>(tail[1]) << 8; [[fallthrough]];
        case 1:
            k1 ^= static_cast<uint64_t>(tail[0]);
            k1 *= c1;
            k1 = std::rotl(k1, 31);
            k1 *= c2;
            h1 ^= k1;
            break;
        default:
            break;
    }

    // Zero bytes in the tail leave k1 and k2 at 0 and so change neither h1 nor h2. The length is
    // what tells an empty input from a single zero byte.
    h1 ^= static_cast<uint64_t>(len);
    h2 ^= static_cast<uint64_t>(len);
    // The words are added into each other before and after the final mix, so that both outputs
    // depend on both halves of the state.
    h1 += h2;
    h2 += h1;
    h1 = Fmix64(h1);
    h2 = Fmix64(h2);
    h1 += h2;
    h2 += h1;
    out1 = h1;
    out2 = h2;
}

} // namespace

// Fills all 16 bytes of `digest` in either case: with the MD5 of the input, or with zeros on
// failure. The caller gets no other sign of a failure.
void Md5Digest(const uint8_t* data, uint64_t length, uint8_t digest[16]) {
    // One context a thread, made once: a digest per request or per masked value need
    // not allocate one each time.
    struct Context {
        Context() : ctx(EVP_MD_CTX_new()) {}
        ~Context() { EVP_MD_CTX_free(ctx); }
        // Owned by the struct and freed when its thread ends. Null when the allocation failed,
        // which is tested before each use.
        EVP_MD_CTX* ctx;
    };
    thread_local Context context;
    unsigned int size = 0;
    // EVP_DigestInit_ex starts the reused context afresh, so nothing of an earlier digest,
    // finished or not, enters this one. The chain stops at the first step that fails.
    if (context.ctx == nullptr || EVP_DigestInit_ex(context.ctx, EVP_md5(), nullptr) != 1
        || EVP_DigestUpdate(context.ctx, data, static_cast<size_t>(length)) != 1
        || EVP_DigestFinal_ex(context.ctx, digest, &size) != 1) {
        // Only a failed allocation or a library without MD5 gets here.
        memset(digest, 0, 16);
    }
}

// Writes the high half of each byte first, so a digest byte 0x3A becomes "3A". The result is 32
// upper-case digits, also for empty input.
std::string CalculateMD5(std::string_view data) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    uint8_t digest[16];
    Md5Digest(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
    std::string out(32, '\0');
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return out;
}

// This is 64-bit FNV-1a: xor first, then multiply, with the product wrapping at 64 bits. Empty
// text returns the starting constant.
uint64_t HashString(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (char c : text) {
        // Where char is signed, a byte from 0x80 up would be sign-extended and flip the upper 56
        // bits too. The cast keeps the hash equal across platforms.
        hash ^= static_cast<uint8_t>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

void HashCombine(uint64_t& seed, uint64_t value) {
    constexpr uint64_t m = 0xe9846af9b1a615dULL;
    uint64_t x = seed + 0x9e3779b9 + value;
    x ^= x >> 32;
    x *= m;
    x ^= x >> 32;
    x *= m;
    x ^= x >> 28;
    seed = x;
}

// The output is sized for whole groups of four and filled with '=' beforehand, so the tail code
// writes only the characters that carry data and the padding is already there. One byte "M" (0x4D)
// gives indexes 19 and 16, hence "TQ==". Empty input gives an empty string.
std::string Base64Enconde(std::string_view data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = reinterpret_cast<const uint8_t*>(data.data());
    const size_t n = data.size();
    std::string out((n + 2) / 3 * 4, '=');
    char* o = out.data();
    size_t i = 0;
    // Three bytes make 24 bits, cut into four 6-bit indexes from the top.
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 0x3f];
        *o++ = kAlphabet[(v >> 6) & 0x3f];
        *o++ = kAlphabet[v & 0x3f];
    }
    // One byte left over needs two characters for its 8 bits, two bytes need three for their 16.
    // The missing low bits are zero.
    if (n - i == 1) {
        uint32_t v = uint32_t(in[i]) << 16;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 0x3f];
    } else if (n - i == 2) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 0x3f];
        *o++ = kAlphabet[(v >> 6) & 0x3f];
    }
    return out;
}

// Keeps only the first of the two 64-bit words. Changing the seed or the word chosen would make
// every stored signature mismatch.
uint64_t HashSignatureString(const char* data, int32_t length) {
    uint64_t low = 0;
    uint64_t high = 0;
    Murmur3X64(reinterpret_cast<const uint8_t*>(data), length, kSignatureSeed, low, high);
    return low;
}

// The size is part of the signature, because a later check needs it to know how many leading bytes
// to hash. The result is true for every text.
bool CalculateStringSignature(std::string_view text, uint64_t& hash, uint32_t& size) {
    size = static_cast<uint32_t>(text.size());
    hash = HashSignatureString(text.data(), static_cast<int32_t>(size));
    return true;
}

// Tells whether `text` still begins with the signed bytes, then makes the signature cover all of
// `text`, whether it matched or not. With a stored size of 5 and a text of 11 bytes, the first 5
// are hashed and compared, and `hash` and `size` then describe all 11. A caller that needs the old
// signature must keep its own copy.
bool CheckAndUpdateSignature(std::string_view text, uint64_t& hash, uint32_t& size) {
    const size_t n = text.size();
    // Size 0 means nothing was signed yet, which counts as a match. A text shorter than the signed
    // head cannot contain it, so that is a mismatch, and hashing `size` bytes of it would read
    // past its end.
    if (size == 0 || n < size) {
        bool matched = size == 0;
        CalculateStringSignature(text, hash, size);
        return matched;
    }
    uint64_t head = HashSignatureString(text.data(), static_cast<int32_t>(size));
    bool matched = head == hash;
    if (n != size) {
        CalculateStringSignature(text, hash, size);
    } else {
        // The text is exactly the signed length, so `head` already covers all of it and a second
        // pass is spared.
        hash = head;
    }
    return matched;
}

// `hash` and `size` are copies, so the update made by CheckAndUpdateSignature ends with this call
// and the caller's signature stays as it was. A file that cannot be opened or read is a mismatch.
bool CheckFileSignature(const std::string& path, uint64_t hash, uint32_t size) {
    // The stored size comes from checkpoint files. The agent never signs more than
    // kSignatureMaxSize bytes, and a head of at most that length can never match a
    // larger size, so such a size is a mismatch without reading anything.
    if (size > kSignatureMaxSize) {
        return false;
    }
    LogFileHandle handle;
    handle.Open(path.c_str());
    if (!handle.IsOpen()) {
        return false;
    }
    char buffer[kSignatureMaxSize + 8];
    int64_t n = handle.Pread(buffer, 1, size, 0);
    if (n < 0) {
        return false;
    }
    // The text ends at the first NUL or after the `n` bytes read, whichever comes first. If that
    // leaves fewer than `size` bytes, the check reports a mismatch: a signed size of 100 with a
    // NUL at offset 40 gives 40.
    size_t len = strnlen(buffer, static_cast<size_t>(n));
    return CheckAndUpdateSignature(std::string_view(buffer, len), hash, size);
}

// Writes 4 bytes to `out` in the host's byte order. A negative length counts as 0.
void MurmurHash3_x86_32(const void* key, int32_t length, uint32_t seed, void* out) {
    const auto* data = static_cast<const uint8_t*>(key);
    const size_t len = length < 0 ? 0 : static_cast<size_t>(length);
    const size_t nblocks = len / 4;
    uint32_t h1 = seed;
    constexpr uint32_t c1 = 0xcc9e2d51;
    constexpr uint32_t c2 = 0x1b873593;

    for (size_t i = 0; i < nblocks; ++i) {
        uint32_t k1 = LoadLe32(data + i * 4);
        k1 *= c1;
        k1 = std::rotl(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = std::rotl(h1, 13);
        h1 = h1 * 5 + 0xe6546b64;
    }

    const uint8_t* tail = data + nblocks * 4;
    uint32_t k1 = 0;
    // Up to three bytes remain: for len 7 one block is done and tail[2] to tail[0] form a 24-bit
    // k1.
    switch (len & 3) {
        case 3: k1 ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
        case 2: k1 ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
        case 1:
            k1 ^= tail[0];
            k1 *= c1;
            k1 = std::rotl(k1, 15);
            k1 *= c2;
            h1 ^= k1;
            break;
        default:
            break;
    }

    h1 ^= static_cast<uint32_t>(len);
    h1 = Fmix32(h1);
    // memcpy lets `out` have any alignment.
    memcpy(out, &h1, sizeof(h1));
}

// Runs four 32-bit lanes side by side and writes 16 bytes to `out`. Its results differ from those
// of MurmurHash3_x64_128 for the same input, so the two cannot stand in for each other.
void MurmurHash3_x86_128(const void* key, int32_t length, uint32_t seed, void* out) {
    const auto* data = static_cast<const uint8_t*>(key);
    const size_t len = length < 0 ? 0 : static_cast<size_t>(length);
    const size_t nblocks = len / 16;
    uint32_t h1 = seed, h2 = seed, h3 = seed, h4 = seed;
    constexpr uint32_t c1 = 0x239b961b;
    constexpr uint32_t c2 = 0xab0e9789;
    constexpr uint32_t c3 = 0x38b34ae5;
    constexpr uint32_t c4 = 0xa1e38b93;

    for (size_t i = 0; i < nblocks; ++i) {
        const uint8_t* block = data + i * 16;
        uint32_t k1 = LoadLe32(block);
        uint32_t k2 = LoadLe32(block + 4);
        uint32_t k3 = LoadLe32(block + 8);
        uint32_t k4 = LoadLe32(block + 12);

        // The lanes form a ring: h1, h2 and h3 each add a neighbour not yet updated for this
        // block, while h4 adds the h1 just computed. The statements cannot be reordered.
        k1 *= c1; k1 = std::rotl(k1, 15); k1 *= c2; h1 ^= k1;
        h1 = std::rotl(h1, 19); h1 += h2; h1 = h1 * 5 + 0x561ccd1b;
        k2 *= c2; k2 = std::rotl(k2, 16); k2 *= c3; h2 ^= k2;
        h2 = std::rotl(h2, 17); h2 += h3; h2 = h2 * 5 + 0x0bcaa747;
        k3 *= c3; k3 = std::rotl(k3, 17); k3 *= c4; h3 ^= k3;
        h3 = std::rotl(h3, 15); h3 += h4; h3 = h3 * 5 + 0x96cd1c35;
        k4 *= c4; k4 = std::rotl(k4, 18); k4 *= c1; h4 ^= k4;
        h4 = std::rotl(h4, 13); h4 += h1; h4 = h4 * 5 + 0x32ac3b17;
    }

    const uint8_t* tail = data + nblocks * 16;
    uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    // Cases 13, 9, 5 and 1 each complete one lane before the fall-through starts on the next lower
    // one. For len 21 the switch gets 5: tail[4] alone goes to k2 and the four bytes before it to
    // k1.
    switch (len & 15) {
        case 15: k4 ^= static_cast<uint32_t>(tail[14]) << 16; [[fallthrough]];
        case 14: k4 ^= static_cast<uint32_t>(tail[13]) << 8; [[fallthrough]];
        case 13:
            k4 ^= tail[12];
            k4 *= c4; k4 = std::rotl(k4, 18); k4 *= c1; h4 ^= k4;
            [[fallthrough]];
        case 12: k3 ^= static_cast<uint32_t>(tail[11]) << 24; [[fallthrough]];
        case 11: k3 ^= static_cast<uint32_t>(tail[10]) << 16; [[fallthrough]];
        case 10: k3 ^= static_cast<uint32_t>(tail[9]) << 8; [[fallthrough]];
        case 9:
            k3 ^= tail[8];
            k3 *= c3; k3 = std::rotl(k3, 17); k3 *= c4; h3 ^= k3;
            [[fallthrough]];
        case 8: k2 ^= static_cast<uint32_t>(tail[7]) << 24; [[fallthrough]];
        case 7: k2 ^= static_cast<uint32_t>(tail[6]) << 16; [[fallthrough]];
        case 6: k2 ^= static_cast<uint32_t>(tail[5]) << 8; [[fallthrough]];
        case 5:
            k2 ^= tail[4];
            k2 *= c2; k2 = std::rotl(k2, 16); k2 *= c3; h2 ^= k2;
            [[fallthrough]];
        case 4: k1 ^= static_cast<uint32_t>(tail[3]) << 24; [[fallthrough]];
        case 3: k1 ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
        case 2: k1 ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
        case 1:
            k1 ^= tail[0];
            k1 *= c1; k1 = std::rotl(k1, 15); k1 *= c2; h1 ^= k1;
            break;
        default:
            break;
    }

    const uint32_t l = static_cast<uint32_t>(len);
    h1 ^= l; h2 ^= l; h3 ^= l; h4 ^= l;
    // h1 gathers the other three lanes and is then added back to each, once before and once after
    // the mix, so every output word depends on all four.
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1; h3 += h1; h4 += h1;
    h1 = Fmix32(h1); h2 = Fmix32(h2); h3 = Fmix32(h3); h4 = Fmix32(h4);
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1; h3 += h1; h4 += h1;
    uint32_t words[4] = {h1, h2, h3, h4};
    memcpy(out, words, sizeof(words));
}

// The low word comes first in `out`, each in the host's byte order. It shares its core with
// HashSignatureString, which keeps that first word.
void MurmurHash3_x64_128(const void* key, int32_t length, uint32_t seed, void* out) {
    uint64_t words[2];
    Murmur3X64(static_cast<const uint8_t*>(key), length, seed, words[0], words[1]);
    memcpy(out, words, sizeof(words));
}

} // namespace ferrow
