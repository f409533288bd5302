// Full match of an access-log line with eight groups, as the regular-expression
// parser runs it once per line; a whole-value test as the filter runs it; and the cost
// of a line on which a pattern's backtracking explodes, until the match gives up.
#include <benchmark/benchmark.h>

#include <string>

#include "common/RegexUtil.h"

namespace {

const char* const kAccessLine
    = "192.168.1.24 - alice [10/Oct/2024:13:55:36 +0800] \"GET /api/v1/orders?id=42 HTTP/1.1\" 200 2326 "
      "\"https://shop.example.com/cart\" \"Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/128.0\"";

const char* const kAccessPattern
    = "(\\S+) - (\\S+) \\[([^\\]]+)\\] \"(\\S+) (\\S+) \\S+\" (\\d+) (\\d+) \"[^\"]*\" \"([^\"]*)\"";

void BM_RegexFullMatchAccessLine(benchmark::State& state) {
    const boost::regex reg(kAccessPattern);
    const size_t size = std::char_traits<char>::length(kAccessLine);
    boost::match_results<const char*> what;
    std::string exception;
    for (auto _ : state) {
        bool ok = ferrow::BoostRegexMatchWithResults(kAccessLine, size, reg, exception, what);
        benchmark::DoNotOptimize(ok);
        if (!ok || what.size() != 9) {
            state.SkipWithError("line did not match");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_RegexFullMatchAccessLine);

// The parser's call with the README's access-log pattern and its eleven groups, beside
// the bare engine over plain pointers: the difference is what the work budget costs.
const char* const kReadmeAccessPattern
    = "^(\\S+) (\\S+) (\\S+) \\[([^\\]]+)\\] \"(\\S+) (\\S+) (\\S+)\" (\\d{3}) (\\d+|-) \"([^\"]*)\" \"([^\"]*)\"$";

void BM_RegexGroupsReadmeAccessLine(benchmark::State& state) {
    const boost::regex reg(kReadmeAccessPattern);
    const size_t size = std::char_traits<char>::length(kAccessLine);
    std::string_view groups[11];
    size_t marks = 0;
    std::string exception;
    for (auto _ : state) {
        bool ok = ferrow::BoostRegexMatchGroups(kAccessLine, size, reg, exception, groups, 11, marks);
        benchmark::DoNotOptimize(ok);
        if (!ok || marks != 12) {
            state.SkipWithError("line did not match");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_RegexGroupsReadmeAccessLine);

void BM_RegexBareReadmeAccessLine(benchmark::State& state) {
    const boost::regex reg(kReadmeAccessPattern);
    const size_t size = std::char_traits<char>::length(kAccessLine);
    boost::match_results<const char*> what;
    for (auto _ : state) {
        bool ok = boost::regex_match(kAccessLine, kAccessLine + size, what, reg);
        benchmark::DoNotOptimize(ok);
        if (!ok) {
            state.SkipWithError("line did not match");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_RegexBareReadmeAccessLine);

// Whole-value test without groups, as the filter runs it per field: a greedy repeat to
// the end of a 1 KiB value.
void BM_RegexWholeMatchGreedyTail(benchmark::State& state) {
    const boost::regex reg("ERROR .*");
    std::string value = "ERROR disk full on /data: ";
    value.resize(1024, 'x');
    std::string exception;
    for (auto _ : state) {
        bool ok = ferrow::BoostRegexMatch(value.data(), value.size(), reg, exception);
        benchmark::DoNotOptimize(ok);
        if (!ok) {
            state.SkipWithError("value did not match");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(value.size()));
}
BENCHMARK(BM_RegexWholeMatchGreedyTail);

// Arg: the line's length (10 KB is the line of the report that asked for the budget).
// Every match gives up; the figure is the cost of one line.
void BM_RegexGivesUpOnExplodingBacktracking(benchmark::State& state) {
    const boost::regex reg("(a|aa)+b");
    const std::string line(static_cast<size_t>(state.range(0)), 'a');
    for (auto _ : state) {
        std::string exception;
        bool ok = ferrow::BoostRegexMatch(line.data(), line.size(), reg, exception);
        benchmark::DoNotOptimize(ok);
        if (ok || exception.empty()) {
            state.SkipWithError("the match did not give up");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegexGivesUpOnExplodingBacktracking)
    ->Arg(1000)
    ->Arg(10000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
