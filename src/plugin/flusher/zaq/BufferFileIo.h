// The file calls of the disk buffer, one virtual per system call, so that tests can
// put short writes, EIO, EMFILE and ENOSPC (or a crash) between the buffer and the
// disk. The default forwards to the system; every call returns what the system call
// returns and leaves errno as it set it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ferrow {

class BufferFileIo {
public:
    // The process-wide system forwarder.
    static BufferFileIo* System();

    virtual ~BufferFileIo() = default;

    virtual int Open(const std::string& path, int flags, mode_t mode);
    virtual int Close(int fd);
    // One write(2); a short count is the caller's to handle.
    virtual ssize_t Write(int fd, const char* data, size_t size);
    virtual ssize_t PRead(int fd, char* data, size_t size, off_t offset);
    virtual ssize_t PWrite(int fd, const char* data, size_t size, off_t offset);
    virtual int Truncate(int fd, off_t size);
    virtual int Fsync(int fd);
    // The file's size through fstat(2); -1 with errno on failure.
    virtual int64_t Size(int fd);
};

} // namespace ferrow
