// A fresh directory under the system temporary directory, removed with everything
// in it when the object goes out of scope.
#pragma once

#include <string>
#include <vector>

namespace ferrow::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Absolute path without a trailing "/".
    const std::string& Path() const { return mPath; }
    // Path() + "/" + name.
    std::string File(const std::string& name) const { return mPath + "/" + name; }
    // Writes `content` to File(name), creating parent directories; returns the path.
    std::string Write(const std::string& name, const std::string& content) const;

private:
    std::string mPath;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadAll(const std::string& path);
// Replaces `path` whole: written under a temporary name, then moved into place, so a
// reader sees the old content or the new one.
void ReplaceFile(const std::string& path, const std::string& content);
// The names of a directory's entries, sorted; none for a directory that cannot be read.
std::vector<std::string> FilesIn(const std::string& dir);

} // namespace ferrow::test
