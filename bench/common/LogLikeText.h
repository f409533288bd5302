// Deterministic text shaped like application logs, for the payload benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace ferrow::bench {

// About `bytes` bytes of log lines (timestamp, level, thread, logger, key=value
// pairs), each ending in '\n'; `extraWord` (for instance non-ASCII text) is put in
// every fourth line. The same arguments always give the same text.
inline std::string MakeLogLikeText(size_t bytes, const std::string& extraWord = "") {
    static const char* const kLevels[] = {"INFO", "WARN", "DEBUG", "ERROR"};
    static const char* const kPaths[] = {"/api/v1/items", "/api/v1/users", "/health", "/api/v2/orders"};
    std::string text;
    text.reserve(bytes + 256);
    uint64_t state = 88172645463325252ULL;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (uint64_t line = 0; text.size() < bytes; ++line) {
        uint64_t r = next();
        text += "2024-05-01 12:" + std::to_string(10 + line / 6000 % 50) + ":" + std::to_string(10 + line / 100 % 50)
            + "." + std::to_string(100 + r % 900) + " " + kLevels[r % 4] + " [worker-" + std::to_string(r % 16)
            + "] com.example.service.Handler - request_id=" + std::to_string(r % 1000000)
            + " user=u" + std::to_string(r % 5000) + " path=" + kPaths[(r >> 8) % 4] + "/"
            + std::to_string((r >> 16) % 10000) + " status=" + ((r >> 24) % 10 == 0 ? "500" : "200")
            + " latency_ms=" + std::to_string((r >> 32) % 300);
        if (!extraWord.empty() && line % 4 == 0) {
            text += " msg=" + extraWord;
        }
        text += '\n';
    }
    text.resize(bytes);
    text.back() = '\n';
    return text;
}

} // namespace ferrow::bench
