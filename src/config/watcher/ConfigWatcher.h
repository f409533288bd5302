// What both configuration-directory watchers keep between scans: the directories to
// scan, in the order they were added, and for a directory that a remote provider
// writes, the mutex that provider holds while it writes or removes files there, which
// the scan holds while it examines a file of that directory.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ferrow {

class ConfigWatcher {
public:
    virtual ~ConfigWatcher() = default;
    ConfigWatcher(const ConfigWatcher&) = delete;
    ConfigWatcher& operator=(const ConfigWatcher&) = delete;

    // Appends `dir` (a duplicate stays in the list). A non-null `mutex`, owned by the
    // writer and alive until exit, is recorded for the string `dir` exactly as given,
    // replacing an earlier one; a null one leaves a recorded mutex in place. Start-up
    // only, on the main thread, before the first scan.
    void AddSource(const std::string& dir, std::mutex* mutex = nullptr);

    const std::vector<std::filesystem::path>& GetSourceDirs() const { return mSourceDirs; }
    // The mutex recorded for `dir`; null when none was.
    std::mutex* GetDirMutex(const std::string& dir) const;

protected:
    ConfigWatcher() = default;

    std::vector<std::filesystem::path> mSourceDirs;
    std::map<std::string, std::mutex*> mDirMutexes;
};

} // namespace ferrow
