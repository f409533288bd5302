// Builds directory trees for the discovery tests: nested directories and files below a
// root, with modification times set through utimes. Header-only.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace ferrow::test {

class DirTree {
public:
    explicit DirTree(std::string root) : mRoot(std::move(root)) {}

    const std::string& Root() const { return mRoot; }
    // Root() + "/" + relative (Root() itself for an empty one).
    std::string Path(const std::string& relative) const { return relative.empty() ? mRoot : mRoot + "/" + relative; }

    // Every missing level of the relative directory; returns its path.
    std::string Dir(const std::string& relative) const {
        const std::string path = Path(relative);
        std::filesystem::create_directories(path);
        return path;
    }
    // A file (parents created) holding `content`; returns its path.
    std::string File(const std::string& relative, const std::string& content = "line\n") const {
        const std::string path = Path(relative);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // A chain of `depth` directories "d1/d2/..." below `relative`; returns the deepest.
    std::string Chain(const std::string& relative, int depth) const {
        std::string path = relative;
        for (int level = 1; level <= depth; ++level) {
            path += (path.empty() ? "" : "/") + ("d" + std::to_string(level));
        }
        return Dir(path);
    }
    // Access and modification time of the relative path, seconds since the epoch.
    bool SetMtime(const std::string& relative, int64_t seconds) const {
        timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
        return utimes(Path(relative).c_str(), times) == 0;
    }

private:
    std::string mRoot;
};

} // namespace ferrow::test
