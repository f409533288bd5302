// The router on the processing threads: a 100-event group routed to one always-matched
// flusher (handed on by move, no copy) and to three receivers (two copies, one of them
// through a tag condition). Reports the heap allocations per route and per copy.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/AccessLogGroup.h"
#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/route/Router.h"

namespace ferrow {
namespace {

constexpr size_t kGroupEvents = 100;

// 100 access-log events and two tags.
PipelineEventGroup MakeGroup() {
    PipelineEventGroup group = bench::MakeAccessLogGroup(kGroupEvents);
    group.SetTag("env", "prod");
    group.SetTag("host", "web-1");
    return group;
}

// Routes the group once and takes the last receiver's group back, so that one group
// serves every iteration; the copies are dropped with the result.
void RouteOnce(const Router& router, PipelineEventGroup& group) {
    Router::RouteResult result = router.Route(group);
    group = std::move(result.back().second);
    benchmark::DoNotOptimize(result.data());
}

struct RouterSetup {
    explicit RouterSetup(size_t receivers) {
        context.SetConfigName("bench-router");
        // Always-matched flushers, and for three receivers a tag condition last.
        Router::RouteConfig routes;
        if (receivers == 1) {
            routes.emplace_back(0, nullptr);
        } else {
            match["Type"] = "tag";
            match["Key"] = "env";
            match["Value"] = "prod";
            for (size_t i = 0; i + 1 < receivers; ++i) {
                routes.emplace_back(i, nullptr);
            }
            routes.emplace_back(receivers - 1, &match);
        }
        router.Init(routes, context);
    }

    CollectionPipelineContext context;
    Json::Value match;
    Router router;
};

void BM_RouteToReceivers(benchmark::State& state) {
    const size_t receivers = static_cast<size_t>(state.range(0));
    RouterSetup setup(receivers);
    PipelineEventGroup group = MakeGroup();
    RouteOnce(setup.router, group);

    // What a route costs without copies, to tell the copies' share apart.
    RouterSetup single(1);
    constexpr int kBaselineRoutes = 1000;
    uint64_t start = bench::HeapAllocationCount();
    for (int i = 0; i < kBaselineRoutes; ++i) {
        RouteOnce(single.router, group);
    }
    const double movedAllocs = static_cast<double>(bench::HeapAllocationCount() - start) / kBaselineRoutes;

    start = bench::HeapAllocationCount();
    for (auto _ : state) {
        RouteOnce(setup.router, group);
    }
    const double perRoute =
        static_cast<double>(bench::HeapAllocationCount() - start) / static_cast<double>(state.iterations());
    state.counters["allocs/route"] = benchmark::Counter(perRoute);
    if (receivers > 1) {
        state.counters["allocs/copy"] = benchmark::Counter((perRoute - movedAllocs) / static_cast<double>(receivers - 1));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouteToReceivers)->ArgName("receivers")->Arg(1)->Arg(3);

} // namespace
} // namespace ferrow
