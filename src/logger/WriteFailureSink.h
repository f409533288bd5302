// The sink in front of each of the agent's log files that counts what the file could not
// take. Included by the logger set-up and its test only: it brings spdlog.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "logger/Logger.h"

namespace ferrow {

// A log file that cannot be written (a full disk, a directory gone) loses lines: each is
// counted for the resource monitor's alarm. The file buffers what it takes, so a full
// disk mostly shows at the flush, which then loses every line taken since the last flush
// that went through: those are counted there. The failing state ends only at a flush that
// goes through, not at a write into the buffer. Its start is said once on standard error
// (the library would say each failure, at most once a second), and the first line written
// again is preceded by one saying how many were lost.
class WriteFailureSink final : public spdlog::sinks::sink {
public:
    WriteFailureSink(std::shared_ptr<spdlog::sinks::sink> target, std::string path)
        : mTarget(std::move(target)), mPath(std::move(path)) {}

    void log(const spdlog::details::log_msg& msg) override {
        std::lock_guard<std::mutex> lock(mMutex);
        try {
            if (mFailing && !mCountWritten && mLost > 0) {
                WriteLostCount(msg);
            }
            mTarget->log(msg);
            ++mUnflushed;
        } catch (const std::exception& e) {
            OnFailure(mUnflushed + 1, e.what());
        }
    }
    void flush() override {
        std::lock_guard<std::mutex> lock(mMutex);
        try {
            mTarget->flush();
            mUnflushed = 0;
            if (mFailing && (mCountWritten || mLost == 0)) {
                mLost = 0;
                mCountWritten = false;
                mFailing = false;
            }
        } catch (const std::exception& e) {
            OnFailure(mUnflushed, e.what());
        }
    }
    void set_pattern(const std::string& pattern) override { mTarget->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        mTarget->set_formatter(std::move(formatter));
    }

private:
    void OnFailure(uint64_t lines, const char* error) {
        logdetail::RecordLogWriteFailure(lines, error);
        if (!mFailing) {
            mFailing = true;
            fprintf(stderr,
                    "quenlo: cannot write the log file %s: %s; the lines that are lost are counted and alarmed\n",
                    mPath.c_str(),
                    error);
        }
        // A count line still in the buffer went with the rest: it is written again.
        mLost += lines;
        mUnflushed = 0;
        mCountWritten = false;
    }

    // Throws as the write does when the file still fails.
    void WriteLostCount(const spdlog::details::log_msg& next) {
        EndTornLine();
        const std::string text = std::string(__FILE__) + ":" + std::to_string(__LINE__) + "\t"
            + (LogMaker()("log lines lost, the log file could not be written", mLost)("file", mPath)).GetContent();
        mTarget->log(spdlog::details::log_msg(next.time, {}, next.logger_name, spdlog::level::warn, text));
        mCountWritten = true;
    }

    // The flush that failed may have written the start of a line, as far as the disk
    // took it, and lost the rest: the count starts a line of its own. The file's buffer
    // is empty here (a failed flush empties it), so the last byte on disk is the last
    // written.
    void EndTornLine() const {
        const int fd = ::open(mPath.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        struct stat info {};
        char last = '\n';
        if (::fstat(fd, &info) == 0 && info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) == 1
            && last != '\n') {
            // A newline the disk does not take yet is tried again with the next count line.
            (void)!::write(fd, "\n", 1);
        }
        ::close(fd);
    }

    std::shared_ptr<spdlog::sinks::sink> mTarget;
    std::string mPath;
    std::mutex mMutex;
    bool mFailing = false;
    // The count line of mLost is in the file's buffer: a flush that goes through ends
    // the failing state.
    bool mCountWritten = false;
    uint64_t mLost = 0;
    // Lines the file took since its last flush that went through.
    uint64_t mUnflushed = 0;
};

} // namespace ferrow
