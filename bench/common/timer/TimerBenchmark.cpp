/*
 * Measures how far past its due time a timer runs each event of a large batch. The benchmark
 * thread pushes events that each hold a pointer to their own result slot and to one shared
 * countdown, then sleeps until the countdown reaches zero. The slots of the iterations are pooled,
 * sorted and reported as percentiles.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/timer/Timer.h"

namespace ferrow {

namespace {

using Clock = std::chrono::steady_clock;

struct Finish {
    std::mutex mutex;
    std::condition_variable cv;
    int left = 0;
};

class LatenessEvent : public TimerEvent {
public:
    LatenessEvent(Clock::time_point at, int64_t* lateness, Finish* finish)
        : TimerEvent(at), mLateness(lateness), mFinish(finish) {}
    bool IsValid() const override { return true; }
    bool Execute() override {
        *mLateness = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - GetExecTime()).count();
        std::lock_guard<std::mutex> lock(mFinish->mutex);
        // The slot is written before this locked decrement, so a waiter that sees zero also sees
        // every result. Notifying under the lock keeps the waiter from destroying the stack-held
        // Finish before notify_all returns.
        if (--mFinish->left == 0) {
            mFinish->cv.notify_all();
        }
        return true;
    }

private:
    int64_t* mLateness;
    Finish* mFinish;
};

} // namespace

// How late 10,000 events spread over half a second run (the timer waits 1 ms past
// each due time by design, so that it never wakes early).
static void BM_TimerLateness(benchmark::State& state) {
    constexpr int kEvents = 10000;
    Timer* timer = Timer::GetInstance();
    timer->Init();
    std::vector<int64_t> all;
    for (auto _ : state) {
        std::vector<int64_t> lateness(kEvents);
        Finish finish;
        finish.left = kEvents;
        const auto start = Clock::now() + std::chrono::milliseconds(50);
        for (int i = 0; i < kEvents; ++i) {
            timer->PushEvent(std::make_unique<LatenessEvent>(start + std::chrono::microseconds(50 * i), &lateness[i],
                                                             &finish));
        }
        std::unique_lock<std::mutex> lock(finish.mutex);
        finish.cv.wait(lock, [&] { return finish.left == 0; });
        all.insert(all.end(), lateness.begin(), lateness.end());
    }
    timer->Stop();
    std::sort(all.begin(), all.end());
    // Nearest rank, rounded down, from nanoseconds to microseconds: 3 iterations give 30,000
    // samples, so 0.99 picks index 29699 (0.99 * 29999 = 29699.01).
    auto at = [&](double q) { return static_cast<double>(all[static_cast<size_t>(q * (all.size() - 1))]) / 1000.0; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = at(1.0);
}
BENCHMARK(BM_TimerLateness)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace ferrow
