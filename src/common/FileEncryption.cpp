/*
 * Loads cipher keys from flags, enciphers and deciphers buffer records with them, and writes and
 * parses the text header that lets a reader choose the key. The constructor fills mKeys, and the
 * const methods then only look keys up through FindKey, where the first match wins, so load order
 * matters. Encrypt goes through EncryptAesGcm to RunAesGcm; Decrypt checks lengths with FitsKey,
 * then takes the same cipher routine through DecryptAesGcm or undoes the XOR in place of it. Both
 * directions must build identical associated data, or the tag does not match. BuildHeader and
 * ParseHeader must run under the same header flags to understand each other.
 */
#include "common/FileEncryption.h"

#include <gflags/gflags.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/FileHandle.h"
#include "common/StringTools.h"
#include "logger/Logger.h"

namespace {
// Each letter is its own literal so that a hexadecimal escape never swallows it.
const std::string kDefaultMagic = std::string("F\x01" "E\x01" "R\x01" "R\x01" "O\x01" "W\x01" "\x01"
                                              "E\x01" "N\x01" "C\x01" "R\x01" "Y\x01" "P\x01" "T");
} // namespace

// The default is read from kDefaultMagic during static initialisation. Objects of one translation
// unit are initialised in order of definition, so the constant has to stay above this line.
DEFINE_string(file_encryption_magic_number, kDefaultMagic, "indicate it is an ferrow encryption file");
DEFINE_int32(file_encryption_header_length, 128, "the encryption file header length in bytes");
DEFINE_string(file_encryption_field_key_version, "key_version", "field name: version of key");
// Header fields are joined without escaping, so neither a field name nor a value may contain this
// splitter.
DEFINE_string(file_encryption_field_splitter, "\x02", "splitter between two fields");
DEFINE_string(file_encryption_key_value_splitter, ":", "splitter between key and value in one field");
DEFINE_string(file_encryption_key,
              "",
              "key of new buffer files, 64 hexadecimal digits (AES-256-GCM); disk buffering is disabled without it");
DEFINE_string(file_encryption_key_v1,
              "",
              "key of buffer files of key version 1, 32 lowercase hexadecimal characters; such files are only read");
DEFINE_string(file_encryption_previous_keys,
              "",
              "earlier values of file_encryption_key, separated by commas; buffer files written under them are only "
              "read");

namespace ferrow {

namespace {
// 256 bits are 32 bytes, which a flag spells as 64 hexadecimal digits; the version 1 key is 32
// characters taken as they are.
constexpr size_t kAesKeySize = 32;
constexpr size_t kXorKeySize = 32;

// Decodes into a local string and swaps it in only at the end, so `bytes` keeps its old content on
// failure. Two digits make one byte: "7f" gives 7 * 16 + 15 = 127. Empty text succeeds with no
// bytes, so the caller has to check the length itself.
bool DecodeHex(const std::string& text, std::string& bytes) {
    if (text.size() % 2 != 0) {
        return false;
    }
    std::string out(text.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = HexDigitValue(text[2 * i]);
        int lo = HexDigitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            // The digits decoded so far are part of a key, so they are wiped before the memory is
            // released.
            OPENSSL_cleanse(out.data(), out.size());
            return false;
        }
        out[i] = static_cast<char>(hi * 16 + lo);
    }
    bytes.swap(out);
    return true;
}

// Returns true for empty text as well; the constructor tests the length first.
bool IsLowerHex(const std::string& text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The tag covers the key version and both stored lengths, so a record cannot be cut,
// padded or moved to a file of another version unnoticed.
void BuildAssociatedData(int32_t version, int32_t srcLength, int32_t desLength, unsigned char (&aad)[12]) {
    const uint32_t values[3] = {static_cast<uint32_t>(version),
                                static_cast<uint32_t>(srcLength),
                                static_cast<uint32_t>(desLength)};
    // Writes each value lowest byte first by shifting, so the bytes do not depend on the host's
    // byte order. A 10-byte plain record under version 2 is stored in 38 bytes and gives 02 00 00
    // 00, 26 00 00 00, 0a 00 00 00 in hexadecimal.
    for (int v = 0; v < 3; ++v) {
        for (int b = 0; b < 4; ++b) {
            aad[4 * v + b] = static_cast<unsigned char>(values[v] >> (8 * b));
        }
    }
}

// A key's id: the first bytes of an HMAC of a fixed label under the key, so that a header
// can name the key without giving anything from which it could be found.
std::string KeyFingerprint(const std::string& key) {
    // Every id depends on this text, so changing it would give the same keys new ids, and ids
    // already stored in files would no longer match. The length passed below leaves out the
    // terminating NUL.
    static const char kLabel[] = "quenlo buffer file key id";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(kLabel),
             sizeof(kLabel) - 1, mac, &macLength)
            == nullptr
        || macLength * 2 < FileEncryption::kKeyIdLength) {
        // An empty id signals failure, and AddAesKey then drops the key.
        return "";
    }
    static const char kHex[] = "0123456789abcdef";
    std::string id(FileEncryption::kKeyIdLength, '0');
    // Each MAC byte yields two digits, high half first: 0xa7 becomes 'a' then '7'. The 12 digits
    // therefore use the first 6 bytes.
    for (size_t i = 0; i < id.size(); ++i) {
        const unsigned char byte = mac[i / 2];
        id[i] = kHex[(i % 2 == 0 ? byte >> 4 : byte) & 0x0f];
    }
    OPENSSL_cleanse(mac, sizeof(mac));
    return id;
}

// Lets the unique_ptr release the context on each way out of RunAesGcm; the free function also
// clears the key material held in it.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

inline unsigned char* U(char* p) {
    return reinterpret_cast<unsigned char*>(p);
}
inline const unsigned char* U(const char* p) {
    return reinterpret_cast<const unsigned char*>(p);
}

// One AES-256-GCM pass over `length` bytes from `in` to `out`, `aad` and then the
// caller's associated data authenticated alongside. Enciphering writes the tag to
// `tag`; deciphering checks it there.
bool RunAesGcm(bool encrypt,
               const std::string& key,
               const char* nonce,
               const unsigned char (&aad)[12],
               std::string_view associatedData,
               const char* in,
               int32_t length,
               char* out,
               char* tag) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const int enc = encrypt ? 1 : 0;
    int len = 0;
    int finalLen = 0;
    // The order is fixed by the EVP interface: cipher, nonce length, key and nonce, associated
    // data, then the text. Deciphering must set the expected tag before the final call, which does
    // the check, while enciphering can fetch the tag only after it. When deciphering, `out`
    // already holds plain bytes before the tag is checked, so a false result means they must not
    // be used. The fixed 12 bytes come first, so the boundary to the caller's data is unambiguous.
    return ctx != nullptr && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, FileEncryption::kAesGcmNonceSize, nullptr) == 1
        && EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, U(key.data()), U(nonce), enc) == 1
        && EVP_CipherUpdate(ctx.get(), nullptr, &len, aad, sizeof(aad)) == 1
        && (associatedData.empty()
            || EVP_CipherUpdate(ctx.get(), nullptr, &len, U(associatedData.data()),
                                static_cast<int>(associatedData.size()))
                == 1)
        && EVP_CipherUpdate(ctx.get(), U(out), &len, U(in), length) == 1
        && (encrypt || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, FileEncryption::kAesGcmTagSize, tag) == 1)
        && EVP_CipherFinal_ex(ctx.get(), U(out) + len, &finalLen) == 1
        && (!encrypt || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, FileEncryption::kAesGcmTagSize, tag) == 1);
}
} // namespace

// The instance is never deleted, so it stays usable during process exit. The key flags must be set
// before the first call, since later changes to them do not reach it.
FileEncryption* FileEncryption::GetInstance() {
    static FileEncryption* sInstance = new FileEncryption();
    return sInstance;
}

FileEncryption::FileEncryption() {
    // No key is the default: the disk buffer says once that it is disabled, when a
    // log-service flusher would use it.
    if (!FLAGS_file_encryption_key.empty()) {
        // Loaded first because a lookup without an id returns the first key of its version, and
        // because a repeat in the previous keys is then the one dropped.
        AddAesKey(FLAGS_file_encryption_key, "file_encryption_key", true);
    }
    for (const std::string& text : SplitString(FLAGS_file_encryption_previous_keys, ", ")) {
        if (!text.empty()) {
            AddAesKey(text, "file_encryption_previous_keys", false);
        }
    }
    if (!FLAGS_file_encryption_key_v1.empty()) {
        // Upper case is refused because the characters are not decoded: 'a' counts as byte 0x61,
        // so 'A' would be a different key.
        if (FLAGS_file_encryption_key_v1.size() == kXorKeySize && IsLowerHex(FLAGS_file_encryption_key_v1)) {
            // Version 1 uses the 32 characters themselves as key bytes.
            mKeys.push_back(Key{FLAGS_file_encryption_key_v1, kXorKeyVersion, false, false, ""});
        } else {
            LOG_ERROR(sLogger,
                      ("buffer file key is invalid", "files of this key version cannot be read")(
                          "flag", "file_encryption_key_v1")("expected", "32 lowercase hexadecimal characters"));
        }
    }
    // New files take the version that authenticates; version 1 is never written.
    for (const Key& key : mKeys) {
        // At most one key has `writes` set, as only the current key is added with it. Without one
        // the default version stays 0, which Encrypt and BuildHeader take as a refusal.
        if (key.writes) {
            mDefaultKeyVersion = key.version;
        }
    }
}

// Adds one AES key to mKeys, or leaves the list unchanged if the text is malformed, the id cannot
// be computed or the key is already there. The log names the flag but does not print its value.
void FileEncryption::AddAesKey(const std::string& text, const char* flag, bool writes) {
    Key key{"", kAesGcmKeyVersion, true, writes, ""};
    if (text.size() != 2 * kAesKeySize || !DecodeHex(text, key.bytes)) {
        LOG_ERROR(sLogger,
                  ("buffer file key is invalid", writes ? "disk buffer disabled" : "files of this key cannot be read")(
                      "flag", flag)("expected", "64 hexadecimal digits"));
        return;
    }
    key.id = KeyFingerprint(key.bytes);
    // A previous key that is the current one again adds nothing.
    if (key.id.empty() || FindKey(kAesGcmKeyVersion, key.id) != nullptr) {
        // A dropped key never reaches mKeys, so the destructor would not wipe it; that has to
        // happen here.
        OPENSSL_cleanse(key.bytes.data(), key.bytes.size());
        return;
    }
    mKeys.push_back(std::move(key));
}

// The result points into mKeys and stays valid because the list grows only during construction. A
// version 1 key has an empty id, so asking for that version with a non-empty id finds nothing.
const FileEncryption::Key* FileEncryption::FindKey(int32_t version, std::string_view keyId) const {
    for (const Key& key : mKeys) {
        if (key.version == version && (keyId.empty() || key.id == keyId)) {
            return &key;
        }
    }
    return nullptr;
}

// Returns a reference, so the case without a writing key needs a static empty string that outlives
// the call.
const std::string& FileEncryption::GetDefaultKeyId() const {
    static const std::string kNone;
    for (const Key& key : mKeys) {
        if (key.writes) {
            return key.id;
        }
    }
    return kNone;
}

std::string FileEncryption::KeyIds(int32_t keyVersion) const {
    std::string ids;
    for (const Key& key : mKeys) {
        if (key.version == keyVersion && !key.id.empty()) {
            ids += (ids.empty() ? "" : ",") + key.id;
        }
    }
    return ids;
}

FileEncryption::~FileEncryption() {
    for (Key& key : mKeys) {
        OPENSSL_cleanse(key.bytes.data(), key.bytes.size());
    }
}

bool FileEncryption::Encrypt(const char* src,
                             int32_t srcLength,
                             std::unique_ptr<char[]>& des,
                             int32_t& desLength,
                             int32_t keyVersion,
                             std::string_view associatedData) const {
    if (keyVersion == 0 && mDefaultKeyVersion == 0) {
        LOG_ERROR(sLogger, ("no buffer file key for encrypt", "disk buffer disabled")("flag", "file_encryption_key"));
        return false;
    }
    int32_t version = keyVersion == 0 ? mDefaultKeyVersion : keyVersion;
    // The empty id selects the version's first key. If the current key failed to load, that may be
    // a previous one, which the `writes` test below then refuses.
    const Key* found = FindKey(version, {});
    if (found == nullptr) {
        LOG_ERROR(sLogger, ("key_version for encrypt is invalid", keyVersion));
        return false;
    }
    const Key& key = *found;
    if (!key.writes) {
        LOG_ERROR(sLogger, ("key_version for encrypt is read only", keyVersion));
        return false;
    }
    // From here on a failure leaves `desLength` at 0, while the refusals above leave it as it was.
    desLength = 0;
    // The limit keeps srcLength + 28 within int32_t, so the largest source is 2147483619 bytes.
    // The associated data is limited because its size is later cast to int.
    if (srcLength <= 0 || src == nullptr || srcLength > INT32_MAX - kAesGcmOverhead
        || associatedData.size() > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    // Enciphering goes into a local array, so `des` keeps its former buffer unless the whole
    // operation succeeds.
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(srcLength) + kAesGcmOverhead]);
    if (!EncryptAesGcm(key, src, srcLength, out.get(), associatedData)) {
        return false;
    }
    des = std::move(out);
    desLength = srcLength + kAesGcmOverhead;
    return true;
}

bool FileEncryption::EncryptAesGcm(
    const Key& key, const char* src, int32_t srcLength, char* des, std::string_view associatedData) const {
    // The record is laid out as nonce, ciphertext, tag. For 10 plain bytes the nonce fills bytes 0
    // to 11, the ciphertext 12 to 21 and the tag 22 to 37.
    char* nonce = des;
    char* body = des + kAesGcmNonceSize;
    // GCM loses its protection if a nonce repeats under one key, so a failed random source has to
    // stop the write rather than fall back to some other value.
    if (RAND_bytes(U(nonce), kAesGcmNonceSize) != 1) {
        LOG_ERROR(sLogger, ("encrypt error", "no random nonce available"));
        return false;
    }
    unsigned char aad[12];
    // The stored length goes before the plain length, matching the call in DecryptAesGcm; swapping
    // them on one side would make every record fail its check.
    BuildAssociatedData(key.version, srcLength + kAesGcmOverhead, srcLength, aad);
    if (!RunAesGcm(true, key.bytes, nonce, aad, associatedData, src, srcLength, body, body + srcLength)) {
        LOG_ERROR(sLogger, ("encrypt error", "cipher failed")("key_version", key.version));
        return false;
    }
    return true;
}

bool FileEncryption::Decrypt(const char* src,
                             int32_t srcLength,
                             char* des,
                             int32_t desLength,
                             int32_t keyVersion,
                             std::string_view associatedData,
                             std::string_view keyId) const {
    const Key* found = FindKey(keyVersion, keyId);
    if (found == nullptr) {
        // Tells two causes apart for the log: no key of this version at all, or keys of the
        // version but none with the id asked for.
        if (keyId.empty() || FindKey(keyVersion, {}) == nullptr) {
            LOG_ERROR(sLogger, ("key_version for decrypt is invalid", keyVersion));
        } else {
            LOG_ERROR(sLogger, ("key for decrypt is not configured, key_id", keyId)("key_version", keyVersion));
        }
        return false;
    }
    const Key& key = *found;
    // Must precede both branches, as they index `src` and `des` relying on these length checks.
    if (!FitsKey(key, src, srcLength, des, desLength)) {
        return false;
    }
    if (key.authenticated) {
        if (!DecryptAesGcm(key, src, srcLength, des, desLength, associatedData)) {
            LOG_ERROR(sLogger, ("decrypt error, record failed authentication, key_version:", key.version)(
                                   "srcLength", srcLength)("desLength", desLength));
            return false;
        }
        return true;
    }
    // A caller that binds the record to something must not take an unchecked one for
    // a checked one.
    if (!associatedData.empty()) {
        LOG_ERROR(sLogger, ("decrypt error, key_version cannot authenticate:", key.version));
        return false;
    }
    // Whole key blocks first, so the inner loop has no modulo and vectorises.
    const int32_t keyLength = static_cast<int32_t>(key.bytes.size());
    const char* k = key.bytes.data();
    int32_t i = 0;
    // With a 32-byte key and 70 plain bytes, this loop handles offsets 0 and 32 and leaves i at
    // 64; the loop after it does the last 6.
    for (; i + keyLength <= desLength; i += keyLength) {
        for (int32_t j = 0; j < keyLength; ++j) {
            des[i + j] = static_cast<char>(src[i + j] ^ k[j]);
        }
    }
    // i is a multiple of the key length here, so the tail starts again at key byte 0. Stored bytes
    // beyond `desLength` are ignored.
    for (int32_t j = 0; i + j < desLength; ++j) {
        des[i + j] = static_cast<char>(src[i + j] ^ k[j]);
    }
    return true;
}

// Tries keys in mKeys order and stops at the first whose tag matches. On success `des` already
// holds the plain record, and the returned id can be given to Decrypt. Version 1 keys are skipped,
// since without a tag no key could be told from another.
std::string FileEncryption::FindKeyId(const char* src,
                                      int32_t srcLength,
                                      char* des,
                                      int32_t desLength,
                                      int32_t keyVersion,
                                      std::string_view associatedData) const {
    for (const Key& key : mKeys) {
        if (key.version == keyVersion && key.authenticated && FitsKey(key, src, srcLength, des, desLength)
            && DecryptAesGcm(key, src, srcLength, des, desLength, associatedData)) {
            return key.id;
        }
    }
    return "";
}

bool FileEncryption::FitsKey(const Key& key, const char* src, int32_t srcLength, char* des, int32_t desLength) const {
    // Refusing a source shorter than the plain length keeps the XOR loops from reading past `src`.
    // A null `des` is accepted only when no plain bytes are expected.
    if (srcLength <= 0 || desLength < 0 || srcLength < desLength || src == nullptr
        || (des == nullptr && desLength > 0)) {
        LOG_ERROR(sLogger, ("decrypt error, srcLength:", srcLength)("desLength", desLength));
        return false;
    }
    // An authenticated record must match exactly, as 38 == 10 + 28, and the sum is made in 64 bits
    // so that a large `desLength` cannot overflow. An XOR record only has to fill whole key
    // blocks: 10 plain bytes may be stored in 32.
    const bool fits = key.authenticated
        ? static_cast<int64_t>(srcLength) == static_cast<int64_t>(desLength) + kAesGcmOverhead
        : srcLength % static_cast<int32_t>(key.bytes.size()) == 0;
    if (!fits) {
        LOG_ERROR(sLogger, ("decrypt error, key_version:", key.version)("srcLength", srcLength)("desLength", desLength));
    }
    return fits;
}

bool FileEncryption::DecryptAesGcm(const Key& key,
                                   const char* src,
                                   int32_t srcLength,
                                   char* des,
                                   int32_t desLength,
                                   std::string_view associatedData) const {
    const char* body = src + kAesGcmNonceSize;
    unsigned char aad[12];
    BuildAssociatedData(key.version, srcLength, desLength, aad);
    // The cast is needed because the EVP control call takes a non-const pointer; when setting the
    // tag it only copies from it.
    if (associatedData.size() > static_cast<size_t>(INT32_MAX)
        || !RunAesGcm(
            false, key.bytes, src, aad, associatedData, body, desLength, des, const_cast<char*>(body + desLength))) {
        if (desLength > 0) {
            // The cipher has written its output before the tag check fails, so the buffer is wiped
            // before the caller sees it.
            OPENSSL_cleanse(des, static_cast<size_t>(desLength));
        }
        return false;
    }
    return true;
}

std::string FileEncryption::BuildHeader(const std::vector<std::pair<std::string, std::string>>& moreFields) const {
    if (mDefaultKeyVersion == 0) {
        return "";
    }
    // Only the key version is added here, as "key_version:2" under the default flags; a key id
    // gets into the header only if the caller passes it in `moreFields`.
    std::string header = FLAGS_file_encryption_magic_number + FLAGS_file_encryption_field_key_version
        + FLAGS_file_encryption_key_value_splitter + std::to_string(mDefaultKeyVersion);
    for (const auto& [name, value] : moreFields) {
        header += FLAGS_file_encryption_field_splitter + name + FLAGS_file_encryption_key_value_splitter + value;
    }
    // The default magic takes 26 bytes and "key_version:2" 13, leaving 89 of 128 for further
    // fields with their splitters. Text of exactly the header length is accepted and then has no
    // NUL after it.
    if (FLAGS_file_encryption_header_length <= 0
        || header.size() > static_cast<size_t>(FLAGS_file_encryption_header_length)) {
        LOG_ERROR(sLogger, ("buffer file header does not fit its length", FLAGS_file_encryption_header_length)(
                               "header text length", header.size()));
        return "";
    }
    header.resize(static_cast<size_t>(FLAGS_file_encryption_header_length), '\0');
    return header;
}

bool FileEncryption::ParseHeader(const std::string& path, std::unordered_map<std::string, std::string>& fields) {
    FILE* file = FileReadOnlyOpen(path.c_str(), "re");
    if (file == nullptr) {
        LOG_ERROR(sLogger, ("fopen error, filename", path));
        return false;
    }
    const int32_t headerLength = FLAGS_file_encryption_header_length;
    std::vector<char> buffer(headerLength > 0 ? static_cast<size_t>(headerLength) : 0);
    size_t read = buffer.empty() ? 0 : std::fread(buffer.data(), 1, buffer.size(), file);
    std::fclose(file);
    // A short read is refused because BuildHeader pads each header to the full length.
    if (headerLength <= 0 || read < buffer.size()) {
        return false;
    }
    const std::string& magic = FLAGS_file_encryption_magic_number;
    if (magic.size() > buffer.size() || std::memcmp(buffer.data(), magic.data(), magic.size()) != 0) {
        return false;
    }
    // Cleared only after the checks above, so a failed call keeps the caller's map.
    fields.clear();
    const char* begin = buffer.data() + magic.size();
    const char* end = buffer.data() + buffer.size();
    // The fields end at the first padding NUL, or at the end of the buffer when the text fills the
    // header completely.
    const char* nul = static_cast<const char*>(std::memchr(begin, '\0', static_cast<size_t>(end - begin)));
    std::string text(begin, nul != nullptr ? nul : end);
    const std::string& kvSplitter = FLAGS_file_encryption_key_value_splitter;
    for (const std::string& piece : SplitByDelimiterString(text, FLAGS_file_encryption_field_splitter)) {
        // Splits at the first key-value splitter, so a value may contain it: "a:b:c" gives the
        // name "a" and the value "b:c". A piece without one is skipped.
        size_t pos = piece.find(kvSplitter);
        if (pos == std::string::npos) {
            continue;
        }
        // emplace does not replace an existing entry, which is what makes the first of a repeated
        // name win.
        fields.emplace(piece.substr(0, pos), piece.substr(pos + kvSplitter.size()));
    }
    return true;
}

} // namespace ferrow
