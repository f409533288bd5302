// Readers over real files in a temporary directory, with the file-server clock faked,
// a pipeline context that labels logs and alarms, the reader's option objects and a
// checkpoint store held in a map.
#pragma once

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "file_server/FileServerClock.h"
#include "file_server/FileTagOptions.h"
#include "file_server/MultilineOptions.h"
#include "file_server/reader/FileReaderOptions.h"
#include "file_server/reader/LogFileReader.h"
#include "file_server/reader/ReaderCheckpointStore.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FakeClock.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow::test {

constexpr int64_t kReaderStartSec = 1800000000;

class MemoryReaderCheckpointStore : public ReaderCheckpointStore {
public:
    using Key = std::tuple<uint64_t, uint64_t, std::string>;

    bool GetCheckPoint(const DevInode& devInode, const std::string& configName, ReaderCheckpoint& checkpoint) override {
        auto found = mRecords.find(Key(devInode.dev, devInode.inode, configName));
        if (found == mRecords.end()) {
            return false;
        }
        checkpoint = found->second;
        return true;
    }
    void AddCheckPoint(const ReaderCheckpointView& checkpoint) override {
        Key key(checkpoint.mDevInode.dev, checkpoint.mDevInode.inode, std::string(checkpoint.mConfigName));
        mRecords[key] = ReaderCheckpoint(checkpoint);
    }
    void DeleteCheckPoint(const DevInode& devInode, const std::string& configName) override {
        mRecords.erase(Key(devInode.dev, devInode.inode, configName));
    }
    void RequestDump() override { ++mDumpRequests; }
    bool TakeNameHeldByOtherFiles(const std::string& configName,
                                  const std::string& fileName,
                                  const DevInode& devInode) override {
        auto found = mLoadedNames.find({configName, fileName});
        if (found == mLoadedNames.end() || found->second == devInode.inode) {
            return false;
        }
        mLoadedNames.erase(found);
        return true;
    }

    std::map<Key, ReaderCheckpoint> mRecords;
    size_t mDumpRequests = 0;
    // (configuration, queue name) -> the inode a loaded checkpoint had there.
    std::map<std::pair<std::string, std::string>, uint64_t> mLoadedNames;
};

class ReaderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        SetFileServerClockForTest(mClock.AsFunction());
        SetReaderCheckpointStore(&mStore);
        LogFileReader::sOpenedFileCount = 0;
        // A case that sets the read buffer size leaves it set for the whole process.
        LogFileReader::sReadBufferSize = LogFileReader::kDefaultReadBufferSize;
        // The fake clock starts alike in every case: a refusal of an earlier one would
        // still count as recent.
        LogFileReader::ForgetDescriptorWaits();
        TakeAlarms();
        mContext.SetConfigName("c");
        mContext.SetProjectName("p");
        mContext.SetLogstoreName("l");
        mContext.SetRegion("r");
    }
    void TearDown() override {
        LogFileReader::sReadBufferSize = LogFileReader::kDefaultReadBufferSize;
        SetReaderCheckpointStore(nullptr);
        SetFileServerClockForTest(nullptr);
    }

    FileReaderConfig ReaderConfig() const { return {&mReaderOptions, &mContext}; }
    MultilineConfig Multiline() const { return {&mMultiline, &mContext}; }
    FileTagConfig Tags(bool withTags = true) const { return {withTags ? &mTags : nullptr, &mContext}; }

    // A reader of mTemp's file `name` as the modify handler creates it.
    LogFileReaderPtr Create(const std::string& name,
                            bool fromBeginning = false,
                            FileDiscoveryConfig discovery = {nullptr, nullptr}) {
        return LogFileReader::CreateLogFileReader(mTemp.Path(),
                                                  name,
                                                  GetFileDevInode(mTemp.File(name)),
                                                  ReaderConfig(),
                                                  Multiline(),
                                                  discovery,
                                                  Tags(),
                                                  0,
                                                  fromBeginning);
    }
    // A reader only constructed: position 0, no start decided.
    std::unique_ptr<LogFileReader> Construct(const std::string& name) {
        return std::make_unique<LogFileReader>(
            mTemp.Path(), name, GetFileDevInode(mTemp.File(name)), ReaderConfig(), Multiline(), Tags());
    }

    gflags::FlagSaver mFlags;
    FakeClock mClock{kReaderStartSec * 1000000};
    TempDir mTemp;
    LogCapture mLog;
    CollectionPipelineContext mContext;
    FileReaderOptions mReaderOptions;
    MultilineOptions mMultiline;
    FileTagOptions mTags;
    MemoryReaderCheckpointStore mStore;
};

// A reader whose parser chain a test sets as the container-format detection would.
struct CutReader : LogFileReader {
    using LogFileReader::LogFileReader;
    using LogFileReader::mLineParsers;
};

// `count` bytes of `fill` with line feeds at the given offsets.
inline std::string Bytes(size_t count, std::initializer_list<size_t> feeds = {}, char fill = 'a') {
    std::string text(count, fill);
    for (size_t at : feeds) {
        text[at] = '\n';
    }
    return text;
}

// One physical line of a multiline text whose records start with "S" or end with "E",
// as plain text, containerd lines (split into partial pieces at random) or docker
// json-file lines (some of them not decoding).
inline std::string MultilineLine(std::mt19937& random, int format) {
    static const char kHeads[] = {'S', 'E', 'x', 'x'};
    std::string text(1, kHeads[random() % 4]);
    const int length = static_cast<int>(random() % 12);
    for (int k = 0; k < length; ++k) {
        text += static_cast<char>('a' + random() % 3);
    }
    if (format == 1) {
        std::string line;
        while (text.size() > 2 && random() % 3 == 0) {
            line += "T stdout P " + text.substr(0, 2) + "\n";
            text.erase(0, 2);
        }
        return line + "T stdout F " + text + "\n";
    }
    if (format == 2) {
        return random() % 5 == 0 ? "not json " + text + "\n"
                                 : R"({"log":")" + text + R"(\n","stream":"stdout","time":"t"})" "\n";
    }
    return text + "\n";
}

} // namespace ferrow::test
