// Cipher of the disk-buffer records and the header of the buffer files, used by the
// disk-buffer writer and its sender. New files are written under key version 2:
// AES-256-GCM with a random nonce per record and a tag over the record's stored
// lengths and the caller's associated data (what binds the record to its label and
// place), so a changed byte makes the record unreadable. Files of key version 1 (a
// repeating-key XOR, which authenticates nothing) can still be read. Keys are settings only
// (`file_encryption_key`, `file_encryption_previous_keys`, `file_encryption_key_v1`); none
// is built in, and without `file_encryption_key` nothing can be written. A version-2 key is
// named in file headers by its id, a fingerprint from which the key cannot be recovered,
// so a file names the key it needs and previous keys stay readable after a change.
#pragma once

#include <gflags/gflags_declare.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

DECLARE_string(file_encryption_magic_number);
DECLARE_int32(file_encryption_header_length);
DECLARE_string(file_encryption_field_key_version);
DECLARE_string(file_encryption_field_splitter);
DECLARE_string(file_encryption_key_value_splitter);
DECLARE_string(file_encryption_key);
DECLARE_string(file_encryption_key_v1);
DECLARE_string(file_encryption_previous_keys);

namespace ferrow {

class FileEncryption {
public:
    static constexpr int32_t kXorKeyVersion = 1;
    static constexpr int32_t kAesGcmKeyVersion = 2;
    static constexpr int32_t kAesGcmNonceSize = 12;
    static constexpr int32_t kAesGcmTagSize = 16;
    // Bytes an AES-GCM record adds to its plain length: nonce in front, tag behind.
    static constexpr int32_t kAesGcmOverhead = kAesGcmNonceSize + kAesGcmTagSize;
    // Hexadecimal digits of a key id.
    static constexpr size_t kKeyIdLength = 12;

    // The process-wide instance, built from the key settings on first use.
    static FileEncryption* GetInstance();

    // Loads the keys from the settings as they are now; the agent uses GetInstance,
    // a second instance stands for the agent after a restart.
    FileEncryption();
    ~FileEncryption();
    FileEncryption(const FileEncryption&) = delete;
    FileEncryption& operator=(const FileEncryption&) = delete;

    // Enciphers `src` under `keyVersion` (0: the default key) into a new array owned
    // by `des`; the tag covers `associatedData` too, which Decrypt must be given again.
    // Only authenticated versions write; false (and `des` untouched) for an unknown or
    // read-only version, an empty source or no default key. For version 2 `desLength`
    // is `srcLength` + kAesGcmOverhead.
    bool Encrypt(const char* src,
                 int32_t srcLength,
                 std::unique_ptr<char[]>& des,
                 int32_t& desLength,
                 int32_t keyVersion = 0,
                 std::string_view associatedData = {}) const;

    // Deciphers `srcLength` stored bytes into the `desLength` plain bytes at `des`
    // (the caller's buffer, at least `desLength` long) under the key of `keyVersion`
    // with id `keyId` (empty: the version's current key). False for an unknown version
    // (0 is none) or key id, lengths that do not fit the version, associated data given
    // to a version that cannot check it, or a record that fails its authentication
    // (also against `associatedData`); in the last case the `desLength` bytes at `des`
    // are zeroed, never left holding unauthenticated data, otherwise `des` is untouched.
    bool Decrypt(const char* src,
                 int32_t srcLength,
                 char* des,
                 int32_t desLength,
                 int32_t keyVersion,
                 std::string_view associatedData = {},
                 std::string_view keyId = {}) const;
    // For a record of a file that names no key: deciphers it as Decrypt does under each
    // key of the authenticated `keyVersion` in turn, the current one first, and returns
    // the id of the key it authenticates under; empty (nothing logged, the `desLength`
    // bytes at `des` zeroed) when none does.
    std::string FindKeyId(const char* src,
                          int32_t srcLength,
                          char* des,
                          int32_t desLength,
                          int32_t keyVersion,
                          std::string_view associatedData) const;

    // Version that new files are written under; 0 when no key for writing is set, and
    // then disk buffering must be refused.
    int32_t GetDefaultKeyVersion() const { return mDefaultKeyVersion; }
    // True when records of `keyVersion` can be deciphered.
    bool HasKeyVersion(int32_t keyVersion) const { return FindKey(keyVersion, {}) != nullptr; }
    // The id of the key new files are written under; empty without one.
    const std::string& GetDefaultKeyId() const;
    // True when a key of `keyVersion` has the id `keyId`.
    bool HasKeyId(int32_t keyVersion, std::string_view keyId) const { return FindKey(keyVersion, keyId) != nullptr; }
    // The ids of the keys of `keyVersion`, the current one first, joined by commas; for
    // messages that say which keys an agent holds.
    std::string KeyIds(int32_t keyVersion) const;

    // The header of a new buffer file: the magic, the key-version field of the default
    // key, then `moreFields` (name, value) in order, and NUL bytes up to
    // `file_encryption_header_length`. Empty when there is no default key or the header
    // settings do not fit that length.
    std::string BuildHeader(const std::vector<std::pair<std::string, std::string>>& moreFields = {}) const;

    // Reads the header fields of the buffer file at `path` into `fields` (the first of
    // a repeated name wins). False when the file cannot be opened (logged), is shorter
    // than the header or does not begin with the magic; `fields` is then untouched.
    static bool ParseHeader(const std::string& path, std::unordered_map<std::string, std::string>& fields);

private:
    struct Key {
        std::string bytes;
        int32_t version = 0;
        bool authenticated = false;
        // Only the current key of an authenticated version writes.
        bool writes = false;
        std::string id;
    };

    // The key of `version` with id `keyId`; with an empty id the version's first, which
    // is its current key. Null when there is none.
    const Key* FindKey(int32_t version, std::string_view keyId) const;
    void AddAesKey(const std::string& text, const char* flag, bool writes);

    bool EncryptAesGcm(
        const Key& key, const char* src, int32_t srcLength, char* des, std::string_view associatedData) const;
    bool DecryptAesGcm(const Key& key,
                       const char* src,
                       int32_t srcLength,
                       char* des,
                       int32_t desLength,
                       std::string_view associatedData) const;
    // The length checks of Decrypt for `key`; logs what does not fit.
    bool FitsKey(const Key& key, const char* src, int32_t srcLength, char* des, int32_t desLength) const;

    // Few keys: the current one, then the previous ones, then version 1's.
    std::vector<Key> mKeys;
    int32_t mDefaultKeyVersion = 0;
};

} // namespace ferrow
