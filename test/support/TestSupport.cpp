/*
 * Gives tests throwaway directories, small file helpers and a capture of what the program logs. A
 * capture swaps the global sLogger for a logger that feeds an in-memory sink, and its destructor
 * puts the earlier logger back, so nested captures must end in reverse order. Queries work on a
 * copy of the sink's lines taken under its lock, so they can run while other threads log.
 */
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "logger/Logger.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quenlo-test-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so tmpl holds the real directory name
    // afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    mPath = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Without owner permissions a non-root process could not list or empty the directory. Only the
    // top directory gets them back, and errors go into ec so that the destructor does not throw.
    std::filesystem::permissions(mPath, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(mPath, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
    std::string path = File(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void ReplaceFile(const std::string& path, const std::string& content) {
    const std::string partial = path + ".tmp";
    {
        // The inner scope closes the stream, and so flushes it, before the rename. The temporary
        // name is in the same directory, which keeps the rename within one file system.
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::rename(partial.c_str(), path.c_str());
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // A failed open leaves ec set and the loop never starts; a failure midway ends it with the
    // names read so far.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

namespace {
class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return mLines;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        mLines.clear();
    }

protected:
    // base_sink calls this with mutex_ already held, so locking it here would deadlock.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        mLines.push_back(std::string(spdlog::level::to_string_view(msg.level).data())
                         + "\t" + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> mLines;
};
} // namespace

struct LogCapture::Impl {
    std::shared_ptr<MemorySink> sink;
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<spdlog::logger> previous;
};

LogCapture::LogCapture(int level) : mImpl(std::make_unique<Impl>()) {
    mImpl->sink = std::make_shared<MemorySink>();
    mImpl->logger = std::make_shared<spdlog::logger>("capture", mImpl->sink);
    mImpl->logger->set_level(static_cast<spdlog::level::level_enum>(level));
    mImpl->previous = sLogger;
    sLogger = mImpl->logger;
}

LogCapture::~LogCapture() {
    sLogger = mImpl->previous;
    // Another thread may have taken the capture logger just before the swap and still
    // be writing: it is silenced and emptied, never destroyed.
    mImpl->logger->set_level(spdlog::level::off);
    mImpl->sink->Clear();
    static std::mutex retiredMutex;
    // Never deleted, so static destruction at exit does not free the retired loggers either. Each
    // one also keeps its sink alive after Impl is gone.
    static std::vector<std::shared_ptr<spdlog::logger>>* retired = new std::vector<std::shared_ptr<spdlog::logger>>();
    std::lock_guard<std::mutex> lock(retiredMutex);
    retired->push_back(std::move(mImpl->logger));
}

std::vector<std::string> LogCapture::Lines() const {
    return mImpl->sink->Lines();
}

std::vector<std::string> LogCapture::LinesWithoutLocation() const {
    std::vector<std::string> lines = Lines();
    for (std::string& line : lines) {
        // "level\tfile:line\t" + pairs
        const size_t level = line.find('\t');
        const size_t location = level == std::string::npos ? level : line.find('\t', level + 1);
        if (location != std::string::npos) {
            // For "info\ta.cpp:12\tk:v" the tabs are at 4 and 13, so 9 characters from 5 go and
            // "info\tk:v" remains. A line with fewer than two tabs stays as it is.
            line.erase(level + 1, location - level);
        }
    }
    return lines;
}

bool LogCapture::Contains(const std::vector<std::string>& parts) const {
    return Count(parts) > 0;
}

// A line counts once when it holds all the parts, in any order; an empty list matches every line.
size_t LogCapture::Count(const std::vector<std::string>& parts) const {
    size_t n = 0;
    for (const std::string& line : Lines()) {
        bool all = true;
        for (const std::string& p : parts) {
            if (line.find(p) == std::string::npos) {
                all = false;
                break;
            }
        }
        n += all ? 1 : 0;
    }
    return n;
}

std::string LogCapture::All() const {
    std::string out;
    for (const std::string& line : Lines()) {
        out += line + "\n";
    }
    return out;
}

void LogCapture::Clear() {
    mImpl->sink->Clear();
}

std::shared_ptr<spdlog::logger> LogCapture::Logger() const {
    return mImpl->logger;
}

} // namespace ferrow::test
