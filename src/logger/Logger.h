// The agent's log front end: the main logger `sLogger`, the key:value message
// builder `LogMaker` and the LOG_* statements every component writes through.
// spdlog stays out of this header; the level test and the write are out of line.
#pragma once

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

namespace logdetail {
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

#include <cstdint>
#include <map>
#include <set>

namespace ferrow {

// Sets the number for one of "TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"
// (exact, case-sensitive); false and `level` untouched otherwise.
bool GetLogLevelFromString(const std::string& text, int& level);

// Sets up the agent's loggers once, from "ondral_log_conf.json" in the agent
// configuration directory, on rotating (by default asynchronous) log files. What the
// set-up did is recorded in "logger_initialization.log" in the agent log directory.
class Logger {
public:
    struct LoggerConfig {
        std::string sinkName;
        int32_t level = kLogInfo;
    };
    struct SinkConfig {
        std::string type;
        uint32_t maxLogFileNum = 0;
        uint64_t maxLogFileSize = 0;
        uint32_t maxDaysFromModify = 0;
        std::string logFilePath;
        std::string compress;
    };
    using LoggerMap = std::map<std::string, LoggerConfig>;
    using SinkMap = std::map<std::string, SinkConfig>;

    // The first call performs the whole set-up; throws ExceptionBase only when not
    // even a console root logger can be created.
    static Logger& Instance();

    // Points sLogger at the main logger (or at "/" when it is missing); once.
    void InitGlobalLoggers();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger();
    ~Logger() = default;

    void LoadConfig(const std::string& path);
    std::shared_ptr<spdlog::logger> CreateLogger(const std::string& name,
                                                 std::string path,
                                                 uint32_t maxLogFileNum,
                                                 uint64_t maxLogFileSize,
                                                 uint32_t maxDaysFromModify,
                                                 const std::string& compress);
    void SaveConfig(const std::string& path, const LoggerMap& loggers, const SinkMap& sinks);
    void LoadDefaultConfig(LoggerMap& loggers, SinkMap& sinks);
    void LoadAllDefaultConfigs(LoggerMap& loggers, SinkMap& sinks);
    void EnsureSnapshotDirExist(const SinkMap& sinks);
    void LogMsg(const std::string& text);

    std::string mRootLoggerName;
    std::string mLogPattern;
    std::unique_ptr<std::ostream> mInitLog;
};

} // namespace ferrow
