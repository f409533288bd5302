// The process-wide store of reading positions: one CheckPoint per (file identity,
// configuration) and one DirCheckPoint per watched directory. Readers hand their state
// in before a dump and take it out again when they are created; the store writes
// itself to the checkpoint file and loads it back at start. It takes no lock: the
// file server uses it from the event-handling thread, or from the main thread while
// that thread is held (see FileServer).
#pragma once

#include <gflags/gflags_declare.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "checkpoint/CheckPoint.h"
#include "checkpoint/FileCheckpointStore.h"
#include "common/SpaceReserve.h"

namespace Json {
class Value;
}

DECLARE_int32(check_point_dump_interval);
DECLARE_int32(checkpoint_find_max_file_count);
DECLARE_int32(file_check_point_time_out);
DECLARE_int32(check_point_max_count);
DECLARE_int32(check_point_version);

namespace ferrow {

// What loading a checkpoint without a configuration name asks of the file server's
// configuration manager, which sits above this library. Installed by the file server.
class CheckpointConfigMatcher {
public:
    virtual ~CheckpointConfigMatcher() = default;
    // Names of the configurations that read `fileName` in `dirPath`: every match when
    // `all`, else the matches that allow sharing the file plus the best of the others.
    virtual std::vector<std::string>
    FindConfigNames(const std::string& dirPath, const std::string& fileName, bool all) = 0;
};

// (device, inode) -> (search root, bare entry name) of every regular file a search saw.
using FileFindCache = std::map<DevInode, std::pair<std::string, std::string>>;

// Orders (identity, configuration name) keys: device, inode (unsigned), then the name's
// bytes; it compares a key with one whose name is a view, so that lookups copy no name.
struct CheckPointKeyLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        if (a.first != b.first) {
            return a.first < b.first;
        }
        return std::string_view(a.second) < std::string_view(b.second);
    }
};

class CheckPointManager : public FileCheckpointStore {
public:
    using CheckPointKey = std::pair<DevInode, std::string>;
    using CheckPointMap = std::map<CheckPointKey, std::shared_ptr<CheckPoint>, CheckPointKeyLess>;
    using DirCheckPointMap = std::unordered_map<std::string, std::shared_ptr<DirCheckPoint>>;

    static CheckPointManager* Instance();

    // Tests make instances of their own; the agent uses Instance.
    CheckPointManager();
    CheckPointManager(const CheckPointManager&) = delete;
    CheckPointManager& operator=(const CheckPointManager&) = delete;

    // Takes ownership; replaces the entry of the same (device, inode, configuration).
    void AddCheckPoint(CheckPoint* checkPoint);
    // The same for a reader's state in a dump, without a heap object per entry: the
    // fields are copied into a few large blocks that the next write reads, and become
    // ordinary entries only when the store is used otherwise before the dump ends.
    void AddCheckPoint(const CheckPointView& checkPoint);
    // False, and `checkPoint` untouched, when there is no entry.
    bool GetCheckPoint(DevInode devInode, const std::string& configName, std::shared_ptr<CheckPoint>& checkPoint);
    void DeleteCheckPoint(DevInode devInode, const std::string& configName);
    // Callers iterate it and may erase through it.
    CheckPointMap& GetAllFileCheckPoint() {
        FoldDumpEntries();
        return mFileCheckPointMap;
    }
    // The number of file checkpoints counted by the last dump or load.
    int32_t GetCheckPointCount() const { return mCheckPointCount; }
    // Empties both maps; the count, the dump time and the loaded version stay.
    void RemoveAllCheckPoint();
    // A periodic dump starts: the file entries held now are those its end may keep.
    void BeginPeriodicDump();
    // Ends a periodic dump after its write: every directory entry and every file entry
    // added since BeginPeriodicDump go, with the entries they replaced; entries loaded and
    // not yet taken by a reader stay, so that a dump soon after a start or a
    // configuration change keeps their positions.
    void RemoveDumpedCheckPoints();

    // Records `dirName` in its parent's checkpoint ("/a/b" and "/a/b/" both in "/a";
    // a path without another "/" in itself), creating the parent's record.
    void AddDirCheckPoint(const std::string& dirName) override;
    bool GetDirCheckPoint(const std::string& dirName, std::shared_ptr<DirCheckPoint>& dirCheckPoint) override;
    // Removes the directory's record and its name from the record of the text before
    // its last "/" (so "/a/b/" is looked for in "/a/b").
    void DeleteDirCheckPoint(const std::string& dirName) override;
    const DirCheckPointMap& GetAllDirCheckPoint() const { return mDirCheckPointMap; }

    // Whether the periodic dump is due now (on the steady clock): more than the dump
    // interval plus a fresh random part (0 to interval / 15) since the last dump or the
    // file server's start. True as well once a dump was requested, unless this life
    // dumped less than RequestedDumpSpacingMs ago: the start is no dump, so the first
    // request of a life is answered at once.
    bool NeedDump();
    // A reader was made for a file the checkpoint file does not hold: without an entry
    // it could not be found again after a kill once renamed. The listener (the main
    // loop) is told, so that the dump does not wait for its next pass: a life shorter
    // than a pass would never write one.
    void RequestDump();
    bool IsDumpRequested() const { return mDumpRequested.load(std::memory_order_acquire); }
    // Set once, before the readers run.
    void SetDumpRequestListener(std::function<void()> listener) { mDumpRequestListener = std::move(listener); }
    // How long after a dump the next requested one waits: a second, or ten times what
    // the last dump took when that is more, so that requests coming without pause (a
    // burst of new files) spend at most a tenth of the time on dumps. Each dump writes
    // every reader's read position: dumped sooner after its reads, a file's lines still
    // queued at a kill are lost in default mode rather than read again. The first dump
    // of a life is due at once.
    static int64_t RequestedDumpSpacingMs(int64_t lastDumpCostMs);
    // The periodic interval counts from now (the file server's start).
    void ResetLastDumpTime();
    // Steady seconds of the last dump or start.
    int32_t GetLastDumpTime() const { return static_cast<int32_t>(mLastDumpMs / 1000); }

    // Replaces the checkpoint file with the store's content. False, with an error line
    // and an alarm, when the new file is not in place; the old file then stays whole. A
    // write that failed for lack of room is tried again in the room a reserve beside the
    // file held for it ("checkpoint_space_reserve", SpaceReserve), made again once there
    // is room.
    bool DumpCheckPointToLocal();
    static std::string ReservePathFor(const std::string& checkpointFile);
    // Loads the checkpoint file (or, when it has none, the default one) into the store;
    // bad entries are reported and skipped.
    void LoadCheckPoint();
    void LoadDirCheckPoint(const Json::Value& root);
    void LoadFileCheckPoint(const Json::Value& root);
    // The version read by the last load; 0 before any.
    int32_t GetLoadedVersion() const { return mLoadedVersion; }
    // Whether the last load had entries of `configName` under the queue name `fileName`
    // and none of them for `inode`: the file now under that name came after the dump.
    // True once: the name is then forgotten, so a later reader of that file, made after
    // its first was dropped, does not read it again from its start.
    bool TakeNameHeldByOtherFiles(const std::string& configName, const std::string& fileName, uint64_t inode);
    // The file that has `inode` now is not the one a loaded entry under `fileName` named
    // (its head differs: the inode was freed and taken again): under that name it is
    // one of the other files.
    void ForgetLoadedInode(const std::string& configName, const std::string& fileName, uint64_t inode);

    // Borrowed; null makes entries without a configuration name unmatched.
    void SetConfigMatcher(CheckpointConfigMatcher* matcher) { mConfigMatcher = matcher; }

private:
    std::string BuildDocument(bool heldFirst);
    void AddLoadedCheckPoint(const Json::Value& entry);
    // The readers' entries of a dump in key order, the last of each key kept.
    void SortDumpEntries();
    // Makes the readers' entries of a dump ordinary entries and gives their blocks back.
    void FoldDumpEntries() {
        if (!mDumpEntries.empty()) {
            FoldDumpEntriesSlow();
        }
    }
    void FoldDumpEntriesSlow();
    void ReleaseDumpEntries();
    // `text` copied into the dump's text blocks (which never move).
    std::string_view KeepDumpText(std::string_view text);

    CheckPointMap mFileCheckPointMap;
    // The readers' entries of the dump under way, in the order handed in; their text
    // lies in mDumpText. Sized from the last dump's, freed when the dump ends.
    std::vector<CheckPointView> mDumpEntries;
    std::vector<std::unique_ptr<char[]>> mDumpText;
    char* mDumpTextNext = nullptr;
    size_t mDumpTextLeft = 0;
    size_t mDumpTextUsed = 0;
    size_t mLastDumpEntries = 0;
    size_t mLastDumpTextBytes = 0;
    // The entries held when the periodic dump under way began, in address order.
    std::vector<const CheckPoint*> mHeldBeforeDump;
    DirCheckPointMap mDirCheckPointMap;
    // Steady milliseconds: of the last dump or start, and of the last dump; -1 before
    // the first dump of this life.
    int64_t mLastDumpMs = 0;
    int64_t mLastWrittenMs = -1;
    int64_t mLastDumpCostMs = 0;
    std::atomic<bool> mDumpRequested{false};
    std::function<void()> mDumpRequestListener;
    std::unique_ptr<SpaceReserve> mReserve;
    int32_t mLoadedVersion = 0;
    int32_t mCheckPointCount = 0;
    CheckpointConfigMatcher* mConfigMatcher = nullptr;
    // (configuration, queue name) -> the inodes the last load had under it.
    std::map<std::pair<std::string, std::string>, std::set<uint64_t>> mLoadedNames;
};

// Breadth-first search below `root`, down to `depth` levels of sub-directories, for a
// regular file with identity `wanted`; at most checkpoint_find_max_file_count + 1
// entries are examined. Every regular file seen is added to `cache` (when given), as
// its directory and name, unless its identity is already there. The file's full path,
// or none.
std::optional<std::string> SearchFilePathByDevInodeInDirectory(const std::string& root,
                                                               uint16_t depth,
                                                               const DevInode& wanted,
                                                               FileFindCache* cache);

} // namespace ferrow
