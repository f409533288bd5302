#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "logger/Logger.h"
#include "logger/RepeatedWarnings.h"

std::shared_ptr<spdlog::logger> sLogger;

namespace ferrow::logdetail {

namespace {

int64_t SteadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Warnings and errors of the main logger whose text (location included) was written
// within the interval: the first goes out, the others are only counted, and the count goes out
// once the interval is over. A text is known by a 64-bit hash in a fixed table of a few
// ways per bucket, so a repeat that is held back costs a hash, a clock read and one
// atomic update, without a lock or an allocation, and a flood of different texts takes
// the ways of texts that did not repeat instead of growing the table. Of a long text
// only the start is kept, for its count line.
class RepeatLimiter {
public:
    RepeatLimiter() : mBuckets(std::make_unique<Bucket[]>(kBuckets)) {}

    // Before the threads that log exist: the clock is read without a lock.
    void Enable(int64_t intervalMs, std::function<int64_t()> clock) {
        mEnabled.store(false, std::memory_order_release);
        mClock = clock ? std::move(clock) : SteadyMilliseconds;
        mIntervalMs.store(intervalMs, std::memory_order_relaxed);
        for (size_t b = 0; b < kBuckets; ++b) {
            std::lock_guard<std::mutex> lock(mBuckets[b].mux);
            for (Way& way : mBuckets[b].ways) {
                Free(way);
                way.state.store(0, std::memory_order_relaxed);
            }
        }
        mNextDueMs.store(kNever, std::memory_order_relaxed);
        mEnabled.store(intervalMs > 0, std::memory_order_release);
    }

    bool Enabled() const { return mEnabled.load(std::memory_order_acquire); }
    int64_t Now() const { return mClock(); }

    // Whether the line is to be written now; counts it otherwise.
    bool Admit(spdlog::logger* logger, int level, const char* file, int line, const std::string& message, int64_t now) {
        const uint64_t hash = HashOf(file, line, message);
        Bucket& bucket = mBuckets[hash % kBuckets];
        const int64_t interval = mIntervalMs.load(std::memory_order_relaxed);
        for (Way& way : bucket.ways) {
            uint64_t state = way.state.load(std::memory_order_acquire);
            while (way.hash.load(std::memory_order_acquire) == hash) {
                if ((state & kChanging) != 0 || now - way.windowStartMs.load(std::memory_order_acquire) >= interval
                    || (state & kRepeatsMask) == kRepeatsMask) {
                    return AdmitLocked(logger, bucket, hash, level, file, line, message, now);
                }
                // Fails when another repeat was counted first (look again) or a writer
                // took the way (its sequence changed: the look finds that out).
                if (way.state.compare_exchange_weak(
                        state, state + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
                    return false;
                }
            }
        }
        return AdmitLocked(logger, bucket, hash, level, file, line, message, now);
    }

    // Writes the counts whose interval has ended; one atomic load when none has.
    void Sweep(spdlog::logger* logger, int64_t now) {
        if (now < mNextDueMs.load(std::memory_order_acquire)) {
            return;
        }
        // Every way still in use notes its next due time again.
        mNextDueMs.store(kNever, std::memory_order_seq_cst);
        const int64_t interval = mIntervalMs.load(std::memory_order_relaxed);
        for (size_t b = 0; b < kBuckets; ++b) {
            Bucket& bucket = mBuckets[b];
            bool due = false;
            for (Way& way : bucket.ways) {
                due = due
                    || (way.hash.load(std::memory_order_acquire) != 0
                        && now - way.windowStartMs.load(std::memory_order_acquire) >= interval);
            }
            if (!due) {
                NoteDueTimes(bucket, interval);
                continue;
            }
            std::lock_guard<std::mutex> lock(bucket.mux);
            for (Way& way : bucket.ways) {
                if (way.hash.load(std::memory_order_relaxed) == 0
                    || now - way.windowStartMs.load(std::memory_order_relaxed) < interval) {
                    continue;
                }
                const uint64_t before = BeginChange(way);
                const uint64_t repeats = before & kRepeatsMask;
                if (repeats == 0) {
                    // Quiet for a whole interval: its next one is a first line again.
                    Free(way);
                } else {
                    WriteCount(logger, way, repeats, now, interval);
                }
                EndChange(way, before, 0, now);
            }
            NoteDueTimes(bucket, interval);
        }
    }

    // Writes every count still open, also of intervals not over yet.
    void Flush(spdlog::logger* logger) {
        const int64_t now = mClock();
        const int64_t interval = mIntervalMs.load(std::memory_order_relaxed);
        for (size_t b = 0; b < kBuckets; ++b) {
            std::lock_guard<std::mutex> lock(mBuckets[b].mux);
            for (Way& way : mBuckets[b].ways) {
                if (way.hash.load(std::memory_order_relaxed) == 0
                    || (way.state.load(std::memory_order_acquire) & kRepeatsMask) == 0) {
                    continue;
                }
                const uint64_t before = BeginChange(way);
                WriteCount(logger, way, before & kRepeatsMask, now, interval);
                EndChange(way, before, 0, now);
                NoteDue(now + interval);
            }
        }
    }

private:
    // Bits 32 and up: a sequence, odd while a writer changes the way; the bits below:
    // the repeats counted in the current interval.
    static constexpr uint64_t kChanging = uint64_t{1} << 32;
    static constexpr uint64_t kRepeatsMask = kChanging - 1;
    static constexpr size_t kBuckets = 256;
    static constexpr size_t kWays = 4;
    static constexpr size_t kKeptTextBytes = 1024;
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

    struct Way {
        std::atomic<uint64_t> state{0};
        std::atomic<uint64_t> hash{0}; // 0: free
        std::atomic<int64_t> windowStartMs{0};
        std::string text; // under the bucket's lock
        int level = 0; // of its lines and its count's, under the bucket's lock
    };
    struct Bucket {
        std::mutex mux; // held by every writer of its ways
        Way ways[kWays];
    };

    // Never 0. Two texts whose 64-bit hashes agree would count as one.
    static uint64_t HashOf(const char* file, int line, const std::string& message) {
        uint64_t hash = std::hash<std::string_view>{}(message);
        hash ^= std::hash<std::string_view>{}(file) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
        hash ^= static_cast<uint64_t>(static_cast<uint32_t>(line)) * 0xff51afd7ed558ccdULL;
        hash ^= hash >> 33;
        hash *= 0xc4ceb9fe1a85ec53ULL;
        hash ^= hash >> 33;
        return hash == 0 ? 1 : hash;
    }

    // The repeats until now; from here the lock-free count refuses the way.
    static uint64_t BeginChange(Way& way) { return way.state.fetch_add(kChanging, std::memory_order_acq_rel); }
    static void EndChange(Way& way, uint64_t before, uint64_t repeats, int64_t windowStartMs) {
        way.windowStartMs.store(windowStartMs, std::memory_order_relaxed);
        way.state.store((before & ~kRepeatsMask) + 2 * kChanging + repeats, std::memory_order_release);
    }
    static void Free(Way& way) {
        way.hash.store(0, std::memory_order_relaxed);
        way.text.clear();
        way.text.shrink_to_fit();
    }

    bool AdmitLocked(spdlog::logger* logger,
                     Bucket& bucket,
                     uint64_t hash,
                     int level,
                     const char* file,
                     int line,
                     const std::string& message,
                     int64_t now) {
        const int64_t interval = mIntervalMs.load(std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(bucket.mux);
        Way* way = nullptr;
        for (Way& candidate : bucket.ways) {
            if (candidate.hash.load(std::memory_order_relaxed) == hash) {
                way = &candidate;
            }
        }
        bool write = false;
        if (way != nullptr) {
            const uint64_t before = BeginChange(*way);
            const uint64_t repeats = before & kRepeatsMask;
            int64_t windowStart = way->windowStartMs.load(std::memory_order_relaxed);
            uint64_t kept = 0;
            if (now - windowStart < interval) {
                // A writer was at the way, or the count is full.
                kept = std::min(repeats + 1, kRepeatsMask);
            } else if (repeats > 0) {
                // Still coming: counted again from the last count on.
                WriteCount(logger, *way, repeats, now, interval);
                windowStart = now;
                kept = 1;
            } else {
                windowStart = now;
                write = true;
            }
            EndChange(*way, before, kept, windowStart);
            NoteDue(windowStart + interval);
            return write;
        }
        way = Victim(bucket);
        const uint64_t before = BeginChange(*way);
        if (way->hash.load(std::memory_order_relaxed) != 0 && (before & kRepeatsMask) > 0) {
            // Its count goes out early, before another text takes its way.
            WriteCount(logger, *way, before & kRepeatsMask, now, interval);
        }
        way->hash.store(hash, std::memory_order_relaxed);
        Keep(way->text, file, line, message);
        way->level = level;
        EndChange(*way, before, 0, now);
        NoteDue(now + interval);
        return true;
    }

    // A free way; else, of those whose text has not repeated, the one written first;
    // else the one whose interval began first.
    static Way* Victim(Bucket& bucket) {
        Way* oldest = nullptr;
        Way* oldestOnce = nullptr;
        for (Way& way : bucket.ways) {
            if (way.hash.load(std::memory_order_relaxed) == 0) {
                return &way;
            }
            const int64_t start = way.windowStartMs.load(std::memory_order_relaxed);
            if (oldest == nullptr || start < oldest->windowStartMs.load(std::memory_order_relaxed)) {
                oldest = &way;
            }
            if ((way.state.load(std::memory_order_relaxed) & kRepeatsMask) == 0
                && (oldestOnce == nullptr || start < oldestOnce->windowStartMs.load(std::memory_order_relaxed))) {
                oldestOnce = &way;
            }
        }
        return oldestOnce != nullptr ? oldestOnce : oldest;
    }

    // "file:line\tmessage" as the line shows it, the message cut at a character
    // boundary after kKeptTextBytes.
    static void Keep(std::string& text, const char* file, int line, const std::string& message) {
        size_t length = message.size();
        if (length > kKeptTextBytes) {
            length = kKeptTextBytes;
            while (length > 0 && (static_cast<unsigned char>(message[length]) & 0xc0) == 0x80) {
                --length;
            }
        }
        text.assign(file).append(":").append(std::to_string(line)).append("\t").append(message, 0, length);
        if (length < message.size()) {
            text.append("...");
        }
    }

    static void WriteCount(spdlog::logger* logger, const Way& way, uint64_t repeats, int64_t now, int64_t interval) {
        const int64_t start = way.windowStartMs.load(std::memory_order_relaxed);
        const int64_t seconds = (std::min(now, start + interval) - start) / 1000;
        logger->log(static_cast<spdlog::level::level_enum>(way.level),
                    "{}\trepeated:{} more times in {} s",
                    way.text,
                    repeats,
                    seconds);
    }

    void NoteDue(int64_t due) {
        int64_t current = mNextDueMs.load(std::memory_order_relaxed);
        while (due < current && !mNextDueMs.compare_exchange_weak(current, due, std::memory_order_seq_cst)) {
        }
    }
    void NoteDueTimes(Bucket& bucket, int64_t interval) {
        for (Way& way : bucket.ways) {
            if (way.hash.load(std::memory_order_acquire) != 0) {
                NoteDue(way.windowStartMs.load(std::memory_order_acquire) + interval);
            }
        }
    }

    std::atomic<bool> mEnabled{false};
    std::atomic<int64_t> mIntervalMs{0};
    std::atomic<int64_t> mNextDueMs{kNever};
    std::function<int64_t()> mClock = SteadyMilliseconds;
    std::unique_ptr<Bucket[]> mBuckets;
};

RepeatLimiter& Repeats() {
    // Never destroyed: threads may log until the process has ended.
    static auto* sLimiter = new RepeatLimiter();
    return *sLimiter;
}

struct WriteFailures {
    std::atomic<uint64_t> lostLines{0};
    std::mutex mutex;
    std::string lastError;
};

WriteFailures& Failures() {
    // Never destroyed, as the limiter.
    static auto* sFailures = new WriteFailures();
    return *sFailures;
}

} // namespace

void RecordLogWriteFailure(uint64_t lines, const std::string& error) {
    WriteFailures& failures = Failures();
    failures.lostLines.fetch_add(lines, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(failures.mutex);
    failures.lastError = error;
}

bool ShouldLog(const spdlog::logger* logger, int level) noexcept {
    return logger != nullptr && logger->should_log(static_cast<spdlog::level::level_enum>(level));
}

void Write(spdlog::logger* logger, int level, const char* file, int line, const std::string& message) noexcept {
    try {
        RepeatLimiter& repeats = Repeats();
        if (repeats.Enabled() && logger == sLogger.get()) {
            const int64_t now = repeats.Now();
            repeats.Sweep(logger, now);
            // Errors are folded too: they reach standard error and the journal for the whole
            // life of the agent. The count line tells how often one came.
            if ((level == kLogWarning || level == kLogError)
                && !repeats.Admit(logger, level, file, line, message, now)) {
                return;
            }
        }
        logger->log(static_cast<spdlog::level::level_enum>(level), "{}:{}\t{}", file, line, message);
    } catch (...) {
        // Logging never fails the caller.
    }
}

} // namespace ferrow::logdetail

namespace ferrow {

LogWriteFailures GetLogWriteFailures() {
    logdetail::WriteFailures& failures = logdetail::Failures();
    LogWriteFailures copy;
    copy.lostLines = failures.lostLines.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(failures.mutex);
    copy.lastError = failures.lastError;
    return copy;
}

void LimitRepeatedWarnings(std::chrono::milliseconds interval, std::function<int64_t()> clockMs) {
    logdetail::Repeats().Enable(interval.count(), std::move(clockMs));
}

void WriteDueRepeatCounts() {
    try {
        if (sLogger && logdetail::Repeats().Enabled()) {
            logdetail::Repeats().Sweep(sLogger.get(), logdetail::Repeats().Now());
        }
    } catch (...) {
    }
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
