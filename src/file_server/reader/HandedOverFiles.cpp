/*
 * Keeps open descriptors, by configuration, device and inode, until a new reader takes them over.
 * A restore calls BeginClaims, then Claim for the checkpoints it keeps, then CloseUnclaimed, which
 * drops the rest with an alarm for the lost bytes. Take removes an entry for good. One mutex
 * guards the map, and it is held even while a file's head is read for comparison.
 */
#include "file_server/reader/HandedOverFiles.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "common/HashUtil.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

namespace {

// The descriptor's file begins with the signed head, as CheckFileSignature asks of a path.
bool HeadMatches(const LogFileHandle& handle, uint64_t hash, uint32_t size) {
    // The size comes from the caller and sets the length of the read below, so it must be bounded
    // by the buffer first.
    if (size > kSignatureMaxSize) {
        return false;
    }
    char buffer[kSignatureMaxSize + 8];
    const int64_t n = handle.Pread(buffer, 1, size, 0);
    if (n < 0) {
        return false;
    }
    // The head ends at its first NUL byte: with one at position 10, only 10 bytes are compared.
    // The hash and size are this function's own copies, so an update by the check is lost on
    // return.
    return CheckAndUpdateSignature(std::string_view(buffer, strnlen(buffer, static_cast<size_t>(n))), hash, size);
}

} // namespace

HandedOverFiles& HandedOverFiles::Instance() {
    static HandedOverFiles sInstance;
    return sInstance;
}

void HandedOverFiles::Put(const std::string& configName, const DevInode& file, File entry) {
    std::lock_guard<std::mutex> lock(mMutex);
    // A descriptor already held for the file is the same file: one suffices.
    mFiles.insert_or_assign(Key(configName, file.dev, file.inode), std::move(entry));
}

bool HandedOverFiles::Claim(const std::string& configName, const DevInode& file, uint64_t sigHash, uint32_t sigSize) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mFiles.find(Key(configName, file.dev, file.inode));
    if (found == mFiles.end() || !HeadMatches(found->second.handle, sigHash, sigSize)) {
        return false;
    }
    // The descriptor stays in the map; only Take hands it out.
    found->second.claimed = true;
    return true;
}

bool HandedOverFiles::Take(const std::string& configName,
                           const DevInode& file,
                           uint64_t sigHash,
                           uint32_t sigSize,
                           LogFileHandle& handle,
                           int64_t& deletedTime) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Spares building a key, with its string copy, when nothing was handed over.
    if (mFiles.empty()) {
        return false;
    }
    auto found = mFiles.find(Key(configName, file.dev, file.inode));
    if (found == mFiles.end() || !HeadMatches(found->second.handle, sigHash, sigSize)) {
        return false;
    }
    // Both values must leave the entry before the erase destroys it. When Take returns false, the
    // caller's handle and time are untouched.
    handle = std::move(found->second.handle);
    deletedTime = found->second.deletedTime;
    mFiles.erase(found);
    return true;
}

void HandedOverFiles::BeginClaims() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Clears claims left from an earlier restore, so a descriptor claimed then but never taken has
    // to be claimed again to survive.
    for (auto& [key, entry] : mFiles) {
        entry.claimed = false;
    }
}

void HandedOverFiles::CloseUnclaimed() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mFiles.begin(); it != mFiles.end();) {
        const File& entry = it->second;
        if (entry.claimed) {
            ++it;
            continue;
        }
        // A reference into the map's key, so the entry can be erased only after the log line and
        // the alarm have used it.
        const std::string& configName = std::get<0>(it->first);
        LOG_WARNING(sLogger,
                    ("file left its directory before it was read", "its unread bytes are lost")("config", configName)(
                        "file", entry.hostLogPath)("file inode", std::get<2>(it->first))("unread bytes",
                                                                                          entry.unreadBytes));
        AlarmManager::GetInstance()->SendAlarm(DROP_LOG_ALARM,
                                               "file left its directory before it was read, unread bytes lost: "
                                                   + std::to_string(entry.unreadBytes) + ", file: " + entry.hostLogPath,
                                               entry.region,
                                               entry.project,
                                               configName,
                                               entry.logstore);
        // Erasing invalidates the iterator; the returned one continues the walk at the next entry.
        it = mFiles.erase(it);
    }
}

size_t HandedOverFiles::Size() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFiles.size();
}

} // namespace ferrow
