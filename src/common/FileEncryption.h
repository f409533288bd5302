// Cipher of the disk-buffer records and the header of the buffer files, used by the
// disk-buffer writer and its sender. New files are written under key version 2:
// AES-256-GCM with a random nonce per record and a tag over the record's stored
// lengths and the caller's associated data (what binds the record to its label and
// place), so a changed byte makes the record unreadable. Files of key version 1 (a
// repeating-key XOR, which authenticates nothing) can still be read. Keys are settings only
// (`file_encryption_key`, `file_encryption_key_v1`); none is built in, and without
// `file_encryption_key` nothing can be written.
#pragma once

#include <gflags/gflags_declare.h>

#include <cstdint>
#include <map>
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

namespace ferrow {

class FileEncryption {
public:
    static constexpr int32_t kXorKeyVersion = 1;
    static constexpr int32_t kAesGcmKeyVersion = 2;
    static constexpr int32_t kAesGcmNonceSize = 12;
    static constexpr int32_t kAesGcmTagSize = 16;
    // Bytes an AES-GCM record adds to its plain length: nonce in front, tag behind.
    static constexpr int32_t kAesGcmOverhead = kAesGcmNonceSize + kAesGcmTagSize;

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
    // (the caller's buffer, at least `desLength` long). False for an unknown version
    // (0 is none), lengths that do not fit the version, associated data given to a
    // version that cannot check it, or a record that fails its authentication (also
    // against `associatedData`); in the last case the `desLength` bytes at `des` are
    // zeroed, never left holding unauthenticated data, otherwise `des` is untouched.
    bool Decrypt(const char* src,
                 int32_t srcLength,
                 char* des,
                 int32_t desLength,
                 int32_t keyVersion,
                 std::string_view associatedData = {}) const;

    // Version that new files are written under; 0 when no key for writing is set, and
    // then disk buffering must be refused.
    int32_t GetDefaultKeyVersion() const { return mDefaultKeyVersion; }
    // True when records of `keyVersion` can be deciphered.
    bool HasKeyVersion(int32_t keyVersion) const { return mKeys.count(keyVersion) != 0; }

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
    };

    bool EncryptAesGcm(
        const Key& key, const char* src, int32_t srcLength, char* des, std::string_view associatedData) const;
    bool DecryptAesGcm(const Key& key,
                       const char* src,
                       int32_t srcLength,
                       char* des,
                       int32_t desLength,
                       std::string_view associatedData) const;

    std::map<int32_t, Key> mKeys;
    int32_t mDefaultKeyVersion = 0;
};

} // namespace ferrow
