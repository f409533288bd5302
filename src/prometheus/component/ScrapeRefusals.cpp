/*
 * Thins out repeated warnings about refused scrapes by folding them in a process-wide map keyed by
 * target and cause. A call adds its count to the entry and logs the sum only if the entry is new
 * or its last line is at least a minute old. One mutex guards the map, and the logging happens
 * after it is released.
 */
#include "prometheus/component/ScrapeRefusals.h"

#include <mutex>
#include <unordered_map>

#include "logger/Logger.h"
#include "prometheus/PromClock.h"

namespace ferrow::prom {

namespace {

constexpr int64_t kFoldNs = 60 * kNanosPerSecond;
// Past this many targets and causes, those quiet for a fold are forgotten.
constexpr size_t kPruneAbove = 4096;

struct Fold {
    int64_t lastLineNs = 0;
    uint64_t untold = 0;
};

struct Folds {
    std::mutex mutex;
    std::unordered_map<std::string, Fold> byTargetAndCause;
};

// Never destroyed, so threads still reporting while the process exits find it intact.
Folds& GetFolds() {
    static Folds* sFolds = new Folds();
    return *sFolds;
}

} // namespace

void ReportScrapeRefusal(const std::string& target,
                         const char* key,
                         const std::string& value,
                         uint64_t count,
                         const char* countName) {
    const int64_t now = PromSteadyNowNs();
    uint64_t told = 0;
    {
        Folds& folds = GetFolds();
        std::lock_guard<std::mutex> lock(folds.mutex);
        auto& map = folds.byTargetAndCause;
        if (map.size() > kPruneAbove) {
            std::erase_if(map, [now](const auto& entry) { return now - entry.second.lastLineNs >= kFoldNs; });
        }
        auto [it, fresh] = map.try_emplace(target + '\n' + key);
        Fold& fold = it->second;
        // Counts 1, 1, 1, 1 and 1 at 0, 10, 20, 30 and 65 seconds log 1 at once and 4 at the end.
        fold.untold += count;
        if (!fresh && now - fold.lastLineNs < kFoldNs) {
            return;
        }
        fold.lastLineNs = now;
        told = fold.untold;
        fold.untold = 0;
    }
    LOG_WARNING(sLogger, (key, value)("target", target)(countName, told));
}

} // namespace ferrow::prom
