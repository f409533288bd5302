// Writes numbered log lines to several files of one directory and rotates them, for
// tests and benchmarks that must show every line collected once: each record is
// "<file> <n> <padding>" (n counting from 0 per file), optionally followed by
// continuation lines " <file> <n> +<k>" that make it a multiline record. Files rotate
// by rename (the next append creates the file anew) or by copytruncate, and the writer
// remembers what each rotation may lose by its own method, so LineLedger can tell such
// losses from faults. One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ferrow::test {

class NumberedLogWriter {
public:
    struct Generation {
        // Numbers [first, end) went to this generation of the file.
        uint64_t first = 0;
        uint64_t end = 0;
        // Where it lives after its rotation; empty for the current one.
        std::string rotatedName;
    };

    // `files` are names inside `dir`; `continuationLines` makes each record that many
    // lines longer.
    NumberedLogWriter(std::string dir, std::vector<std::string> files, size_t padding = 32, size_t continuationLines = 0);
    ~NumberedLogWriter();
    NumberedLogWriter(const NumberedLogWriter&) = delete;
    NumberedLogWriter& operator=(const NumberedLogWriter&) = delete;

    // Appends `count` records to file `index` in one write.
    void Append(size_t index, size_t count = 1);
    // Renames the file to `rotatedName`; the next append creates it again.
    void RotateByRename(size_t index, const std::string& rotatedName);
    // Copies the file to `rotatedName`, runs `between` (which may append), then
    // truncates the file to 0: the records appended in between are lost by the method.
    void RotateByCopyTruncate(size_t index, const std::string& rotatedName, const std::function<void()>& between = {});

    const std::string& Name(size_t index) const { return mFiles[index].name; }
    std::string Path(size_t index) const { return mDir + "/" + mFiles[index].name; }
    uint64_t Written(size_t index) const { return mFiles[index].next; }
    const std::vector<Generation>& Generations(size_t index) const { return mFiles[index].generations; }
    // Numbers the file's copytruncate rotations lost by their method.
    const std::set<uint64_t>& LostByRotation(size_t index) const { return mFiles[index].lostByRotation; }
    // One record's text, as Append writes it.
    std::string Record(size_t index, uint64_t number) const;

private:
    struct File {
        std::string name;
        int fd = -1;
        uint64_t next = 0;
        std::vector<Generation> generations;
        std::set<uint64_t> lostByRotation;
    };
    void Open(File& file);

    std::string mDir;
    std::vector<File> mFiles;
    std::string mPadding;
    size_t mContinuationLines;
    std::string mScratch;
};

} // namespace ferrow::test
