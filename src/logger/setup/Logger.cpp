#include "logger/setup/LoggerSetup.h"

#include <gflags/gflags.h>
#include <json/json.h>
#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include "app_config/AgentPaths.h"
#include "common/FileSystemUtil.h"
#include "common/StringTools.h"
#include "common/ThreadName.h"
#include "logger/ExceptionBase.h"
#include "logger/WriteFailureSink.h"

DEFINE_bool(ferrow_async_logger_enable, true, "");
DEFINE_int32(ferrow_async_logger_queue_size, 1024, "");
DEFINE_int32(ferrow_async_logger_thread_num, 1, "");

namespace ferrow {

namespace {

const char* const kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
const char* const kDefaultSinkName = "AsyncFileSink";

// Loggers writing one full path share one sink: one file, one lock, one rotation.
std::unordered_map<std::string, std::shared_ptr<spdlog::sinks::rotating_file_sink_mt>>& SinkCache() {
    static auto* sCache = new std::unordered_map<std::string, std::shared_ptr<spdlog::sinks::rotating_file_sink_mt>>();
    return *sCache;
}

// A log file path as the sinks open it: a relative one lies in the agent log directory.
std::string UnderLogDir(const std::string& path) {
    return !path.empty() && path[0] != '/' ? GetAgentLogDir() + path : path;
}

// A JSON integer, or a real without a fractional part, within [1, max].
bool ReadPositive(const Json::Value& obj, const char* key, int64_t max, int64_t& out) {
    if (!obj.isMember(key)) {
        return false;
    }
    const Json::Value& v = obj[key];
    if (!v.isIntegral()) {
        return false;
    }
    if (v.isInt64()) {
        out = v.asInt64();
    } else {
        return false; // beyond 64-bit signed: reject like any other invalid value
    }
    return out > 0 && out <= max;
}

std::string LevelToName(int level) {
    switch (level) {
        case 0:
            return "TRACE";
        case 1:
            return "DEBUG";
        case 3:
            return "WARNING";
        case 4:
            return "ERROR";
        case 5:
            return "FATAL";
        default:
            return "INFO";
    }
}

// Counts the lines the drop-reporting sinks passed on and the queue drops they reported,
// across all of them: the queue is one for every asynchronous logger.
std::atomic<uint64_t> sLinesPassed{0};
std::atomic<size_t> sDropsReported{0};

// A file sink behind the asynchronous queue, which drops its oldest entry when full:
// on the logging thread, so callers pay nothing, it looks at the queue's drop count
// now and then and writes a line of its own when entries were dropped since.
class DropReportingSink final : public spdlog::sinks::sink {
public:
    DropReportingSink(std::shared_ptr<spdlog::sinks::sink> target, size_t queueSize)
        : mTarget(std::move(target)),
          mPool(spdlog::thread_pool()),
          // A drop leaves the queue full, nearly all of it lines, so a look every
          // quarter of it comes before the lines queued behind the drop are written.
          mCheckEvery(std::max<size_t>(queueSize / 4, 1)) {}

    void log(const spdlog::details::log_msg& msg) override {
        if (sLinesPassed.fetch_add(1, std::memory_order_relaxed) % mCheckEvery == 0) {
            ReportDrops(msg);
        }
        mTarget->log(msg);
    }
    void flush() override { mTarget->flush(); }
    void set_pattern(const std::string& pattern) override { mTarget->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        mTarget->set_formatter(std::move(formatter));
    }

private:
    void ReportDrops(const spdlog::details::log_msg& next) {
        const std::shared_ptr<spdlog::details::thread_pool> pool = mPool.lock();
        if (!pool) {
            return;
        }
        const size_t total = pool->overrun_counter();
        size_t reported = sDropsReported.load();
        if (total <= reported || !sDropsReported.compare_exchange_strong(reported, total)) {
            return;
        }
        const std::string text = std::string(__FILE__) + ":" + std::to_string(__LINE__) + "\t"
            + (LogMaker()("logging queue full, entries dropped", total - reported)("total entries dropped", total))
                  .GetContent();
        mTarget->log(spdlog::details::log_msg(next.time, {}, next.logger_name, spdlog::level::warn, text));
    }

    std::shared_ptr<spdlog::sinks::sink> mTarget;
    std::weak_ptr<spdlog::details::thread_pool> mPool;
    size_t mCheckEvery;
};

// The main logger's errors on standard error for the whole life of the agent, where a
// supervisor's journal takes them, and its warnings: every one while the agent starts,
// judged by the time each line was logged, and after it the first of each place in the
// code (its "file:line", and the pipeline a line names) within an interval, so that a
// supervised agent's journal shows a wrong key, an unreachable service, an unreadable
// file or a broken pipeline edit without taking every line of a flood (the log has them
// all). Repeats of one text are folded before they get here.
class StartUpConsoleSink final : public spdlog::sinks::sink {
public:
    StartUpConsoleSink() : mTarget(std::make_shared<spdlog::sinks::stderr_sink_mt>()) {
        set_level(spdlog::level::warn);
    }

    void log(const spdlog::details::log_msg& msg) override {
        if (msg.level >= spdlog::level::err
            || msg.time.time_since_epoch().count() <= mEnd.load(std::memory_order_relaxed)
            || AdmitLaterWarning(msg)) {
            mTarget->log(msg);
        }
    }
    void flush() override { mTarget->flush(); }
    void set_pattern(const std::string& pattern) override { mTarget->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        mTarget->set_formatter(std::move(formatter));
    }

    // The first call counts.
    void End() {
        spdlog::log_clock::rep open = std::numeric_limits<spdlog::log_clock::rep>::max();
        mEnd.compare_exchange_strong(open, spdlog::log_clock::now().time_since_epoch().count());
    }
    void SetLaterWarningInterval(std::chrono::seconds interval) {
        std::lock_guard<std::mutex> lock(mPlacesMutex);
        mInterval = interval;
        mLastByPlace.clear();
    }

private:
    // A table of places, emptied when it is full: a flood of places writes a few more lines.
    static constexpr size_t kMaxPlaces = 4096;

    bool AdmitLaterWarning(const spdlog::details::log_msg& msg) {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        std::string place(payload.substr(0, payload.find('\t')));
        // One place reports on many pipelines (a path that matches nothing, a file it cannot
        // parse): the first about each is seen, as many as there are pipelines.
        for (const std::string_view pair : {std::string_view("\tconfig:"), std::string_view("\tfilepath:")}) {
            const size_t at = payload.find(pair);
            if (at != std::string_view::npos) {
                const std::string_view rest = payload.substr(at + pair.size());
                place.append(pair).append(rest.substr(0, rest.find('\t')));
                break;
            }
        }
        std::lock_guard<std::mutex> lock(mPlacesMutex);
        if (mLastByPlace.size() >= kMaxPlaces) {
            mLastByPlace.clear();
        }
        auto [entry, added] = mLastByPlace.try_emplace(std::move(place), msg.time);
        if (!added && msg.time - entry->second < mInterval && msg.time >= entry->second) {
            return false;
        }
        entry->second = msg.time;
        return true;
    }

    std::shared_ptr<spdlog::sinks::sink> mTarget;
    std::atomic<spdlog::log_clock::rep> mEnd{std::numeric_limits<spdlog::log_clock::rep>::max()};
    std::mutex mPlacesMutex;
    std::chrono::seconds mInterval{60};
    std::unordered_map<std::string, spdlog::log_clock::time_point> mLastByPlace;
};

// Never destroyed: the logging thread may write until the process ends.
const std::shared_ptr<StartUpConsoleSink>& StartUpConsole() {
    static auto* sSink = new std::shared_ptr<StartUpConsoleSink>(std::make_shared<StartUpConsoleSink>());
    return *sSink;
}

} // namespace

void EndStartUpConsole() {
    StartUpConsole()->End();
}

void SetLaterConsoleWarningInterval(std::chrono::seconds interval) {
    StartUpConsole()->SetLaterWarningInterval(interval);
}

bool GetLogLevelFromString(const std::string& text, int& level) {
    for (int i = 0; i < 6; ++i) {
        if (text == kLevelNames[i]) {
            level = i;
            return true;
        }
    }
    return false;
}

Logger& Logger::Instance() {
    // Never destroyed: other threads may log until the process has ended.
    static Logger* sInstance = new Logger();
    return *sInstance;
}

Logger::Logger() : mRootLoggerName("/"), mLogPattern("[%Y-%m-%d %H:%M:%S.%f]\t[%l]\t[%t]\t%v") {
    if (FLAGS_ferrow_async_logger_enable) {
        spdlog::init_thread_pool(static_cast<size_t>(FLAGS_ferrow_async_logger_queue_size),
                                 static_cast<size_t>(FLAGS_ferrow_async_logger_thread_num),
                                 [] { SetThreadName("logger"); },
                                 [] {});
    }
    // Readable by the agent's user and group only, as its other logs, also when an older
    // run left it readable by others.
    const std::string initLogPath = GetAgentLogDir() + "logger_initialization.log";
    const int fd = ::open(initLogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd >= 0) {
        (void)::fchmod(fd, 0640);
        ::close(fd);
    }
    auto initLog = std::make_unique<std::ofstream>(initLogPath, std::ios::out | std::ios::trunc);
    mInitLog = std::move(initLog);
    LoadConfig(GetAgentConfDir() + "ondral_log_conf.json");
    mInitLog.reset();
}

void Logger::LogMsg(const std::string& text) {
    if (mInitLog && mInitLog->good()) {
        *mInitLog << text << std::endl;
    }
}

void Logger::LoadConfig(const std::string& path) {
    Json::Value root;
    {
        std::string content;
        if (ReadFile(path, content)) {
            Json::CharReaderBuilder builder;
            builder["collectComments"] = false;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            std::string errs;
            if (!reader->parse(content.data(), content.data() + content.size(), &root, &errs)) {
                root = Json::Value();
            }
        }
    }

    SinkMap sinks;
    LoggerMap loggers;
    std::string summary;
    if (root.isObject() && root.isMember("Sinks") && root["Sinks"].isObject() && !root["Sinks"].empty()) {
        const Json::Value& sinksJson = root["Sinks"];
        for (const std::string& name : sinksJson.getMemberNames()) {
            const Json::Value& s = sinksJson[name];
            if (!s.isObject()) {
                continue;
            }
            if (!s.isMember("Type") || !s["Type"].isString() || s["Type"].asString().empty()) {
                continue;
            }
            int64_t num = 0, size = 0, days = 0;
            if (!ReadPositive(s, "MaxLogFileNum", std::numeric_limits<int32_t>::max(), num)
                || !ReadPositive(s, "MaxLogFileSize", std::numeric_limits<int64_t>::max(), size)
                || !ReadPositive(s, "MaxDaysFromModify", std::numeric_limits<int32_t>::max(), days)) {
                continue;
            }
            if (!s.isMember("LogFilePath") || !s["LogFilePath"].isString() || s["LogFilePath"].asString().empty()) {
                continue;
            }
            SinkConfig cfg;
            cfg.type = s["Type"].asString();
            cfg.maxLogFileNum = static_cast<uint32_t>(num);
            cfg.maxLogFileSize = static_cast<uint64_t>(size);
            cfg.maxDaysFromModify = static_cast<uint32_t>(days);
            cfg.logFilePath = s["LogFilePath"].asString();
            if (s.isMember("Compress") && s["Compress"].isString()) {
                cfg.compress = s["Compress"].asString();
            }
            sinks[name] = cfg;
        }
    }
    if (!sinks.empty() && root.isMember("Loggers") && root["Loggers"].isObject() && !root["Loggers"].empty()) {
        const Json::Value& loggersJson = root["Loggers"];
        for (const std::string& name : loggersJson.getMemberNames()) {
            const Json::Value& l = loggersJson[name];
            if (!l.isObject() || l.empty()) {
                continue;
            }
            std::vector<std::string> members = l.getMemberNames(); // sorted by name
            const std::string& sinkName = members.front();
            const Json::Value& levelJson = l[sinkName];
            int level = 0;
            if (!levelJson.isString() || sinks.find(sinkName) == sinks.end()
                || !GetLogLevelFromString(levelJson.asString(), level)) {
                continue;
            }
            loggers[name] = LoggerConfig{sinkName, level};
        }
        summary = "Load log config from " + path;
    }

    const char* envValue = getenv("FERROW_LOG_LEVEL");
    std::string envLevelText = envValue == nullptr ? std::string() : std::string(envValue);
    int envLevel = 0;
    bool hasEnvLevel = GetLogLevelFromString(ToUpperCaseString(envLevelText), envLevel);
    if (hasEnvLevel) {
        LogMsg("Load log level from the env success, level: " + envLevelText);
    } else {
        LogMsg("Load log level from the env error, level: " + envLevelText);
    }

    bool defaultsAdded = false;
    if (loggers.empty()) {
        summary = "Load log config file failed, use default configs.";
        LoadAllDefaultConfigs(loggers, sinks);
        defaultsAdded = true;
    } else if (loggers.find(mRootLoggerName) == loggers.end()) {
        summary += ", and add default config.";
        LoadDefaultConfig(loggers, sinks);
        defaultsAdded = true;
    }

    EnsureSnapshotDirExist(sinks);
    LogMsg(summary);
    LogMsg("Logger size in config: " + std::to_string(loggers.size()));

    const std::string mainLoggerName = GetAgentLoggerName();
    std::set<std::string> failed;
    for (const auto& [name, cfg] : loggers) {
        const SinkConfig& sink = sinks[cfg.sinkName];
        auto logger = CreateLogger(
            name, sink.logFilePath, sink.maxLogFileNum, sink.maxLogFileSize, sink.maxDaysFromModify, sink.compress);
        if (!logger) {
            failed.insert(name);
            LogMsg("[ERROR] logger named " + name + " created failed.");
            continue;
        }
        spdlog::register_logger(logger);
        logger->set_pattern(mLogPattern, spdlog::pattern_time_type::local);
        int level = (name == mainLoggerName && hasEnvLevel) ? envLevel : cfg.level;
        logger->set_level(static_cast<spdlog::level::level_enum>(level));
        logger->flush_on(static_cast<spdlog::level::level_enum>(level));
        LogMsg("logger named " + name + " created.");
        if (name == mainLoggerName || (name == mRootLoggerName && mLogFile.empty())) {
            mLogFile = UnderLogDir(sink.logFilePath);
        }
    }

    if (failed.empty()) {
        if (defaultsAdded) {
            SaveConfig(path, loggers, sinks);
        }
        return;
    }
    if (failed.count(mRootLoggerName) != 0) {
        try {
            auto console = spdlog::stdout_logger_mt(mRootLoggerName);
            if (loggers.count(mainLoggerName) == 0 || failed.count(mainLoggerName) != 0) {
                mLogFile.clear();
            }
            (void)console;
        } catch (...) {
            LogMsg("Create console logger for default logger failed, we have no idea now.");
            throw ExceptionBase("Initialize logger failed......");
        }
    }
}

std::shared_ptr<spdlog::logger> Logger::CreateLogger(const std::string& name,
                                                     std::string path,
                                                     uint32_t maxLogFileNum,
                                                     uint64_t maxLogFileSize,
                                                     uint32_t /*maxDaysFromModify*/,
                                                     const std::string& /*compress*/) {
    path = UnderLogDir(path);
    LogMsg("Path of logger named " + name + ": " + path);
    try {
        auto& cache = SinkCache();
        auto it = cache.find(path);
        std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink;
        if (it != cache.end()) {
            sink = it->second;
        } else {
            // A log may tell of configuration contents: a new file (the first, or one
            // after a rotation) is made readable by the agent's user and group only
            // before the sink opens it.
            spdlog::file_event_handlers handlers;
            handlers.before_open = [](const spdlog::filename_t& file) {
                const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
                if (fd >= 0) {
                    ::close(fd);
                }
            };
            sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                path, static_cast<size_t>(maxLogFileSize), static_cast<size_t>(maxLogFileNum), false, handlers);
            cache[path] = sink;
        }
        auto counting = std::make_shared<WriteFailureSink>(sink, path);
        if (FLAGS_ferrow_async_logger_enable) {
            auto reporting = std::make_shared<DropReportingSink>(
                std::move(counting), static_cast<size_t>(std::max(FLAGS_ferrow_async_logger_queue_size, 1)));
            return std::make_shared<spdlog::async_logger>(
                name, std::move(reporting), spdlog::thread_pool(), spdlog::async_overflow_policy::overrun_oldest);
        }
        return std::make_shared<spdlog::logger>(name, std::move(counting));
    } catch (const std::exception& e) {
        LogMsg("CreateLogger exception, logger name: " + name + ", exception: " + e.what());
    } catch (...) {
        LogMsg("CreateLogger exception, logger name: " + name + ", exception: unknown");
    }
    return nullptr;
}

void Logger::SaveConfig(const std::string& path, const LoggerMap& loggers, const SinkMap& sinks) {
    Json::Value root;
    Json::Value loggersJson(Json::objectValue);
    for (const auto& [name, cfg] : loggers) {
        Json::Value l(Json::objectValue);
        l[cfg.sinkName] = LevelToName(cfg.level);
        loggersJson[name] = l;
    }
    Json::Value sinksJson(Json::objectValue);
    for (const auto& [name, cfg] : sinks) {
        Json::Value s(Json::objectValue);
        s["Type"] = cfg.type;
        s["MaxLogFileNum"] = Json::UInt(cfg.maxLogFileNum);
        s["MaxLogFileSize"] = Json::UInt64(cfg.maxLogFileSize);
        s["MaxDaysFromModify"] = Json::UInt(cfg.maxDaysFromModify);
        s["LogFilePath"] = cfg.logFilePath;
        s["Compress"] = cfg.compress;
        sinksJson[name] = s;
    }
    root["Loggers"] = loggersJson;
    root["Sinks"] = sinksJson;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "\t";
    std::string errMsg;
    if (!AtomicWriteFile(path, Json::writeString(writer, root), errMsg)) {
        LogMsg("SaveConfig open file " + path + " failed");
    }
}

void Logger::LoadDefaultConfig(LoggerMap& loggers, SinkMap& sinks) {
    loggers.emplace(mRootLoggerName, LoggerConfig{kDefaultSinkName, kLogWarning});
    if (sinks.find(kDefaultSinkName) == sinks.end()) {
        SinkConfig s;
        s.type = "AsyncFile";
        s.maxLogFileNum = 10;
        s.maxLogFileSize = 20000000;
        s.maxDaysFromModify = 300;
        s.logFilePath = GetAgentLogDir() + GetAgentLogName();
        s.compress = "Gzip";
        sinks.emplace(kDefaultSinkName, s);
    }
}

void Logger::LoadAllDefaultConfigs(LoggerMap& loggers, SinkMap& sinks) {
    LoadDefaultConfig(loggers, sinks);
    loggers.emplace(GetAgentLoggerName(), LoggerConfig{kDefaultSinkName, kLogInfo});
}

void Logger::EnsureSnapshotDirExist(const SinkMap& sinks) {
    for (const auto& [name, cfg] : sinks) {
        if (name != "AsyncFileSinkStatus" && name != "AsyncFileSinkProfile") {
            continue;
        }
        std::string dir = std::filesystem::path(cfg.logFilePath).parent_path().string();
        if (dir.empty()) {
            continue;
        }
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            LogMsg("Create snapshot dir error " + dir + ", error" + ec.message());
        }
    }
}

void Logger::InitGlobalLoggers() {
    if (sLogger) {
        return;
    }
    sLogger = spdlog::get(GetAgentLoggerName());
    if (!sLogger) {
        sLogger = spdlog::get(mRootLoggerName);
    }
    // Before anything is logged through it. A logger on standard output has its errors
    // there already.
    if (sLogger && !mLogFile.empty()) {
        StartUpConsole()->set_formatter(
            std::make_unique<spdlog::pattern_formatter>(mLogPattern, spdlog::pattern_time_type::local));
        sLogger->sinks().push_back(StartUpConsole());
    }
}

} // namespace ferrow
