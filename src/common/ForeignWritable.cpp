/*
 * Decides whether the owner or mode of a file lets someone besides this process's user and root
 * change it, and words the reason. IsForeignWritable judges a stat result; IsForeignWritablePath
 * takes the stat itself and lifts the verdict on a read-only mount. `why` is filled when the
 * result is true and emptied otherwise.
 */
#include "common/ForeignWritable.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace ferrow {

namespace {

std::string OwnerText(uid_t uid) {
    std::vector<char> buffer(4096);
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string name;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        // Copied while `buffer` lives, since pw_name points into it. An unknown uid gives just
        // "(uid 1234)".
        name = std::string(found->pw_name) + " ";
    }
    return name + "(uid " + std::to_string(uid) + ")";
}

} // namespace

bool IsForeignWritable(const struct stat& st, std::string& why) {
    // A foreign owner is enough whatever the mode, since an owner can change it.
    const bool foreignOwner = st.st_uid != ::geteuid() && st.st_uid != 0;
    const bool groupOrOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!foreignOwner && !groupOrOthers) {
        why.clear();
        return false;
    }
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = std::string("mode ") + mode + ", owner " + OwnerText(st.st_uid) + ": "
        + (foreignOwner ? "owned by another user"
                        : ((st.st_mode & S_IWOTH) != 0 ? "writable by others" : "writable by its group"));
    return true;
}

bool IsForeignWritablePath(const std::string& path, std::string& why) {
    struct stat st {};
    // A failed stat also gives false, so false does not prove that the file exists.
    if (::stat(path.c_str(), &st) != 0 || !IsForeignWritable(st, why)) {
        why.clear();
        return false;
    }
    // On a read-only mount (a container's configuration volume, often of mode 0777) no
    // one may write it or change its mode; only root could mount it again.
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) {
        why.clear();
        return false;
    }
    return true;
}

} // namespace ferrow
