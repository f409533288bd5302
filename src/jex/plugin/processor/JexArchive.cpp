/*
 * Builds a zip file by handing minizip a table of callbacks that all work on one Stream, which
 * holds the descriptor and remembers a failed write. Create makes the directory, the temporary
 * file and the zip handle; AddEntry and AddFile then run open, write and close for one entry;
 * Commit or Discard ends the archive. The member paths and the descriptor double as the clean-up
 * list: whatever is still set is what Discard removes. Two static helpers stand apart, one opening
 * source files and one clearing leftovers.
 */
#include "jex/plugin/processor/JexArchive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace ferrow {

namespace {

constexpr size_t kChunkBytes = 1 << 20;
constexpr char kTempSuffix[] = ".part";
// mkdtemp requires the name to end in these six characters and replaces them.
constexpr char kRandomPart[] = "XXXXXX";
// Where a 32-bit size field of a plain zip ends.
constexpr uint64_t kZip32Limit = 0xffffffffULL;

bool EndsWith(const std::string& text, const std::string& suffix) {
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The names in a directory, "." and ".." left out; none when it cannot be read.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* handle = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(handle)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(handle);
    }
    return names;
}

} // namespace

// The archive file as minizip writes it: a descriptor of our own, so that each write
// goes through the write function and a short one is seen. A failed write is recorded
// here and reported to minizip as done: the archive is lost either way, and minizip's
// own paths for a failed write leave memory behind.
struct JexArchive::Stream {
    int fd = -1;
    WriteFunction write;
    bool failed = false;

    // Create has already opened the file, so minizip's stream handle is simply the Stream passed
    // as opaque.
    static voidpf Open(voidpf opaque, const void* /*filename*/, int /*mode*/) { return opaque; }
    static uLong Read(voidpf, voidpf, void*, uLong) { return 0; }
    static uLong Write(voidpf, voidpf stream, const void* buffer, uLong size) {
        auto* self = static_cast<Stream*>(stream);
        const auto* bytes = static_cast<const char*>(buffer);
        for (uLong done = 0; done < size && !self->failed;) {
            // After a short write the loop offers the rest: of 100 bytes with 60 taken, the next
            // call gets 40, starting at offset 60.
            const ssize_t n = self->write(self->fd, bytes + done, size - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Zero counts as a failure as well; retrying it could loop forever.
            if (n <= 0) {
                self->failed = true;
                break;
            }
            done += static_cast<uLong>(n);
        }
        return size;
    }
    static ZPOS64_T Tell(voidpf, voidpf stream) {
        const off_t at = ::lseek(static_cast<Stream*>(stream)->fd, 0, SEEK_CUR);
        return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at);
    }
    // minizip seeks back when an entry closes, to fill in the checksum and sizes of its local
    // header. It expects 0 for success, not the new position.
    static long Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
        int whence = SEEK_SET;
        if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
            whence = SEEK_CUR;
        } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
            whence = SEEK_END;
        }
        return ::lseek(static_cast<Stream*>(stream)->fd, static_cast<off_t>(offset), whence) < 0 ? -1 : 0;
    }
    static int Close(voidpf, voidpf stream) {
        auto* self = static_cast<Stream*>(stream);
        const int result = ::close(self->fd);
        // Cleared even when close fails, so that Discard does not close the same number again
        // after it may have been reused.
        self->fd = -1;
        return result;
    }
    static int Error(voidpf, voidpf stream) { return static_cast<Stream*>(stream)->failed ? 1 : 0; }
};

JexArchive::JexArchive(WriteFunction write) : mStream(std::make_unique<Stream>()) {
    mStream->write = write ? std::move(write) : WriteFunction(&::write);
}

JexArchive::~JexArchive() {
    Discard();
}

bool JexArchive::Create(const std::string& area, const std::string& dirPrefix, const std::string& fileName) {
    // Lets one object be used again: an archive still in progress is removed before its paths are
    // overwritten.
    Discard();
    std::string dir = area;
    if (!dir.empty() && dir.back() != '/') {
        dir += '/';
    }
    dir += dirPrefix + kRandomPart;
    // mkdtemp rewrites the name in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> name(dir.begin(), dir.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        return false;
    }
    mDir = name.data();
    mFinalPath = mDir + "/" + fileName;
    mTempPath = mFinalPath + kTempSuffix;
    // Discard leaves the failure flags alone, so Failed still answers after it; a new archive
    // clears them here.
    mStream->failed = false;
    mBroken = false;
    mStream->fd = ::open(mTempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (mStream->fd < 0) {
        Discard();
        return false;
    }
    zlib_filefunc64_def functions{};
    functions.zopen64_file = &Stream::Open;
    functions.zread_file = &Stream::Read;
    functions.zwrite_file = &Stream::Write;
    functions.ztell64_file = &Stream::Tell;
    functions.zseek64_file = &Stream::Seek;
    functions.zclose_file = &Stream::Close;
    functions.zerror_file = &Stream::Error;
    // The Stream must outlive the zip handle; the destructor ensures this by calling Discard
    // before the members go.
    functions.opaque = mStream.get();
    mZip = zipOpen2_64(mTempPath.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
    if (mZip == nullptr) {
        Discard();
        return false;
    }
    return true;
}

bool JexArchive::Failed() const {
    return mBroken || mStream->failed;
}

bool JexArchive::OpenEntry(const std::string& name, bool zip64) {
    if (mZip == nullptr || Failed()) {
        return false;
    }
    const zip_fileinfo info{};
    if (zipOpenNewFileInZip64(mZip,
                              name.c_str(),
                              &info,
                              nullptr,
                              0,
                              nullptr,
                              0,
                              nullptr,
                              Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION,
                              zip64 ? 1 : 0)
        != ZIP_OK) {
        return false;
    }
    // Open also when a write failed: the close frees what minizip keeps for the entry.
    mEntryOpen = true;
    return !mStream->failed;
}

bool JexArchive::WriteEntry(const char* data, size_t size) {
    while (size > 0) {
        // minizip takes an unsigned length. With 32 bits, a 5 GiB buffer goes as 4,294,967,295
        // bytes and then 1,073,741,825. A size of 0 makes no call and gives an empty entry.
        const auto piece = static_cast<unsigned>(std::min<size_t>(size, std::numeric_limits<unsigned>::max()));
        if (zipWriteInFileInZip(mZip, data, piece) != ZIP_OK || mStream->failed) {
            mBroken = true;
            return false;
        }
        data += piece;
        size -= piece;
    }
    return true;
}

bool JexArchive::CloseEntry() {
    // Cleared before the result is known, so that CloseZip never closes the entry a second time.
    mEntryOpen = false;
    if (zipCloseFileInZip(mZip) != ZIP_OK || mStream->failed) {
        mBroken = true;
        return false;
    }
    ++mEntries;
    return true;
}

bool JexArchive::AddEntry(const std::string& name, const char* data, size_t size) {
    // When the write fails, the entry stays open and CloseZip closes it later.
    return OpenEntry(name, false) && WriteEntry(data, size) && CloseEntry();
}

// The bound decides on zip64, not the size alone: 4 GiB less 1 MiB fits in 32 bits, but zlib's
// bound for it, about 4,295,229,000 bytes, does not.
bool JexArchive::AddFile(const std::string& name, int fd, uint64_t size) {
    // Deflate can outgrow its input; the entry needs zip64 once either size may pass
    // the 32-bit fields.
    if (!OpenEntry(name, compressBound(static_cast<uLong>(size)) >= kZip32Limit)) {
        return false;
    }
    std::unique_ptr<char[]> chunk(new char[kChunkBytes]);
    uint64_t left = size;
    while (left > 0) {
        // Asking for no more than what is left keeps out bytes appended to the file after its size
        // was taken.
        const ssize_t n = ::read(fd, chunk.get(), static_cast<size_t>(std::min<uint64_t>(left, kChunkBytes)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            mBroken = true;
            return false;
        }
        if (n == 0) {
            break; // the file got shorter: the entry holds what was there
        }
        if (!WriteEntry(chunk.get(), static_cast<size_t>(n))) {
            return false;
        }
        left -= static_cast<uint64_t>(n);
    }
    return CloseEntry();
}

bool JexArchive::CloseZip() {
    // No handle means no Create succeeded or the archive has already ended, so a second Commit
    // returns false and leaves the committed file in place.
    if (mZip == nullptr) {
        return false;
    }
    if (mEntryOpen) {
        zipCloseFileInZip(mZip);
        mEntryOpen = false;
    }
    // zipClose frees the handle whatever it returns.
    const bool closed = zipClose(mZip, nullptr) == ZIP_OK;
    mZip = nullptr;
    return closed && !mStream->failed;
}

bool JexArchive::Commit(std::string& path) {
    // The close comes first because it writes the central directory. The rename stays within one
    // directory, so the final name appears only with the whole file behind it.
    if (!CloseZip() || ::rename(mTempPath.c_str(), mFinalPath.c_str()) != 0) {
        Discard();
        return false;
    }
    path = mFinalPath;
    // Forgetting both paths gives the file up: a later Discard or the destructor finds nothing to
    // remove.
    mTempPath.clear();
    mDir.clear();
    return true;
}

// The order matters: the zip handle still writes through the descriptor, and rmdir needs the
// directory emptied by the unlink. Each step resets its member, so repeated calls do no harm.
void JexArchive::Discard() {
    if (mZip != nullptr) {
        CloseZip();
    }
    // Still open only when minizip never took the descriptor over; otherwise closing the zip has
    // closed it.
    if (mStream->fd >= 0) {
        ::close(mStream->fd);
        mStream->fd = -1;
    }
    if (!mTempPath.empty()) {
        ::unlink(mTempPath.c_str());
        mTempPath.clear();
    }
    if (!mDir.empty()) {
        ::rmdir(mDir.c_str());
        mDir.clear();
    }
    mEntries = 0;
}

int JexArchive::OpenRegularFile(const std::string& path, uint64_t& size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // The path may have come to name something else since the stat, so the type and size are taken
    // from the opened file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}

void JexArchive::RemoveStale(const std::string& area,
                             const std::string& dirPrefix,
                             const std::function<void(const std::string&)>& onRemoved) {
    // An empty area stays empty instead of becoming "/"; opendir then fails and nothing is
    // removed.
    const std::string base = area.empty() || area.back() == '/' ? area : area + "/";
    for (const std::string& name : Names(base)) {
        const std::string dir = base + name;
        struct stat st {};
        // For a prefix of 4 characters only names of 10 match. lstat does not follow links, so a
        // link to a directory is skipped.
        if (name.size() != dirPrefix.size() + sizeof(kRandomPart) - 1 || name.compare(0, dirPrefix.size(), dirPrefix) != 0
            || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            continue;
        }
        for (const std::string& file : Names(dir)) {
            const std::string path = dir + "/" + file;
            // Committed and temporary archives both match, so call this before the area holds an
            // archive that is still wanted.
            if ((EndsWith(file, ".zip") || EndsWith(file, std::string(".zip") + kTempSuffix))
                && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0 && onRemoved) {
                onRemoved(path);
            }
        }
        // Only an emptied directory goes.
        ::rmdir(dir.c_str());
    }
}

} // namespace ferrow
