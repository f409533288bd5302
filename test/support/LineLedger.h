// Counts the numbered lines of NumberedLogWriter that arrived, from any source (a
// queue consumer, a file, a fake service): per file the numbers received, missing,
// doubled and out of order, and the lines that are not whole numbered lines
// (corrupted, split or spliced). Continuation lines must follow their own record.
// Add may run on one thread while another reads the counts.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "models/StringView.h"
#include "test/support/NumberedLogWriter.h"

namespace ferrow::test {

class LineLedger {
public:
    struct FileCounts {
        uint64_t received = 0;
        uint64_t missing = 0;
        // Missing, but lost by the writer's own rotation method.
        uint64_t lostByRotation = 0;
        uint64_t doubled = 0;
        uint64_t outOfOrder = 0;
        // Generations that never arrived at all (whole rotated files).
        uint64_t generationsMissing = 0;
        // The numbers of those generations, all counted in `missing` as well.
        uint64_t missingInMissingGenerations = 0;
        // Their indexes in the writer's Generations(), oldest first.
        std::vector<size_t> missingGenerationIndexes;
        bool operator==(const FileCounts&) const = default;
    };

    // One line without its line feed.
    void AddLine(StringView line);
    // Lines separated by line feeds; a final line feed is optional.
    void AddText(StringView text);

    uint64_t Received() const;
    uint64_t Corrupted() const;
    // The counts of file `index` of the writer, against what it wrote.
    FileCounts Count(const NumberedLogWriter& writer, size_t index) const;
    // Count(writer, index).missing, walking only from the first number that has not
    // arrived: cheap enough to poll while records arrive.
    uint64_t Missing(const NumberedLogWriter& writer, size_t index) const;
    // How often record `number` of `file` arrived.
    uint32_t Times(StringView file, uint64_t number) const;
    // The first number in [from, end) of `file` that never arrived; `end` when all did.
    // One lock for a whole range: for walking long ranges of a long run.
    uint64_t FirstNotArrived(StringView file, uint64_t from, uint64_t end) const;

private:
    struct PerFile {
        std::vector<uint32_t> seen;
        int64_t last = -1;
        uint64_t outOfOrder = 0;
        uint64_t received = 0;
        // Every number below it arrived; counts only grow, so it only moves up.
        mutable uint64_t arrivedBelow = 0;
    };

    mutable std::mutex mMutex;
    std::map<std::string, PerFile, std::less<>> mFiles;
    std::string mOpenRecord;
    uint64_t mCorrupted = 0;
    uint64_t mReceived = 0;
};

std::ostream& operator<<(std::ostream& out, const LineLedger::FileCounts& counts);

} // namespace ferrow::test
