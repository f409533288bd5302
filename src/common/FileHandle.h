// Descriptor-level access to files below whole-file reading: the read-only handle a
// log reader reads by offset, a path's status record with typed questions, the path
// behind a descriptor, thin stream-file wrappers and the collectable-suffix rule.
// Nothing here logs; failures are the system call's result with errno as it left it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/DevInode.h"

namespace ferrow {

// A path and its status record, as the last Stat/Lstat/Fstat left them. The
// accessors are meaningful only after one of those succeeded.
class PathStatInfo {
public:
    // stat() (links followed); stores the path first.
    static bool Stat(const std::string& path, PathStatInfo& info);
    // lstat(): a symbolic link describes itself.
    static bool Lstat(const std::string& path, PathStatInfo& info);
    // fstat(); the stored path is left as it was. A null stream fails.
    static bool Fstat(int fd, PathStatInfo& info);
    static bool Fstat(FILE* file, PathStatInfo& info);

    bool IsDir() const { return (mStat.st_mode & S_IFMT) == S_IFDIR; }
    bool IsRegFile() const { return (mStat.st_mode & S_IFMT) == S_IFREG; }
    bool IsCharDevice() const { return (mStat.st_mode & S_IFMT) == S_IFCHR; }
    bool IsLink() const { return (mStat.st_mode & S_IFMT) == S_IFLNK; }
    int64_t GetFileSize() const { return mStat.st_size; }
    int64_t GetMtime() const { return mStat.st_mtim.tv_sec; }
    void GetLastWriteTime(int64_t& sec, int64_t& nsec) const {
        sec = mStat.st_mtim.tv_sec;
        nsec = mStat.st_mtim.tv_nsec;
    }
    DevInode GetDevInode() const { return DevInode(mStat.st_dev, mStat.st_ino); }
    const std::string& GetPath() const { return mPath; }

private:
    std::string mPath;
    struct stat mStat {};
};

// Owns one read-only descriptor of a log file (-1 when closed) and closes it when
// destroyed. Reads go by absolute offset, so no shared file position is moved.
class LogFileHandle {
public:
    LogFileHandle() = default;
    ~LogFileHandle() { Close(); }
    LogFileHandle(const LogFileHandle&) = delete;
    LogFileHandle& operator=(const LogFileHandle&) = delete;

    // -1 without effect for a null path or an open handle (the first descriptor is
    // kept); otherwise open(O_RDONLY | O_CLOEXEC | O_NONBLOCK), with O_NOATIME where
    // permitted, whose result is stored and returned. What is not a regular file is closed again: -1 with errno EINVAL.
    int Open(const char* path);
    // -1 when closed; otherwise lseek's result.
    int64_t Seek(int64_t offset, int origin);
    // The current file size; -1 when closed or lseek fails.
    int64_t SeekToEnd();
    // 0 on success, -1 when closed or fstat fails.
    int Stat(PathStatInfo& info) const;
    // Reads size * count bytes at `offset`: bytes read, 0 at end of file, -1 on error
    // and for a product that overflows (EINVAL). 0 without a system call for a zero
    // size or count, a null buffer or a closed handle.
    int64_t Pread(void* buffer, uint64_t size, uint64_t count, int64_t offset) const;
    bool IsOpen() const { return mFd >= 0; }
    // -1 when closed; otherwise close()'s result, and the handle is closed either way.
    int Close();
    int GetFd() const { return mFd; }
    // Where the descriptor points now (follows renames); empty when closed.
    std::string GetFilePath() const;

private:
    int mFd = -1;
};

// Target of /proc/self/fd/<fd>; empty when it cannot be read.
std::string GetFdPath(int fd);

// fopen() with the caller's mode plus close-on-exec ("e"); the name tells the caller's
// intent.
FILE* FileReadOnlyOpen(const char* path, const char* mode);
FILE* FileWriteOnlyOpen(const char* path, const char* mode);
FILE* FileAppendOpen(const char* path, const char* mode);
int FileSeek(FILE* file, int64_t offset, int origin);
int64_t FileTell(FILE* file);

// Compressed and archived files (".gz", ".bz", ".tar") are not collected.
bool HasValidLogSuffix(const std::string& fileName);

} // namespace ferrow
