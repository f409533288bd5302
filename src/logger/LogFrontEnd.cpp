#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "logger/LoggerSetup.h"

std::shared_ptr<spdlog::logger> sLogger;

namespace ferrow::logdetail {

namespace {

int64_t SteadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Warnings of the main logger whose whole text (location included) was written within
// the interval: the first goes out, the others are only counted, and the count goes out
// once the interval is over. Holds the texts seen in the last interval.
class RepeatLimiter {
public:
    // Before the threads that log exist: the clock is read without the lock.
    void Enable(int64_t intervalMs, std::function<int64_t()> clock) {
        std::lock_guard<std::mutex> lock(mMux);
        mIntervalMs = intervalMs;
        mClock = clock ? std::move(clock) : SteadyMilliseconds;
        mEntries.clear();
        mNextDueMs.store(kNever, std::memory_order_relaxed);
        mEnabled.store(intervalMs > 0, std::memory_order_release);
    }

    bool Enabled() const { return mEnabled.load(std::memory_order_acquire); }

    // Whether `text` is to be written now; counts it otherwise. Writes the counts of
    // intervals that ended on the way.
    bool Admit(spdlog::logger* logger, const std::string& text) {
        std::lock_guard<std::mutex> lock(mMux);
        const int64_t now = mClock();
        WriteCounts(logger, now, false);
        auto it = mEntries.find(text);
        if (it != mEntries.end()) {
            ++it->second.repeats;
            return false;
        }
        // A flood of distinct texts is written in full rather than tracked without bound.
        if (mEntries.size() < kMaxTracked) {
            mEntries.emplace(text, Entry{now, 0});
            mNextDueMs.store(std::min(mNextDueMs.load(std::memory_order_relaxed), now + mIntervalMs),
                             std::memory_order_relaxed);
        }
        return true;
    }

    // Writes the counts whose interval has ended; one clock read when none has.
    void Sweep(spdlog::logger* logger) {
        if (mClock() < mNextDueMs.load(std::memory_order_relaxed)) {
            return;
        }
        std::lock_guard<std::mutex> lock(mMux);
        WriteCounts(logger, mClock(), false);
    }

    // Writes every count still open, also of intervals not over yet.
    void Flush(spdlog::logger* logger) {
        std::lock_guard<std::mutex> lock(mMux);
        WriteCounts(logger, mClock(), true);
    }

private:
    struct Entry {
        int64_t windowStartMs;
        uint64_t repeats;
    };
    static constexpr size_t kMaxTracked = 1024;
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

    void WriteCounts(spdlog::logger* logger, int64_t now, bool all) {
        int64_t nextDue = kNever;
        for (auto it = mEntries.begin(); it != mEntries.end();) {
            Entry& entry = it->second;
            const int64_t windowEnd = entry.windowStartMs + mIntervalMs;
            if (now < windowEnd && !(all && entry.repeats > 0)) {
                nextDue = std::min(nextDue, windowEnd);
                ++it;
                continue;
            }
            if (entry.repeats == 0) {
                it = mEntries.erase(it);
                continue;
            }
            const int64_t seconds = (std::min(now, windowEnd) - entry.windowStartMs) / 1000;
            logger->log(spdlog::level::warn,
                        "{}\trepeated:{} more times in {} s",
                        it->first,
                        entry.repeats,
                        seconds);
            // The next interval starts now: a text that keeps coming is counted again.
            entry.windowStartMs = now;
            entry.repeats = 0;
            nextDue = std::min(nextDue, now + mIntervalMs);
            ++it;
        }
        mNextDueMs.store(nextDue, std::memory_order_relaxed);
    }

    std::atomic<bool> mEnabled{false};
    std::atomic<int64_t> mNextDueMs{kNever};
    std::mutex mMux;
    int64_t mIntervalMs = 0;
    std::function<int64_t()> mClock = SteadyMilliseconds;
    std::unordered_map<std::string, Entry> mEntries;
};

RepeatLimiter& Repeats() {
    // Never destroyed: threads may log until the process has ended.
    static auto* sLimiter = new RepeatLimiter();
    return *sLimiter;
}

} // namespace

bool ShouldLog(const spdlog::logger* logger, int level) noexcept {
    return logger != nullptr && logger->should_log(static_cast<spdlog::level::level_enum>(level));
}

void Write(spdlog::logger* logger, int level, const char* file, int line, const std::string& message) noexcept {
    try {
        RepeatLimiter& repeats = Repeats();
        if (repeats.Enabled() && logger == sLogger.get()) {
            // Errors stay one line each: some are written once per start of a component,
            // and that count is what tells how often it started.
            if (level == kLogWarning) {
                const std::string text = std::string(file) + ":" + std::to_string(line) + "\t" + message;
                if (repeats.Admit(logger, text)) {
                    logger->log(static_cast<spdlog::level::level_enum>(level), "{}", text);
                }
                return;
            }
            repeats.Sweep(logger);
        }
        logger->log(static_cast<spdlog::level::level_enum>(level), "{}:{}\t{}", file, line, message);
    } catch (...) {
        // Logging never fails the caller.
    }
}

} // namespace ferrow::logdetail

namespace ferrow {

void LimitRepeatedWarnings(std::chrono::milliseconds interval, std::function<int64_t()> clockMs) {
    logdetail::Repeats().Enable(interval.count(), std::move(clockMs));
}

void FlushRepeatedWarnings() {
    try {
        if (sLogger && logdetail::Repeats().Enabled()) {
            logdetail::Repeats().Flush(sLogger.get());
        }
    } catch (...) {
    }
}

} // namespace ferrow
