// Reading an agent's own log from a test: what it got since a point, also across one
// rotation, and whether a given process's main thread wrote a line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace ferrow::test {

// Whether a line that process `pid`'s main thread wrote into `text` (an agent's log)
// holds `part`. Lines carry the writer's thread id, and the main thread's is the
// process's: unlike a count, this holds across restarts and a rotation of the log.
inline bool LoggedBy(const std::string& text, pid_t pid, const std::string& part) {
    const std::string thread = "\t[" + std::to_string(pid) + "]\t";
    for (size_t pos = text.find(thread); pos != std::string::npos; pos = text.find(thread, pos + thread.size())) {
        const size_t end = text.find('\n', pos);
        const size_t at = text.find(part, pos);
        if (at != std::string::npos && (end == std::string::npos || at < end)) {
            return true;
        }
    }
    return false;
}

// The size of the file at `path`; 0 when there is none.
inline uint64_t FileSize(const std::string& path) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// What the log at `path` got from byte `offset` on, also when it was rotated since:
// the logger moves it to "<stem>.1<extension>" in the same directory, kept plain.
inline std::string LogSince(const std::string& path, uint64_t offset) {
    const auto readFrom = [](const std::string& file, uint64_t from) {
        std::ifstream in(file, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(from));
        return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
    };
    if (FileSize(path) >= offset) {
        return readFrom(path, offset);
    }
    const std::filesystem::path current(path);
    const std::filesystem::path rotated
        = current.parent_path() / (current.stem().string() + ".1" + current.extension().string());
    return readFrom(rotated.string(), offset) + readFrom(path, 0);
}

} // namespace ferrow::test
