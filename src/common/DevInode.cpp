/*
 * Each call asks the kernel afresh through stat() and caches nothing, so two calls on one path may
 * describe different files if the path was replaced in between.
 */
#include "common/DevInode.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "logger/Logger.h"

namespace ferrow {

DevInode GetFileDevInode(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        LOG_INFO(sLogger, ("call stat() on file fail", path)("error", strerror(errno)));
        return DevInode();
    }
    return DevInode(st.st_dev, st.st_ino);
}

uint64_t GetFileInode(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        LOG_WARNING(sLogger, ("call stat() on file fail", path)("error", strerror(errno)));
        return 0;
    }
    return st.st_ino;
}

} // namespace ferrow
