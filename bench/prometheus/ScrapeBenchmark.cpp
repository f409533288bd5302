// Costs of scraping: the stream scraper's write function cutting an exposition body
// into the raw events of its group (throughput, allocations, the bytes it holds), and the
// scrape scheduler's grid on the real timer and HTTP runner threads with 2 000 targets
// at 1 s on loopback servers (the lateness of due times, the timer heap and the CPU of
// the two threads).
#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <json/json.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "common/http/AsynCurlRunner.h"
#include "common/timer/Timer.h"
#include "models/EventPool.h"
#include "prometheus/PromClock.h"
#include "prometheus/component/StreamScraper.h"
#include "prometheus/schedulers/ScrapeConfig.h"
#include "prometheus/schedulers/ScrapeScheduler.h"
#include "test/support/ExpositionText.h"
#include "test/support/LoopbackHttpServer.h"

DECLARE_int32(bounded_process_queue_capacity);

namespace ferrow {
namespace {

// A process queue that takes everything: a thread pops and drops its groups.
class AcceptingQueue {
public:
    // The capacity is set before the queue is created, so that creation sees it. The thread starts
    // last, when the queue exists and popping is enabled for its name.
    explicit AcceptingQueue(const std::string& name) {
        FLAGS_bounded_process_queue_capacity = 100;
        mContext.SetConfigName(name);
        mKey = QueueKeyManager::GetInstance()->GetKey(name);
        ProcessQueueManager::GetInstance()->CreateOrUpdateBoundedQueue(mKey, 0, mContext);
        ProcessQueueManager::GetInstance()->EnablePop(name);
        mDrainer = std::thread([this] {
            ProcessQueueManager* queues = ProcessQueueManager::GetInstance();
            while (!mStop) {
                std::unique_ptr<ProcessQueueItem> item;
                std::string configName;
                // A popped item is freed at the end of the pass, and just the number of groups is
                // kept. With nothing to pop the thread waits for a bounded time, then looks at
                // mStop again.
                if (queues->PopItem(0, item, configName)) {
                    mGroups.fetch_add(1);
                } else {
                    queues->Wait(10);
                }
            }
        });
    }
    ~AcceptingQueue() {
        // The flag is set before the wake-up; the other way round, the thread could wake, still
        // see false and wait again. The queue is deleted after the join, so the thread cannot pop
        // from it while it goes away.
        mStop = true;
        ProcessQueueManager::GetInstance()->Trigger();
        mDrainer.join();
        ProcessQueueManager::GetInstance()->DeleteQueue(mKey);
    }
    QueueKey Key() const { return mKey; }
    uint64_t Groups() const { return mGroups.load(); }

private:
    CollectionPipelineContext mContext;
    QueueKey mKey = -1;
    std::atomic<bool> mStop{false};
    std::atomic<uint64_t> mGroups{0};
    std::thread mDrainer;
};

// 80-byte lines, every tenth a comment, in 16 KiB chunks.
std::vector<std::string> MakeChunks(size_t bytes) {
    // For 8 MiB the loop stops after 104858 lines, or 8388640 bytes, which is 512 full chunks and
    // one of 32 bytes. A chunk holds 204.8 lines, so the first one ends 64 bytes into a line. Such
    // cuts make the scraper carry a tail from one call to the next.
    std::string body;
    for (size_t i = 0; body.size() < bytes; ++i) {
        std::string line = i % 10 == 0 ? "# HELP metric_" + std::to_string(i) + " help"
                                       : "metric_" + std::to_string(i % 997) + "{job=\"node\",code=\"200\"} "
                + std::to_string(i);
        // Padding to 79 and adding the newline gives the 80 bytes. The lines built here are
        // shorter than 79, so nothing is cut off.
        line.resize(79, ' ');
        body += line + "\n";
    }
    std::vector<std::string> chunks;
    for (size_t pos = 0; pos < body.size(); pos += 16384) {
        chunks.push_back(body.substr(pos, 16384));
    }
    return chunks;
}

void BM_MetricWriteCallback(benchmark::State& state) {
    AcceptingQueue queue("bench-write-callback");
    EventPool pool(true);
    // 8 MiB per scrape, held whole until the scrape ends.
    std::vector<std::string> chunks = MakeChunks(8 << 20);
    size_t bytes = 0;
    size_t lines = 0;
    size_t peakHeld = 0;
    size_t peakEvents = 0;
    uint64_t allocations = 0;
    Labels labels;
    labels.Set("job", "node");
    labels.Set("instance", "127.0.0.1:9100");
    for (auto _ : state) {
        // A new scraper per iteration starts with an empty cache and zero counts, as one scrape
        // does. The queue and the pool it points to are declared outside the loop and outlive it.
        prom::StreamScraper scraper(labels, queue.Key(), 0, "bench", &pool, 0);
        const uint64_t before = bench::HeapAllocationCount();
        for (auto& chunk : chunks) {
            // The arguments follow libcurl's write callback: data, element size, element count and
            // the user pointer, here the scraper.
            prom::StreamScraper::MetricWriteCallback(chunk.data(), 1, chunk.size(), &scraper);
            // Line bytes in the unsent group (its size less the group's and each
            // event's fixed part) and the cached tail.
            const size_t events = scraper.mEventGroup.GetEvents().size();
            // The 72 and 16 have to match what DataSize counts for a group and for an event. The
            // arithmetic is unsigned: if they were too large, the result would wrap to a huge
            // value and stay as the peak. The cache counts by capacity, since that is the memory
            // it holds.
            peakHeld = std::max(peakHeld,
                                scraper.mEventGroup.DataSize() - 72 - 16 * events + scraper.mCache.capacity());
            peakEvents = std::max(peakEvents, events);
        }
        // This closes the scrape as its end would: the cached tail goes into the group, then the
        // scrape's own metrics are set, and the send comes last so that it carries both.
        ++scraper.mStreamIndex;
        scraper.FlushCache();
        scraper.SetAutoMetricMeta(true, "OK", 0.1);
        scraper.SendMetrics();
        allocations += bench::HeapAllocationCount() - before;
        bytes += scraper.mRawSize;
        lines += scraper.mScrapeSamplesScraped;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["allocs_per_line"] = static_cast<double>(allocations) / static_cast<double>(lines);
    state.counters["peak_held_bytes"] = static_cast<double>(peakHeld);
    state.counters["peak_group_events"] = static_cast<double>(peakEvents);
    state.counters["limit_bytes"] = static_cast<double>(FLAGS_prom_max_scrape_size_default);
}
BENCHMARK(BM_MetricWriteCallback)->Unit(benchmark::kMillisecond);

// Wraps every scheduler event to see how late the timer thread takes it.
std::mutex sLatenessMutex;
std::vector<int64_t> sLatenessNs;
// Counts the MeasuredEvent objects alive, up in the constructor and down in the destructor. It
// stands for the size of the timer heap.
std::atomic<int64_t> sPending{0};
std::atomic<int64_t> sMaxPending{0};
std::atomic<bool> sTimerThreadSeen{false};
pthread_t sTimerThread;

class MeasuredEvent : public TimerEvent {
public:
    // The due time is read for the base class before mInner takes over the event, since bases are
    // initialized first. The wrapper keeps that time, so the timer orders it as it would the inner
    // event.
    explicit MeasuredEvent(std::unique_ptr<TimerEvent>&& inner)
        : TimerEvent(inner->GetExecTime()), mInner(std::move(inner)) {
        const int64_t now = sPending.fetch_add(1) + 1;
        int64_t max = sMaxPending.load();
        // A failed exchange reloads max, so the loop ends when the value is stored or another
        // thread has stored one at least as high. With now at 2001 and max at 2000 it tries to
        // store 2001; if 2003 got there first, it stops.
        while (now > max && !sMaxPending.compare_exchange_weak(max, now)) {
        }
    }
    ~MeasuredEvent() override { sPending.fetch_sub(1); }
    // Each call adds one lateness entry, now minus the due time, and then passes the question on,
    // so the inner event behaves as before. The clock is read before the lock is taken, so waiting
    // for the lock does not count as lateness. The first caller also records its own thread.
    bool IsValid() const override {
        if (!sTimerThreadSeen.exchange(true)) {
            sTimerThread = pthread_self();
        }
        const auto late = std::chrono::steady_clock::now() - GetExecTime();
        {
            std::lock_guard<std::mutex> lock(sLatenessMutex);
            sLatenessNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(late).count());
        }
        return mInner->IsValid();
    }
    bool Execute() override { return mInner->Execute(); }

private:
    std::unique_ptr<TimerEvent> mInner;
};

// Learns the runner thread through a request of its own.
class ThreadProbe : public AsynHttpRequest {
public:
    // The promise is held by reference and must outlive the request. It can be set once; a second
    // set_value would throw.
    ThreadProbe(int port, std::promise<pthread_t>& thread)
        : AsynHttpRequest(HttpRequestSpec{.method = "GET", .host = "127.0.0.1", .port = port, .path = "/"}),
          mThread(thread) {}
    bool IsContextValid() const override { return true; }
    void OnSendDone(HttpResponse&) override { mThread.set_value(pthread_self()); }

private:
    std::promise<pthread_t>& mThread;
};

// Reads the CPU clock of another thread, which must still exist, so the calls come before the
// runner and the timer are stopped. A failure gives 0.
double ThreadCpuSeconds(pthread_t thread) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0) {
        return 0;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_TwoThousandTargetsAtOneSecond(benchmark::State& state) {
    constexpr size_t kTargets = 2000;
    constexpr int kServers = 4;
    const auto kRun = std::chrono::seconds(state.range(0));
    AcceptingQueue queue("bench-grid");
    EventPool pool(true);
    PromClock clock;
    // Installed before any scheduler exists, so every timer event they push goes through the
    // wrapper.
    clock.pushTimerEvent = [](std::unique_ptr<TimerEvent>&& event) {
        Timer::GetInstance()->PushEvent(std::make_unique<MeasuredEvent>(std::move(event)));
    };
    SetPromClockForTest(clock);
    Timer::GetInstance()->Init();
    AsynCurlRunner::GetInstance()->Init();
    const std::string body = test::MakeExpositionText(1, 4096).body;
    std::vector<std::unique_ptr<test::LoopbackHttpServer>> servers;
    for (int i = 0; i < kServers; ++i) {
        servers.push_back(std::make_unique<test::LoopbackHttpServer>());
        servers.back()->KeepRequests(false);
        servers.back()->SetDefaultReply(test::HttpReply(200, {}, body));
    }
    std::promise<pthread_t> runnerThread;
    AsynCurlRunner::GetInstance()->AddRequest(std::make_unique<ThreadProbe>(servers[0]->Port(), runnerThread));
    // Blocks until the runner has completed the probe, so the runner and the first server must
    // already be up.
    const pthread_t runner = runnerThread.get_future().get();

    auto config = std::make_shared<ScrapeConfig>();
    Json::Value json;
    json["job_name"] = "bench";
    config->Init(json);
    std::vector<std::shared_ptr<ScrapeScheduler>> schedulers;
    // Both clocks start from the same point one second ahead, which leaves time to build all
    // schedulers before the first is due.
    const int64_t steady = PromSteadyNowNs() + 1000000000;
    const int64_t wall = PromSystemNowNs() + 1000000000;
    for (size_t i = 0; i < kTargets; ++i) {
        const int port = servers[i % kServers]->Port();
        PromTargetInfo info;
        info.mInstance = "127.0.0.1:" + std::to_string(port);
        info.mLabels.Set("instance", info.mInstance);
        // There are four servers, so just four instances for 2000 targets, 500 on each. The index
        // keeps the hashes distinct.
        info.mHash = "bench-" + std::to_string(i);
        auto scheduler = std::make_shared<ScrapeScheduler>(config, "127.0.0.1", port, "http", "/metrics", 1, 1,
                                                           queue.Key(), 0, info);
        scheduler->SetEventPool(&pool);
        // Spread over the second, as the subscriber's hashed start does.
        const int64_t offset = static_cast<int64_t>(i) * 1000000000 / static_cast<int64_t>(kTargets);
        scheduler->SetFirstExecTime(steady + offset, wall + offset);
        schedulers.push_back(std::move(scheduler));
    }
    for (auto& scheduler : schedulers) {
        scheduler->ScheduleNext();
    }
    double timerCpu = 0;
    double runnerCpu = 0;
    for (auto _ : state) {
        // A warm-up second, then the measured run.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        {
            std::lock_guard<std::mutex> lock(sLatenessMutex);
            sLatenessNs.clear();
        }
        // Restarts from the events alive now, so the maximum belongs to the measured run.
        sMaxPending = sPending.load();
        const double timerStart = ThreadCpuSeconds(sTimerThread);
        const double runnerStart = ThreadCpuSeconds(runner);
        std::this_thread::sleep_for(kRun);
        timerCpu = ThreadCpuSeconds(sTimerThread) - timerStart;
        runnerCpu = ThreadCpuSeconds(runner) - runnerStart;
    }
    for (auto& scheduler : schedulers) {
        scheduler->Cancel();
    }
    std::vector<int64_t> lateness;
    {
        // The timer thread is still running and may append, so the list is copied under the lock
        // and sorted outside it. One scrape per target per second makes about 120000 entries in 60
        // s.
        std::lock_guard<std::mutex> lock(sLatenessMutex);
        lateness = sLatenessNs;
    }
    std::sort(lateness.begin(), lateness.end());
    // Takes the entry at p times the last index, rounded down, and turns nanoseconds into
    // milliseconds: of 120000 entries, p99 is index 118799 and 1.0 is the last. The empty case is
    // tested first, because size() - 1 would wrap.
    auto pct = [&](double p) {
        return lateness.empty() ? 0.0
                                : static_cast<double>(lateness[static_cast<size_t>(p * (lateness.size() - 1))]) / 1e6;
    };
    const double seconds = static_cast<double>(kRun.count());
    state.counters["due_times"] = static_cast<double>(lateness.size());
    state.counters["late_p50_ms"] = pct(0.5);
    state.counters["late_p99_ms"] = pct(0.99);
    state.counters["late_max_ms"] = pct(1.0);
    state.counters["timer_heap_max"] = static_cast<double>(sMaxPending.load());
    state.counters["timer_cpu_pct"] = 100.0 * timerCpu / seconds;
    state.counters["runner_cpu_pct"] = 100.0 * runnerCpu / seconds;
    // The group count is not cleared after the warm-up, so its two seconds are added to the
    // divisor.
    state.counters["groups_per_s"] = static_cast<double>(queue.Groups()) / (seconds + 2);
    // The runner and the timer stop before the schedulers they serve are released, and the clock
    // is put back last.
    AsynCurlRunner::GetInstance()->Stop();
    Timer::GetInstance()->Stop();
    schedulers.clear();
    SetPromClockForTest({});
}
// The argument is the length of the measured run in seconds. The benchmark's own thread mostly
// sleeps, so its CPU time would say nothing and real time is reported.
BENCHMARK(BM_TwoThousandTargetsAtOneSecond)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace ferrow
