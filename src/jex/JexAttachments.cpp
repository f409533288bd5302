/*
 * Keeps a list of resolved directories and decides by path prefix whether a file lies in one of
 * them. Check turns a path into its resolved form or a reason, and Remove later takes that
 * resolved path and tests it again, since the areas and the file may have changed in between.
 * Areas and files go through the same realpath step, without which the prefix comparison would
 * miss. mMutex guards only the list; no file system call is made while it is held.
 */
#include "jex/JexAttachments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace ferrow {

namespace {

bool Resolve(const std::string& path, std::string& canonical) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        return false;
    }
    canonical = resolved.get();
    return true;
}

// The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would otherwise be
// negative and count as below 0x20.
bool HoldsControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

} // namespace

JexAttachments* JexAttachments::GetInstance() {
    static JexAttachments sInstance;
    return &sInstance;
}

bool JexAttachments::RegisterArea(const std::string& dir) {
    std::string canonical;
    struct stat st {};
    if (!Resolve(dir, canonical) || ::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (std::find(mAreas.begin(), mAreas.end(), canonical) == mAreas.end()) {
        mAreas.push_back(canonical);
    }
    return true;
}

void JexAttachments::UnregisterArea(const std::string& dir) {
    std::string canonical;
    // A directory that is already gone no longer resolves. Its text is then compared as given,
    // which matches only if it is the resolved form.
    if (!Resolve(dir, canonical)) {
        canonical = dir;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mAreas.erase(std::remove(mAreas.begin(), mAreas.end(), canonical), mAreas.end());
}

std::string JexAttachments::AreaOf(const std::string& canonical) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const std::string& area : mAreas) {
        // The character after the prefix must be a slash: area /data/a holds /data/a/x but not
        // /data/ab/x, and the area itself is not inside it.
        if (canonical.size() > area.size() + 1 && canonical.compare(0, area.size(), area) == 0
            && (area == "/" || canonical[area.size()] == '/')) {
            return area;
        }
    }
    return std::string();
}

bool JexAttachments::Check(const std::string& path, std::string& canonical, std::string& reason) const {
    if (HoldsControlCharacter(path)) {
        reason = "path holds a control character";
        return false;
    }
    struct stat st {};
    // lstat runs on the path as given, before realpath, which would follow a final link and so
    // hide it.
    if (::lstat(path.c_str(), &st) != 0) {
        reason = std::string("cannot read file state: ") + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        reason = "file is a symbolic link";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "not a regular file";
        return false;
    }
    if (!Resolve(path, canonical)) {
        reason = std::string("cannot resolve path: ") + std::strerror(errno);
        return false;
    }
    if (AreaOf(canonical).empty()) {
        reason = "file is outside every attachment area";
        return false;
    }
    return true;
}

bool JexAttachments::Remove(const std::string& canonical, std::string& reason) const {
    const std::string area = AreaOf(canonical);
    if (area.empty()) {
        reason = "file is outside every attachment area";
        return false;
    }
    struct stat st {};
    if (::lstat(canonical.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        reason = std::string("cannot read file state: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "not a regular file any more";
        return false;
    }
    if (::unlink(canonical.c_str()) != 0 && errno != ENOENT) {
        reason = std::string("cannot delete file: ") + std::strerror(errno);
        return false;
    }
    // rmdir removes only empty directories: the first that still holds something ends it.
    std::string dir = canonical.substr(0, canonical.rfind('/'));
    // With area /data/a and file /data/a/b/c/f this tries /data/a/b/c, then /data/a/b, and stops
    // at /data/a by its length.
    while (dir.size() > area.size() && ::rmdir(dir.c_str()) == 0) {
        dir.resize(dir.rfind('/'));
    }
    return true;
}

} // namespace ferrow
