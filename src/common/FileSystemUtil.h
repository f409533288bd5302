// Whole-file reading and writing, directory creation and listing, and path arithmetic
// for the agent's configuration, state and status files. Failures are results, never throws.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <system_error>
#include <vector>

namespace ferrow {

extern const std::string PATH_SEPARATOR;

// Directory of the running executable with its trailing "/"; empty on failure.
std::string GetProcessExecutionDir();
// Whole target of /proc/self/exe; empty on failure.
std::string GetProcessExecutionPath();

bool PathExists(const std::string& path);
// One level, mode 0755; true when created or already present (errno left set on failure).
bool Mkdir(const std::string& path);
// All missing levels, mode 0755.
bool Mkdirs(const std::string& path);
// Mkdirs, and the error when the levels cannot be made or something other than a
// directory is in the way. The mode does not follow the umask: the watchers refuse a
// configuration directory that its group may write, so none the agent makes is one.
std::error_code MakeConfigDirs(const std::filesystem::path& dir);

std::string ParentPath(const std::string& path);
bool IsRelativePath(const std::string& path);
std::string AbsolutePath(const std::string& path, const std::string& base);
std::string TrimPathDotTail(const std::string& path);
void RemoveTrailingPathSeparator(std::string& path);
bool HasDirEntries(const std::string& path);

// Appends the whole file to `content`; false when it cannot be opened or a read fails.
bool ReadFile(const std::filesystem::path& path, std::string& content);
// Replaces `content` with at most `maxSize` bytes from the start of the file; false with
// errno telling why when it cannot be opened or read.
bool ReadFileContent(const std::string& fileName, std::string& content, uint32_t maxSize = 8192);

using LineCallback = std::function<void(const std::string&)>;
int ReadLines(std::istream& is, bool keepEmpty, const LineCallback& callback);
// 0 on success; -1 when the file cannot be opened or read (the ERROR line is written
// only when `errMsg` is given).
int ReadFileByLine(const std::filesystem::path& path, bool keepEmpty, const LineCallback& callback, std::string* errMsg);
int GetFileLines(const std::filesystem::path& path, std::vector<std::string>& lines, bool keepEmpty, std::string* errMsg);

// Replaces the file atomically: a temporary file beside it is written, flushed to disk
// and renamed over it, so readers see the old or the new content and a crash never
// leaves it half-written. A symbolic link stays a link: its final target is replaced.
// An existing file keeps its mode (and its owner, when running as root); a new one gets
// `mode` reduced by the umask. Temporaries left by crashed writers are removed.
bool AtomicWriteFile(const std::string& path, const std::string& content, std::string& errMsg, mode_t mode = 0666);
// The step at which an atomic write stopped; kDone when the new content is in place.
// Whatever the step, a failed write leaves the target as it was and no temporary.
enum class AtomicWriteStage { kDone, kOpen, kWrite, kClose, kRename };
// AtomicWriteFile for callers that report each step apart; `err` is the failing errno.
AtomicWriteStage AtomicWriteFileStage(const std::string& path, const std::string& content, mode_t mode, int& err);
// For a writer of many files into one directory at once, whose per-file costs would grow
// with the directory: the write skips the look for stale temporaries (the writer removes
// them once, RemoveStaleWriteTemporaries) and leaves the rename's durability to one
// SyncDirectory after the last file. The file's own content is flushed as always.
bool AtomicWriteFileInBatch(const std::string& path, const std::string& content, std::string& errMsg, mode_t mode);
// Makes the renames into `dir` durable (an fsync of the directory).
void SyncDirectory(const std::string& dir);
// True for a name of the form AtomicWriteFile gives its temporaries.
bool IsAtomicWriteTemporary(const std::string& name);
// Removes the temporaries that AtomicWriteFile writers no longer running left in `dir`,
// whatever file they were for; a writer of this process or one still alive keeps its own.
void RemoveStaleWriteTemporaries(const std::string& dir);

// Both replace the file atomically (see AtomicWriteFile) and fail on any write error.
bool WriteFile(const std::string& path, const std::string& content, std::string& errMsg);
bool OverwriteFile(const std::string& fileName, const std::string& content);

void Chmod(const char* path, uint32_t mode);

enum class DirEntryType : int32_t {
    Other = 0,
    Dir = 1,
    RegFile = 2,
};

// One entry of a listing; an empty name marks the end.
struct DirReaderEntry {
    std::string name;
    DirEntryType type = DirEntryType::Other;
    bool isSymbolicLink = false;
};

// Walks one directory an entry per call, typing entries from the listing's d_type and
// asking the file system only when the listing cannot tell. Names beginning with "."
// are never returned. Owned by value by one user at a time.
class DirReader {
public:
    explicit DirReader(const std::string& dirPath) : mDirPath(dirPath) {}
    ~DirReader() { Close(); }
    DirReader(const DirReader&) = delete;
    DirReader& operator=(const DirReader&) = delete;

    // True when the directory is open (also when it already was); false with errno set.
    bool Open();
    bool IsOpened() const { return mDir != nullptr; }
    // The next entry, or the end entry (also when not open or on a read error). With
    // `resolve`, links and untyped entries are typed by stat() of their full path.
    DirReaderEntry ReadNext(bool resolve);
    void Close();

private:
    std::string mDirPath;
    DIR* mDir = nullptr;
};

// The names of the non-directory entries of `dirPath` that match the shell wildcard
// `pattern`, in listing order. A pattern without "*" or "?" is returned as the one name
// without looking at the disk. False when the directory cannot be opened.
bool GetAllFiles(const std::string& dirPath, const std::string& pattern, std::vector<std::string>& names);

} // namespace ferrow
