// Timestamp parses per second on one core (items_per_second) and heap allocations
// per parse (allocs_per_parse, which must stay 0 for StrptimeNs).
#include <benchmark/benchmark.h>

#include <ctime>
#include <span>

#include "bench/support/CountingAllocator.h"
#include "common/Strptime.h"

namespace ferrow {
namespace {

// Cycles through a few texts so the branch predictor does not learn a single one.
void BM_StrptimeNs(benchmark::State& state, const char* format, std::span<const char* const> inputs) {
    struct tm tm {};
    uint64_t nanoseconds = 0;
    // The same tm, nanoseconds and length objects go into every parse, so setting them up is not
    // part of the timed loop.
    int32_t length = -1;
    size_t i = 0;
    // The count is read just before the loop and again right after it, so the difference leaves
    // out what the counters and report below allocate.
    uint64_t allocationsBefore = bench::HeapAllocationCount();
    for (auto _ : state) {
        const char* end = StrptimeNs(inputs[i], format, tm, nanoseconds, length);
        // A null end pointer means the text did not parse. SkipWithError only marks the run as
        // failed, so the break is needed to leave the loop.
        if (end == nullptr) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(end);
        benchmark::DoNotOptimize(tm);
        // With four texts the index runs 0, 1, 2, 3, 0. The span must not be empty, or this
        // divides by zero.
        i = (i + 1) % inputs.size();
    }
    uint64_t allocations = bench::HeapAllocationCount() - allocationsBefore;
    state.SetItemsProcessed(state.iterations());
    // kAvgIterations divides the total by the iteration count, so one allocation in each parse
    // shows as 1.
    state.counters["allocs_per_parse"]
        = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

constexpr const char* kDateTimes[] = {"2024-01-02 03:04:05", "2023-12-31 23:59:59", "2024-06-15 12:30:00",
                                      "1999-02-28 08:00:01"};
// The fractions have 3, 6, 9 and 1 digits, so %f meets a different length on each of the four
// texts.
constexpr const char* kFractionDateTimes[] = {"2024-01-02 03:04:05.123", "2023-12-31 23:59:59.999999",
                                              "2024-06-15 12:30:00.123456789", "1999-02-28 08:00:01.5"};
// The offsets cover both signs, zero, and one that is not a whole hour (+0130).
constexpr const char* kAccessLogTimes[] = {"02/Jan/2024:03:04:05 +0800", "31/Dec/2023:23:59:59 -0500",
                                           "15/Jun/2024:12:30:00 +0000", "28/Feb/1999:08:00:01 +0130"};
constexpr const char* kEpochMillis[] = {"1700000000123", "1700000001456", "1700000002789", "1700000003000"};

// The second argument names the case in the report; the rest follow state into BM_StrptimeNs,
// where the array becomes a span that carries its own length.
BENCHMARK_CAPTURE(BM_StrptimeNs, DateTime, "%Y-%m-%d %H:%M:%S", kDateTimes);
BENCHMARK_CAPTURE(BM_StrptimeNs, DateTimeFraction, "%Y-%m-%d %H:%M:%S.%f", kFractionDateTimes);
BENCHMARK_CAPTURE(BM_StrptimeNs, AccessLog, "%d/%b/%Y:%H:%M:%S %z", kAccessLogTimes);
BENCHMARK_CAPTURE(BM_StrptimeNs, EpochMillis, "%s", kEpochMillis);

// The whole road to epoch seconds, including the local-time conversion (mktime).
void BM_Strptime_DateTime(benchmark::State& state) {
    TimeSpec time;
    int32_t length = -1;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Strptime(kDateTimes[i], "%Y-%m-%d %H:%M:%S", time, length, -1));
        benchmark::DoNotOptimize(time);
        i = (i + 1) % std::size(kDateTimes);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Strptime_DateTime);

} // namespace
} // namespace ferrow
