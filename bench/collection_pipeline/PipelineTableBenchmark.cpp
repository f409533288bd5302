// The running-pipeline table under its real load: lookups by name from the processing
// threads (and the queues) while the configuration side replaces the pipeline every
// 10 ms. Reports lookups per second and how long the writer waited for each
// replacement, which must stay short however many readers there are.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "test/support/RunningPipelines.h"

namespace ferrow {
namespace {

// Replaces the pipeline "p" every 10 ms until stopped, timing each replacement.
class Replacer {
public:
    Replacer() {
        mRunning.Set("p", std::make_shared<CollectionPipeline>());
        mThread = std::thread([this] { Run(); });
    }
    ~Replacer() { Stop(); }

    void Stop() {
        mStop.store(true);
        if (mThread.joinable()) {
            mThread.join();
        }
    }

    size_t Replacements() const { return mWaitsUs.size(); }
    // The share-th fraction of the waits, in microseconds: 0.5 the median, 1 the longest.
    double WaitUs(double share) {
        if (mWaitsUs.empty()) {
            return 0;
        }
        std::sort(mWaitsUs.begin(), mWaitsUs.end());
        return mWaitsUs[static_cast<size_t>(share * static_cast<double>(mWaitsUs.size() - 1))];
    }
    double MeanWaitUs() const {
        return mWaitsUs.empty() ? 0 : std::accumulate(mWaitsUs.begin(), mWaitsUs.end(), 0.0) / mWaitsUs.size();
    }

private:
    void Run() {
        while (!mStop.load()) {
            auto successor = std::make_shared<CollectionPipeline>();
            // Held across the change, so that the replaced pipeline is not destroyed
            // inside the timed part.
            std::shared_ptr<CollectionPipeline> previous = CollectionPipelineManager::GetInstance()->FindConfigByName("p");
            const auto before = std::chrono::steady_clock::now();
            mRunning.Set("p", std::move(successor));
            const double waitUs =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count();
            previous.reset();
            mWaitsUs.push_back(waitUs);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    test::RunningPipelines mRunning;
    std::atomic<bool> mStop{false};
    std::thread mThread;
    // Written by the writer only, read after Stop.
    std::vector<double> mWaitsUs;
};

std::unique_ptr<Replacer> sReplacer;

void BM_FindConfigByNameWhileReplaced(benchmark::State& state) {
    if (state.thread_index() == 0) {
        sReplacer = std::make_unique<Replacer>();
    }
    CollectionPipelineManager* manager = CollectionPipelineManager::GetInstance();
    const std::string name = "p";
    for (auto _ : state) {
        std::shared_ptr<CollectionPipeline> pipeline = manager->FindConfigByName(name);
        benchmark::DoNotOptimize(pipeline.get());
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // Every reader has left the timed loop by now.
        sReplacer->Stop();
        state.counters["replacements"] = static_cast<double>(sReplacer->Replacements());
        state.counters["writer_wait_mean_us"] = sReplacer->MeanWaitUs();
        state.counters["writer_wait_p50_us"] = sReplacer->WaitUs(0.5);
        state.counters["writer_wait_max_us"] = sReplacer->WaitUs(1);
        sReplacer.reset();
    }
}
BENCHMARK(BM_FindConfigByNameWhileReplaced)->Threads(1)->Threads(4)->Threads(8)->UseRealTime()->MinTime(2.0);

} // namespace
} // namespace ferrow
