// Points sLogger at an in-memory logger for the lifetime of the object, so a test
// can assert the exact lines a component logs. Restores the previous sLogger.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace ferrow::test {

class LogCapture {
public:
    // `level` is the capture logger's level (0 trace ... 5 fatal).
    explicit LogCapture(int level = 0);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Messages logged so far, each "level\tmessage" with the message as LOG_* wrote it.
    std::vector<std::string> Lines() const;
    // The same without the source location: "level\t" and the key:value pairs, each
    // pair led by its tab ("warning\t\tkey:value\tkey:value").
    std::vector<std::string> LinesWithoutLocation() const;
    // True when some line contains every one of `parts`.
    bool Contains(const std::vector<std::string>& parts) const;
    // How many lines contain every one of `parts`.
    size_t Count(const std::vector<std::string>& parts) const;
    std::string All() const;
    void Clear();
    std::shared_ptr<spdlog::logger> Logger() const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

} // namespace ferrow::test
