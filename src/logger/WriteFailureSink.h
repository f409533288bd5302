// The sink in front of each of the agent's log files that counts what the file could not
// take. Included by the logger set-up and its test only: it brings spdlog.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "logger/Logger.h"

namespace ferrow {

// A log file that cannot be written (a full disk, a directory gone) loses lines: each is
// counted for the resource monitor's alarm. The first failure after a success is said
// once on standard error (the library would say each, at most once a second), and the
// first line written again is preceded by one saying how many were lost.
class WriteFailureSink final : public spdlog::sinks::sink {
public:
    WriteFailureSink(std::shared_ptr<spdlog::sinks::sink> target, std::string path)
        : mTarget(std::move(target)), mPath(std::move(path)) {}

    void log(const spdlog::details::log_msg& msg) override {
        try {
            const bool failing = mFailing.load(std::memory_order_relaxed);
            if (failing) {
                WriteLostCount(msg);
            }
            mTarget->log(msg);
            if (failing) {
                mFailing.store(false, std::memory_order_relaxed);
            }
        } catch (const std::exception& e) {
            OnFailure(1, e.what());
        }
    }
    void flush() override {
        try {
            mTarget->flush();
        } catch (const std::exception& e) {
            OnFailure(0, e.what());
        }
    }
    void set_pattern(const std::string& pattern) override { mTarget->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        mTarget->set_formatter(std::move(formatter));
    }

private:
    void OnFailure(uint64_t lines, const char* error) {
        logdetail::RecordLogWriteFailure(lines, error);
        if (!mFailing.exchange(true, std::memory_order_relaxed)) {
            fprintf(stderr,
                    "quenlo: cannot write the log file %s: %s; the lines that are lost are counted and alarmed\n",
                    mPath.c_str(),
                    error);
        }
        mLostSinceWritten.fetch_add(lines, std::memory_order_relaxed);
    }

    // Throws as the write does when the file still fails; the count then stays.
    void WriteLostCount(const spdlog::details::log_msg& next) {
        const uint64_t lost = mLostSinceWritten.exchange(0, std::memory_order_relaxed);
        if (lost == 0) {
            return;
        }
        const std::string text = std::string(__FILE__) + ":" + std::to_string(__LINE__) + "\t"
            + (LogMaker()("log lines lost, the log file could not be written", lost)("file", mPath)).GetContent();
        try {
            mTarget->log(spdlog::details::log_msg(next.time, {}, next.logger_name, spdlog::level::warn, text));
        } catch (...) {
            mLostSinceWritten.fetch_add(lost, std::memory_order_relaxed);
            throw;
        }
    }

    std::shared_ptr<spdlog::sinks::sink> mTarget;
    std::string mPath;
    std::atomic<bool> mFailing{false};
    std::atomic<uint64_t> mLostSinceWritten{0};
};

} // namespace ferrow
