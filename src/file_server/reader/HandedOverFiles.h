// Open descriptors of files that left their names (deleted, or moved away) while their
// readers still had bytes to read, kept across a configuration change: the readers are
// made again from checkpoints by file name, and such a file has none any more.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "common/DevInode.h"
#include "common/FileHandle.h"

namespace ferrow {

class HandedOverFiles {
public:
    struct File {
        LogFileHandle handle;
        // When the file was found deleted; 0 when the old reader had not seen it.
        int64_t deletedTime = 0;
        int64_t unreadBytes = 0;
        std::string hostLogPath;
        std::string region;
        std::string project;
        std::string logstore;
        // A checkpoint of the file was kept for it in the current restore.
        bool claimed = false;
    };

    static HandedOverFiles& Instance();

    void Put(const std::string& configName, const DevInode& file, File entry);
    // Whether a descriptor of the file is held whose head matches the signature; it is
    // then kept for the reader that the checkpoint makes.
    bool Claim(const std::string& configName, const DevInode& file, uint64_t sigHash, uint32_t sigSize);
    // Moves the descriptor of the file out to its next reader, when its head matches.
    bool Take(const std::string& configName,
              const DevInode& file,
              uint64_t sigHash,
              uint32_t sigSize,
              LogFileHandle& handle,
              int64_t& deletedTime);
    // Before a restore: what no checkpoint claims in it is closed at its end.
    void BeginClaims();
    // Closes the descriptors no checkpoint claimed: their unread bytes are lost.
    void CloseUnclaimed();
    size_t Size() const;

private:
    using Key = std::tuple<std::string, uint64_t, uint64_t>;
    mutable std::mutex mMutex;
    std::map<Key, File> mFiles;
};

} // namespace ferrow
