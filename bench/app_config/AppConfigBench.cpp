// Taking the file tags, as the tag processor does once per event group, from one and
// from several processing threads.
#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <unistd.h>

#include <fstream>

#include "app_config/AppConfig.h"

namespace {

void BM_GetFileTags(benchmark::State& state) {
    ferrow::AppConfig* config = ferrow::AppConfig::GetInstance();
    if (state.thread_index() == 0) {
        static const std::string sPath = "/tmp/quenlo-bench-tags-" + std::to_string(getpid()) + ".json";
        std::ofstream(sPath) << R"({"env": "prod", "zone": "a", "cluster": "c1"})";
        FLAGS_ferrow_mode = true;
        FLAGS_CORVEX_LOG_FILE_TAGS = sPath;
        config->UpdateFileTags();
        unlink(sPath.c_str());
    }
    size_t bytes = 0;
    for (auto _ : state) {
        std::shared_ptr<const ferrow::LogTagList> tags = config->GetFileTags();
        bytes += tags->size();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_GetFileTags)->Threads(1)->Threads(4)->UseRealTime();

} // namespace
