// Set-up of the agent's loggers, which only the start-up calls: the logger
// configuration file, the rotating sinks and the levels. Kept apart from the log
// front end ("logger/Logger.h"), which every source includes for its statements, and
// from its holding back of repeats ("logger/RepeatedWarnings.h").
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>

#include "logger/Logger.h"

namespace ferrow {

// Sets the number for one of "TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"
// (exact, case-sensitive); false and `level` untouched otherwise.
bool GetLogLevelFromString(const std::string& text, int& level);

// Every ERROR and FATAL line of the main logger is also written to standard error, for
// the whole life of the agent (a supervisor's journal holds them); until this call its
// WARNING lines are too, where an operator starting the agent looks (a pipeline file it
// cannot use, a misspelt key, a directory it cannot create): the start-up calls it once
// its first configuration scan is done (a later call changes nothing). A line logged
// before the call is written there even when the logging thread takes it later. After
// it, of the warnings of one place in the code ("file:line") only the first within a
// minute is written there.
void EndStartUpConsole();
// That minute; for tests.
void SetLaterConsoleWarningInterval(std::chrono::seconds interval);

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
    // The file sLogger writes: the main logger's, else the root logger's; empty when
    // it writes to standard output.
    const std::string& GetLogFile() const { return mLogFile; }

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
    std::string mLogFile;
};

} // namespace ferrow
