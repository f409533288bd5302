// Cost of one call of each clock helper (reported as time per iteration).
#include <benchmark/benchmark.h>

#include "common/TimeUtil.h"

namespace ferrow {
namespace {

// The function is a template argument, so one body serves every clock and the call needs no
// run-time function pointer.
template <auto Clock>
void BM_Clock(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(Clock());
    }
}
BENCHMARK_TEMPLATE(BM_Clock, GetCurrentTimeInMilliSeconds);
BENCHMARK_TEMPLATE(BM_Clock, GetCurrentTimeInMicroSeconds);
BENCHMARK_TEMPLATE(BM_Clock, GetCurrentTimeInNanoSeconds);
BENCHMARK_TEMPLATE(BM_Clock, GetCurrentTimeSpec);
BENCHMARK_TEMPLATE(BM_Clock, GetTimeDelta);
BENCHMARK_TEMPLATE(BM_Clock, GetLocalTimeZoneOffsetSecond);

void BM_NumberToFixedWidthString(benchmark::State& state) {
    uint32_t value = 123456;
    for (auto _ : state) {
        // The value changes on each pass, so the result cannot be computed once and reused. It
        // starts with six digits, fewer than the nine asked for.
        benchmark::DoNotOptimize(NumberToFixedWidthString(value++, 9));
    }
}
BENCHMARK(BM_NumberToFixedWidthString);

} // namespace
} // namespace ferrow
