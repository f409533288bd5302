// Folds log lines that repeat one cause, such as a target that fails at every scrape
// or a thousand targets refused for the same reason: the first line of a cause is
// written at once, the ones after it within the period are only counted, and their
// count (with the first example among them) is written once the period has passed, at
// the next Note or Flush. A cause quiet for a whole period is forgotten, so its next
// line is written at once again. Lines are written outside the fold's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ferrow {

template <typename Example>
class LogFold {
public:
    // Writes one line: the cause, an example of it and how many times it occurred.
    using Writer = std::function<void(const std::string& cause, const Example& example, uint64_t count)>;

    LogFold(int64_t periodNs, Writer writer) : mPeriodNs(periodNs), mWriter(std::move(writer)) {}

    // `count` occurrences of `cause` at `nowNs` (a steady clock).
    void Note(const std::string& cause, const Example& example, uint64_t count, int64_t nowNs) {
        std::vector<Due> due;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            auto [it, added] = mEntries.try_emplace(cause);
            Entry& entry = it->second;
            if (added || nowNs - entry.lastLineNs >= mPeriodNs) {
                due.push_back({cause, example, entry.pending + count});
                entry.pending = 0;
                entry.lastLineNs = nowNs;
            } else {
                if (entry.pending == 0) {
                    entry.example = example;
                }
                entry.pending += count;
            }
            CollectDue(nowNs, due);
        }
        Write(due);
    }

    // Writes the counts whose period has passed.
    void Flush(int64_t nowNs) {
        std::vector<Due> due;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            CollectDue(nowNs, due);
        }
        Write(due);
    }

private:
    struct Entry {
        int64_t lastLineNs = 0;
        uint64_t pending = 0;
        Example example{};
    };
    struct Due {
        std::string cause;
        Example example;
        uint64_t count;
    };

    void CollectDue(int64_t nowNs, std::vector<Due>& due) {
        for (auto it = mEntries.begin(); it != mEntries.end();) {
            Entry& entry = it->second;
            if (nowNs - entry.lastLineNs < mPeriodNs) {
                ++it;
            } else if (entry.pending > 0) {
                due.push_back({it->first, std::move(entry.example), entry.pending});
                entry.pending = 0;
                entry.lastLineNs = nowNs;
                ++it;
            } else {
                it = mEntries.erase(it);
            }
        }
    }
    void Write(const std::vector<Due>& due) const {
        for (const Due& line : due) {
            mWriter(line.cause, line.example, line.count);
        }
    }

    const int64_t mPeriodNs;
    const Writer mWriter;
    std::mutex mMutex;
    std::map<std::string, Entry> mEntries;
};

} // namespace ferrow
