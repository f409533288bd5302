// What the disk-buffer tests of this folder share: a writer on a temporary directory
// with a fake clock and an injectable file seam, a log-service flusher whose plain
// members name the destination, items of it, and reading a buffer file back.
#pragma once

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "app_config/loader/AppConfigLoader.h"
#include "common/FileEncryption.h"
#include "common/compression/CompressorFactory.h"
#include "plugin/flusher/zaq/BufferFileIo.h"
#include "plugin/flusher/zaq/DiskBufferWriter.h"
#include "plugin/flusher/zaq/FlusherZAQ.h"
#include "plugin/flusher/zaq/ZAQSenderQueueItem.h"
#include "protobuf/zaq/ferrow_buffer_meta.pb.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FakeWallClock.h"
#include "test/support/TempDir.h"

namespace ferrow::test {

inline const std::string kBufferKey = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
inline const std::string kBufferKeyV1 = "0123456789abcdef0123456789abcdef";

// Forwards to the system unless a test hook claims the call.
class HookedFileIo : public BufferFileIo {
public:
    // (fd, data, size) -> the result to return, or nullopt-like -2 to forward.
    std::function<ssize_t(int, const char*, size_t)> onWrite;
    std::function<int(const std::string&, int)> onOpen;
    std::function<int(int, off_t)> onTruncate;

    int Open(const std::string& path, int flags, mode_t mode) override {
        if (onOpen) {
            const int r = onOpen(path, flags);
            if (r != -2) {
                return r;
            }
        }
        return BufferFileIo::Open(path, flags, mode);
    }
    ssize_t Write(int fd, const char* data, size_t size) override {
        if (onWrite) {
            const ssize_t r = onWrite(fd, data, size);
            if (r != -2) {
                return r;
            }
        }
        return BufferFileIo::Write(fd, data, size);
    }
    int Truncate(int fd, off_t size) override {
        if (onTruncate) {
            const int r = onTruncate(fd, size);
            if (r != -2) {
                return r;
            }
        }
        return BufferFileIo::Truncate(fd, size);
    }
};

// The magic that opens every buffer file's header.
inline const std::string kBufferMagic = std::string("F\x01" "E\x01" "R\x01" "R\x01" "O\x01" "W\x01" "\x01"
                                                    "E\x01" "N\x01" "C\x01" "R\x01" "Y\x01" "P\x01" "T");

inline std::string Le32(uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
    }
    return out;
}

// A record header as the file holds it.
inline std::string RecordHeaderBytes(uint32_t plain, uint32_t stored, uint32_t encodedInfo, uint32_t time) {
    return Le32(plain) + Le32(stored) + Le32(encodedInfo) + Le32(time) + Le32(0) + Le32(0);
}

// Raised alarms of `type`, with their counts.
inline size_t CountAlarms(const std::vector<RaisedAlarm>& alarms, const std::string& type) {
    size_t n = 0;
    for (const RaisedAlarm& alarm : alarms) {
        if (alarm.type == type) {
            n += static_cast<size_t>(alarm.count);
        }
    }
    return n;
}

struct ReadRecord {
    EncryptionStateMeta header;
    zaq_logs::FerrowBufferMeta meta;
    std::string plain;
    bool ready = false;
};

class DiskBufferFixture : public ::testing::Test {
protected:
    void SetUp() override {
        FLAGS_file_encryption_key = kBufferKey;
        FLAGS_file_encryption_key_v1 = kBufferKeyV1;
        mEncryption = std::make_unique<FileEncryption>();
        mFlusher.mProject = "proj";
        mFlusher.mRegion = "region-a";
        mFlusher.mTessuid = "account-1";
        mFlusher.mEndpoint = "zaq.test";
        mFlusher.mCompressor = CompressorFactory::GetInstance()->CreateByType(CompressType::LZ4);
        SetBufferFileNum(50);
        mWriter = MakeWriter();
    }

    static void SetBufferFileNum(int32_t count) {
        Json::Value document(Json::objectValue);
        document["buffer_file_num"] = count;
        AppConfigLoader(*AppConfig::GetInstance()).LoadResourceConf(document);
    }

    // With `realTime` the writer keeps the system clock and real waits that Stop ends;
    // with `configured` it resends to the fixture flusher's destination; `encryption`
    // replaces the fixture's keys.
    std::unique_ptr<DiskBufferWriter> MakeWriter(bool realTime = false,
                                                 bool configured = true,
                                                 const FileEncryption* encryption = nullptr) {
        DiskBufferWriter::Options options;
        if (!realTime) {
            options.clock = mClock.AsClock();
            options.sleeper = mClock.AsSleeper();
        }
        options.io = &mIo;
        options.encryption = encryption != nullptr ? encryption : mEncryption.get();
        options.byteRateLimit = -1;
        options.bufferFilePath = mDir.Path();
        auto writer = std::make_unique<DiskBufferWriter>(std::move(options));
        writer->SetBufferFilePath(mDir.Path());
        if (configured) {
            writer->AddConfiguredDestination(mFlusher.mProject, mFlusher.mEndpoint);
        }
        return writer;
    }

    std::unique_ptr<ZAQSenderQueueItem> Item(std::string data,
                                             RawDataType type = RawDataType::EVENT_GROUP,
                                             const std::string& logstore = "app",
                                             FlusherZAQ* flusher = nullptr,
                                             size_t rawSize = 0) {
        FlusherZAQ* owner = flusher != nullptr ? flusher : &mFlusher;
        if (rawSize == 0) {
            rawSize = data.size() * 3;
        }
        auto item = std::make_unique<ZAQSenderQueueItem>(std::move(data), rawSize, owner, 0, logstore, type);
        item->mProject = owner->mProject;
        item->mRegion = owner->mRegion;
        item->mShardHashKey = "shard-k";
        return item;
    }

    // Every record of the file as the sender reads it, deciphered when ready.
    std::vector<ReadRecord> ReadAll(const std::string& path, BufferReadEnd* endOut = nullptr) {
        std::vector<ReadRecord> records;
        BufferFileLayout layout;
        EXPECT_TRUE(mWriter->CheckBufferFileHeader(path, layout)) << path;
        int64_t pos = FLAGS_file_encryption_header_length;
        BufferReadEnd end = BufferReadEnd::None;
        while (true) {
            ReadRecord record;
            if (!mWriter->ReadNextEncryption(pos, path, layout, record.plain, record.header, record.ready, record.meta,
                                             end)) {
                break;
            }
            records.push_back(std::move(record));
        }
        if (endOut != nullptr) {
            *endOut = end;
        }
        return records;
    }

    // One pass of the sender over one file, as after its header check.
    void SendFile(const std::string& path) {
        BufferFileLayout layout;
        ASSERT_TRUE(mWriter->CheckBufferFileHeader(path, layout)) << path;
        mWriter->SendEncryptionBuffer(path, layout);
    }

    std::string CurrentFile() const { return mWriter->GetBufferFileName(); }

    gflags::FlagSaver mFlags;
    TempDir mDir;
    FakeWallClock mClock;
    HookedFileIo mIo;
    std::unique_ptr<FileEncryption> mEncryption;
    FlusherZAQ mFlusher;
    std::unique_ptr<DiskBufferWriter> mWriter;
};

} // namespace ferrow::test
