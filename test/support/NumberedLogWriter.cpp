/*
 * Writes numbered records to a set of log files and keeps account of which numbers each generation
 * of a file holds. Append hands out the numbers, and either rotation ends the current generation,
 * notes its new name and starts another. Numbering runs on across rotations, so a record's number
 * stays distinct within its file name. Failed file operations that would upset this account throw
 * std::runtime_error.
 */
#include "test/support/NumberedLogWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace ferrow::test {

NumberedLogWriter::NumberedLogWriter(std::string dir,
                                     std::vector<std::string> files,
                                     size_t padding,
                                     size_t continuationLines)
    : mDir(std::move(dir)), mPadding(padding, 'x'), mContinuationLines(continuationLines) {
    for (std::string& name : files) {
        File file;
        file.name = std::move(name);
        // Append and both rotations use generations.back(), so a file needs one generation from
        // the start.
        file.generations.push_back({});
        mFiles.push_back(std::move(file));
    }
}

NumberedLogWriter::~NumberedLogWriter() {
    for (File& file : mFiles) {
        if (file.fd >= 0) {
            close(file.fd);
        }
    }
}

void NumberedLogWriter::Open(File& file) {
    if (file.fd < 0) {
        // With O_APPEND each write goes to the current end of the file, so after a truncation the
        // next record lands at offset 0 and leaves no hole.
        file.fd = open((mDir + "/" + file.name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (file.fd < 0) {
            throw std::runtime_error("cannot open " + file.name);
        }
    }
}

// With name a.log, number 7, padding 3 and one continuation line this gives "a.log 7 xxx" and then
// " a.log 7 +1"; the leading space sets continuation lines apart.
std::string NumberedLogWriter::Record(size_t index, uint64_t number) const {
    const std::string& name = mFiles[index].name;
    std::string text = name + " " + std::to_string(number) + " " + mPadding + "\n";
    for (size_t k = 1; k <= mContinuationLines; ++k) {
        text += " " + name + " " + std::to_string(number) + " +" + std::to_string(k) + "\n";
    }
    return text;
}

void NumberedLogWriter::Append(size_t index, size_t count) {
    File& file = mFiles[index];
    Open(file);
    mScratch.clear();
    for (size_t i = 0; i < count; ++i) {
        mScratch += Record(index, file.next++);
    }
    // write may take fewer bytes than asked, so each round resumes after those already written.
    for (size_t done = 0; done < mScratch.size();) {
        const ssize_t n = write(file.fd, mScratch.data() + done, mScratch.size() - done);
        if (n <= 0) {
            throw std::runtime_error("cannot write " + file.name);
        }
        done += static_cast<size_t>(n);
    }
    file.generations.back().end = file.next;
}

void NumberedLogWriter::RotateByRename(size_t index, const std::string& rotatedName) {
    File& file = mFiles[index];
    // An open descriptor would follow the renamed file; closing it makes the next Append create a
    // new file under the old name.
    if (file.fd >= 0) {
        close(file.fd);
        file.fd = -1;
    }
    if (std::rename((mDir + "/" + file.name).c_str(), (mDir + "/" + rotatedName).c_str()) != 0) {
        throw std::runtime_error("cannot rename " + file.name);
    }
    file.generations.back().rotatedName = rotatedName;
    file.generations.push_back({file.next, file.next, ""});
}

void NumberedLogWriter::RotateByCopyTruncate(size_t index,
                                             const std::string& rotatedName,
                                             const std::function<void()>& between) {
    File& file = mFiles[index];
    Open(file);
    const std::string source = mDir + "/" + file.name;
    const std::string target = mDir + "/" + rotatedName;
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) {
        throw std::runtime_error("cannot copy " + file.name);
    }
    char buffer[65536];
    for (ssize_t n; (n = read(in, buffer, sizeof(buffer))) > 0;) {
        if (write(out, buffer, static_cast<size_t>(n)) != n) {
            throw std::runtime_error("cannot copy " + file.name);
        }
    }
    close(in);
    close(out);
    // Taken before the callback, which may append records that the finished copy does not hold.
    const uint64_t copiedEnd = file.next;
    if (between) {
        between();
    }
    // If the copy ended at 10 and the callback appended three records, 10, 11 and 12 are lost to
    // the truncation; the old generation ends at 10 and the new one starts at 13.
    for (uint64_t n = copiedEnd; n < file.next; ++n) {
        file.lostByRotation.insert(n);
    }
    if (ftruncate(file.fd, 0) != 0) {
        throw std::runtime_error("cannot truncate " + file.name);
    }
    file.generations.back().end = copiedEnd;
    file.generations.back().rotatedName = rotatedName;
    file.generations.push_back({file.next, file.next, ""});
}

} // namespace ferrow::test
