// many_files_writer: the writer of many_files.sh. It appends numbered access-log lines
// to FILES files of one directory at RATE bytes a second in all, until BYTES are
// written, so that the agent reads the same bytes whether they go to one file or to
// ten thousand. Each file is appended once every TICK milliseconds (in one write, with
// the whole lines its share of the rate allows, or none while its share is below one
// line); the files are spread over the tick in equal slices, as independent writers
// would be. Each line is "<file> <n> <access-log line>" (n counting from 0 per file,
// the part after it from a fixed pool of varied lengths), the form LineLedger reads.
//
//   many_files_writer --dir DIR --files N --bytes B --rate R [--tick-ms T] --expect FILE
//
// At the end it writes FILE ("<file> <lines>" a line, what fake_zaq_service --expect
// compares with what arrived) and prints one line of totals, with how far it fell
// behind its schedule at worst.
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

int Usage(const std::string& problem) {
    std::cerr << "many_files_writer: " << problem << "\n"
              << "usage: many_files_writer --dir DIR --files N --bytes B --rate R [--tick-ms T] --expect FILE\n";
    return 2;
}

// A fixed generator, the same on every machine.
struct SplitMix {
    uint64_t state;
    uint64_t Next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
};

// Access-log lines of the combined format, paths, queries, referers and agents of
// varied lengths (about 200 bytes on average), without their line feeds.
std::vector<std::string> AccessLines(size_t count) {
    static const char* const kWords[] = {"api", "v1", "v2", "users", "orders", "items", "cart", "search", "static",
                                         "img", "css", "js", "assets", "product", "category", "checkout", "login",
                                         "account", "settings", "profile", "reviews", "help", "docs", "download"};
    static const char* const kMethods[] = {"GET", "GET", "GET", "GET", "GET", "GET", "POST", "PUT", "DELETE"};
    static const int kStatuses[] = {200, 200, 200, 200, 200, 200, 200, 200, 201, 204, 301, 304, 400, 404, 500, 503};
    static const char* const kAgents[]
        = {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
           "Safari/537.36",
           "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "curl/8.5.0",
           "Go-http-client/1.1", "python-requests/2.31.0", "kube-probe/1.28"};
    SplitMix random{55};
    std::vector<std::string> lines;
    lines.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::string path;
        for (size_t k = 0, n = 1 + random.Below(5); k < n; ++k) {
            path += std::string("/") + kWords[random.Below(std::size(kWords))];
        }
        std::string query;
        for (size_t k = 0, n = random.Below(4); k < n; ++k) {
            query += std::string(k == 0 ? "?" : "&") + kWords[random.Below(std::size(kWords))] + "=";
            for (size_t c = 0, m = 1 + random.Below(24); c < m; ++c) {
                query += static_cast<char>('a' + random.Below(26));
            }
        }
        const int status = kStatuses[random.Below(std::size(kStatuses))];
        char head[96];
        std::snprintf(head, sizeof(head), "10.%zu.%zu.%zu - - [24/Dec/2026:10:%02zu:%02zu +0000] \"",
                      random.Below(256), random.Below(256), 1 + random.Below(254), random.Below(60), random.Below(60));
        std::string line = head;
        line += std::string(kMethods[random.Below(std::size(kMethods))]) + " " + path + query + " HTTP/1.1\" "
            + std::to_string(status) + " " + (status == 204 || status == 304 ? "-" : std::to_string(random.Below(200000)))
            + " \"" + (random.Below(10) < 4 ? std::string("-") : "https://shop.example.com/" + std::string(kWords[random.Below(std::size(kWords))]))
            + "\" \"" + kAgents[random.Below(std::size(kAgents))] + "\"";
        lines.push_back(std::move(line));
    }
    return lines;
}

int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SleepUntilNs(int64_t ns) {
    const timespec until{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
}

struct File {
    std::string name;
    int fd = -1;
    uint64_t lines = 0;
    // Bytes the file may still write: its share of the rate, less what it wrote.
    double credit = 0;
};

} // namespace

int main(int argc, char** argv) {
    std::string dir;
    std::string expect;
    size_t files = 0;
    uint64_t bytes = 0;
    double rate = 0;
    int64_t tickMs = 50;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const char* value = argv[i + 1];
        if (arg == "--dir") {
            dir = value;
        } else if (arg == "--expect") {
            expect = value;
        } else if (arg == "--files") {
            files = std::strtoull(value, nullptr, 10);
        } else if (arg == "--bytes") {
            bytes = std::strtoull(value, nullptr, 10);
        } else if (arg == "--rate") {
            rate = std::strtod(value, nullptr);
        } else if (arg == "--tick-ms") {
            tickMs = std::strtoll(value, nullptr, 10);
        } else {
            return Usage("unknown argument " + arg);
        }
    }
    if (argc % 2 == 0 || dir.empty() || expect.empty() || files == 0 || bytes == 0 || rate <= 0 || tickMs <= 0) {
        return Usage("--dir, --files, --bytes, --rate and --expect are needed");
    }
    // Every file stays open, as its writer's would.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < files + 64) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, files + 64);
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    const std::vector<std::string> pool = AccessLines(4096);
    std::vector<File> all(files);
    for (size_t i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "f%05zu", i);
        all[i].name = name;
    }
    // The files of one slice are appended together; slices of 5 ms where the tick allows.
    const int64_t slices = std::max<int64_t>(1, std::min<int64_t>(tickMs / 5, static_cast<int64_t>(files)));
    const int64_t sliceNs = tickMs * 1000000 / slices;
    const double share = rate * static_cast<double>(tickMs) / 1000.0 / static_cast<double>(files);

    std::string scratch;
    uint64_t written = 0;
    uint64_t writes = 0;
    int64_t worstLagNs = 0;
    const int64_t start = NowNs();
    for (int64_t slice = 0; written < bytes; ++slice) {
        const int64_t due = start + slice * sliceNs;
        SleepUntilNs(due);
        worstLagNs = std::max(worstLagNs, NowNs() - due);
        for (size_t i = static_cast<size_t>(slice % slices); i < files && written < bytes;
             i += static_cast<size_t>(slices)) {
            File& file = all[i];
            file.credit += share;
            if (file.credit <= 0) {
                continue;
            }
            scratch.clear();
            while (file.credit > 0 && written + scratch.size() < bytes) {
                const size_t before = scratch.size();
                scratch += file.name;
                scratch += ' ';
                scratch += std::to_string(file.lines);
                scratch += ' ';
                scratch += pool[(file.lines * 7919 + i) % pool.size()];
                scratch += '\n';
                ++file.lines;
                file.credit -= static_cast<double>(scratch.size() - before);
            }
            if (scratch.empty()) {
                break;
            }
            if (file.fd < 0) {
                file.fd = open((dir + "/" + file.name + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                if (file.fd < 0) {
                    std::cerr << "many_files_writer: cannot open " << file.name << ": " << std::strerror(errno) << "\n";
                    return 1;
                }
            }
            for (size_t done = 0; done < scratch.size();) {
                const ssize_t n = write(file.fd, scratch.data() + done, scratch.size() - done);
                if (n <= 0) {
                    std::cerr << "many_files_writer: cannot write " << file.name << ": " << std::strerror(errno) << "\n";
                    return 1;
                }
                done += static_cast<size_t>(n);
            }
            written += scratch.size();
            ++writes;
        }
    }
    const double seconds = static_cast<double>(NowNs() - start) / 1e9;

    std::ofstream out(expect);
    uint64_t lines = 0;
    for (const File& file : all) {
        out << file.name << ' ' << file.lines << '\n';
        lines += file.lines;
        if (file.fd >= 0) {
            close(file.fd);
        }
    }
    out.close();
    if (!out) {
        std::cerr << "many_files_writer: cannot write " << expect << "\n";
        return 1;
    }
    std::printf("wrote %llu bytes, %llu lines in %llu writes to %zu files in %.1f s; at worst %.1f ms behind\n",
                static_cast<unsigned long long>(written), static_cast<unsigned long long>(lines),
                static_cast<unsigned long long>(writes), files, seconds, static_cast<double>(worstLagNs) / 1e6);
    return 0;
}
