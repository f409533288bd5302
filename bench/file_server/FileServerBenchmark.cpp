// Matching a file to its configuration: the discovery options' IsMatch and the config
// manager's best match with its cache, hit and miss, and what a cache entry costs.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/JsonUtil.h"
#include "file_server/ConfigManager.h"
#include "file_server/FileDiscoveryOptions.h"
#include "file_server/FileServer.h"

#ifdef QUENLO_BENCH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace ferrow {
namespace {

// Times the matching of a path on two levels: against one options object, and through the config
// manager's search over 500 registered configurations. Each options object is built from a JSON
// text and, for the search, registered with the file server singleton by raw pointer. The search
// benchmarks share one registry, built at first use and kept to the end of the process, so its
// set-up stays out of their loops. Allocation figures are differences of one running counter, so
// whatever must not count has to happen before its first reading.
Json::Value Params(const std::string& text) {
    Json::Value value;
    std::string error;
    ParseJsonString(text, value, error);
    return value;
}

std::unique_ptr<FileDiscoveryOptions> MakeOptions(const std::string& params) {
    // Handed to every options object made here. Its construction ends before that of the static
    // registry, whose constructor calls this function, so it is destroyed after the options the
    // registry holds.
    static CollectionPipelineContext sContext;
    auto options = std::make_unique<FileDiscoveryOptions>();
    options->Init(Params(params), sContext, "input_file");
    return options;
}

void BM_IsMatch_NameFailsThePattern(benchmark::State& state) {
    auto options = MakeOptions(R"({"FilePaths":["/var/log/**/*.log"],"MaxDirSearchDepth":2})");
    // Two levels below /var/log, which the depth of 2 still admits, so only the name's extension
    // rules the file out.
    const std::string dir = "/var/log/app/web";
    const std::string name = "access.txt";
    for (auto _ : state) {
        benchmark::DoNotOptimize(options->IsMatch(dir, name));
    }
}
BENCHMARK(BM_IsMatch_NameFailsThePattern);

void BM_IsMatch_PlainAtDepth2(benchmark::State& state) {
    auto options = MakeOptions(R"({"FilePaths":["/var/log/**/*.log"],"MaxDirSearchDepth":2})");
    // app/web uses up exactly the two levels MaxDirSearchDepth allows; one more directory would
    // turn this into a miss.
    const std::string dir = "/var/log/app/web";
    const std::string name = "access.log";
    for (auto _ : state) {
        benchmark::DoNotOptimize(options->IsMatch(dir, name));
    }
}
BENCHMARK(BM_IsMatch_PlainAtDepth2);

void BM_IsMatch_WildcardWithSixBlacklistEntries(benchmark::State& state) {
    auto options = MakeOptions(R"({"FilePaths":["/var/*/app/**/*.log"],"MaxDirSearchDepth":3,)"
                               R"("ExcludeDirs":["/var/tmp","/var/*/app/cache","/var/**/secret"],)"
                               R"("ExcludeFilePaths":["/var/*/app/x/*.gz.log","/var/**/old.log"],)"
                               R"("ExcludeFiles":["*.bak"]})");
    // The first * takes srv and ** takes web/2024, two of three allowed levels. None of the three
    // directory, two path and one name exclusions applies, so no exclusion can settle the answer
    // early.
    const std::string dir = "/var/srv/app/web/2024";
    const std::string name = "access.log";
    uint64_t allocations = bench::HeapAllocationCount();
    bool matched = false;
    for (auto _ : state) {
        matched = options->IsMatch(dir, name);
        benchmark::DoNotOptimize(matched);
    }
    allocations = bench::HeapAllocationCount() - allocations;
    state.counters["allocs_per_call"] = benchmark::Counter(
        static_cast<double>(allocations) / static_cast<double>(state.iterations()));
    // Guards the figure: a changed pattern that no longer matches would otherwise report the cost
    // of a rejection as that of a full match.
    if (!matched) {
        state.SkipWithError("the file does not match");
    }
}
BENCHMARK(BM_IsMatch_WildcardWithSixBlacklistEntries);

// 500 registered configurations, each with its own directory below /data, plus the
// query files that hit them.
struct Registry {
    Registry() {
        for (int i = 0; i < 500; ++i) {
            auto context = std::make_unique<CollectionPipelineContext>();
            context->SetConfigName("config-" + std::to_string(i));
            context->SetCreateTime(i);
            auto options = MakeOptions(R"({"FilePaths":["/data/service-)" + std::to_string(i)
                                       + R"(/logs/**/*.log"],"MaxDirSearchDepth":2})");
            // The file server gets plain pointers. Moving the unique_ptrs into the vectors below
            // leaves the objects at their addresses, so the pointers stay valid as long as the
            // registry lives.
            FileServer::GetInstance()->AddFileDiscoveryConfig(context->GetConfigName(), options.get(), context.get());
            contexts.push_back(std::move(context));
            optionsList.push_back(std::move(options));
        }
        for (int i = 0; i < 256; ++i) {
            // 7 and 500 share no factor, so the 256 directories are all different: i = 71 gives
            // service-497, i = 72 wraps to service-4. Entry i of dirs belongs with entry i of
            // names.
            dirs.push_back("/data/service-" + std::to_string(i * 7 % 500) + "/logs/app");
            names.push_back("access-" + std::to_string(i) + ".log");
        }
    }
    std::vector<std::unique_ptr<CollectionPipelineContext>> contexts;
    std::vector<std::unique_ptr<FileDiscoveryOptions>> optionsList;
    std::vector<std::string> dirs;
    std::vector<std::string> names;
};

Registry& SharedRegistry() {
    // Initialisation of a local static is thread-safe, which the three-thread run relies on: its
    // threads may all get here at once.
    static Registry sRegistry;
    return sRegistry;
}

void BM_FindBestMatch_CacheHit(benchmark::State& state) {
    Registry& registry = SharedRegistry();
    ConfigManager* manager = ConfigManager::GetInstance();
    // One thread fills the cache for all. The library holds the threads at the start of the timed
    // loop until each has arrived, so no timed lookup runs before the 256 entries were asked for.
    if (state.thread_index() == 0) {
        for (size_t i = 0; i < registry.dirs.size(); ++i) {
            manager->FindBestMatch(registry.dirs[i], registry.names[i]);
        }
    }
    // Starts the threads at entries 0, 31 and 62, so they don't begin on the same key.
    size_t i = static_cast<size_t>(state.thread_index()) * 31;
    const size_t count = registry.dirs.size();
    const uint64_t allocations = bench::HeapAllocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager->FindBestMatch(registry.dirs[i % count], registry.names[i % count]));
        ++i;
    }
    // Process-wide count over all threads, divided by all threads' iterations.
    state.counters["allocs_per_hit"] = benchmark::Counter(
        static_cast<double>(bench::HeapAllocationCount() - allocations) / static_cast<double>(state.iterations()),
        benchmark::Counter::kAvgThreads);
    state.counters["lookups_per_s_per_thread"]
        = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_FindBestMatch_CacheHit)->Threads(1)->Threads(3)->UseRealTime();

void BM_FindBestMatch_Miss(benchmark::State& state) {
    Registry& registry = SharedRegistry();
    // A manager of its own, so the entries the hit benchmark left in the singleton play no part
    // here.
    ConfigManager manager;
    size_t i = 0;
    std::string name;
    for (auto _ : state) {
        // A name never asked before: the walk over all 500 configurations.
        name = "miss-" + std::to_string(i);
        benchmark::DoNotOptimize(manager.FindBestMatch(registry.dirs[i % registry.dirs.size()], name));
        // Bounds what the endless new names can pile up. No name is asked twice, so clearing costs
        // no hit, and its time is spread over 100000 lookups.
        if (++i % 100000 == 0) {
            manager.ClearAllMatchCaches();
        }
    }
}
BENCHMARK(BM_FindBestMatch_Miss);

void BM_FindBestMatch_MemoryPerEntry(benchmark::State& state) {
    // Called for its effect alone: the 500 configurations must be registered before the counters
    // are read.
    SharedRegistry();
    constexpr int kEntries = 100000;
    // A typical key: a 29-byte directory and a 16-byte name, made before measuring.
    const std::string dir = "/data/service-1/logs/app/2024";
    std::vector<std::string> names;
    for (int i = 0; i < kEntries; ++i) {
        // Starting at 100000000 keeps every number at nine digits, so all keys have the same
        // length.
        names.push_back("access-" + std::to_string(100000000 + i));
    }
    for (auto _ : state) {
        ConfigManager manager;
        const uint64_t allocations = bench::HeapAllocationCount();
#ifdef QUENLO_BENCH_TCMALLOC
        size_t before = 0;
        // Read once the manager exists, so its own footprint is left out and only growth during
        // the lookups counts.
        MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &before);
#endif
        for (const std::string& name : names) {
            manager.FindBestMatch(dir, name);
        }
#ifdef QUENLO_BENCH_TCMALLOC
        size_t after = 0;
        MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &after);
        state.counters["bytes_per_entry"] = static_cast<double>(after - before) / kEntries;
#endif
        state.counters["allocs_per_entry"]
            = static_cast<double>(bench::HeapAllocationCount() - allocations) / kEntries;
    }
}
// One pass is enough, as the result is a count per entry and not a time.
BENCHMARK(BM_FindBestMatch_MemoryPerEntry)->Iterations(1);

} // namespace
} // namespace ferrow
