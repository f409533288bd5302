// The file flushers' writer: a sink of the logging library that rotates its file by
// size as the library's rotating sink does (same rotated names), but never opens the
// path through a symbolic link and writes only into a regular file, so a pipeline
// configuration cannot make the agent write through a link or into a device. Records
// are gathered and written out on flush, when 64 KiB are pending and before rotation;
// a write that fails is undone in the file (no half record remains) and reported with
// the number of records lost. A message may join several records, each but the last
// followed by the line ending: its source line then tells how many (0: one record).
// Runs on the logging thread pool under the sink's lock.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ferrow {

class NoFollowRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Called with the records lost and the reason; must not log through this sink.
    using FailureHandler = std::function<void(size_t lostRecords, const std::string& error)>;

    // Opens `path` (creating missing directories), rotating a non-empty file away when
    // `rotateOnOpen`. Null with `error` set when the path is a link, not a regular file,
    // or cannot be opened.
    static std::shared_ptr<NoFollowRotatingFileSink> Create(const std::string& path,
                                                            size_t maxFileSize,
                                                            size_t maxFiles,
                                                            bool rotateOnOpen,
                                                            FailureHandler onFailure,
                                                            std::string& error);
    // Writes what is pending.
    ~NoFollowRotatingFileSink() override;

    // False, with the reason, when `path` exists as something the sink never writes
    // into: a symbolic link, a directory, a device. A missing path is fine.
    static bool IsUsablePath(const std::string& path, std::string& error);

    // The name the library's rotating sink gives rotated file `index` (0: `path` itself).
    static std::string RotatedFileName(const std::string& path, size_t index);

    // Tests: the room the sink's buffers hold.
    size_t HeldBufferBytesForTest();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    NoFollowRotatingFileSink(std::string path, size_t maxFileSize, size_t maxFiles, FailureHandler onFailure);

    // Opens the path without following a link; the file must be regular. Truncates it
    // when `truncate`.
    bool Open(bool truncate, std::string& error);
    // Renames path.(i-1) to path.i from the oldest on, then starts an empty file. A
    // failed rename keeps appending to the current file and is reported.
    bool Rotate(std::string& error);
    // Writes the pending records; false when they were lost (and reported).
    bool WritePending();
    void Report(size_t lostRecords, const std::string& error) const;

    const std::string mPath;
    const size_t mMaxFileSize;
    const size_t mMaxFiles;
    const FailureHandler mOnFailure;
    int mFd = -1;
    // Bytes in the file, without what is pending.
    size_t mFileSize = 0;
    spdlog::memory_buf_t mPending;
    size_t mPendingRecords = 0;
    spdlog::memory_buf_t mRecord;
};

// The writer of a file flusher, registered under `name` so that the agent's exit
// flushes it: an asynchronous logger on the agent's logging thread pool that blocks
// the caller while the pool's queue is full, or, without asynchronous logging, one
// that writes on the calling thread. Pattern `pattern` in local time; the library's
// write errors go to `onError`.
std::shared_ptr<spdlog::logger> MakeFileWriter(const std::string& name,
                                               std::shared_ptr<spdlog::sinks::sink> sink,
                                               const std::string& pattern,
                                               std::function<void(const std::string&)> onError);
// Flushes the writer and unregisters it, then waits (at most about two seconds) until
// the pool has written what was queued, so that the writer and its file go on the
// caller's thread; empties `writer`.
void ReleaseFileWriter(std::shared_ptr<spdlog::logger>& writer, const std::string& name);

} // namespace ferrow
