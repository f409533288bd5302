// The device runner's batch from an always-readable device, the memory a queued batch
// holds, and the cost of idle readers.
#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "file_server/reader/LogBuffer.h"
#include "jex/server/device/DeviceInputRunner.h"
#include "models/PipelineEventGroup.h"
#include "runner/ProcessorRunner.h"
#include "test/support/DeviceFiles.h"

// Two benchmarks call the runner's ReadDeviceFile and GenerateEventGroup directly on /dev/zero,
// one dropping each group and the other pushing groups into a bounded queue to see how resident
// memory grows. The third starts the runner on pseudo-terminals and compares processor time with
// wall time across a sleep. The queue capacity flag is set in main before the benchmarks run,
// because the queue is created inside one of them.
DECLARE_int32(bounded_process_queue_capacity);

namespace ferrow {
namespace {

// The second number in statm is the resident size in pages, so 2560 pages of 4096 bytes give
// 10485760. If the file cannot be read, the result is 0.
int64_t ResidentBytes() {
    std::ifstream in("/proc/self/statm");
    int64_t pages = 0;
    int64_t resident = 0;
    in >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// User plus system time of the whole process, all threads included, since it started; callers
// subtract two readings. 2 s and 1 s with 300000 and 200000 microseconds give 3.5.
double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One pass of a reader thread from /dev/zero: a full block read and its group.
void BM_ReadAndGenerateFromZero(benchmark::State& state) {
    DeviceInputRunner runner;
    DeviceFileReader reader("/dev/zero");
    if (reader.Open() < 0) {
        state.SkipWithError("cannot open /dev/zero");
        return;
    }
    int64_t bytes = 0;
    const uint64_t allocations = bench::HeapAllocationCount();
    for (auto _ : state) {
        // Made anew in each pass, so that whatever a batch allocates is counted for every batch.
        LogBuffer buffer;
        bytes += runner.ReadDeviceFile(reader, buffer);
        PipelineEventGroup group = runner.GenerateEventGroup(buffer);
        benchmark::DoNotOptimize(group);
    }
    state.SetBytesProcessed(bytes);
    state.counters["allocs_per_batch"] = benchmark::Counter(
        static_cast<double>(bench::HeapAllocationCount() - allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ReadAndGenerateFromZero)->Unit(benchmark::kMicrosecond);

// Batches from /dev/zero pushed into a process queue until it refuses: the resident
// memory each queued group holds.
void BM_ResidentBytesPerQueuedGroup(benchmark::State& state) {
    DeviceInputRunner runner;
    DeviceFileReader reader("/dev/zero");
    if (reader.Open() < 0) {
        state.SkipWithError("cannot open /dev/zero");
        return;
    }
    // The replacement returns at once, so waits that ProcessorRunner makes through its sleeper
    // take no time here.
    ProcessorRunner::GetInstance()->SetSleeper([](std::chrono::system_clock::duration) {});
    CollectionPipelineContext context;
    context.SetConfigName("device-bench");
    const QueueKey key = QueueKeyManager::GetInstance()->GetKey("device-bench");
    double perGroup = 0;
    for (auto _ : state) {
        // Created before the first memory reading, so the queue's own setup is not counted as
        // memory of the groups.
        ProcessQueueManager::GetInstance()->CreateOrUpdateBoundedQueue(key, 0, context);
        const int64_t before = ResidentBytes();
        size_t queued = 0;
        while (true) {
            LogBuffer buffer;
            runner.ReadDeviceFile(reader, buffer);
            PipelineEventGroup group = runner.GenerateEventGroup(buffer);
            if (!ProcessorRunner::GetInstance()->PushQueue(key, 0, std::move(group), 1)) {
                // The refused group is left out of `queued`, which counts accepted groups only.
                break;
            }
            ++queued;
        }
        // Measured while the groups still sit in the queue, so it has to precede DeleteQueue.
        // Growth of 26214400 bytes over 50 groups is 524288 each, reported as 0.5 MiB.
        perGroup = static_cast<double>(ResidentBytes() - before) / static_cast<double>(queued);
        state.counters["queued_groups"] = static_cast<double>(queued);
        ProcessQueueManager::GetInstance()->DeleteQueue(key);
    }
    state.counters["rss_MiB_per_group"] = perGroup / (1024.0 * 1024.0);
}
BENCHMARK(BM_ResidentBytesPerQueuedGroup)->Iterations(1)->Unit(benchmark::kMillisecond);

// `range(1)` enabled devices with nothing to read, for `range(0)` seconds: the share of
// one core the process takes (no devices: the baseline of the harness).
void BM_IdleCostOfThreeDevices(benchmark::State& state) {
    // Declared before the runner and therefore destroyed after it, so the terminals stay open for
    // as long as the runner exists.
    std::vector<std::unique_ptr<test::PseudoTerminal>> terminals;
    DeviceInputRunner runner;
    const QueueKey key = QueueKeyManager::GetInstance()->GetKey("device-idle");
    for (int64_t i = 0; i < state.range(1); ++i) {
        terminals.push_back(std::make_unique<test::PseudoTerminal>());
        // The path is tested first, so an empty one is not passed to AddDeviceFile.
        if (terminals.back()->SlavePath().empty() || !runner.AddDeviceFile(terminals.back()->SlavePath())) {
            state.SkipWithError("no pseudo-terminal");
            return;
        }
        runner.StartDeviceFile(terminals.back()->SlavePath(), key, 0);
    }
    // Called once every device has been added and started, and ahead of the timed part, so startup
    // stays out of the first reading.
    runner.Init();
    double share = 0;
    for (auto _ : state) {
        const double cpuBefore = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // 0.03 s of processor time over a 10 s window is a share of 0.003, reported as 0.3
        // percent.
        share = (CpuSeconds() - cpuBefore) / wall;
        state.SetIterationTime(wall);
    }
    runner.Stop();
    state.counters["core_percent"] = share * 100.0;
}
// The first argument is the window in seconds, the second the number of devices. Subtracting the
// result of {10, 0} from that of {10, 3} leaves what the devices add.
BENCHMARK(BM_IdleCostOfThreeDevices)->Args({10, 0})->Args({10, 3})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace ferrow

int main(int argc, char** argv) {
    // A queue deep enough to show the memory per group.
    FLAGS_bounded_process_queue_capacity = 50;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
