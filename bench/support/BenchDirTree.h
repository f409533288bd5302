// Directory trees for the file-server benchmarks: outer × inner directories below a
// fresh temporary root, with a number of one-line files in each, removed at the end;
// and the check that the user's inotify watch limit allows watching them.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ferrow::bench {

struct BenchDirTree {
    BenchDirTree(int outer, int inner, int filesPerDir, const std::string& content = "x\n") {
        char pattern[] = "/tmp/quenlo-bench-XXXXXX";
        root = mkdtemp(pattern);
        for (int o = 0; o < outer; ++o) {
            for (int i = 0; i < inner; ++i) {
                const std::string dir = root + "/o" + std::to_string(o) + "/i" + std::to_string(i);
                std::filesystem::create_directories(dir);
                dirs.push_back(dir);
                for (int f = 0; f < filesPerDir; ++f) {
                    files.push_back(dir + "/f" + std::to_string(f) + ".log");
                    std::ofstream(files.back()) << content;
                }
            }
        }
    }
    ~BenchDirTree() { std::filesystem::remove_all(root); }
    BenchDirTree(const BenchDirTree&) = delete;
    BenchDirTree& operator=(const BenchDirTree&) = delete;

    std::string root;
    std::vector<std::string> dirs;
    // Directory by directory, filesPerDir each.
    std::vector<std::string> files;
};

// False, with the benchmark skipped, when fs.inotify.max_user_watches is below 20000.
inline bool EnoughInotifyWatches(benchmark::State& state) {
    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
    long watches = 0;
    in >> watches;
    if (watches < 20000) {
        state.SkipWithError("fs.inotify.max_user_watches is below 20000");
        return false;
    }
    return true;
}

} // namespace ferrow::bench
