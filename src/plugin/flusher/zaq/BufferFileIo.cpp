/*
 * Forwards the disk buffer's file calls to POSIX, one system call per method. Open, Write, PRead
 * and PWrite repeat a call that a signal interrupted, so their callers never see EINTR, while a
 * short count or any other error reaches them as it came.
 */
#include "plugin/flusher/zaq/BufferFileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ferrow {

BufferFileIo* BufferFileIo::System() {
    static BufferFileIo sSystem;
    return &sSystem;
}

int BufferFileIo::Open(const std::string& path, int flags, mode_t mode) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int BufferFileIo::Close(int fd) {
    // Not repeated on EINTR: Linux has let go of the descriptor by then, and a second close could
    // hit one that another thread has just opened.
    return ::close(fd);
}

ssize_t BufferFileIo::Write(int fd, const char* data, size_t size) {
    ssize_t n = -1;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t BufferFileIo::PRead(int fd, char* data, size_t size, off_t offset) {
    ssize_t n = -1;
    do {
        n = ::pread(fd, data, size, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t BufferFileIo::PWrite(int fd, const char* data, size_t size, off_t offset) {
    ssize_t n = -1;
    do {
        n = ::pwrite(fd, data, size, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

int BufferFileIo::Truncate(int fd, off_t size) {
    return ::ftruncate(fd, size);
}

int BufferFileIo::Fsync(int fd) {
    return ::fsync(fd);
}

int64_t BufferFileIo::Size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

} // namespace ferrow
