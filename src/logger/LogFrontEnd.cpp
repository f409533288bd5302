#include <spdlog/spdlog.h>

#include "logger/Logger.h"

std::shared_ptr<spdlog::logger> sLogger;

namespace ferrow::logdetail {

bool ShouldLog(const spdlog::logger* logger, int level) noexcept {
    return logger != nullptr && logger->should_log(static_cast<spdlog::level::level_enum>(level));
}

void Write(spdlog::logger* logger, int level, const char* file, int line, const std::string& message) noexcept {
    try {
        logger->log(static_cast<spdlog::level::level_enum>(level), "{}:{}\t{}", file, line, message);
    } catch (...) {
        // Logging never fails the caller.
    }
}

} // namespace ferrow::logdetail
