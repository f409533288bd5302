#include "common/FileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

namespace ferrow {

bool PathStatInfo::Stat(const std::string& path, PathStatInfo& info) {
    info.mPath = path;
    return stat(path.c_str(), &info.mStat) == 0;
}

bool PathStatInfo::Lstat(const std::string& path, PathStatInfo& info) {
    info.mPath = path;
    return lstat(path.c_str(), &info.mStat) == 0;
}

bool PathStatInfo::Fstat(int fd, PathStatInfo& info) {
    return fstat(fd, &info.mStat) == 0;
}

bool PathStatInfo::Fstat(FILE* file, PathStatInfo& info) {
    if (file == nullptr) {
        errno = EBADF;
        return false;
    }
    return Fstat(fileno(file), info);
}

int LogFileHandle::Open(const char* path) {
    if (path == nullptr || IsOpen()) {
        return -1;
    }
    // Close-on-exec: a collected file must not stay open in a child the agent starts.
    // Non-blocking: a FIFO without a writer would otherwise hold the caller for ever.
    // No access time: reading a log is no use of it, and each read would otherwise
    // weigh the inode's times. Only the file's owner (or a privileged agent) may ask.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOATIME);
    if (fd < 0 && errno == EPERM) {
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    const bool statted = fstat(fd, &info) == 0;
    if (!statted || !S_ISREG(info.st_mode)) {
        // A FIFO, device or directory is no log: reading it could block or never end.
        const int err = statted ? EINVAL : errno;
        close(fd);
        errno = err;
        return -1;
    }
    mFd = fd;
    return mFd;
}

int64_t LogFileHandle::Seek(int64_t offset, int origin) {
    if (!IsOpen()) {
        return -1;
    }
    return lseek(mFd, offset, origin);
}

int64_t LogFileHandle::SeekToEnd() {
    return Seek(0, SEEK_END);
}

int LogFileHandle::Stat(PathStatInfo& info) const {
    if (!IsOpen()) {
        return -1;
    }
    return PathStatInfo::Fstat(mFd, info) ? 0 : -1;
}

int64_t LogFileHandle::Pread(void* buffer, uint64_t size, uint64_t count, int64_t offset) const {
    if (size == 0 || count == 0 || buffer == nullptr || !IsOpen()) {
        return 0;
    }
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(size, count, &bytes) || bytes > static_cast<uint64_t>(SSIZE_MAX)) {
        errno = EINVAL;
        return -1;
    }
    return pread(mFd, buffer, static_cast<size_t>(bytes), offset);
}

int LogFileHandle::Close() {
    if (!IsOpen()) {
        return -1;
    }
    int ret = close(mFd);
    mFd = -1;
    return ret;
}

std::string LogFileHandle::GetFilePath() const {
    if (!IsOpen()) {
        return std::string();
    }
    return GetFdPath(mFd);
}

std::string GetFdPath(int fd) {
    char link[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char target[4097] = {0};
    if (readlink(link, target, 4096) == -1) {
        return std::string();
    }
    return std::string(target);
}

namespace {
// fopen with close-on-exec ("e") added to the caller's mode.
FILE* OpenCloseOnExec(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    char withCloexec[16];
    size_t n = strlen(mode);
    if (n + 2 > sizeof(withCloexec)) {
        errno = EINVAL;
        return nullptr;
    }
    memcpy(withCloexec, mode, n);
    size_t end = n;
    if (strchr(mode, 'e') == nullptr) {
        withCloexec[end++] = 'e';
    }
    withCloexec[end] = '\0';
    return fopen(path, withCloexec);
}
} // namespace

FILE* FileReadOnlyOpen(const char* path, const char* mode) {
    return OpenCloseOnExec(path, mode);
}

FILE* FileWriteOnlyOpen(const char* path, const char* mode) {
    return OpenCloseOnExec(path, mode);
}

FILE* FileAppendOpen(const char* path, const char* mode) {
    return OpenCloseOnExec(path, mode);
}

int FileSeek(FILE* file, int64_t offset, int origin) {
    return fseek(file, offset, origin);
}

int64_t FileTell(FILE* file) {
    return ftell(file);
}

bool HasValidLogSuffix(const std::string& fileName) {
    static constexpr std::array<std::string_view, 3> kSuffixes = {".gz", ".bz", ".tar"};
    std::string_view name(fileName);
    for (std::string_view suffix : kSuffixes) {
        if (name.ends_with(suffix)) {
            return false;
        }
    }
    return true;
}

} // namespace ferrow
