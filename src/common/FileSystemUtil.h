// Whole-file reading and writing, directory creation and path arithmetic for the
// agent's configuration, state and status files. Failures are results, never throws.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace ferrow {

extern const std::string PATH_SEPARATOR;

// Directory of the running executable with its trailing "/"; empty on failure.
std::string GetProcessExecutionDir();
// Whole target of /proc/self/exe; empty on failure.
std::string GetProcessExecutionPath();

bool PathExists(const std::string& path);
// One level, mode 0755; true when created or already present (errno left set on failure).
bool Mkdir(const std::string& path);
// All missing levels, mode 0755.
bool Mkdirs(const std::string& path);

std::string ParentPath(const std::string& path);
bool IsRelativePath(const std::string& path);
std::string AbsolutePath(const std::string& path, const std::string& base);
std::string TrimPathDotTail(const std::string& path);
void RemoveTrailingPathSeparator(std::string& path);
bool HasDirEntries(const std::string& path);

// Appends the whole file to `content`; false when it cannot be opened or a read fails.
bool ReadFile(const std::filesystem::path& path, std::string& content);
// Replaces `content` with at most `maxSize` bytes from the start of the file.
bool ReadFileContent(const std::string& fileName, std::string& content, uint32_t maxSize = 8192);

using LineCallback = std::function<void(const std::string&)>;
int ReadLines(std::istream& is, bool keepEmpty, const LineCallback& callback);
// 0 on success; -1 (and an ERROR line) on failure when `errMsg` is given.
int ReadFileByLine(const std::filesystem::path& path, bool keepEmpty, const LineCallback& callback, std::string* errMsg);
int GetFileLines(const std::filesystem::path& path, std::vector<std::string>& lines, bool keepEmpty, std::string* errMsg);

// Replaces the file atomically: a temporary file in the same directory is written,
// flushed to disk and renamed over `path`, so readers see the old or the new content
// and a crash never leaves it half-written. `mode` is reduced by the umask.
bool AtomicWriteFile(const std::string& path, const std::string& content, std::string& errMsg, mode_t mode = 0666);

// Both replace the file atomically (see AtomicWriteFile) and fail on any write error.
bool WriteFile(const std::string& path, const std::string& content, std::string& errMsg);
bool OverwriteFile(const std::string& fileName, const std::string& content);

void Chmod(const char* path, uint32_t mode);

} // namespace ferrow
