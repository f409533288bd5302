/*
 * Wraps POSIX calls and std::filesystem in small helpers that report failure by their result,
 * several leaving errno as the detail. The replacing writes all run through WriteReplacing, which
 * fills a temporary beside the resolved target and renames it over; the public functions differ in
 * how they report a failed stage and in whether the call also cleans up and syncs the directory.
 * DirReader keeps one directory stream between Open and Close, and GetAllFiles drives it until an
 * entry with an empty name comes back. The sequence counter behind the temporary names is shared
 * by all threads of the process.
 */
#include "common/FileSystemUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "logger/Logger.h"

namespace ferrow {

const std::string PATH_SEPARATOR = "/";

namespace {

std::string ReadSelfExe() {
    // readlink adds no terminator; the zeroed buffer is one byte longer than the length asked for,
    // so even a target of 4096 bytes ends in a zero.
    char buf[4097] = {0};
    ssize_t n = readlink("/proc/self/exe", buf, 4096);
    if (n <= 0) {
        return std::string();
    }
    return std::string(buf); // up to the first zero byte
}

// write may take fewer bytes than asked, so the loop moves on by what was accepted, and a call
// interrupted by a signal is repeated. On false, errno is that of the failed write and part of the
// data may already be in the file.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The directory part as text, usable with opendir: "a" gives ".", "/a" gives "/" and "/x/a" gives
// "/x".
std::string DirOf(const std::string& path) {
    size_t pos = path.rfind('/');
    if (pos == std::string::npos) {
        return ".";
    }
    return pos == 0 ? "/" : path.substr(0, pos);
}

} // namespace

// An unreadable link gives an empty string, which holds no separator and so ends as empty here
// too. Linux appends " (deleted)" to the target once the running binary is removed; the cut after
// the last "/" keeps that out of the directory.
std::string GetProcessExecutionDir() {
    std::string exe = ReadSelfExe();
    size_t pos = exe.rfind(PATH_SEPARATOR);
    if (pos == std::string::npos) {
        return std::string();
    }
    return exe.substr(0, pos + 1);
}

std::string GetProcessExecutionPath() {
    return ReadSelfExe();
}

// stat follows links, so a dangling link counts as absent, as does a path that may not be
// searched.
bool PathExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool Mkdir(const std::string& path) {
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Tries the full path first, so the usual case of an existing directory costs one call. ENOENT
// means a level above is missing: the parent is made by recursion, then the path is tried again.
// With "/a/b/" the parent is "/a/b", so the last mkdir finds the directory there, and EEXIST must
// count as success; it also covers another process making the level in between.
bool Mkdirs(const std::string& path) {
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
        return true;
    }
    if (errno != ENOENT) {
        return false;
    }
    std::string parent = ParentPath(path);
    if (parent.empty() || !Mkdirs(parent)) {
        return false;
    }
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

std::error_code MakeConfigDirs(const std::filesystem::path& dir) {
    struct stat st;
    // mkdir reports EEXIST for a plain file or a dangling link as well, so the success of Mkdirs
    // does not prove a directory. The stat fails on the dangling link, and the mode check below
    // catches the file.
    if (!Mkdirs(dir.string()) || stat(dir.c_str(), &st) != 0) {
        return {errno, std::system_category()};
    }
    return S_ISDIR(st.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
}

// The standard library calls "/" its own parent, so a caller climbing level by level would never
// come to an end without the check. "a" gives an empty string, and "/a/b/" gives "/a/b", as the
// trailing slash counts as an empty last component.
std::string ParentPath(const std::string& path) {
    // The root alone has no parent.
    if (!path.empty() && path.find_first_not_of('/') == std::string::npos) {
        return std::string();
    }
    return std::filesystem::path(path).parent_path().string();
}

bool IsRelativePath(const std::string& path) {
    return std::filesystem::path(path).is_relative();
}

// Joins text without normalising it: "../x" on "/etc/a" gives "/etc/a/../x". A relative base is
// first put under the current directory, and an empty path gives the base with no separator added.
std::string AbsolutePath(const std::string& path, const std::string& base) {
    std::filesystem::path p(path);
    if (p.is_absolute()) {
        return path;
    }
    std::filesystem::path b(base);
    if (b.is_relative()) {
        std::error_code ec;
        b = std::filesystem::current_path(ec) / b;
    }
    if (path.empty()) {
        return b.string();
    }
    std::string out = b.string();
    if (out.empty() || out.back() != '/') {
        out += '/';
    }
    return out + path;
}

// Cuts one last component at most, and as text: both "/a/b/" and "/a/b/." become "/a/b", while
// "/a/b" comes back unchanged.
std::string TrimPathDotTail(const std::string& path) {
    std::filesystem::path p(path);
    std::string name = p.filename().string();
    if (name.empty() || name == "." || name == "..") {
        return p.parent_path().string();
    }
    return path;
}

// Takes off one separator, so "/a//" becomes "/a/"; the size check keeps the root "/" from turning
// into an empty path.
void RemoveTrailingPathSeparator(std::string& path) {
    if (path.size() > 1 && path.back() == PATH_SEPARATOR[0]) {
        path.pop_back();
    }
}

// False covers both an empty directory and one that cannot be opened. The first real entry ends
// the walk, so a large directory costs little.
bool HasDirEntries(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return false;
    }
    bool found = false;
    while (struct dirent* ent = readdir(dir)) {
        if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool ReadFile(const std::filesystem::path& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        return false;
    }
    char buf[4096];
    while (true) {
        in.read(buf, sizeof(buf));
        // Appended before the state is checked, because the last short read sets the end and fail
        // bits yet still delivers bytes. A file of 5000 bytes comes as 4096 and then 904 with the
        // end reached. After a read error the caller keeps what was appended so far.
        content.append(buf, static_cast<size_t>(in.gcount()));
        if (in.bad()) {
            return false; // a read error is not the end of the file
        }
        if (!in) {
            return in.eof();
        }
    }
}

bool ReadFileContent(const std::string& fileName, std::string& content, uint32_t maxSize) {
    // One read(2) straight into the caller's string: no stream buffer, and no
    // allocation once the string has grown, for callers that read many small files.
    const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        LOG_DEBUG(sLogger, ("open file fail", fileName)("errno", strerror(error)));
        // Logging may change errno, which the caller is promised.
        errno = error;
        return false;
    }
    content.resize(maxSize);
    ssize_t n = 0;
    do {
        // A signal repeats the read, but a short one is accepted as it is. An empty file gives
        // zero bytes and success.
        n = read(fd, content.data(), maxSize);
    } while (n < 0 && errno == EINTR);
    // Saved before resize and close, either of which may overwrite it.
    const int error = errno;
    content.resize(n > 0 ? static_cast<size_t>(n) : 0);
    close(fd);
    errno = error;
    return n >= 0;
}

// A last line without a newline is still delivered, and a final newline adds no empty line:
// "a\n\nb" gives "a", "" and "b", or just "a" and "b" without `keepEmpty`. The callback sees the
// same string object on each call, so it must copy what it wants to keep.
int ReadLines(std::istream& is, bool keepEmpty, const LineCallback& callback) {
    std::string line;
    while (!is.eof()) {
        if (!std::getline(is, line)) {
            break;
        }
        if (keepEmpty || !line.empty()) {
            callback(line);
        }
    }
    return 0;
}

int ReadFileByLine(const std::filesystem::path& path,
                   bool keepEmpty,
                   const LineCallback& callback,
                   std::string* errMsg) {
    std::ifstream in;
    try {
        // Exceptions are on just for the open, so that a failure there jumps to the handler. They
        // go off again before reading, since getline sets the fail bit at the normal end of the
        // file and would throw.
        in.exceptions(std::ifstream::failbit | std::ifstream::badbit);
        in.open(path);
        in.exceptions(std::ifstream::goodbit);
        ReadLines(in, keepEmpty, callback);
        // The lines before a read error have already gone to the callback, so -1 does not mean
        // that nothing was delivered. An exception derived from std::exception thrown by the
        // callback also ends in the handler below.
        if (in.bad()) {
            throw std::ios_base::failure("read error");
        }
        in.close();
        return 0;
    } catch (const std::exception&) {
        // Taken first, as closing the stream may overwrite errno.
        int err = errno;
        if (in.is_open()) {
            in.close();
        }
        if (errMsg != nullptr) {
            LOG_ERROR(sLogger, ("open file fail", path)("errno", strerror(err)));
        }
        return -1;
    }
}

int GetFileLines(const std::filesystem::path& path,
                 std::vector<std::string>& lines,
                 bool keepEmpty,
                 std::string* errMsg) {
    return ReadFileByLine(path, keepEmpty, [&lines](const std::string& line) { lines.push_back(line); }, errMsg);
}

namespace {

constexpr int kMaxLinkHops = 40; // as the kernel allows when resolving a path

// The file a write of `path` must replace: the final target of a chain of symbolic
// links (which may not exist yet), or `path` itself.
std::string ResolveWriteTarget(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st;
        // A missing name ends the chain as well, so writing through a dangling link creates the
        // file it points to.
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return current;
        }
        // st_size is the length of the link text, but some file systems, /proc among them, report
        // 0; PATH_MAX then serves as the buffer size.
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        ssize_t n = readlink(current.c_str(), target.data(), target.size());
        if (n <= 0) {
            return current;
        }
        target.resize(static_cast<size_t>(n));
        // A relative target counts from the directory of the link, not from the current one:
        // "/etc/a" pointing to "b/c" leads to "/etc/b/c".
        if (target[0] != '/') {
            size_t slash = current.rfind('/');
            target = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
        }
        current = std::move(target);
    }
    return current; // a loop: the rename replaces the last link seen, as open() would fail
}

const char kTmpMarker[] = ".tmp.";

// Temporary files of this writer are "<name>.tmp.<pid>.<sequence>". Those of a process
// that no longer runs are what a crash between open and rename left behind. An empty
// `name` takes the temporaries of every file of the directory.
void RemoveStaleTemporaries(const std::string& dir, const std::string& name) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    const std::string prefix = name + kTmpMarker;
    const pid_t self = getpid();
    while (struct dirent* ent = readdir(d)) {
        const char* entry = ent->d_name;
        const char* pidText = nullptr;
        if (!name.empty()) {
            if (strncmp(entry, prefix.c_str(), prefix.size()) != 0) {
                continue;
            }
            pidText = entry + prefix.size();
        } else {
            // The last marker: a file name may hold the marker text itself.
            const char* marker = nullptr;
            for (const char* at = strstr(entry, kTmpMarker); at != nullptr; at = strstr(at + 1, kTmpMarker)) {
                marker = at;
            }
            // A marker at the very start has no file name before it, so the entry does not have
            // the form this writer gives.
            if (marker == nullptr || marker == entry) {
                continue;
            }
            pidText = marker + sizeof(kTmpMarker) - 1;
        }
        char* end = nullptr;
        errno = 0;
        // For "conf.tmp.123.4" this reads 123 and stops at the second number's dot, which the next
        // check demands.
        long pid = strtol(pidText, &end, 10);
        if (errno != 0 || end == pidText || *end != '.' || pid <= 0 || pid == self) {
            continue; // not ours, or a concurrent write of this process
        }
        // Signal 0 delivers nothing and just tests for the process. Only ESRCH proves it gone;
        // EPERM, for instance, means it runs under another user.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
            continue; // the writer may still be running
        }
        unlinkat(dirfd(d), entry, 0);
    }
    closedir(d);
}

// `alone`: a write on its own, which first removes the temporaries dead writers left
// for its file and makes its rename durable at once.
AtomicWriteStage
WriteReplacing(const std::string& path, const std::string& content, mode_t mode, bool alone, int& err) {
    // The pid sets processes apart and this counter sets apart the writes within one, so two
    // threads replacing the same file never share a temporary.
    static std::atomic<uint64_t> sSeq{0};
    // Writing beside the resolved target keeps a link a link and the rename on one
    // file system.
    const std::string target = ResolveWriteTarget(path);
    const std::string dir = DirOf(target);
    if (alone) {
        const size_t slash = target.rfind('/');
        RemoveStaleTemporaries(dir, slash == std::string::npos ? target : target.substr(slash + 1));
    }

    std::string tmp = target + kTmpMarker + std::to_string(getpid()) + "." + std::to_string(sSeq.fetch_add(1));
    // O_EXCL makes the open fail rather than reuse a file that already has this name.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        err = errno;
        return AtomicWriteStage::kOpen;
    }
    AtomicWriteStage stage = AtomicWriteStage::kDone;
    // An existing file keeps its mode, and its owner when we may set one: only Chmod
    // changes those.
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // The rename brings in a new inode, so mode and owner would be lost unless copied here.
        // The owner is set just when running as root and the file belongs to another user or
        // group. A failure counts as a write failure, and the old file stays.
        if (fchmod(fd, st.st_mode & 07777) != 0
            || (geteuid() == 0 && (st.st_uid != geteuid() || st.st_gid != getegid())
                && fchown(fd, st.st_uid, st.st_gid) != 0)) {
            err = errno;
            stage = AtomicWriteStage::kWrite;
        }
    }
    // The content must be on disk before the rename; otherwise a crash could keep the new name but
    // lose the data.
    if (stage == AtomicWriteStage::kDone && (!WriteAll(fd, content.data(), content.size()) || fsync(fd) != 0)) {
        err = errno;
        stage = AtomicWriteStage::kWrite;
    }
    // Close runs after an earlier failure too, so the descriptor is not leaked, but its error is
    // recorded only if nothing failed before: `err` stays that of the first failure.
    if (close(fd) != 0 && stage == AtomicWriteStage::kDone) {
        err = errno;
        stage = AtomicWriteStage::kClose;
    }
    if (stage == AtomicWriteStage::kDone && rename(tmp.c_str(), target.c_str()) != 0) {
        err = errno;
        stage = AtomicWriteStage::kRename;
    }
    if (stage != AtomicWriteStage::kDone) {
        unlink(tmp.c_str());
        return stage;
    }
    if (alone) {
        SyncDirectory(dir); // the rename itself durable
    }
    return AtomicWriteStage::kDone;
}

// True when the write is done; else the reason in `errMsg`.
bool StageDone(const std::string& path, AtomicWriteStage stage, int err, std::string& errMsg) {
    // An open failure is worded with the path and no errno text; later stages give the errno text
    // alone. On success `errMsg` is left untouched.
    if (stage == AtomicWriteStage::kOpen) {
        errMsg = "failed to open file " + path;
    } else if (stage != AtomicWriteStage::kDone) {
        errMsg = strerror(err);
    }
    return stage == AtomicWriteStage::kDone;
}

} // namespace

AtomicWriteStage AtomicWriteFileStage(const std::string& path, const std::string& content, mode_t mode, int& err) {
    return WriteReplacing(path, content, mode, true, err);
}

bool AtomicWriteFileInBatch(const std::string& path, const std::string& content, std::string& errMsg, mode_t mode) {
    int err = 0;
    const AtomicWriteStage stage = WriteReplacing(path, content, mode, false, err);
    return StageDone(path, stage, err, errMsg);
}

// Best effort: neither a failed open nor a failed fsync is reported.
void SyncDirectory(const std::string& dir) {
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
}

bool IsAtomicWriteTemporary(const std::string& name) {
    // "<name>.tmp.<pid>.<sequence>": the last marker followed by two numbers.
    const size_t marker = name.rfind(kTmpMarker);
    if (marker == std::string::npos || marker == 0) {
        return false;
    }
    const char* at = name.c_str() + marker + sizeof(kTmpMarker) - 1;
    const char* const end = name.c_str() + name.size();
    // Moves the shared `at` past a run of digits, so the first call consumes the pid and the
    // second the sequence. "conf.tmp.12.7" passes; "conf.tmp.12" fails for want of the second dot,
    // and "conf.tmp.12.7x" because text is left over.
    auto digits = [&at, end] {
        const char* start = at;
        while (at != end && *at >= '0' && *at <= '9') {
            ++at;
        }
        return at != start;
    };
    if (!digits() || at == end || *at != '.') {
        return false;
    }
    ++at;
    return digits() && at == end;
}

bool AtomicWriteFile(const std::string& path, const std::string& content, std::string& errMsg, mode_t mode) {
    int err = 0;
    const AtomicWriteStage stage = AtomicWriteFileStage(path, content, mode, err);
    return StageDone(path, stage, err, errMsg);
}

void RemoveStaleWriteTemporaries(const std::string& dir) {
    RemoveStaleTemporaries(dir, std::string());
}

bool WriteFile(const std::string& path, const std::string& content, std::string& errMsg) {
    return AtomicWriteFile(path, content, errMsg);
}

bool OverwriteFile(const std::string& fileName, const std::string& content) {
    int err = 0;
    switch (AtomicWriteFileStage(fileName, content, 0666, err)) {
        case AtomicWriteStage::kDone:
            return true;
        case AtomicWriteStage::kOpen:
            LOG_ERROR(sLogger, ("open file fail", fileName)("errno", strerror(err)));
            return false;
        case AtomicWriteStage::kWrite:
            LOG_ERROR(sLogger, ("write file fail", fileName)("content.size", content.size())("errno", strerror(err)));
            return false;
        // Both stages share one message, so a failed rename is also logged as a close failure.
        case AtomicWriteStage::kClose:
        case AtomicWriteStage::kRename:
            LOG_ERROR(sLogger, ("close file fail", fileName)("errno", strerror(err)));
            return false;
    }
    return false;
}

void Chmod(const char* path, uint32_t mode) {
    if (chmod(path, mode) == -1) {
        LOG_ERROR(sLogger, ("chmod error", path)("mode", mode)("errno", errno));
    }
}

// A second call keeps the current position in the listing. An empty path is just warned about
// here; opendir then fails on it.
bool DirReader::Open() {
    if (mDir != nullptr) {
        return true;
    }
    if (mDirPath.empty()) {
        LOG_WARNING(sLogger, ("Empty dir path", mDirPath));
    }
    mDir = opendir(mDirPath.c_str());
    return mDir != nullptr;
}

DirReaderEntry DirReader::ReadNext(bool resolve) {
    DirReaderEntry entry;
    if (mDir == nullptr) {
        return entry;
    }
    struct dirent* ent = nullptr;
    while ((ent = readdir(mDir)) != nullptr) {
        if (ent->d_name[0] != '.') {
            break;
        }
    }
    if (ent == nullptr) {
        return entry;
    }
    entry.name = ent->d_name;
    // Types known from the listing return at once without a stat. Pipes, devices and sockets keep
    // the type Other.
    switch (ent->d_type) {
        case DT_DIR:
            entry.type = DirEntryType::Dir;
            return entry;
        case DT_REG:
            entry.type = DirEntryType::RegFile;
            return entry;
        case DT_FIFO:
        case DT_CHR:
        case DT_BLK:
        case DT_SOCK:
        case DT_WHT:
            return entry;
        default:
            break;
    }
    // A link or an entry the listing could not type.
    entry.isSymbolicLink = ent->d_type == DT_LNK;
    // Without `resolve` a link keeps the type Other, even when it points to a directory.
    if (!resolve) {
        return entry;
    }
    std::string fullPath = mDirPath;
    if (!fullPath.empty() && !fullPath.ends_with(PATH_SEPARATOR)) {
        fullPath += PATH_SEPARATOR;
    }
    fullPath += entry.name;
    struct stat st;
    // stat follows the link, so a link to a directory comes back as Dir with isSymbolicLink set.
    // If it fails, as on a dangling link, the entry is still returned with its name, because an
    // empty one would end the caller's loop early.
    if (stat(fullPath.c_str(), &st) != 0) {
        int err = errno;
        LOG_WARNING(sLogger,
                    ("Get file info fail", fullPath)("errno", err)("strerror", strerror(err))(
                        "d_type", static_cast<int>(ent->d_type)));
        return entry;
    }
    if (S_ISDIR(st.st_mode)) {
        entry.type = DirEntryType::Dir;
    } else if (S_ISREG(st.st_mode)) {
        entry.type = DirEntryType::RegFile;
    }
    return entry;
}

// May be called repeatedly, and the destructor relies on that. The pointer is dropped even when
// closedir fails, as the stream must not be used again.
void DirReader::Close() {
    if (mDir == nullptr) {
        return;
    }
    if (closedir(mDir) != 0) {
        LOG_WARNING(sLogger, ("Close dir failed", mDirPath)("errno", errno));
    }
    mDir = nullptr;
}

bool GetAllFiles(const std::string& dirPath, const std::string& pattern, std::vector<std::string>& names) {
    names.clear();
    if (pattern.find_first_of("*?") == std::string::npos) {
        names.push_back(pattern);
        return true;
    }
    DirReader reader(dirPath);
    if (!reader.Open()) {
        LOG_ERROR(sLogger, ("Open dir fail", dirPath)("errno", errno));
        return false;
    }
    size_t readCount = 0;
    // Links are not resolved, so a link to a directory passes the type check below and can match.
    for (DirReaderEntry entry = reader.ReadNext(false); !entry.name.empty(); entry = reader.ReadNext(false)) {
        ++readCount;
        if (entry.type == DirEntryType::Dir) {
            continue;
        }
        if (fnmatch(pattern.c_str(), entry.name.c_str(), FNM_PATHNAME) == 0) {
            // Moving the name out is fine: the loop step assigns a fresh entry before the
            // condition looks at the name again.
            names.push_back(std::move(entry.name));
        }
    }
    LOG_INFO(sLogger,
             ("load wildcard local event, dir", dirPath)("file", pattern)("read count", readCount)(
                 "matched count", names.size()));
    reader.Close();
    return true;
}

} // namespace ferrow
