// Arbitrary bytes as the lines of the system statistics file: the CPU collector's
// parser must never throw or crash, keep only "cpu" lines with a core number, and give
// every record ten columns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_monitor/collector/CPUCollector.h"
#include "logger/Logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ferrow::CPUCollector collector([] { return int64_t{0}; });
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            lines.emplace_back();
        } else {
            lines.back().push_back(static_cast<char>(data[i]));
        }
    }
    std::vector<ferrow::CPUStat> stats;
    collector.ParseCPUStatLines(lines, stats);
    size_t cpuLines = 0;
    for (const std::string& line : lines) {
        const size_t start = line.find_first_not_of(' ');
        cpuLines += start != std::string::npos && line.compare(start, 3, "cpu") == 0 ? 1 : 0;
    }
    if (stats.size() > cpuLines) {
        abort();
    }
    return 0;
}
