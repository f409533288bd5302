// The agent's log front end: the main logger `sLogger`, the key:value message
// builder `LogMaker` and the LOG_* statements every component writes through.
// spdlog stays out of this header; the level test and the write are out of line.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace spdlog {
class logger;
}

// Process-wide main logger; set once by Logger::InitGlobalLoggers, read without a lock.
extern std::shared_ptr<spdlog::logger> sLogger;

// Builds "\tkey:value" pairs with the stream's default formatting. A null key or a
// null character-pointer value puts the stream in its bad state: the message keeps
// what was written before and nothing more is appended.
class LogMaker {
public:
    template <typename T>
    LogMaker& operator()(const char* key, const T& value) {
        if (key == nullptr) {
            mStream.setstate(std::ios_base::badbit);
            return *this;
        }
        mStream << '\t' << key << ':';
        Put(value);
        return *this;
    }

    std::string GetContent() const { return mStream.str(); }

private:
    template <typename T>
    void Put(const T& value) {
        if constexpr (std::is_pointer_v<T>) {
            if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
                if (value == nullptr) {
                    mStream.setstate(std::ios_base::badbit);
                    return;
                }
            }
        }
        mStream << value;
    }

    std::ostringstream mStream;
};

namespace ferrow {

// Log levels, numbered as spdlog numbers them.
enum LogLevel : int {
    kLogTrace = 0,
    kLogDebug = 1,
    kLogInfo = 2,
    kLogWarning = 3,
    kLogError = 4,
    kLogFatal = 5,
};

// What the agent's own log files could not take since the start: the lines lost and the
// error of the last failure (empty while none failed). Read by the resource monitor,
// which raises the alarm that a log on a full disk cannot.
struct LogWriteFailures {
    uint64_t lostLines = 0;
    std::string lastError;
};
LogWriteFailures GetLogWriteFailures();

namespace logdetail {
// Called by a log file's sink for `lines` it could not write, with the reason.
void RecordLogWriteFailure(uint64_t lines, const std::string& error);
// True when `logger` is set and writes lines of `level`.
bool ShouldLog(const spdlog::logger* logger, int level) noexcept;
// Writes "file:line\tmessage" at `level`; never throws.
void Write(spdlog::logger* logger, int level, const char* file, int line, const std::string& message) noexcept;

inline spdlog::logger* Raw(const std::shared_ptr<spdlog::logger>& logger) noexcept {
    return logger.get();
}
inline spdlog::logger* Raw(spdlog::logger* logger) noexcept {
    return logger;
}
} // namespace logdetail

} // namespace ferrow

// LOG_INFO(sLogger, ("key", value)("other key", other));
// Arguments are not evaluated when the level is disabled.
#define FERROW_LOG_AT(target, level, pairs) \
    do { \
        ::spdlog::logger* ferrowLogTarget_ = ::ferrow::logdetail::Raw(target); \
        if (::ferrow::logdetail::ShouldLog(ferrowLogTarget_, (level))) { \
            ::ferrow::logdetail::Write( \
                ferrowLogTarget_, (level), __FILE__, __LINE__, (LogMaker() pairs).GetContent()); \
        } \
    } while (0)

#define LOG_TRACE(target, pairs) FERROW_LOG_AT(target, ::ferrow::kLogTrace, pairs)
#define LOG_DEBUG(target, pairs) FERROW_LOG_AT(target, ::ferrow::kLogDebug, pairs)
#define LOG_INFO(target, pairs) FERROW_LOG_AT(target, ::ferrow::kLogInfo, pairs)
#define LOG_WARNING(target, pairs) FERROW_LOG_AT(target, ::ferrow::kLogWarning, pairs)
#define LOG_ERROR(target, pairs) FERROW_LOG_AT(target, ::ferrow::kLogError, pairs)
#define LOG_FATAL(target, pairs) FERROW_LOG_AT(target, ::ferrow::kLogFatal, pairs)
