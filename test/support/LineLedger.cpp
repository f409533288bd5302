/*
 * Turns numbered log lines into arrival counts per file and compares them with what a
 * NumberedLogWriter reports as written. AddText cuts text into lines for AddLine, which parses
 * file and number and counts the arrival in a table indexed by that number. Count and Missing walk
 * the written numbers against this table. One mutex guards the tables and totals; AddText takes it
 * anew for each line, so a reader can see a text half counted.
 */
#include "test/support/LineLedger.h"

#include <algorithm>
#include <charconv>
#include <ostream>

namespace ferrow::test {

namespace {

// "<file> <n> ..." split into file and number; false when the line is not of that form.
bool Parse(StringView line, StringView& file, uint64_t& number) {
    const size_t space = line.find(' ');
    if (space == StringView::npos || space == 0) {
        return false;
    }
    file = line.substr(0, space);
    const char* begin = line.data() + space + 1;
    const char* end = line.data() + line.size();
    const auto [ptr, error] = std::from_chars(begin, end, number);
    // A space must follow the number, so a line cut inside or right after it is rejected: "app.log
    // 12 x" gives "app.log" and 12, but "app.log 12" fails because ptr reaches the end.
    return error == std::errc() && ptr != begin && ptr != end && *ptr == ' ';
}

} // namespace

void LineLedger::AddLine(StringView line) {
    std::lock_guard<std::mutex> lock(mMutex);
    StringView file;
    uint64_t number = 0;
    // The line repeats file and number after its leading space: after "app.log 12 x", " app.log 12
    // y" matches and " app.log 13 y" is corrupted. Neither adds to the received counts.
    if (!line.empty() && line[0] == ' ') {
        // A continuation line belongs to the record before it.
        if (!Parse(line.substr(1), file, number)
            || mOpenRecord != std::string(file.data(), file.size()) + " " + std::to_string(number)) {
            ++mCorrupted;
        }
        return;
    }
    if (!Parse(line, file, number)) {
        ++mCorrupted;
        // With no open record, continuation lines that follow a corrupted line count as corrupted
        // too.
        mOpenRecord.clear();
        return;
    }
    mOpenRecord = std::string(file.data(), file.size()) + " " + std::to_string(number);
    auto found = mFiles.find(file);
    if (found == mFiles.end()) {
        found = mFiles.emplace(std::string(file.data(), file.size()), PerFile{}).first;
    }
    PerFile& perFile = found->second;
    // The table grows to the highest number seen: a first line with number 5 makes six entries,
    // five of them zero.
    if (perFile.seen.size() <= number) {
        perFile.seen.resize(number + 1, 0);
    }
    ++perFile.seen[number];
    // Compares with the line just before, not with the highest so far: 0, 3, 1, 2 counts one out
    // of order, the 1. A repeated number does not count here.
    if (static_cast<int64_t>(number) < perFile.last) {
        ++perFile.outOfOrder;
    }
    perFile.last = static_cast<int64_t>(number);
    ++perFile.received;
    ++mReceived;
}

void LineLedger::AddText(StringView text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == StringView::npos) {
            end = text.size();
        }
        // An empty line between two line feeds counts as corrupted; a final line feed adds no
        // extra line.
        AddLine(text.substr(start, end - start));
        start = end + 1;
    }
}

uint64_t LineLedger::Received() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceived;
}

uint32_t LineLedger::Times(StringView file, uint64_t number) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mFiles.find(file);
    if (found == mFiles.end() || number >= found->second.seen.size()) {
        return 0;
    }
    return found->second.seen[number];
}

uint64_t LineLedger::FirstNotArrived(StringView file, uint64_t from, uint64_t end) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mFiles.find(file);
    if (found == mFiles.end()) {
        return std::min(from, end);
    }
    const std::vector<uint32_t>& seen = found->second.seen;
    uint64_t n = from;
    while (n < end && n < seen.size() && seen[n] != 0) {
        ++n;
    }
    return std::min(n, end);
}

uint64_t LineLedger::Corrupted() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCorrupted;
}

LineLedger::FileCounts LineLedger::Count(const NumberedLogWriter& writer, size_t index) const {
    std::lock_guard<std::mutex> lock(mMutex);
    FileCounts counts;
    // A file without any line is counted against this empty record, so what it wrote comes out as
    // missing or lost by rotation.
    static const PerFile kNone;
    auto found = mFiles.find(writer.Name(index));
    const PerFile& perFile = found == mFiles.end() ? kNone : found->second;
    const std::set<uint64_t>& lost = writer.LostByRotation(index);
    auto seen = [&perFile](uint64_t n) { return n < perFile.seen.size() ? perFile.seen[n] : 0U; };
    for (uint64_t n = 0; n < writer.Written(index); ++n) {
        const uint32_t times = seen(n);
        if (times == 0) {
            ++(lost.count(n) != 0 ? counts.lostByRotation : counts.missing);
        } else if (times > 1) {
            // Counts the extra copies: a record that arrived three times adds 2.
            counts.doubled += times - 1;
        }
    }
    const std::vector<NumberedLogWriter::Generation>& generations = writer.Generations(index);
    for (size_t g = 0; g < generations.size(); ++g) {
        const NumberedLogWriter::Generation& generation = generations[g];
        bool any = false;
        for (uint64_t n = generation.first; n < generation.end && !any; ++n) {
            any = seen(n) != 0;
        }
        // An empty generation leaves `any` false as well, so the range check keeps it from
        // counting as missing.
        if (generation.first < generation.end && !any) {
            ++counts.generationsMissing;
            counts.missingInMissingGenerations += generation.end - generation.first;
            counts.missingGenerationIndexes.push_back(g);
        }
    }
    counts.received = perFile.received;
    counts.outOfOrder = perFile.outOfOrder;
    return counts;
}

uint64_t LineLedger::Missing(const NumberedLogWriter& writer, size_t index) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mFiles.find(writer.Name(index));
    if (found == mFiles.end()) {
        return writer.Written(index) - writer.LostByRotation(index).size();
    }
    const PerFile& perFile = found->second;
    // Skips what has arrived since the last call, so polling does not rescan it. It stops at the
    // first gap, even one lost by rotation, which is why the walk below still asks the lost set.
    while (perFile.arrivedBelow < perFile.seen.size() && perFile.seen[perFile.arrivedBelow] != 0) {
        ++perFile.arrivedBelow;
    }
    const std::set<uint64_t>& lost = writer.LostByRotation(index);
    uint64_t missing = 0;
    for (uint64_t n = perFile.arrivedBelow; n < writer.Written(index); ++n) {
        const bool arrived = n < perFile.seen.size() && perFile.seen[n] != 0;
        missing += !arrived && lost.count(n) == 0 ? 1 : 0;
    }
    return missing;
}

std::ostream& operator<<(std::ostream& out, const LineLedger::FileCounts& counts) {
    out << "received " << counts.received << ", missing " << counts.missing << ", lost by rotation "
        << counts.lostByRotation << ", doubled " << counts.doubled << ", out of order " << counts.outOfOrder
        << ", whole generations missing " << counts.generationsMissing;
    if (!counts.missingGenerationIndexes.empty()) {
        out << " (";
        for (size_t i = 0; i < counts.missingGenerationIndexes.size(); ++i) {
            out << (i == 0 ? "" : ", ") << counts.missingGenerationIndexes[i];
        }
        out << ")";
    }
    return out;
}

} // namespace ferrow::test
