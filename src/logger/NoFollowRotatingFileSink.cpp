#include "logger/NoFollowRotatingFileSink.h"

#include <fcntl.h>
#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "logger/Logger.h"

namespace ferrow {

namespace {

constexpr size_t kPendingLimit = 64 * 1024;
// Buffers that one large record (a whole group of thousands of events) grew past this
// are given back once it is written, not kept for the small records after it.
constexpr size_t kKeptBufferBytes = 4 * kPendingLimit;
constexpr int kWriterDrainWaitMs = 2000;

std::string ErrnoText(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + std::strerror(err);
}

} // namespace

std::shared_ptr<NoFollowRotatingFileSink> NoFollowRotatingFileSink::Create(const std::string& path,
                                                                           size_t maxFileSize,
                                                                           size_t maxFiles,
                                                                           bool rotateOnOpen,
                                                                           FailureHandler onFailure,
                                                                           std::string& error) {
    std::shared_ptr<NoFollowRotatingFileSink> sink(
        new NoFollowRotatingFileSink(path, maxFileSize, maxFiles, std::move(onFailure)));
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
    }
    if (!sink->Open(false, error)) {
        return nullptr;
    }
    if (rotateOnOpen && sink->mFileSize > 0 && !sink->Rotate(error)) {
        return nullptr;
    }
    return sink;
}

bool NoFollowRotatingFileSink::IsUsablePath(const std::string& path, std::string& error) {
    // Rotation moves the file away and writing goes into it: a link or a device named
    // by a configuration must not be touched.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        error = "param FilePath is a symbolic link or not a regular file: " + path;
        return false;
    }
    return true;
}

NoFollowRotatingFileSink::NoFollowRotatingFileSink(std::string path,
                                                   size_t maxFileSize,
                                                   size_t maxFiles,
                                                   FailureHandler onFailure)
    : mPath(std::move(path)), mMaxFileSize(maxFileSize), mMaxFiles(maxFiles), mOnFailure(std::move(onFailure)) {
}

NoFollowRotatingFileSink::~NoFollowRotatingFileSink() {
    // Orders this after the last record the pool's thread wrote.
    std::lock_guard<std::mutex> lock(mutex_);
    WritePending();
    if (mFd >= 0) {
        ::close(mFd);
    }
}

std::string NoFollowRotatingFileSink::RotatedFileName(const std::string& path, size_t index) {
    return spdlog::sinks::rotating_file_sink_mt::calc_filename(path, index);
}

bool NoFollowRotatingFileSink::Open(bool truncate, std::string& error) {
    // Non-blocking, so that a FIFO put in place of the file cannot stall the open.
    const int fd = ::open(mPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
    if (fd < 0) {
        error = ErrnoText("failed to open", mPath, errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "not a regular file: " + mPath;
        return false;
    }
    if (truncate && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        error = ErrnoText("failed to truncate", mPath, err);
        return false;
    }
    if (mFd >= 0) {
        ::close(mFd);
    }
    mFd = fd;
    mFileSize = truncate ? 0 : static_cast<size_t>(st.st_size);
    return true;
}

bool NoFollowRotatingFileSink::Rotate(std::string& error) {
    for (size_t i = mMaxFiles; i > 0; --i) {
        const std::string src = RotatedFileName(mPath, i - 1);
        struct stat st {};
        if (::lstat(src.c_str(), &st) != 0) {
            continue;
        }
        // A rename moves a link itself, never what it points to.
        if (::rename(src.c_str(), RotatedFileName(mPath, i).c_str()) != 0) {
            error = ErrnoText("failed to rename", src, errno);
            return false;
        }
    }
    if (mMaxFiles == 0) {
        return Open(true, error);
    }
    return Open(false, error);
}

void NoFollowRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    mRecord.clear();
    formatter_->format(msg, mRecord);
    if (mFileSize + mPending.size() + mRecord.size() > mMaxFileSize && mFileSize + mPending.size() > 0) {
        if (WritePending()) {
            std::string error;
            if (!Rotate(error)) {
                Report(0, error);
            }
        }
    }
    mPending.append(mRecord.data(), mRecord.data() + mRecord.size());
    mPendingRecords += msg.source.line > 0 ? static_cast<size_t>(msg.source.line) : 1;
    if (mRecord.capacity() > kKeptBufferBytes) {
        mRecord = spdlog::memory_buf_t();
    }
    if (mPending.size() >= kPendingLimit) {
        WritePending();
    }
}

size_t NoFollowRotatingFileSink::HeldBufferBytesForTest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mPending.capacity() + mRecord.capacity();
}

void NoFollowRotatingFileSink::flush_() {
    WritePending();
}

bool NoFollowRotatingFileSink::WritePending() {
    if (mPending.size() == 0) {
        return true;
    }
    size_t written = 0;
    int err = 0;
    if (mFd < 0) {
        err = EBADF;
    }
    while (err == 0 && written < mPending.size()) {
        const ssize_t n = ::write(mFd, mPending.data() + written, mPending.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            err = errno;
        } else if (n == 0) {
            err = EIO;
        } else {
            written += static_cast<size_t>(n);
        }
    }
    const size_t records = mPendingRecords;
    mPending.clear();
    if (mPending.capacity() > kKeptBufferBytes) {
        mPending = spdlog::memory_buf_t();
    }
    mPendingRecords = 0;
    if (err == 0) {
        mFileSize += written;
        return true;
    }
    // Cut what reached the file of these records, so the file holds whole records only.
    if (written > 0 && ::ftruncate(mFd, static_cast<off_t>(mFileSize)) != 0) {
        mFileSize += written;
    }
    Report(records, ErrnoText("failed to write", mPath, err));
    return false;
}

void NoFollowRotatingFileSink::Report(size_t lostRecords, const std::string& error) const {
    if (mOnFailure) {
        mOnFailure(lostRecords, error);
    }
}

std::shared_ptr<spdlog::logger> MakeFileWriter(const std::string& name,
                                               std::shared_ptr<spdlog::sinks::sink> sink,
                                               const std::string& pattern,
                                               std::function<void(const std::string&)> onError) {
    std::shared_ptr<spdlog::logger> writer;
    if (std::shared_ptr<spdlog::details::thread_pool> pool = spdlog::thread_pool()) {
        writer = std::make_shared<spdlog::async_logger>(
            name, std::move(sink), std::move(pool), spdlog::async_overflow_policy::block);
    } else {
        writer = std::make_shared<spdlog::logger>(name, std::move(sink));
    }
    writer->set_pattern(pattern, spdlog::pattern_time_type::local);
    writer->set_error_handler(std::move(onError));
    try {
        spdlog::register_logger(writer);
    } catch (const spdlog::spdlog_ex& e) {
        LOG_WARNING(sLogger, ("failed to register file writer", e.what())("name", name));
    }
    return writer;
}

void ReleaseFileWriter(std::shared_ptr<spdlog::logger>& writer, const std::string& name) {
    if (!writer) {
        return;
    }
    writer->flush();
    spdlog::drop(name);
    // Every queued record holds the writer: once this is the last holder, the pool has
    // written them all. Bounded: a stalled file must not hold up a pipeline change long.
    for (int waited = 0; waited < kWriterDrainWaitMs && writer.use_count() > 1; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.reset();
}

} // namespace ferrow
