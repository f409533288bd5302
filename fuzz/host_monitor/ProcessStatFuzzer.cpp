// Arbitrary bytes as the stat file of one process: the process-entity collector's
// parser must never throw or crash, and a reading it accepts carries the text between
// the first "(" and the last ")" as the command name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "host_monitor/collector/ProcessEntityCollector.h"
#include "logger/Logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ferrow::ProcessEntityCollector* collector = [] {
        // Log lines would cost most of each run.
        sLogger.reset();
        return new ferrow::ProcessEntityCollector([] { return int64_t{0}; }, [] { return int64_t{1700000000}; });
    }();
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string line = input;
    const std::shared_ptr<ferrow::ProcessStat> stat = collector->ParseProcessStat(1, line);
    if (stat == nullptr) {
        return 0;
    }
    std::string text = input;
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    const size_t l = text.find('(');
    const size_t r = text.rfind(')');
    if (l == std::string::npos || r == std::string::npos || r < l || stat->name != text.substr(l + 1, r - l - 1)) {
        abort();
    }
    return 0;
}
