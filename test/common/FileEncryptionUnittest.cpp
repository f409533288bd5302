/*
 * Checks encryption of buffer files: a fixed-length header naming the key version, followed by
 * records that are encrypted one at a time. Version 2 is AES-256-GCM, used for writing and
 * reading; version 1 is a repeating XOR kept for reading only. Keys come from flags and are taken
 * up when a FileEncryption is constructed, so the tests set the flags first and build a new object
 * for each setting. Helpers assemble whole files and read them back as a restarted process would.
 */
#include "common/FileEncryption.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "test/support/FlagTable.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow {

using test::LogCapture;
using test::TempDir;
using HeaderFields = std::unordered_map<std::string, std::string>;

namespace {
const std::string kKey = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string kOtherKey = "f0e1d2c3b4a5968778695a4b3c2d1e0fffeeddccbbaa99887766554433221100";
const std::string kKeyV1 = "0123456789abcdef0123456789abcdef";
// Literals are split after each \x01 because a hex escape swallows any hex digits that follow,
// such as the E.
const std::string kMagic = std::string("F\x01" "E\x01" "R\x01" "R\x01" "O\x01" "W\x01" "\x01"
                                       "E\x01" "N\x01" "C\x01" "R\x01" "Y\x01" "P\x01" "T");

// Pads with NUL bytes to 128, the default header length. The parser takes the first NUL as the end
// of the text.
std::string Header(const std::string& text) {
    std::string header = kMagic + text;
    header.resize(128, '\0');
    return header;
}

// Record framing of the test files: plain length, stored length (both 4 bytes,
// little-endian), then the stored bytes.
void AppendRecord(std::string& file, int32_t plainLength, const char* stored, int32_t storedLength) {
    // The lowest byte goes first, so a length of 5 is stored as 05 00 00 00.
    for (int32_t v : {plainLength, storedLength}) {
        for (int b = 0; b < 4; ++b) {
            file.push_back(static_cast<char>(static_cast<uint32_t>(v) >> (8 * b)));
        }
    }
    file.append(stored, storedLength);
}

int32_t ReadInt32(const std::string& file, size_t pos) {
    uint32_t v = 0;
    for (int b = 0; b < 4; ++b) {
        // Without the cast to unsigned char, a byte from 0x80 up could be sign-extended and set
        // all the higher bits of the result.
        v |= static_cast<uint32_t>(static_cast<unsigned char>(file[pos + b])) << (8 * b);
    }
    return static_cast<int32_t>(v);
}

// Reads every record of a file as an agent started with the current settings does.
bool ReadBack(const std::string& path, std::vector<std::string>& plains) {
    // A new object for each call picks up the flags as they are now, as a restart would.
    FileEncryption restarted;
    HeaderFields fields;
    if (!FileEncryption::ParseHeader(path, fields)) {
        return false;
    }
    // A header without the field gives an empty string, which atoi turns into 0, and no key has
    // version 0.
    int32_t version = std::atoi(fields["key_version"].c_str());
    if (!restarted.HasKeyVersion(version)) {
        return false;
    }
    std::string file = test::ReadAll(path);
    // Records start right after the 128-byte header. Each step skips the two lengths, 8 bytes, and
    // the stored bytes. If a record fails, the ones already read stay in plains.
    for (size_t pos = 128; pos < file.size();) {
        int32_t plainLength = ReadInt32(file, pos);
        int32_t storedLength = ReadInt32(file, pos + 4);
        std::string plain(plainLength, '\0');
        if (!restarted.Decrypt(file.data() + pos + 8, storedLength, plain.data(), plainLength, version)) {
            return false;
        }
        plains.push_back(plain);
        pos += 8 + storedLength;
    }
    return true;
}

class FileEncryptionTest : public ::testing::Test {
protected:
    // Runs after mFlagSaver has been constructed, so the values set here are undone as well.
    void SetUp() override {
        FLAGS_file_encryption_key = kKey;
        FLAGS_file_encryption_key_v1 = kKeyV1;
    }

    // Saves all flags on construction and restores them on destruction, which lets each test
    // assign flags without cleaning up.
    gflags::FlagSaver mFlagSaver;
};
} // namespace

TEST_F(FileEncryptionTest, FlagsRegisteredWithDefaults) {
    // SetUp() has already given both keys a value, so the defaults expected here are the
    // registered ones and not the current values.
    test::ExpectFlags({
        {"file_encryption_magic_number", "string", kMagic.c_str(), "indicate it is an ferrow encryption file"},
        {"file_encryption_header_length", "int32", "128", "the encryption file header length in bytes"},
        {"file_encryption_field_key_version", "string", "key_version", "field name: version of key"},
        {"file_encryption_field_splitter", "string", "\x02", "splitter between two fields"},
        {"file_encryption_key_value_splitter", "string", ":", "splitter between key and value in one field"},
        {"file_encryption_key",
         "string",
         "",
         "key of new buffer files, 64 hexadecimal digits (AES-256-GCM); disk buffering is disabled without it"},
        {"file_encryption_key_v1",
         "string",
         "",
         "key of buffer files of key version 1, 32 lowercase hexadecimal characters; such files are only read"},
        {"file_encryption_previous_keys",
         "string",
         "",
         "earlier values of file_encryption_key, separated by commas; buffer files written under them are only read"},
    });
    // Leaves 128 - 26 = 102 bytes of the header for its fields.
    EXPECT_EQ(26U, kMagic.size());
}

// The default version is the one new files are written with: 2 with a usable key, 0 without.
// Reading version 1 depends only on its own key, so either can work without the other. An unset
// key is quiet, while a malformed one is logged and treated as not set.
TEST_F(FileEncryptionTest, KeySettingsChooseTheVersions) {
    struct Case {
        const char* name;
        std::string key;
        std::string keyV1;
        int32_t defaultVersion;
        bool readsV1;
        const char* logged;
    } cases[] = {
        {"both keys", kKey, kKeyV1, 2, true, nullptr},
        {"upper-case digits of the key", "00112233445566778899AABBCCDDEEFF0F1E2D3C4B5A69788796A5B4C3D2E1F0", "", 2,
         false, nullptr},
        // No key is the default; the disk buffer tells of it when a flusher would use it.
        {"no key at all", "", "", 0, false, nullptr},
        {"only the read-only key", "", kKeyV1, 0, true, nullptr},
        {"key one digit short", kKey.substr(1), "", 0, false, "buffer file key is invalid"},
        {"key not hexadecimal", std::string(64, 'g'), "", 0, false, "buffer file key is invalid"},
        {"version 1 key in upper case", kKey, "0123456789ABCDEF0123456789ABCDEF", 2, false,
         "buffer file key is invalid"},
        {"version 1 key too long", kKey, kKeyV1 + "0", 2, false, "buffer file key is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FLAGS_file_encryption_key = c.key;
        FLAGS_file_encryption_key_v1 = c.keyV1;
        // Has to exist before the FileEncryption, since the keys are checked and reported during
        // construction.
        LogCapture log;
        FileEncryption encryption;
        EXPECT_EQ(c.defaultVersion, encryption.GetDefaultKeyVersion());
        EXPECT_EQ(c.readsV1, encryption.HasKeyVersion(1));
        EXPECT_FALSE(encryption.HasKeyVersion(0));
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.Contains({c.logged})) << log.All();
        } else {
            EXPECT_TRUE(log.Lines().empty()) << log.All();
        }
        // A key never reaches the log.
        for (const std::string& secret : {c.key, c.keyV1}) {
            // Searching for an empty string would match at position 0 and fail the check.
            if (!secret.empty()) {
                EXPECT_EQ(std::string::npos, log.All().find(secret));
            }
        }
    }
}

// A key id is a short fingerprint that lets a file name its key without revealing it. Several
// version 2 keys can be held at once: the current one writes, and previous ones are used only for
// reading.
TEST_F(FileEncryptionTest, PreviousKeysAreReadByTheirIdAndNeverWritten) {
    FileEncryption before;
    // A fingerprint of the key, the same for it on every host.
    EXPECT_EQ("0e63f600d1f9", before.GetDefaultKeyId());
    std::unique_ptr<char[]> record;
    int32_t length = 0;
    // Version 0 asks Encrypt for the default version. The label is associated data: it is
    // authenticated with the record but not stored in it, so the reader must supply the same
    // label.
    ASSERT_TRUE(before.Encrypt("0123456789", 10, record, length, 0, "label"));

    // The key changed; the one before kept for reading, with a mistyped entry and the
    // new key again, which add nothing.
    FLAGS_file_encryption_key = kOtherKey;
    FLAGS_file_encryption_previous_keys = kKey + ", not-a-key," + kOtherKey;
    LogCapture log;
    FileEncryption after;
    EXPECT_EQ(2, after.GetDefaultKeyVersion());
    EXPECT_EQ("57baa99b94e6", after.GetDefaultKeyId());
    // The current key comes first. The mistyped entry is dropped, and the current key listed again
    // does not appear twice.
    EXPECT_EQ("57baa99b94e6,0e63f600d1f9", after.KeyIds(2));
    EXPECT_TRUE(after.HasKeyId(2, "0e63f600d1f9"));
    // Ids belong to a version, so the same id under version 1 is unknown.
    EXPECT_FALSE(after.HasKeyId(1, "0e63f600d1f9"));
    EXPECT_TRUE(log.Contains({"buffer file key is invalid:files of this key cannot be read",
                              "flag:file_encryption_previous_keys"}))
        << log.All();
    for (const std::string& secret : {kKey, kOtherKey}) {
        EXPECT_EQ(std::string::npos, log.All().find(secret));
    }

    std::string out(10, '#');
    ASSERT_TRUE(after.Decrypt(record.get(), length, out.data(), 10, 2, "label", "0e63f600d1f9"));
    EXPECT_EQ("0123456789", out);
    // Without an id, Decrypt uses the current key alone and does not try the previous ones.
    EXPECT_FALSE(after.Decrypt(record.get(), length, out.data(), 10, 2, "label")) << "the current key";
    log.Clear();
    EXPECT_FALSE(after.Decrypt(record.get(), length, out.data(), 10, 2, "label", "ffffffffffff"));
    EXPECT_TRUE(log.Contains({"key for decrypt is not configured, key_id:ffffffffffff"})) << log.All();

    // A record of a file that names no key finds its key, quietly.
    log.Clear();
    // The failed attempts above may have changed the buffer, so it is filled again before the next
    // check.
    out.assign(10, '#');
    // Tries the keys of the version until one authenticates the record, then returns its id and
    // leaves the plain text in the output.
    EXPECT_EQ("0e63f600d1f9", after.FindKeyId(record.get(), length, out.data(), 10, 2, "label"));
    EXPECT_EQ("0123456789", out);
    EXPECT_EQ("", after.FindKeyId(record.get(), length, out.data(), 10, 2, "another label"));
    // When no key fits, the output is zeroed, so nothing from a failed try remains. Failed tries
    // are expected in a search and are not logged.
    EXPECT_EQ(std::string(10, '\0'), out);
    EXPECT_TRUE(log.Lines().empty()) << log.All();

    // New records go under the new key only.
    ASSERT_TRUE(after.Encrypt("abc", 3, record, length));
    EXPECT_TRUE(after.Decrypt(record.get(), length, out.data(), 3, 2, {}, "57baa99b94e6"));
    EXPECT_FALSE(after.Decrypt(record.get(), length, out.data(), 3, 2, {}, "0e63f600d1f9"));

    // Previous keys alone read, and nothing is written.
    FLAGS_file_encryption_key = "";
    FileEncryption readOnly;
    EXPECT_EQ(0, readOnly.GetDefaultKeyVersion());
    EXPECT_EQ("", readOnly.GetDefaultKeyId());
    // Version 2 stays readable through the previous keys although the default version is 0, so
    // having a version does not mean it can write.
    EXPECT_TRUE(readOnly.HasKeyVersion(2));
    // Asking for version 2 by number does not get round the lack of a current key.
    EXPECT_FALSE(readOnly.Encrypt("abc", 3, record, length, 2));
}

TEST_F(FileEncryptionTest, HeaderOfNewFile) {
    FileEncryption encryption;
    std::string header = encryption.BuildHeader();
    EXPECT_EQ(Header("key_version:2"), header);
    // Extra fields follow key_version in the order given, joined by \x02.
    EXPECT_EQ(Header("key_version:2\x02layout:2\x02" "file_id:ab"),
              encryption.BuildHeader({{"layout", "2"}, {"file_id", "ab"}}));
    // The text would need 26 bytes of magic, 13 for key_version:2, 1 splitter and 105 for the long
    // field: 145 bytes in a header of 128. An empty result signals the refusal; nothing is cut
    // short.
    EXPECT_EQ("", encryption.BuildHeader({{"long", std::string(100, 'x')}})) << "fields longer than the header";

    // BuildHeader reads the length at each call, so the existing object sees the change. Magic and
    // version field take 39 bytes, more than 30.
    FLAGS_file_encryption_header_length = 30;
    EXPECT_EQ("", encryption.BuildHeader()) << "header text longer than the header";
    // Restored so that the next refusal can come only from the absent key.
    FLAGS_file_encryption_header_length = 128;

    FLAGS_file_encryption_key = "";
    FileEncryption withoutKey;
    EXPECT_EQ("", withoutKey.BuildHeader());
}

// The file must hold a full header starting with the magic. Fields are split at \x02, and each at
// its first colon, so later colons belong to the value. The case with an embedded NUL gives its
// length of 7, as the string would otherwise end at the NUL.
TEST_F(FileEncryptionTest, ParseHeader) {
    struct Case {
        const char* name;
        std::string content;
        bool ok;
        HeaderFields fields;
    } cases[] = {
        {"written header", Header("key_version:2"), true, {{"key_version", "2"}}},
        {"repeated name keeps the first", Header("key_version:1\x02key_version:2"), true, {{"key_version", "1"}}},
        {"piece without splitter ignored", Header("novalue\x02" "a:b"), true, {{"a", "b"}}},
        {"value keeps later splitters", Header("a:b:c"), true, {{"a", "b:c"}}},
        {"text ends at the first NUL", Header(std::string("a:1\0b:2", 7)), true, {{"a", "1"}}},
        {"empty pieces skipped", Header("\x02\x02" "a:1\x02"), true, {{"a", "1"}}},
        {"longer file reads only the header", Header("a:1") + "trailing record bytes", true, {{"a", "1"}}},
        {"file of 100 bytes", Header("key_version:2").substr(0, 100), false, {}},
        {"128 bytes without the magic", std::string(128, 'x'), false, {}},
        {"magic not at byte 0", Header(" ").substr(1) + " ", false, {}},
        {"empty file", "", false, {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.Write("header", c.content);
        // The old entry shows both outcomes: success replaces the whole map, failure leaves it as
        // it was.
        HeaderFields fields{{"kept", "from before"}};
        EXPECT_EQ(c.ok, FileEncryption::ParseHeader(path, fields));
        const HeaderFields expected = c.ok ? c.fields : HeaderFields{{"kept", "from before"}};
        EXPECT_EQ(expected, fields);
    }

    LogCapture log;
    HeaderFields fields{{"kept", "from before"}};
    EXPECT_FALSE(FileEncryption::ParseHeader(dir.File("missing"), fields));
    EXPECT_EQ(1U, fields.size());
    EXPECT_TRUE(log.Contains({"fopen error, filename:" + dir.File("missing")})) << log.All();
}

TEST_F(FileEncryptionTest, EncryptRoundTrips) {
    FileEncryption encryption;
    // Goes from a single byte through 32 and 33, either side of a 32-byte boundary, to a record of
    // more than 64 KiB.
    for (int32_t size : {1, 32, 33, 64 * 1024 + 7}) {
        SCOPED_TRACE(size);
        std::string plain(size, '\0');
        for (int32_t i = 0; i < size; ++i) {
            plain[i] = static_cast<char>(i * 31 + 7);
        }
        std::unique_ptr<char[]> stored;
        int32_t storedLength = -1;
        ASSERT_TRUE(encryption.Encrypt(plain.data(), size, stored, storedLength));
        // GCM keeps the length of the text, so the stored size grows by a fixed amount for nonce
        // and tag: 28 bytes, as 100 become 128 further down.
        EXPECT_EQ(size + FileEncryption::kAesGcmOverhead, storedLength);
        if (size >= 16) { // one byte of ciphertext equals its plaintext once in 256 nonces
            // The nonce comes first in the record, so the ciphertext starts right behind it.
            EXPECT_NE(0, std::memcmp(stored.get() + FileEncryption::kAesGcmNonceSize, plain.data(), size));
        }

        std::string back(size, '\0');
        ASSERT_TRUE(encryption.Decrypt(stored.get(), storedLength, back.data(), size, 2));
        EXPECT_EQ(plain, back);

        // Version 2 chosen by name gives the same kind of record; the nonce differs each time.
        std::unique_ptr<char[]> again;
        int32_t againLength = 0;
        ASSERT_TRUE(encryption.Encrypt(plain.data(), size, again, againLength, 2));
        ASSERT_EQ(storedLength, againLength);
        // Equal plain text under the same key must not give equal records: repeating a nonce with
        // one key breaks the protection GCM offers.
        EXPECT_NE(0, std::memcmp(stored.get(), again.get(), storedLength));
    }
}

// A refusal leaves the output pointer null. An empty source sets the length to 0 without logging,
// while a key or version problem leaves the length as it was and logs the reason.
TEST_F(FileEncryptionTest, EncryptRefusals) {
    struct Case {
        const char* name;
        std::string key;
        int32_t srcLength;
        int32_t version;
        int32_t lengthAfter;
        const char* logged;
    } cases[] = {
        {"empty source", kKey, 0, 0, 0, nullptr},
        {"unknown key version", kKey, 16, 3, -1, "key_version for encrypt is invalid:3"},
        {"version 1 is never written", kKey, 16, 1, -1, "key_version for encrypt is read only:1"},
        {"no key set", "", 16, 0, -1, "no buffer file key for encrypt:disk buffer disabled"},
    };
    const char src[16] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FLAGS_file_encryption_key = c.key;
        FileEncryption encryption;
        // Starts after construction, so only the messages of Encrypt are captured.
        LogCapture log;
        std::unique_ptr<char[]> des;
        int32_t desLength = -1;
        EXPECT_FALSE(encryption.Encrypt(src, c.srcLength, des, desLength, c.version));
        EXPECT_EQ(nullptr, des);
        EXPECT_EQ(c.lengthAfter, desLength);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.Contains({c.logged})) << log.All();
        } else {
            EXPECT_TRUE(log.Lines().empty()) << log.All();
        }
    }
}

// These calls are refused on their arguments alone, before any output is written. Unlike in
// Encrypt, version 0 does not stand for the default here. Version 1 needs stored bytes in whole
// blocks of 32 and a plain length no greater than that; version 2 needs the plain length to be
// exactly 28 less, so 38 stored bytes allow 10 and not 9.
TEST_F(FileEncryptionTest, DecryptRefusals) {
    FileEncryption encryption;
    std::unique_ptr<char[]> record;
    int32_t recordLength = 0;
    ASSERT_TRUE(encryption.Encrypt("0123456789", 10, record, recordLength));
    const std::string xor64(64, 'x');
    struct Case {
        const char* name;
        const char* src;
        int32_t srcLength;
        int32_t desLength;
        int32_t version;
        const char* logged;
        std::string_view associated = {};
    } cases[] = {
        {"version 0 names no key", record.get(), recordLength, 10, 0, "key_version for decrypt is invalid:0"},
        {"unknown version", record.get(), recordLength, 10, 7, "key_version for decrypt is invalid:7"},
        {"plain longer than stored", xor64.data(), 64, 65, 1, "decrypt error, srcLength::64\tdesLength:65"},
        {"nothing stored", xor64.data(), 0, 0, 1, "decrypt error, srcLength::0"},
        {"XOR record not whole key blocks", xor64.data(), 63, 10, 1, "decrypt error, key_version::1"},
        {"plain length not stored length minus overhead", record.get(), recordLength, 9, 2,
         "decrypt error, key_version::2"},
        {"associated data for a version that cannot check it", xor64.data(), 64, 10, 1,
         "decrypt error, key_version cannot authenticate::1", "label"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Larger than the longest plain length in the table, 65, so a stray write would stay
        // inside the buffer and be seen.
        std::string out(80, '#');
        EXPECT_FALSE(encryption.Decrypt(c.src, c.srcLength, out.data(), c.desLength, c.version, c.associated));
        EXPECT_EQ(std::string(80, '#'), out) << "output untouched";
        EXPECT_TRUE(log.Contains({c.logged})) << log.All();
    }
}

TEST_F(FileEncryptionTest, XorRecordsOfVersion1StillRead) {
    // Stored bytes as version 1 wrote them: "hello" at 0 and "h" at 32 enciphered with
    // the key, the rest fill that deciphers to NUL bytes.
    std::string stored = kKeyV1 + kKeyV1;
    // Version 1 XORs with the characters of the key string themselves, not with the bytes its
    // digits spell: 'h' (0x68) XOR '0' (0x30) is 'X' (0x58).
    std::memcpy(stored.data(), "XT^_[", 5);
    // The key repeats every 32 bytes, so byte 32 is again paired with the key's first character.
    stored[32] = 'X';
    FileEncryption encryption;
    std::string plain(33, '?');
    ASSERT_TRUE(encryption.Decrypt(stored.data(), 64, plain.data(), 33, 1));
    // Stored bytes equal to the key decipher to NUL, which fills positions 5 to 31. Only 33 of the
    // 64 stored bytes are handed out.
    EXPECT_EQ(std::string("hello") + std::string(27, '\0') + "h", plain);

    std::string exact(32, '?');
    ASSERT_TRUE(encryption.Decrypt(stored.data(), 32, exact.data(), 5, 1));
    EXPECT_EQ("hello" + std::string(27, '?'), exact) << "bytes past the plain length untouched";
}

// Changing a bit in any part of the record, its length, the key or the associated data must fail
// authentication. In contrast to refusals on bad arguments, the output is overwritten here, with
// zeros.
TEST_F(FileEncryptionTest, TamperedRecordIsRejected) {
    FileEncryption encryption;
    std::string plain(100, 'p');
    const std::string label = "what binds the record";
    std::unique_ptr<char[]> record;
    int32_t length = 0;
    ASSERT_TRUE(encryption.Encrypt(plain.data(), 100, record, length, 0, label));
    // The layout is 12 bytes of nonce, 100 of ciphertext and 16 of tag, which gives the offsets
    // flipped below.
    ASSERT_EQ(128, length);
    const std::string original(record.get(), length);
    std::string back(100, '#');
    ASSERT_TRUE(encryption.Decrypt(original.data(), 128, back.data(), 100, 2, label));
    EXPECT_EQ(plain, back);

    // The shortened record passes the length check, since 127 - 28 = 99, and so has to be caught
    // by the tag.
    struct Case {
        const char* name;
        int flipAt; // -1: no byte changed
        int32_t srcLength;
        int32_t desLength;
        const char* key;
        std::string associated;
    } cases[] = {
        {"nonce byte", 0, 128, 100, kKey.c_str(), label},
        {"first cipher byte", 12, 128, 100, kKey.c_str(), label},
        {"middle cipher byte", 60, 128, 100, kKey.c_str(), label},
        {"last tag byte", 127, 128, 100, kKey.c_str(), label},
        {"record cut by one byte, lengths to match", -1, 127, 99, kKey.c_str(), label},
        {"read with another key", -1, 128, 100, kOtherKey.c_str(), label},
        {"associated data changed", -1, 128, 100, kKey.c_str(), "what binds the recorD"},
        {"associated data left out", -1, 128, 100, kKey.c_str(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FLAGS_file_encryption_key = c.key;
        // Built after the flag is set, so the case with another key really reads with that key.
        FileEncryption reader;
        std::string bytes = original;
        if (c.flipAt >= 0) {
            bytes[c.flipAt] = static_cast<char>(bytes[c.flipAt] ^ 0x01);
        }
        LogCapture log;
        std::string out(100, '#');
        EXPECT_FALSE(reader.Decrypt(bytes.data(), c.srcLength, out.data(), c.desLength, 2, c.associated));
        // Exactly the requested plain length is cleared; bytes past it keep their fill.
        EXPECT_EQ(std::string(c.desLength, '\0') + std::string(100 - c.desLength, '#'), out)
            << "no unauthenticated byte handed out";
        EXPECT_TRUE(log.Contains({"decrypt error, record failed authentication, key_version::2"})) << log.All();
    }
}

TEST_F(FileEncryptionTest, BufferFileReadsBackAfterRestart) {
    TempDir dir;
    const std::vector<std::string> records = {"first record", std::string(5000, 'z'), "x"};
    {
        // The writer goes out of scope before the file is read, so reading relies only on the file
        // and the flags.
        FileEncryption writer;
        std::string file = writer.BuildHeader();
        for (const std::string& r : records) {
            std::unique_ptr<char[]> stored;
            int32_t storedLength = 0;
            ASSERT_TRUE(writer.Encrypt(r.data(), static_cast<int32_t>(r.size()), stored, storedLength));
            AppendRecord(file, static_cast<int32_t>(r.size()), stored.get(), storedLength);
        }
        dir.Write("send_buffer_file_1700000000", file);
    }
    std::vector<std::string> plains;
    ASSERT_TRUE(ReadBack(dir.File("send_buffer_file_1700000000"), plains));
    EXPECT_EQ(records, plains);

    FLAGS_file_encryption_key = kOtherKey;
    plains.clear();
    // The header still parses and version 2 is available, so it is the first record that fails to
    // decrypt.
    EXPECT_FALSE(ReadBack(dir.File("send_buffer_file_1700000000"), plains)) << "another key reads nothing";
    EXPECT_TRUE(plains.empty());

    // A file of version 1 reads with only its key set, while nothing new can be written.
    FLAGS_file_encryption_key = "";
    // One 32-byte key block whose first five characters are replaced by the enciphered word; the
    // record's plain length of 5 keeps the rest from being returned.
    std::string stored = kKeyV1;
    std::memcpy(stored.data(), "XT^_[", 5);
    std::string old = Header("key_version:1");
    AppendRecord(old, 5, stored.data(), 32);
    dir.Write("send_buffer_file_1600000000", old);
    plains.clear();
    ASSERT_TRUE(ReadBack(dir.File("send_buffer_file_1600000000"), plains));
    EXPECT_EQ(std::vector<std::string>{"hello"}, plains);
}

// With the same seed, the first rand() after encrypting must equal the first one of a fresh
// sequence. A call to rand() or srand() during construction or encryption would shift it.
TEST_F(FileEncryptionTest, LeavesTheProcessRandomSequenceAlone) {
    std::srand(12345);
    int expected = std::rand();
    std::srand(12345);
    FileEncryption encryption;
    std::unique_ptr<char[]> stored;
    int32_t storedLength = 0;
    ASSERT_TRUE(encryption.Encrypt("abc", 3, stored, storedLength));
    EXPECT_EQ(expected, std::rand());
}

TEST_F(FileEncryptionTest, ThreadsShareTheInstance) {
    FileEncryption* encryption = FileEncryption::GetInstance();
    ASSERT_EQ(encryption, FileEncryption::GetInstance());
    // Threads share the object but not their buffers or result flags. A thread stops at its first
    // failure, and the flags are read only after join().
    auto work = [encryption](char fill, bool* ok) {
        std::string plain(1000, fill);
        for (int i = 0; i < 50 && *ok; ++i) {
            std::unique_ptr<char[]> stored;
            int32_t storedLength = 0;
            std::string back(plain.size(), '\0');
            *ok = encryption->Encrypt(plain.data(), 1000, stored, storedLength)
                && encryption->Decrypt(stored.get(), storedLength, back.data(), 1000, 2) && back == plain;
        }
    };
    bool ok1 = true;
    bool ok2 = true;
    std::thread t1(work, 'a', &ok1);
    std::thread t2(work, 'b', &ok2);
    t1.join();
    t2.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

} // namespace ferrow
