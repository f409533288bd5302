/*
 * Measures listing a directory of 100000 empty files, entry by entry through DirReader and
 * filtered by a pattern through GetAllFiles. Both benchmarks use the same temporary directory,
 * which the first of them to run creates. They ask for its path before their loops, so creating
 * the files is not timed.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/FileSystemUtil.h"

namespace {

// One directory of empty files, built on first use and removed at exit.
class BigDir {
public:
    static const std::string& Path() {
        static BigDir sDir;
        return sDir.mPath;
    }

private:
    static constexpr int kEntries = 100000;

    BigDir() {
        // mkdtemp overwrites the trailing XXXXXX in place, so the template must be a writable
        // string; afterwards it holds the real path.
        std::string tmpl = (std::filesystem::temp_directory_path() / "quenlo-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            abort();
        }
        mPath = tmpl;
        char name[64];
        for (int i = 0; i < kEntries; ++i) {
            // The leading slash joins the name to mPath, and the number is padded to six digits:
            // 42 gives /app-000042.log.
            snprintf(name, sizeof(name), "/app-%06d.log", i);
            int fd = open((mPath + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) {
                abort();
            }
            close(fd);
        }
    }
    ~BigDir() {
        // With an error_code, a failed removal is reported there instead of being thrown out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(mPath, ec);
    }

    std::string mPath;
};

void BM_DirReaderReadNext(benchmark::State& state) {
    const std::string& dir = BigDir::Path();
    const bool resolve = state.range(0) != 0;
    int64_t entries = 0;
    for (auto _ : state) {
        ferrow::DirReader reader(dir);
        if (!reader.Open()) {
            state.SkipWithError("open failed");
            break;
        }
        // An entry with an empty name marks the end of the listing.
        for (auto e = reader.ReadNext(resolve); !e.name.empty(); e = reader.ReadNext(resolve)) {
            ++entries;
        }
    }
    state.SetItemsProcessed(entries);
}
BENCHMARK(BM_DirReaderReadNext)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GetAllFiles(benchmark::State& state) {
    const std::string& dir = BigDir::Path();
    std::vector<std::string> names;
    for (auto _ : state) {
        ferrow::GetAllFiles(dir, "app-0*5.log", names);
        benchmark::DoNotOptimize(names.data());
    }
    // Items are the entries in the directory, not the names that match. The number repeats
    // kEntries, which is private to BigDir, so change both together.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100000);
}
BENCHMARK(BM_GetAllFiles)->Unit(benchmark::kMillisecond);

} // namespace
