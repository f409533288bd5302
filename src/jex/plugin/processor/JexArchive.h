// One zip archive of the device processors (crash-record directories, extra-data
// tails), for the HTTP flusher to send. Each archive lives in a directory of its own,
// made inside an attachment area, and stays under a temporary name until Commit, so
// that archives of the same name never meet and the flusher never sees half a file.
// Entries are deflated at the default level with zeroed entry information; every
// write and close result is checked, and an archive that failed, or was never
// committed, leaves nothing behind. One object per archive, on one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ferrow {

class JexArchive {
public:
    // write(2) or a test's stand-in: (descriptor, bytes, count) → write's result.
    using WriteFunction = std::function<ssize_t(int, const void*, size_t)>;

    explicit JexArchive(WriteFunction write = nullptr);
    // Discards an archive not committed.
    ~JexArchive();
    JexArchive(const JexArchive&) = delete;
    JexArchive& operator=(const JexArchive&) = delete;

    // Makes the directory `area`/`dirPrefix` + six random characters and opens the
    // archive that Commit names `fileName` there. False, with nothing left, when either fails.
    bool Create(const std::string& area, const std::string& dirPrefix, const std::string& fileName);
    // One entry holding `size` bytes from memory.
    bool AddEntry(const std::string& name, const char* data, size_t size);
    // One entry holding the first `size` bytes of the open file `fd` (fewer when it
    // ends before), read in chunks of 1 MiB; with zip64 when the entry can reach 4 GiB.
    bool AddFile(const std::string& name, int fd, uint64_t size);
    // Closes the archive and moves it to its name; false when that fails, after which
    // nothing is left. `path` is the final path.
    bool Commit(std::string& path);
    // Removes whatever the archive left so far.
    void Discard();

    // Entries added so far.
    size_t Entries() const { return mEntries; }
    // A write or close failed: the archive can only be discarded. An entry that could
    // not be opened leaves the archive usable.
    bool Failed() const;
    // The path Commit gives, once Create succeeded.
    const std::string& FinalPath() const { return mFinalPath; }

    // Opens `path` for reading if it is a regular file once links are followed, without
    // blocking and checking the opened file again, so that a FIFO, socket or device
    // never blocks or wakes up. The descriptor, with the file's size; -1 otherwise.
    static int OpenRegularFile(const std::string& path, uint64_t& size);

    // Removes the archives of an earlier run from `area`: every directory named
    // `dirPrefix` + six characters, with the archive files in it; anything else stays.
    // `onRemoved` hears of each archive file removed.
    static void RemoveStale(const std::string& area,
                            const std::string& dirPrefix,
                            const std::function<void(const std::string&)>& onRemoved);

private:
    struct Stream;

    bool OpenEntry(const std::string& name, bool zip64);
    bool WriteEntry(const char* data, size_t size);
    bool CloseEntry();
    // Closes the zip handle; false when the close failed or an earlier write did.
    bool CloseZip();

    std::unique_ptr<Stream> mStream;
    void* mZip = nullptr;
    bool mEntryOpen = false;
    bool mBroken = false;
    size_t mEntries = 0;
    std::string mDir;
    std::string mTempPath;
    std::string mFinalPath;
};

} // namespace ferrow
