// The set-up runs once per process; CTest runs every case in a process of its own.
#include "logger/setup/LoggerSetup.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>

#include "app_config/AgentPaths.h"
#include "common/FerrowCommonFlags.h"
#include "logger/WriteFailureSink.h"
#include "test/support/AgentLog.h"
#include "test/support/ChildProcess.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

DECLARE_bool(ferrow_async_logger_enable);
DECLARE_int32(ferrow_async_logger_queue_size);

namespace ferrow {

using test::ReadAll;
using test::TempDir;
using test::WaitUntil;

namespace {

// Waits (up to a minute) until the file holds `needle`: asynchronous loggers write on their
// own thread, slowly under an emulator on a busy machine.
bool WaitForText(const std::string& path, const std::string& needle) {
    return WaitUntil([&] { return ReadAll(path).find(needle) != std::string::npos; }, std::chrono::minutes(1));
}

// Standard error goes to a file while the object lives.
class StandardErrorTo {
public:
    explicit StandardErrorTo(const std::string& path) : mSaved(dup(STDERR_FILENO)) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StandardErrorTo() {
        dup2(mSaved, STDERR_FILENO);
        close(mSaved);
    }

private:
    int mSaved;
};

Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(text.data(), text.data() + text.size(), &v, &errs);
    return v;
}

} // namespace

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("FERROW_LOG_LEVEL");
        FLAGS_conf_dir = mTmp.File("conf");
        FLAGS_logs_dir = mTmp.File("log");
        std::filesystem::create_directories(FLAGS_conf_dir);
        std::filesystem::create_directories(FLAGS_logs_dir);
        ResetAgentPathCachesForTest();
    }

    std::string ConfPath() const { return mTmp.File("conf/ondral_log_conf.json"); }
    std::string InitLog() const { return ReadAll(mTmp.File("log/logger_initialization.log")); }
    std::string MainLog() const { return mTmp.File("log/harvane.LOG"); }

    void Start() {
        Logger::Instance().InitGlobalLoggers();
        ASSERT_TRUE(sLogger);
    }
    // Synchronous, into log/small.LOG, rotated past 2000 bytes into small.1.LOG and on.
    void StartSmallRotatingLog() {
        FLAGS_ferrow_async_logger_enable = false;
        mTmp.Write("conf/ondral_log_conf.json", R"({
            "Sinks": {"AsyncFileSink": {"Type": "AsyncFile", "MaxLogFileNum": 3, "MaxLogFileSize": 2000,
                                        "MaxDaysFromModify": 1, "LogFilePath": "small.LOG"}},
            "Loggers": {"/": {"AsyncFileSink": "WARNING"}, "/ondral/harvane": {"AsyncFileSink": "INFO"}}
        })");
        Start();
    }

    TempDir mTmp;
};

TEST_F(LoggerTest, DefaultsAreCreatedAndSaved) {
    Start();
    EXPECT_EQ("/ondral/harvane", sLogger->name());
    EXPECT_EQ(spdlog::level::info, sLogger->level());
    ASSERT_TRUE(spdlog::get("/"));
    EXPECT_EQ(spdlog::level::warn, spdlog::get("/")->level());

    std::string init = InitLog();
    EXPECT_NE(std::string::npos, init.find("Load log level from the env error, level: \n"));
    EXPECT_NE(std::string::npos, init.find("Load log config file failed, use default configs.\n"));
    EXPECT_NE(std::string::npos, init.find("Logger size in config: 2\n"));
    EXPECT_NE(std::string::npos, init.find("logger named /ondral/harvane created.\n"));

    Json::Value saved = ParseJson(ReadAll(ConfPath()));
    EXPECT_EQ("WARNING", saved["Loggers"]["/"]["AsyncFileSink"].asString());
    EXPECT_EQ("INFO", saved["Loggers"]["/ondral/harvane"]["AsyncFileSink"].asString());
    const Json::Value& sink = saved["Sinks"]["AsyncFileSink"];
    EXPECT_EQ("AsyncFile", sink["Type"].asString());
    EXPECT_EQ(10u, sink["MaxLogFileNum"].asUInt());
    EXPECT_EQ(20000000u, sink["MaxLogFileSize"].asUInt64());
    EXPECT_EQ(300u, sink["MaxDaysFromModify"].asUInt());
    EXPECT_EQ(MainLog(), sink["LogFilePath"].asString());
    EXPECT_EQ("Gzip", sink["Compress"].asString());
    EXPECT_NE(std::string::npos, ReadAll(ConfPath()).find("\n\t\"Loggers\""));
}

TEST_F(LoggerTest, LineFormat) {
    Start();
    std::string path = "/etc/some \"conf\"";
    LOG_WARNING(sLogger, ("failed to open config file", path)("flag", true)("ratio", 0.1)("big", 1234567.0));
    int line = __LINE__ - 1;
    ASSERT_TRUE(WaitForText(MainLog(), "big:"));
    std::string text = ReadAll(MainLog());
    std::string expected = "test/logger/setup/LoggerUnittest.cpp:" + std::to_string(line)
        + "\t\tfailed to open config file:" + path + "\tflag:1\tratio:0.1\tbig:1.23457e+06\n";
    std::regex pattern(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\]\t\[warning\]\t\[\d+\]\t)");
    size_t pos = text.find(expected);
    ASSERT_NE(std::string::npos, pos) << text;
    size_t lineStart = text.rfind('\n', pos);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    EXPECT_TRUE(std::regex_search(text.substr(lineStart), pattern)) << text;
}

TEST_F(LoggerTest, FatalIsWrittenAsCritical) {
    Start();
    LOG_FATAL(sLogger, ("fatal event", "x"));
    EXPECT_TRUE(WaitForText(MainLog(), "\t[critical]\t"));
}

// Errors go to standard error for the whole life; warnings while the agent starts, and
// after it the first of each place within the interval (an hour here, so no stall of the
// machine between two lines can let a second one through).
TEST_F(LoggerTest, ErrorsAreOnStandardErrorForTheWholeLifeWarningsOncePerPlaceAfterTheStart) {
    const std::string console = mTmp.File("stderr.txt");
    StandardErrorTo redirected(console);
    SetLaterConsoleWarningInterval(std::chrono::hours(1));
    Start();
    LOG_INFO(sLogger, ("start-up info", "file only"));
    for (int i = 0; i < 2; ++i) {
        LOG_WARNING(sLogger, ("start-up warning", i));
    }
    LOG_FATAL(sLogger, ("start-up fatal", "also on the console"));
    // Logged before the end, though the logging thread may take it after.
    LOG_ERROR(sLogger, ("start-up error", "also on the console"));
    EndStartUpConsole();
    for (int i = 0; i < 2; ++i) {
        LOG_WARNING(sLogger, ("later warning", i));
    }
    LOG_WARNING(sLogger, ("later warning of another place", "also on the console"));
    // One place speaks of many pipelines: each pipeline's first is seen.
    const std::pair<const char*, const char*> pipelines[]
        = {{"config", "a"}, {"config", "b"}, {"config", "a"}, {"filepath", "/c.json"}, {"filepath", "/c.json"}};
    for (size_t i = 0; i < std::size(pipelines); ++i) {
        LOG_WARNING(sLogger, ("later pipeline warning", i)(pipelines[i].first, pipelines[i].second));
    }
    LOG_INFO(sLogger, ("later info", "file only"));
    for (int i = 0; i < 2; ++i) {
        LOG_ERROR(sLogger, ("later error", i));
    }
    LOG_FATAL(sLogger, ("last fatal", "also on the console"));
    // One thread writes the file, then the console, line by line: once the last line is
    // in the file, the console has had every line before it.
    ASSERT_TRUE(WaitForText(MainLog(), "last fatal"));
    const std::string text = ReadAll(console);
    EXPECT_NE(std::string::npos, text.find("]\t[critical]\t")) << text;
    for (const char* both : {"start-up fatal:also on the console", "start-up error:also on the console",
                             "start-up warning:0", "start-up warning:1", "later warning:0",
                             "later warning of another place:also on the console", "later error:0", "later error:1",
                             "later pipeline warning:0\tconfig:a", "later pipeline warning:1\tconfig:b",
                             "later pipeline warning:3\tfilepath:/c.json",
                             "last fatal:also on the console"}) {
        EXPECT_NE(std::string::npos, text.find(std::string("\t\t") + both + "\n")) << both << "\n" << text;
    }
    for (const char* fileOnly :
         {"start-up info", "later warning:1", "later info", "later pipeline warning:2", "later pipeline warning:4"}) {
        EXPECT_EQ(std::string::npos, text.find(fileOnly)) << text;
        EXPECT_NE(std::string::npos, ReadAll(MainLog()).find(fileOnly));
    }
}

TEST_F(LoggerTest, EnvironmentLevelAppliesToTheMainLoggerOnly) {
    setenv("FERROW_LOG_LEVEL", "debug", 1);
    Start();
    EXPECT_EQ(spdlog::level::debug, sLogger->level());
    EXPECT_EQ(spdlog::level::warn, spdlog::get("/")->level());
    EXPECT_NE(std::string::npos, InitLog().find("Load log level from the env success, level: debug\n"));
}

TEST_F(LoggerTest, DisabledStatementEvaluatesNothing) {
    setenv("FERROW_LOG_LEVEL", "ERROR", 1);
    Start();
    int evaluated = 0;
    auto sideEffect = [&evaluated] {
        ++evaluated;
        return "x";
    };
    LOG_WARNING(sLogger, ("failed to open config file", sideEffect()));
    LOG_INFO(sLogger, ("k", sideEffect()));
    EXPECT_EQ(0, evaluated);
    LOG_ERROR(sLogger, ("k", sideEffect()));
    EXPECT_EQ(1, evaluated);
}

// A sink that holds the logging thread from its first line until the test releases it.
class GateSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    void WaitEntered() { mEntered.get_future().wait(); }
    void Release() { mRelease.set_value(); }

protected:
    void sink_it_(const spdlog::details::log_msg&) override {
        if (!mHeld) {
            mHeld = true;
            mEntered.set_value();
            mReleased.wait();
        }
    }
    void flush_() override {}

private:
    bool mHeld = false;
    std::promise<void> mEntered;
    std::promise<void> mRelease;
    std::shared_future<void> mReleased = mRelease.get_future().share();
};

TEST_F(LoggerTest, EntriesTheFullQueueDroppedAreCountedInTheLog) {
    FLAGS_ferrow_async_logger_queue_size = 8;
    Start();
    auto gate = std::make_shared<GateSink>();
    auto holder = std::make_shared<spdlog::async_logger>(
        "gate", gate, spdlog::thread_pool(), spdlog::async_overflow_policy::overrun_oldest);
    holder->info("hold");
    gate->WaitEntered();
    for (int i = 0; i < 100; ++i) {
        LOG_INFO(sLogger, ("burst line", i));
    }
    gate->Release();
    ASSERT_TRUE(WaitForText(MainLog(), "total entries dropped:")) << ReadAll(MainLog());
    // The count goes out before the entries the queue kept, which may still be on their way.
    ASSERT_TRUE(WaitForText(MainLog(), "burst line:99\n")) << ReadAll(MainLog());
    std::smatch found;
    const std::string text = ReadAll(MainLog());
    ASSERT_TRUE(std::regex_search(
        text, found, std::regex(R"(\[warning\]\t\[\d+\]\t\S+:\d+\t\tlogging queue full, entries dropped:(\d+)\t)")))
        << text;
    // 100 lines met a queue of 8 that did not move.
    EXPECT_EQ("92", found[1].str());
    EXPECT_EQ(std::string::npos, text.find("burst line:0\n")) << "the oldest entries were the ones dropped";
}

TEST_F(LoggerTest, RotatesPastTheSizeLimit) {
    StartSmallRotatingLog();
    for (int i = 0; i < 200; ++i) {
        LOG_INFO(sLogger, ("filling the log", std::string(50, 'x'))("i", i));
    }
    EXPECT_TRUE(std::filesystem::exists(mTmp.File("log/small.LOG")));
    EXPECT_TRUE(std::filesystem::exists(mTmp.File("log/small.1.LOG")));
    EXPECT_TRUE(std::filesystem::exists(mTmp.File("log/small.3.LOG")));
    EXPECT_FALSE(std::filesystem::exists(mTmp.File("log/small.4.LOG")));
    EXPECT_LE(std::filesystem::file_size(mTmp.File("log/small.LOG")), 2000u);
    // A complete file with "/" is used as it is and never rewritten.
    EXPECT_NE(std::string::npos, ReadAll(ConfPath()).find("small.LOG"));
    EXPECT_NE(std::string::npos, InitLog().find("Load log config from " + ConfPath() + "\n"));
}

// A log may tell of configuration contents: neither the log nor its rotated files are
// readable by others, whatever the umask lets through.
TEST_F(LoggerTest, LogFilesAreNotReadableByOthers) {
    const mode_t saved = ::umask(0);
    StartSmallRotatingLog();
    for (int i = 0; i < 100; ++i) {
        LOG_INFO(sLogger, ("filling the log", std::string(50, 'x'))("i", i));
    }
    ::umask(saved);
    for (const char* name : {"log/small.LOG", "log/small.1.LOG"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(0, ::stat(mTmp.File(name).c_str(), &st));
        EXPECT_EQ(0640U, st.st_mode & 0777);
    }
}

// The record of the logger's set-up tells of the log files' paths: like them it is not
// readable by others, also when an older run left it so.
TEST_F(LoggerTest, TheSetUpRecordIsNotReadableByOthers) {
    const std::string path = mTmp.Write("log/logger_initialization.log", "an older run's record\n");
    ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    const mode_t saved = ::umask(0);
    Start();
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0640U, st.st_mode & 0777);
    EXPECT_EQ(std::string::npos, InitLog().find("an older run's record")) << "written afresh at each start";
    EXPECT_NE(std::string::npos, InitLog().find("logger named /ondral/harvane created."));
}

// A test reads an agent's log from where it stood at a start; lines written before a
// rotation are in the rotated file, which lies in the log's own directory.
TEST_F(LoggerTest, LogSinceAMarkFollowsTheLogAcrossOneRotation) {
    StartSmallRotatingLog();
    const std::string path = mTmp.File("log/small.LOG");
    for (int i = 0; i < 100 && test::FileSize(path) < 1500; ++i) {
        LOG_INFO(sLogger, ("before the mark", std::string(50, 'x')));
    }
    const uint64_t mark = test::FileSize(path);
    int written = 0;
    // Until the log was rotated, and one line into the new file.
    for (bool rotated = false; !rotated && written < 100; ++written) {
        rotated = test::FileSize(path) < mark;
        LOG_INFO(sLogger, ("after the mark", written));
    }
    ASSERT_NE(std::string::npos, ReadAll(mTmp.File("log/small.1.LOG")).find("after the mark:0\n"));

    const std::string since = test::LogSince(path, mark);
    EXPECT_EQ(std::string::npos, since.find("before the mark")) << since;
    for (int i = 0; i < written; ++i) {
        EXPECT_NE(std::string::npos, since.find("after the mark:" + std::to_string(i) + "\n")) << i << "\n" << since;
    }
}

TEST_F(LoggerTest, MissingRootIsAddedAndInvalidEntriesDropped) {
    mTmp.Write("conf/ondral_log_conf.json", R"({
        "Sinks": {
            "A": {"Type": "AsyncFile", "MaxLogFileNum": 10.0, "MaxLogFileSize": 1000000, "MaxDaysFromModify": 3,
                  "LogFilePath": "a.LOG"},
            "Bad": {"Type": "AsyncFile", "MaxLogFileNum": "10", "MaxLogFileSize": 1000000, "MaxDaysFromModify": 3,
                    "LogFilePath": "bad.LOG"},
            "Zero": {"Type": "AsyncFile", "MaxLogFileNum": 0, "MaxLogFileSize": 1000000, "MaxDaysFromModify": 3,
                     "LogFilePath": "zero.LOG"}
        },
        "Loggers": {
            "/ondral/harvane": {"A": "ERROR", "B": "INFO"},
            "lower": {"A": "info"}
        }
    })");
    Start();
    EXPECT_EQ(spdlog::level::err, sLogger->level());
    EXPECT_FALSE(spdlog::get("lower"));
    std::string init = InitLog();
    EXPECT_NE(std::string::npos, init.find("Load log config from " + ConfPath() + ", and add default config.\n"));
    Json::Value saved = ParseJson(ReadAll(ConfPath()));
    EXPECT_TRUE(saved["Sinks"].isMember("A"));
    EXPECT_TRUE(saved["Sinks"].isMember("AsyncFileSink"));
    EXPECT_FALSE(saved["Sinks"].isMember("Bad"));
    EXPECT_FALSE(saved["Sinks"].isMember("Zero"));
    EXPECT_EQ("", saved["Sinks"]["A"]["Compress"].asString());
    EXPECT_EQ(10u, saved["Sinks"]["A"]["MaxLogFileNum"].asUInt());
    EXPECT_FALSE(saved["Loggers"].isMember("lower"));
    EXPECT_EQ("WARNING", saved["Loggers"]["/"]["AsyncFileSink"].asString());
}

TEST_F(LoggerTest, UnopenableLogFileFallsBackToStandardOutput) {
    std::string blocker = mTmp.Write("log/blocker", "x");
    mTmp.Write("conf/ondral_log_conf.json", R"({
        "Sinks": {"AsyncFileSink": {"Type": "AsyncFile", "MaxLogFileNum": 3, "MaxLogFileSize": 2000,
                                    "MaxDaysFromModify": 1, "LogFilePath": ")" + blocker + R"(/x.LOG"}},
        "Loggers": {"/ondral/harvane": {"AsyncFileSink": "INFO"}}
    })");
    std::string before = ReadAll(ConfPath());
    Start();
    EXPECT_EQ("/", sLogger->name());
    EXPECT_EQ(before, ReadAll(ConfPath())); // not saved
    std::string init = InitLog();
    EXPECT_NE(std::string::npos, init.find("[ERROR] logger named / created failed.\n"));
    EXPECT_NE(std::string::npos, init.find("CreateLogger exception, logger name: /ondral/harvane, exception: "));
}

TEST_F(LoggerTest, UnwritableConfigurationIsRecorded) {
    FLAGS_conf_dir = mTmp.File("no-such-conf");
    ResetAgentPathCachesForTest();
    Start();
    EXPECT_NE(std::string::npos, InitLog().find("SaveConfig open file " + mTmp.File("no-such-conf") + "/ondral_log_conf.json failed"));
}

TEST(LogLevelTest, NamesAreExact) {
    struct Case {
        const char* text;
        bool ok;
        int level;
    } cases[] = {{"TRACE", true, 0}, {"DEBUG", true, 1}, {"INFO", true, 2},   {"WARNING", true, 3},
                 {"ERROR", true, 4}, {"FATAL", true, 5}, {"info", false, -1}, {" INFO", false, -1},
                 {"WARN", false, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int level = -1;
        EXPECT_EQ(c.ok, GetLogLevelFromString(c.text, level));
        EXPECT_EQ(c.level, level);
    }
}

TEST(LogMakerTest, ValueRendering) {
    const char* nullText = nullptr;
    std::filesystem::path p("/a \"b\"\\c");
    struct Case {
        const char* name;
        std::string got;
        std::string want;
    } cases[] = {
        {"text and numbers",
         (LogMaker()("s", std::string("x"))("i", -3)("u", uint64_t(18446744073709551615ull))).GetContent(),
         "\ts:x\ti:-3\tu:18446744073709551615"},
        {"bool and doubles", (LogMaker()("b", true)("d", 0.1)("e", 1234567.0)).GetContent(), "\tb:1\td:0.1\te:1.23457e+06"},
        {"null value truncates", (LogMaker()("a", 1)("b", 2)("c", nullText)("d", 4)).GetContent(), "\ta:1\tb:2\tc:"},
        {"null key truncates", (LogMaker()("a", 1)(nullptr, 2)("d", 4)).GetContent(), "\ta:1"},
        {"path is quoted", (LogMaker()("p", p)).GetContent(), "\tp:\"/a \\\"b\\\"\\\\c\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, c.got);
    }
}

namespace {

// A file that takes lines only while `failing` is false, as a log on a disk that fills
// and is emptied again. A buffered one fails as a file with a stdio buffer does: each
// write goes into the buffer, and the flush that cannot write loses what it held; in a
// torn one the first such flush has written the start of its first line into the file
// at `path`, as the last free bytes of a disk take it.
class FlakyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    FlakyFileSink(bool buffered, bool torn, std::string path)
        : mBuffered(buffered), mTorn(torn), mPath(std::move(path)) {}

    bool failing = false;
    std::vector<std::string> lines;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (failing && !mBuffered) {
            throw spdlog::spdlog_ex("Failed writing to file " + mPath, ENOSPC);
        }
        mBuffer.emplace_back(msg.payload.data(), msg.payload.size());
        if (!mBuffered) {
            flush_();
        }
    }
    void flush_() override {
        if (failing) {
            if (mTorn && !mBuffer.empty()) {
                Append(mBuffer.front().substr(0, mBuffer.front().size() / 2));
                mTorn = false;
            }
            mBuffer.clear();
            throw spdlog::spdlog_ex("Failed flush to file " + mPath, ENOSPC);
        }
        for (const std::string& line : mBuffer) {
            Append(line + "\n");
        }
        lines.insert(lines.end(), mBuffer.begin(), mBuffer.end());
        mBuffer.clear();
    }

private:
    void Append(const std::string& bytes) {
        const int fd = ::open(mPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
            ::close(fd);
        }
    }

    bool mBuffered;
    bool mTorn;
    std::string mPath;
    std::vector<std::string> mBuffer;
};

} // namespace

TEST(WriteFailureSinkTest, LostLinesAreCountedSaidOnceAndToldWhenTheFileTakesLinesAgain) {
    struct Case {
        const char* name;
        bool buffered;
        bool torn;
        const char* error;
    };
    const Case cases[] = {
        {"the write fails", false, false, "Failed writing to file"},
        {"the write is buffered and the flush fails", true, false, "Failed flush to file"},
        {"the flush fails after writing part of a line", true, true, "Failed flush to file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string path = tmp.Write("harvane.LOG", "");
        auto file = std::make_shared<FlakyFileSink>(c.buffered, c.torn, path);
        auto logger = std::make_shared<spdlog::logger>("flaky", std::make_shared<WriteFailureSink>(file, path));
        // As the agent's loggers: a flush after each line.
        logger->flush_on(spdlog::level::info);
        const uint64_t before = GetLogWriteFailures().lostLines;
        const std::string said = "quenlo: cannot write the log file " + path + ": " + c.error + " " + path
            + ": No space left on device; the lines that are lost are counted and alarmed\n";

        testing::internal::CaptureStderr();
        logger->info("written");
        file->failing = true;
        for (int i = 0; i < 3; ++i) {
            logger->info("lost");
        }
        EXPECT_EQ(said, testing::internal::GetCapturedStderr()) << "said once, not once a line";
        EXPECT_EQ(3U, GetLogWriteFailures().lostLines - before);
        EXPECT_NE(std::string::npos, GetLogWriteFailures().lastError.find("No space left on device"));

        file->failing = false;
        logger->info("written again");
        logger->info("and on");
        ASSERT_EQ(4U, file->lines.size());
        EXPECT_EQ("written", file->lines[0]);
        const std::string lostLine = "\tlog lines lost, the log file could not be written:3\tfile:" + path;
        EXPECT_NE(std::string::npos, file->lines[1].find(lostLine)) << file->lines[1];
        EXPECT_EQ("written again", file->lines[2]);
        EXPECT_EQ("and on", file->lines[3]);
        // What the disk took of a lost line ends there: the count is a line of its own.
        const std::string torn = c.torn ? "lo\n" : "";
        EXPECT_EQ("written\n" + torn + file->lines[1] + "\nwritten again\nand on\n", ReadAll(path));

        // A new failure is said again, and counted from 0.
        testing::internal::CaptureStderr();
        file->failing = true;
        logger->info("lost");
        EXPECT_EQ(said, testing::internal::GetCapturedStderr());
        EXPECT_EQ(4U, GetLogWriteFailures().lostLines - before);
        file->failing = false;
        logger->info("back");
        ASSERT_EQ(6U, file->lines.size());
        EXPECT_NE(std::string::npos,
                  file->lines[4].find("\tlog lines lost, the log file could not be written:1\t"))
            << file->lines[4];
    }
}

} // namespace ferrow
