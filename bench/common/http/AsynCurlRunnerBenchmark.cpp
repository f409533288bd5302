#include <benchmark/benchmark.h>

#include "common/http/AsynCurlRunner.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/RecordingAsynRequest.h"

namespace ferrow {

// Requests per second carried by the runner thread against a loopback server (small
// answers, connections reused): the runner's own overhead, not the network's.
static void BM_AsynCurlRunnerThroughput(benchmark::State& state) {
    test::LoopbackHttpServer server;
    server.SetDefaultReply(test::HttpReply(200, {}, "ok"));
    AsynCurlRunner* runner = AsynCurlRunner::GetInstance();
    runner->Init();
    const int batch = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto log = std::make_shared<test::CompletionLog>();
        for (int i = 0; i < batch; ++i) {
            runner->AddRequest(std::make_unique<test::RecordingAsynRequest>(log, i, server.Port(),
                                                                            test::RecordingAsynRequest::Options()));
        }
        if (!log->WaitFor(batch, std::chrono::minutes(2))) {
            state.SkipWithError("requests did not complete");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    runner->Stop();
}
BENCHMARK(BM_AsynCurlRunnerThroughput)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace ferrow
