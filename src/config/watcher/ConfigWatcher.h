// What both configuration-directory watchers keep between scans, and the walk they
// share: the directories to scan, in the order they were added; for a directory that
// a remote provider writes, the mutex that provider holds while it writes or removes
// files there, which the walk holds while it examines one file of that directory;
// and the size and last write time of every file at its last examination, which tell
// new, changed and unchanged files apart without reading them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/ConfigFeedbackReceiver.h"

namespace Json {
class Value;
}

namespace ferrow {

class ConfigWatcher {
public:
    // Reads and parses one configuration file into a detail; false when it cannot.
    using DetailLoader = std::function<bool(const std::filesystem::path&, Json::Value&)>;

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

    // Every file the watcher reads goes through `loader`; null restores the file loader.
    // For tests and benchmarks that count or fail the reads.
    void SetDetailLoader(DetailLoader loader);

protected:
    enum class FileState { kNew, kChanged, kUnchanged };
    // One regular file that no earlier file of this walk took the name of.
    struct WalkedFile {
        const std::string& name;
        const std::filesystem::path& path;
        // The source directory as it was added.
        const std::string& sourceDir;
        FileState state;
    };

    // Each name seen in a walk, with the index in mSourceDirs of the directory that gave it.
    using SeenNames = std::unordered_map<std::string, size_t>;

    ConfigWatcher();

    // Visits the sources in order and calls `visit` for every regular file whose name
    // (the stem) is not yet in `seen`, with the directory's mutex held, after storing
    // a new or changed file's size and time. Names in `ignored` are passed over before
    // any test. Problems with a directory are logged and end that directory only; a
    // directory that could not be listed whole (or a file whose status is unknown)
    // keeps in `seen` the names it gave at the last walk, so nothing is taken for
    // removed on an incomplete listing. A file passed over in a directory a provider
    // writes is kept in `shadowed`.
    void Walk(SeenNames& seen,
              std::vector<ShadowedConfig>& shadowed,
              const std::function<void(const WalkedFile&)>& visit,
              const char* ignored = nullptr);
    // Forgets the stored size and time of every file whose name was not seen.
    void EraseUnseenFileInfos(const SeenNames& seen);
    // False when the file cannot be loaded. When it could not even be opened (out of
    // descriptors, an I/O error), the file visited now counts at the next walk as it
    // did before this one, so it is read again.
    bool LoadDetail(const std::filesystem::path& path, Json::Value& detail);

    using FileInfo = std::pair<uint64_t, std::filesystem::file_time_type>;
    std::vector<std::filesystem::path> mSourceDirs;
    std::map<std::string, std::mutex*> mDirMutexes;
    std::map<std::string, FileInfo> mFileInfos;

private:
    // False when the listing ended on an error.
    bool WalkDir(size_t index,
                 SeenNames& seen,
                 std::vector<ShadowedConfig>& shadowed,
                 const std::function<void(const WalkedFile&)>& visit,
                 const char* ignored);
    void KeepPreviousNames(size_t index, SeenNames& seen) const;
    // True when a user other than the agent's own (or root) may write `path`: such a
    // directory or file would make the agent collect and send what that user chooses.
    // Reported (an error line and an alarm with its mode and owner) when first found so,
    // and again after it changed.
    bool Refused(const std::string& path);

    DetailLoader mLoadDetail;
    // The names of the last walk, with the index of the directory that gave each.
    SeenNames mLastSeen;
    // The file being visited and what was stored for it before this walk.
    const std::filesystem::path* mWalkedPath = nullptr;
    std::optional<FileInfo> mWalkedInfo;
    // The refused paths, with what was reported for each.
    std::map<std::string, std::string> mRefused;
};

} // namespace ferrow
