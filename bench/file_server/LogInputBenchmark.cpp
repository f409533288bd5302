// The event thread's costs: queueing with duplicate MODIFY events dropped, taking the
// whole polling queue at once, and the CPU an idle loop uses with watched directories
// and no events (QUENLO_IDLE_SECONDS, default 60, of real time).
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "bench/support/NoopEventHandler.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/JsonUtil.h"
#include "file_server/ConfigManager.h"
#include "file_server/EventDispatcher.h"
#include "file_server/FileDiscoveryOptions.h"
#include "file_server/FileServer.h"
#include "file_server/event/BlockedEventManager.h"
#include "file_server/event/Event.h"
#include "file_server/event_handler/EventHandler.h"
#include "file_server/event_handler/LogInput.h"
#include "file_server/event_handler/LogInputServices.h"
#include "file_server/event_listener/EventListener.h"
#include "file_server/polling/PollingEventQueue.h"

namespace ferrow {
namespace {

using bench::NoopHandler;

// Forwards to the real objects; on request the loop thread reads its own CPU time.
class SamplingServices : public FileDiscoveryServices {
public:
    using FileDiscoveryServices::FileDiscoveryServices;
    void ReadInotifyEvents(std::vector<Event*>& events) override {
        // exchange takes the request and clears it in one step, so one request gives one sample.
        // RUSAGE_THREAD reports the calling thread, which is why the reading has to happen here on
        // the loop thread and not in Sample().
        if (mSampleRequested.exchange(false)) {
            rusage usage{};
            getrusage(RUSAGE_THREAD, &usage);
            // Seconds are scaled before the microseconds are added: 1 s 250000 us of user time and
            // 50000 us of system time give 1300000.
            mCpuUs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec
                + usage.ru_stime.tv_usec;
            // Set after mCpuUs, so that a caller who sees the flag also sees the new value.
            mSampled = true;
        }
        FileDiscoveryServices::ReadInotifyEvents(events);
    }
    // The loop thread's CPU microseconds so far, read on its next pass.
    int64_t Sample() {
        // The old answer is cleared before the request is raised. In the other order the loop
        // thread could answer in between, its flag would be wiped, and the wait below would not
        // end. The wait needs a running loop, and the single pair of flags serves one caller at a
        // time.
        mSampled = false;
        mSampleRequested = true;
        while (!mSampled.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return mCpuUs.load();
    }

private:
    std::atomic<bool> mSampleRequested{false};
    std::atomic<bool> mSampled{false};
    std::atomic<int64_t> mCpuUs{0};
};

// Gives a LogInput whose services do nothing. The benchmark does not start its thread and only
// pushes and pops, so the figures hold the queue's work alone.
std::unique_ptr<LogInput> MakeQueueOnly() {
    class NoServices : public LogInputServices {
        void ReadInotifyEvents(std::vector<Event*>&) override {}
        void GetFeedbackEvents(std::vector<Event*>&) override {}
        void GetPollingEvents(std::vector<Event*>&) override {}
        void GetContainerStoppedEvents(std::vector<Event*>&) override {}
        void GetBlockTimeoutEvents(std::vector<Event*>&, int64_t) override {}
        void HoldAgain(std::vector<std::unique_ptr<Event>>&, int64_t) override {}
        EventHandler* FindDirHandler(const std::string&) override { return nullptr; }
        void PropagateTimeout(const std::string&) override {}
        void UnregisterAllDir(const std::string&) override {}
        void StopAllDir(const std::string&, const std::string&) override {}
        bool RegisterDirectory(const std::string&, const std::string&) override { return false; }
        void RefreshAllWatchTimes() override {}
        void SendTimeoutEvents() override {}
        void RegisterHandlers() override {}
        void CheckSymbolicLinks() override {}
        void CheckAllHandlersTimeout() override {}
        void DumpInotifyWatcherDirs() override {}
        void ClearConfigMatchCache() override {}
        bool IsAllFileRead() override { return true; }
        int64_t GetWatchedDirCount() override { return 0; }
    };
    return std::make_unique<LogInput>(std::make_unique<NoServices>());
}

// A batch of `count` MODIFY events over count / 2 files, each file twice in a row.
std::vector<Event*> HalfDuplicates(size_t count) {
    std::vector<Event*> events;
    events.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // Halving the index makes the pairs: events 0 and 1 are f0.log with inode 0, events 2 and
        // 3 are f1.log with inode 1, so 10000 events name 5000 files. Both events of a pair agree
        // in every field.
        auto* event = new Event("/var/log/app", "f" + std::to_string(i / 2) + ".log", EVENT_MODIFY, 1, 0, 2049, i / 2);
        event->SetConfigName("pipeline");
        events.push_back(event);
    }
    return events;
}

void BM_PushPopHalfDuplicates(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    auto input = MakeQueueOnly();
    std::vector<Event*> popped;
    // Room for the whole batch, so collecting the popped events adds no allocation to the count;
    // clear() below keeps that room.
    popped.reserve(count);
    uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Event*> batch = HalfDuplicates(count);
        // Read after the batch is built, so the events' own allocations are left out.
        const uint64_t before = bench::HeapAllocationCount();
        state.ResumeTiming();
        input->PushEventQueue(batch);
        // A null pointer marks the empty queue and ends the loop.
        while (Event* event = input->PopEventQueue()) {
            popped.push_back(event);
        }
        state.PauseTiming();
        // Taken before the popped events are deleted, with the clock already stopped.
        allocations += bench::HeapAllocationCount() - before;
        for (Event* event : popped) {
            delete event;
        }
        popped.clear();
        state.ResumeTiming();
    }
    // Counts the events pushed, not those popped: with half of them dropped, a batch of 10000
    // still counts as 10000 in both figures.
    const double events = static_cast<double>(state.iterations() * count);
    state.counters["events_per_s"] = benchmark::Counter(events, benchmark::Counter::kIsRate);
    state.counters["allocs_per_event"] = static_cast<double>(allocations) / events;
}
BENCHMARK(BM_PushPopHalfDuplicates)->Arg(10000)->UseRealTime();

// Times PopAllEvents alone; filling the queue and deleting the events happen with the clock
// stopped. The reported time is for the whole batch, not for one event.
void BM_PopAllPollingEvents(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    PollingEventQueue queue;
    std::vector<Event*> taken;
    taken.reserve(count);
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < count; ++i) {
            // The events share one file name and differ by inode, which is the loop index.
            queue.PushEvent(new Event("/var/log/app", "f.log", EVENT_MODIFY, -1, 0, 2049, i));
        }
        state.ResumeTiming();
        queue.PopAllEvents(taken);
        state.PauseTiming();
        for (Event* event : taken) {
            delete event;
        }
        taken.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PopAllPollingEvents)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_IdleLoopCpu(benchmark::State& state) {
    const int dirs = static_cast<int>(state.range(0));
    const char* secondsText = std::getenv("QUENLO_IDLE_SECONDS");
    const int seconds = secondsText != nullptr ? std::atoi(secondsText) : 60;
    char pattern[] = "/tmp/quenlo-idle-XXXXXX";
    const std::string root = mkdtemp(pattern);
    for (int i = 0; i < dirs; ++i) {
        std::filesystem::create_directories(root + "/d" + std::to_string(i));
    }
    Json::Value params;
    std::string error;
    // The directories made above lie one level below the root, which is the depth given here.
    ParseJsonString(R"({"FilePaths":[")" + root + R"(/**/*.log"],"MaxDirSearchDepth":1})", params, error);
    CollectionPipelineContext context;
    context.SetConfigName("idle");
    FileDiscoveryOptions options;
    options.Init(params, context, "input_file");
    FileServer::GetInstance()->AddFileDiscoveryConfig("idle", &options, &context);
    {
        // Declaration order matters in this block: input comes last and so is destroyed first,
        // before the dispatcher, the two queues and the exit flag that it or its services refer
        // to. The block closes before the configuration is removed and the directories are
        // deleted.
        ConfigManager manager;
        // Set before RegisterHandlers, so that the factory is in place when the directories are
        // registered.
        manager.SetSharedHandlerFactory([] { return new NoopHandler(); });
        EventListener listener;
        EventDispatcher dispatcher(&listener, &manager);
        manager.RegisterHandlers();
        state.counters["watched_dirs"] = dispatcher.GetWatchNum();
        BlockedEventManager blocked;
        PollingEventQueue polling;
        auto services = std::make_unique<SamplingServices>(dispatcher, blocked, polling);
        // The plain pointer is taken before the ownership moves into input, and is valid only as
        // long as input lives.
        SamplingServices* sampler = services.get();
        std::atomic<bool> exiting{false};
        LogInput input(std::move(services));
        // The sink and the exit check are both in place before Start() lets the loop run.
        dispatcher.SetEventSink(&input);
        input.SetExitCheck([&] { return exiting.load(); });
        input.Start();
        for (auto _ : state) {
            // Each sample waits for a pass of the loop, so the clock is started once the first has
            // returned and read after the second.
            const int64_t startCpu = sampler->Sample();
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const int64_t endCpu = sampler->Sample();
            const double wallUs
                = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            state.SetIterationTime(wallUs / 1e6);
            // Both values are microseconds: 30000 us of CPU over 60000000 us of wall time is 0.05
            // percent.
            state.counters["cpu_percent_of_core"] = 100.0 * static_cast<double>(endCpu - startCpu) / wallUs;
        }
        // Raised before HoldOn(), so the exit check already answers true while the loop is being
        // stopped.
        exiting = true;
        input.HoldOn();
    }
    FileServer::GetInstance()->RemoveFileDiscoveryConfig("idle");
    std::filesystem::remove_all(root);
}
// One fixed iteration, since each lasts the full idle time and the library would otherwise choose
// the number of repeats itself.
BENCHMARK(BM_IdleLoopCpu)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The floor under the idle loop on this host: a thread that only waits 20 ms on a
// condition variable, over the same time. What the loop uses beyond it is its own work.
void BM_IdleWaitFloor(benchmark::State& state) {
    const char* secondsText = std::getenv("QUENLO_IDLE_SECONDS");
    const int seconds = secondsText != nullptr ? std::atoi(secondsText) : 60;
    for (auto _ : state) {
        double percent = 0;
        std::thread waiter([&] {
            std::mutex mutex;
            std::condition_variable condition;
            const auto start = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
                std::unique_lock<std::mutex> lock(mutex);
                // Nothing notifies the condition, so a wait normally ends by its timeout: about
                // 3000 wake-ups in 60 seconds at most.
                condition.wait_for(lock, std::chrono::milliseconds(20));
            }
            rusage usage{};
            // Read by the waiting thread itself at its end. The thread is new in each iteration,
            // so its total needs no starting sample to subtract.
            getrusage(RUSAGE_THREAD, &usage);
            const double cpuUs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec
                + usage.ru_stime.tv_usec;
            percent = 100.0 * cpuUs / (seconds * 1e6);
        });
        // The thread writes percent through a reference, so it may be read only after the join.
        waiter.join();
        state.SetIterationTime(seconds);
        state.counters["cpu_percent_of_core"] = percent;
    }
}
BENCHMARK(BM_IdleWaitFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace ferrow
