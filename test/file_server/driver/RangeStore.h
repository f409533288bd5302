// The records the file reading driver leaves for the crash tests: the ranges its
// stand-in for the log service stored (once per hash key and sequence id), and the
// ranges its readers took again after a restart. Each record is appended in one write
// and a record cut by a kill is not a record: readers of the files take the complete
// ones only. Header-only, shared by the driver and the tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrow::test {

// One range as the sink got it: the file by inode, where the range lies in it, and
// under which key and sequence id it was sent.
struct DriverRange {
    std::string hashKey;
    uint64_t sequenceId = 0;
    uint64_t inode = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string text; // stored ranges only

    bool SameRange(const DriverRange& other) const {
        return hashKey == other.hashKey && sequenceId == other.sequenceId && inode == other.inode
            && offset == other.offset && length == other.length;
    }
};

// "<hash key> <sequence id> <inode> <offset> <length> <text bytes>\n<text>\n"; a
// replay note has no text and ends after its header line.
inline std::string EncodeDriverRange(const DriverRange& range, bool withText) {
    std::string record = range.hashKey + " " + std::to_string(range.sequenceId) + " " + std::to_string(range.inode)
        + " " + std::to_string(range.offset) + " " + std::to_string(range.length);
    if (!withText) {
        return record + "\n";
    }
    record += " " + std::to_string(range.text.size()) + "\n";
    record += range.text;
    record += "\n";
    return record;
}

// The complete records at the front of `bytes`, and how many bytes they take.
inline std::pair<std::vector<DriverRange>, size_t> DecodeDriverRanges(std::string_view bytes, bool withText) {
    std::vector<DriverRange> ranges;
    size_t done = 0;
    while (done < bytes.size()) {
        const size_t lineEnd = bytes.find('\n', done);
        if (lineEnd == std::string_view::npos) {
            break;
        }
        const std::string header(bytes.substr(done, lineEnd - done));
        DriverRange range;
        const size_t space = header.find(' ');
        if (space == std::string::npos) {
            break;
        }
        range.hashKey = header.substr(0, space);
        char* cursor = nullptr;
        const char* numbers = header.c_str() + space + 1;
        range.sequenceId = std::strtoull(numbers, &cursor, 10);
        range.inode = std::strtoull(cursor, &cursor, 10);
        range.offset = std::strtoull(cursor, &cursor, 10);
        range.length = std::strtoull(cursor, &cursor, 10);
        size_t next = lineEnd + 1;
        if (withText) {
            const size_t textSize = std::strtoull(cursor, &cursor, 10);
            if (next + textSize + 1 > bytes.size()) {
                break;
            }
            range.text.assign(bytes.substr(next, textSize));
            next += textSize + 1;
        }
        ranges.push_back(std::move(range));
        done = next;
    }
    return {std::move(ranges), done};
}

} // namespace ferrow::test
