// The records of bound buffer files that the disk-buffer sender has finished (sent or
// given up), by file id and byte range, kept in the buffer directory. A record's
// handled mark lies outside its authenticated data, so a reset mark, or a copy of a
// file put back after it was sent, would send the record again; the ledger, enciphered
// and authenticated under the buffer key, still names it. An entry goes once every
// record it names would have expired anyway. The sender thread alone uses it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ferrow {

class BufferFileIo;
class FileEncryption;

class BufferSentLedger {
public:
    // Its name in the buffer directory: not a buffer file name.
    static const char* const kFileName;

    BufferSentLedger(BufferFileIo* io, const FileEncryption* encryption) : mIo(io), mEncryption(encryption) {}

    // Reads the ledger of `dir` (ending in "/") in place of what is held; a missing
    // one is empty. False, with the reason, when one is there but cannot be read (cut,
    // changed, or under a key not configured): it is then empty, and the next Save
    // replaces it.
    bool Load(const std::string& dir, std::string& why);
    const std::string& Dir() const { return mDir; }

    bool IsHandled(const std::string& fileId, int64_t offset) const;
    // Names the bytes [begin, end) of the file, a record written at `time` (seconds).
    void Add(const std::string& fileId, int64_t begin, int64_t end, int64_t time);
    // Drops the entries whose newest record was written more than `expire` seconds
    // before `now`: such records are not sent any more. True when one went.
    bool Prune(int64_t now, int64_t expire);
    // Replaces the file through a synced temporary one. True without a key to write
    // under (the ledger then lives in memory only); false, with the reason, when it
    // could not be written.
    bool Save(std::string& why);

private:
    struct Entry {
        int64_t lastTime = 0;
        // Sorted, disjoint and not adjacent [begin, end) ranges.
        std::vector<std::pair<int64_t, int64_t>> ranges;
    };

    std::string Serialize() const;
    bool Parse(const std::string& text);

    BufferFileIo* mIo;
    const FileEncryption* mEncryption;
    std::string mDir;
    std::map<std::string, Entry> mEntries;
};

} // namespace ferrow
