/*
 * Keeps, per file id, the byte ranges of finished records in memory and stores them as one
 * encrypted file. Load checks the header, the key id and the length before it decrypts and parses
 * the text; Save serializes the map, encrypts it and renames a synced temporary file over the old
 * one. The file is the encryption header, four little-endian bytes of plain length, then the
 * AES-GCM text under the ledger's label. Add merges ranges as they come, which lets IsHandled look
 * at a single range.
 */
#include "plugin/flusher/zaq/BufferSentLedger.h"

#include <fcntl.h>
#include <gflags/gflags.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "common/FileEncryption.h"
#include "common/StringTools.h"
#include "plugin/flusher/zaq/BufferFileIo.h"

namespace ferrow {

const char* const BufferSentLedger::kFileName = "buffer_sent_ledger";

namespace {

// What the ledger's one record authenticates besides its text: that it is a ledger.
constexpr std::string_view kLedgerLabel = "quenlo buffer sent ledger 1";
const std::string kLedgerField = "ledger";
const std::string kLedgerKeyIdField = "key_id";
// A ledger names the files of about a day: far below this.
constexpr int64_t kMaxLedgerBytes = 16 * 1024 * 1024;

// Takes a decimal number that fills the whole text: "12x", "" and "-5" are all refused, the last
// by the sign check, since from_chars reads a minus.
bool ParseLedgerNumber(std::string_view text, int64_t& value) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && ptr == text.data() + text.size() && value >= 0;
}

// The whole file, or false with the reason; a missing file is empty.
bool ReadLedgerFile(BufferFileIo& io, const std::string& path, std::string& bytes, std::string& why) {
    bytes.clear();
    const int fd = io.Open(path, O_RDONLY | O_NOFOLLOW, 0);
    if (fd < 0) {
        if (errno == ENOENT) {
            return true;
        }
        why = std::strerror(errno);
        return false;
    }
    const int64_t size = io.Size(fd);
    // The bound comes before the resize, so a file of absurd size costs no memory. A file of size
    // 0 skips the loop and counts as an empty ledger.
    bool ok = size >= 0 && size <= kMaxLedgerBytes;
    why = ok ? "" : "size " + std::to_string(size);
    if (ok) {
        bytes.resize(static_cast<size_t>(size));
        size_t done = 0;
        while (ok && done < bytes.size()) {
            const ssize_t n = io.PRead(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            // A read of 0 bytes means the file became shorter since its size was taken; counting
            // it as a failure also keeps the loop from spinning.
            ok = n > 0;
            done += ok ? static_cast<size_t>(n) : 0;
        }
        why = ok ? "" : "short read";
    }
    io.Close(fd);
    return ok;
}

void PutLedgerLe32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xffu));
    }
}

} // namespace

bool BufferSentLedger::Load(const std::string& dir, std::string& why) {
    mDir = dir;
    mEntries.clear();
    const std::string path = dir + kFileName;
    std::string bytes;
    if (!ReadLedgerFile(*mIo, path, bytes, why)) {
        return false;
    }
    if (bytes.empty()) {
        return true;
    }
    std::unordered_map<std::string, std::string> fields;
    const size_t headerLength = static_cast<size_t>(std::max(FLAGS_file_encryption_header_length, 0));
    // A field the header lacks reads as an empty string through operator[] and so fails its
    // comparison. The 4 is the length word that must follow the header.
    if (!FileEncryption::ParseHeader(path, fields) || fields[kLedgerField] != "1"
        || fields[FLAGS_file_encryption_field_key_version] != std::to_string(FileEncryption::kAesGcmKeyVersion)
        || bytes.size() < headerLength + 4) {
        why = "not a ledger";
        return false;
    }
    const std::string& keyId = fields[kLedgerKeyIdField];
    if (!mEncryption->HasKeyId(FileEncryption::kAesGcmKeyVersion, keyId)) {
        why = "written under the key with id " + keyId + ", which is not configured";
        return false;
    }
    uint32_t plainLength = 0;
    for (int i = 0; i < 4; ++i) {
        plainLength |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[headerLength + i])) << (8 * i);
    }
    const size_t stored = bytes.size() - headerLength - 4;
    std::string text(plainLength, '\0');
    // The sum is made in 64 bits, so a length word near the 32-bit limit cannot wrap round to
    // match the stored size.
    if (static_cast<uint64_t>(plainLength) + FileEncryption::kAesGcmOverhead != stored
        || !mEncryption->Decrypt(bytes.data() + headerLength + 4, static_cast<int32_t>(stored), text.data(),
                                 static_cast<int32_t>(plainLength), FileEncryption::kAesGcmKeyVersion, kLedgerLabel,
                                 keyId)) {
        why = "failed authentication";
        return false;
    }
    if (!Parse(text)) {
        // Parse fills the map line by line, so a bad third line would leave the first two entries
        // behind.
        mEntries.clear();
        why = "malformed";
        return false;
    }
    return true;
}

bool BufferSentLedger::IsHandled(const std::string& fileId, int64_t offset) const {
    const auto it = mEntries.find(fileId);
    if (it == mEntries.end()) {
        return false;
    }
    const auto& ranges = it->second.ranges;
    // The last range that begins at or before the offset.
    auto range = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(offset, INT64_MAX));
    // With ranges 100-200 and 300-400, offset 300 finds 300-400 and is handled; offset 200 finds
    // 100-200 and is not, because the end is exclusive.
    return range != ranges.begin() && offset < std::prev(range)->second;
}

void BufferSentLedger::Add(const std::string& fileId, int64_t begin, int64_t end, int64_t time) {
    Entry& entry = mEntries[fileId];
    entry.lastTime = std::max(entry.lastTime, time);
    auto& ranges = entry.ranges;
    // Finds the first range that begins at or after the new one, then steps back if the one before
    // reaches it. With 100-200 and 300-400 held, adding 200-300 steps back to 100-200, swallows
    // both and leaves 100-400.
    auto it = std::lower_bound(ranges.begin(), ranges.end(), std::make_pair(begin, INT64_MIN));
    if (it != ranges.begin() && std::prev(it)->second >= begin) {
        --it;
    }
    // Swallow every range that touches [begin, end).
    auto last = it;
    while (last != ranges.end() && last->first <= end) {
        begin = std::min(begin, last->first);
        end = std::max(end, last->second);
        ++last;
    }
    it = ranges.erase(it, last);
    ranges.insert(it, {begin, end});
}

bool BufferSentLedger::Prune(int64_t now, int64_t expire) {
    bool pruned = false;
    for (auto it = mEntries.begin(); it != mEntries.end();) {
        // An entry goes as a whole, by its newest record: older ranges of the same file stay until
        // that one has expired too.
        if (now - it->second.lastTime > expire) {
            it = mEntries.erase(it);
            pruned = true;
        } else {
            ++it;
        }
    }
    return pruned;
}

std::string BufferSentLedger::Serialize() const {
    std::string text;
    for (const auto& [fileId, entry] : mEntries) {
        // One line per file: id, newest time, then the ranges, such as "f1 1000 100-400 500-600".
        text += fileId + " " + std::to_string(entry.lastTime);
        for (const auto& [begin, end] : entry.ranges) {
            text += " " + std::to_string(begin) + "-" + std::to_string(end);
        }
        text += "\n";
    }
    return text;
}

bool BufferSentLedger::Parse(const std::string& text) {
    for (const std::string& line : SplitString(text, "\n")) {
        if (line.empty()) {
            continue;
        }
        const std::vector<std::string> words = SplitString(line, " ");
        Entry entry;
        if (words.size() < 2 || words[0].empty() || !ParseLedgerNumber(words[1], entry.lastTime)) {
            return false;
        }
        for (size_t i = 2; i < words.size(); ++i) {
            const size_t dash = words[i].find('-');
            int64_t begin = 0;
            int64_t end = 0;
            // Ranges must be sorted and apart, as Add leaves them: "100-200 200-300" is refused,
            // because Add would have written 100-300.
            if (dash == std::string::npos || !ParseLedgerNumber(std::string_view(words[i]).substr(0, dash), begin)
                || !ParseLedgerNumber(std::string_view(words[i]).substr(dash + 1), end) || end <= begin
                || (!entry.ranges.empty() && begin <= entry.ranges.back().second)) {
                return false;
            }
            entry.ranges.emplace_back(begin, end);
        }
        mEntries[words[0]] = std::move(entry);
    }
    return true;
}

bool BufferSentLedger::Save(std::string& why) {
    const std::string& keyId = mEncryption->GetDefaultKeyId();
    // Without a default key there is nothing to encrypt under, so no file is touched.
    if (keyId.empty()) {
        return true;
    }
    const std::string text = Serialize();
    std::string bytes = mEncryption->BuildHeader({{kLedgerField, "1"}, {kLedgerKeyIdField, keyId}});
    std::unique_ptr<char[]> cipher;
    int32_t cipherLength = 0;
    // An empty ledger is one line feed: the cipher takes no empty text.
    const std::string plain = text.empty() ? "\n" : text;
    if (bytes.empty()
        || !mEncryption->Encrypt(plain.data(), static_cast<int32_t>(plain.size()), cipher, cipherLength, 0,
                                 kLedgerLabel)) {
        why = "cannot encrypt";
        return false;
    }
    PutLedgerLe32(bytes, static_cast<uint32_t>(plain.size()));
    bytes.append(cipher.get(), static_cast<size_t>(cipherLength));
    const std::string path = mDir + kFileName;
    const std::string temporary = path + ".tmp";
    // The temporary file lies in the same directory, which makes the rename atomic: a reader finds
    // either the old ledger or the new one.
    const int fd = mIo->Open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    const ssize_t n = mIo->Write(fd, bytes.data(), bytes.size());
    // Synced before the rename, or a crash could leave the final name on a file whose bytes never
    // reached the disk.
    const bool written = n == static_cast<ssize_t>(bytes.size()) && mIo->Fsync(fd) == 0;
    // Taken before Close, which may change errno.
    why = written ? "" : (n < 0 ? std::strerror(errno) : "short write");
    mIo->Close(fd);
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        why = written ? std::strerror(errno) : why;
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace ferrow
