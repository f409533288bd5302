// The buffer files on their own: the bytes written, reading them back, listing and
// limits, expiry and marks, torn and tampered files, disk faults, the hand-over and
// the threads' start and stop. Resends against the service are in the isolated tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/value.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "app_config/AppConfig.h"
#include "checkpoint/RangeCheckpoint.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/FileSystemUtil.h"
#include "common/compression/LZ4Compressor.h"
#include "protobuf/zaq/zaq_logs.pb.h"
#include "test/plugin/flusher/zaq/DiskBufferTestSupport.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ChildProcess.h"
#include "test/support/FlagTable.h"
#include "test/support/LogCapture.h"
#include "test/support/QueueProbe.h"
#include "runner/FlusherRunner.h"
#include "runner/SendingRoad.h"
#include "runner/sink/http/HttpSink.h"

namespace ferrow {

namespace {

using test::LogCapture;
using test::RaisedAlarm;
using test::TakeAlarms;
using test::CountAlarms;
using test::Le32;

// Reads the raw bytes of a file, with no newline translation, so sizes and offsets can be compared
// exactly. A file that cannot be opened gives an empty string rather than an error, so callers
// check the size or the content afterwards.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

using DiskBufferTest = test::DiskBufferFixture;

// Each row gives a flag's name, its type, its default as text and its help text. Several tests
// below compute with these defaults (300 seconds of file life, 86400 of record life, 20 queued
// items), so a changed default also changes their numbers.
TEST(DiskBufferFlagsTest, FlagsAndTheirHelpTexts) {
    test::ExpectFlags({
        {"buffer_file_alive_interval", "int32", "300", "the max alive time of a bufferfile, 5 minutes"},
        {"log_expire_time", "int32", "86400", "log expire time"},
        {"write_secondary_wait_timeout", "int32", "2", "interval of dump seconary buffer from memory to file, seconds"},
        {"quota_exceed_wait_interval", "int32", "5", "when daemon buffer thread get quotaExceed error, sleep 5 seconds"},
        {"secondary_buffer_count_limit", "int32", "20", "data ready for write buffer file"},
        {"send_retry_sleep_interval", "int32", "50000", "sleep microseconds when sync send fail, 50ms"},
        {"buffer_check_period", "int32", "60", "check ferrow local storage buffer period"},
        {"unauthorized_wait_interval", "int32", "1", ""},
        {"send_retrytimes", "int32", "3", "how many times should retry if PostLogStoreLogs operation fail"},
    });
}

TEST(DiskBufferFlagsTest, CompressTypeTexts) {
    EXPECT_EQ("", ZaqCompressTypeToString(zaq_logs::ZAQ_CMP_NONE));
    EXPECT_EQ("lz4", ZaqCompressTypeToString(zaq_logs::ZAQ_CMP_LZ4));
    EXPECT_EQ("lz4", ZaqCompressTypeToString(zaq_logs::ZAQ_CMP_DEFLATE));
    EXPECT_EQ("zstd", ZaqCompressTypeToString(zaq_logs::ZAQ_CMP_ZSTD));
}

// Pins the format on disk byte by byte: a header padded to 128 bytes, then a 24-byte record
// header, the serialized meta and the encrypted payload, and last the closing record. Files
// outlive the process that wrote them, so a failure here means that buffers already on disk may no
// longer be readable.
TEST_F(DiskBufferTest, GoldenHeaderAndRecordHeaderBytes) {
    auto item = Item("hello buffer");
    ASSERT_TRUE(mWriter->SendToBufferFile(item.get()));
    const std::string path = CurrentFile();
    EXPECT_EQ(mDir.File("send_buffer_file_1700000000"), path);
    const std::string bytes = Slurp(path);

    // The layout and a random id of the file follow the key version, then the time of
    // its name and the id of its key (fixed for the key: a fingerprint, not the key).
    const std::string fields = test::kBufferMagic + "key_version:2\x02layout:3\x02" "file_id:";
    // The assertion must stop the test on a short file: substr throws when its start lies past the
    // end of the string, and the checks below cut at fixed offsets up to the end of the first
    // record header.
    ASSERT_GE(bytes.size(), 128U + 24U);
    EXPECT_EQ(fields, bytes.substr(0, fields.size()));
    const std::string fileId = bytes.substr(fields.size(), 32);
    EXPECT_EQ(std::string::npos, fileId.find_first_not_of("0123456789ABCDEFabcdef")) << fileId;
    const std::string rest = "\x02time:1700000000\x02key_id:0e63f600d1f9";
    EXPECT_EQ(rest, bytes.substr(fields.size() + 32, rest.size()));
    EXPECT_EQ("0e63f600d1f9", mEncryption->GetDefaultKeyId());
    // What the fields leave of the 128 bytes has to be zero. Comparing the whole remainder also
    // proves that no further field follows key_id.
    const size_t used = fields.size() + 32 + rest.size();
    EXPECT_EQ(std::string(128 - used, '\0'), bytes.substr(used, 128 - used));

    zaq_logs::FerrowBufferMeta meta;
    meta.set_project("proj");
    meta.set_region("region-a");
    meta.set_tessuid("account-1");
    meta.set_logstore("app");
    meta.set_datatype(1);
    // The fixture's items report a raw size of three times their data: "hello buffer" has 12
    // bytes, so 36.
    meta.set_rawsize(36);
    meta.set_shardhashkey("shard-k");
    meta.set_compresstype(zaq_logs::ZAQ_CMP_LZ4);
    meta.set_telemetrytype(zaq_logs::ZAQ_TELEMETRY_TYPE_LOGS);
    meta.set_endpoint("zaq.test");
    meta.set_subpath("");
    const std::string metaBytes = meta.SerializeAsString();
    // Plain length 12, stored length 12 + 28 = 40 because encryption adds 28 bytes, then the meta
    // length raised by 65536. The raised value tells a protobuf meta from the bare project name of
    // the older layout, whose length is stored as it is.
    const std::string recordHeader
        = test::RecordHeaderBytes(12, 12 + 28, static_cast<uint32_t>(metaBytes.size()) + 65536, 1700000000);
    EXPECT_EQ(recordHeader, bytes.substr(128, 24));
    EXPECT_EQ(metaBytes, bytes.substr(152, metaBytes.size()));
    // The closing record: an 8-byte count, no meta, kind 1 in the last word.
    const size_t closing = 128 + 24 + metaBytes.size() + 12 + 28;
    EXPECT_EQ(Le32(8) + Le32(8 + 28) + Le32(0) + Le32(1700000000) + Le32(0) + Le32(1), bytes.substr(closing, 24));
    // The closing record takes 24 + 8 + 28 = 60 bytes and nothing may follow it. The tests below
    // subtract the same 60 bytes to find where the last real record ends.
    EXPECT_EQ(closing + 24 + 8 + 28, bytes.size());

    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    // The mask drops the file type bits, leaving the permissions: read and write for the owner and
    // nothing for group or others.
    EXPECT_EQ(0600U, st.st_mode & 0777);
}

// Three items that differ in kind, log store, flusher and compression share one file. Each must
// come back with its own meta, so nothing may leak from one record into the next.
TEST_F(DiskBufferTest, ThreeItemsRoundTripByteExactWithTheirMeta) {
    FlusherZAQ metrics;
    metrics.mProject = "metrics-proj";
    metrics.mRegion = "region-b";
    metrics.mTessuid = "account-2";
    metrics.mEndpoint = "zaq.test";
    metrics.mTelemetryType = zaq_logs::ZAQ_TELEMETRY_TYPE_METRICS;
    // The compressor only decides the compress type written in the meta. The data below is no
    // Zstandard frame and still has to come back unchanged, so the buffer must not compress or
    // unpack an item's bytes.
    metrics.mCompressor = CompressorFactory::GetInstance()->CreateByType(CompressType::ZSTD);

    // The length is given because the data begins with a zero byte: built from the bare literal,
    // the string would be empty. The 12 bytes are the zero, 0x01, nine characters of text and
    // 0xff.
    const std::string group("\x00\x01lz4 group\xff", 12);
    const std::string list = "package list bytes";
    const std::string samples(3000, 'm');
    auto a = Item(group);
    auto b = Item(list, RawDataType::EVENT_GROUP_LIST, "listed");
    auto c = Item(samples, RawDataType::EVENT_GROUP, "metricstore", &metrics);
    // The first two calls pass false and the last one takes the default. After it the file must
    // hold the three records in the order of the calls and end as closed.
    ASSERT_TRUE(mWriter->SendToBufferFile(a.get(), false));
    ASSERT_TRUE(mWriter->SendToBufferFile(b.get(), false));
    ASSERT_TRUE(mWriter->SendToBufferFile(c.get()));

    BufferReadEnd end = BufferReadEnd::None;
    const auto records = ReadAll(CurrentFile(), &end);
    EXPECT_EQ(BufferReadEnd::Closed, end);
    ASSERT_EQ(3U, records.size());
    struct Expected {
        const char* name;
        std::string plain;
        std::string project;
        std::string logstore;
        int datatype;
        zaq_logs::ZaqCompressType compress;
        zaq_logs::ZaqTelemetryType telemetry;
    } expected[] = {
        {"kind 1 LZ4", group, "proj", "app", 1, zaq_logs::ZAQ_CMP_LZ4, zaq_logs::ZAQ_TELEMETRY_TYPE_LOGS},
        {"kind 0 package list", list, "proj", "listed", 0, zaq_logs::ZAQ_CMP_LZ4, zaq_logs::ZAQ_TELEMETRY_TYPE_LOGS},
        {"metrics Zstandard", samples, "metrics-proj", "metricstore", 1, zaq_logs::ZAQ_CMP_ZSTD,
         zaq_logs::ZAQ_TELEMETRY_TYPE_METRICS},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].name);
        const auto& record = records[i];
        EXPECT_TRUE(record.ready);
        EXPECT_EQ(expected[i].plain, record.plain);
        EXPECT_EQ(expected[i].project, record.meta.project());
        EXPECT_EQ(expected[i].logstore, record.meta.logstore());
        EXPECT_EQ(expected[i].datatype, record.meta.datatype());
        // The raw size has to survive apart from the data size: 12 bytes give 36, 18 give 54 and
        // 3000 give 9000.
        EXPECT_EQ(static_cast<int32_t>(expected[i].plain.size() * 3), record.meta.rawsize());
        EXPECT_EQ(expected[i].compress, record.meta.compresstype());
        EXPECT_EQ(expected[i].telemetry, record.meta.telemetrytype());
        EXPECT_EQ("zaq.test", record.meta.endpoint());
        EXPECT_EQ("shard-k", record.meta.shardhashkey());
    }
    EXPECT_EQ("account-2", records[2].meta.tessuid());
    EXPECT_EQ("region-b", records[2].meta.region());
}

// Builds a file by hand in the older layout, where the record carries just a project name and an
// uncompressed, encrypted LogGroup. Reading must turn it into what newer records hold: LZ4 data,
// with the log store taken from the group's category.
TEST_F(DiskBufferTest, OlderLayoutRecordDecodesToTheLz4GroupOfItsCategory) {
    zaq_logs::LogGroup group;
    group.set_category("old-store");
    auto* entry = group.add_logs();
    entry->set_time(1700000000);
    auto* content = entry->add_contents();
    content->set_key("k");
    content->set_value("v");
    const std::string plain = group.SerializeAsString();

    std::unique_ptr<char[]> cipher;
    int32_t cipherLength = 0;
    ASSERT_TRUE(mEncryption->Encrypt(plain.data(), static_cast<int32_t>(plain.size()), cipher, cipherLength));
    EncryptionStateMeta state;
    state.mLogDataSize = static_cast<int32_t>(plain.size());
    state.mEncryptionSize = cipherLength;
    // The length of the bare project name, stored without the 65536 that marks a protobuf meta. It
    // must equal the number of bytes written between the record header and the cipher text, or the
    // reader would start the payload at the wrong place.
    state.mEncodedInfoSize = 8; // "old-proj"
    state.mTimeStamp = 1700000000;
    char head[24];
    state.Encode(head);
    // The file name carries a time 100000000 seconds before the record's, yet the record must
    // still be ready. Expiry therefore goes by the time in the record header, not by the age of
    // the name.
    const std::string path = mDir.Write("send_buffer_file_1600000000", mEncryption->BuildHeader() + std::string(head, 24)
                                                                           + "old-proj" + std::string(cipher.get(), cipherLength));
    const auto records = ReadAll(path);
    ASSERT_EQ(1U, records.size());
    ASSERT_TRUE(records[0].ready);
    zaq_logs::FerrowBufferMeta meta = records[0].meta;
    EXPECT_EQ("old-proj", meta.project());
    EXPECT_EQ(FlusherZAQ::GetDefaultRegion(), meta.region());
    // The category is inside the encrypted group, so the log store is still unset after reading.
    // DecodePayload fills it in, as checked further down.
    EXPECT_FALSE(meta.has_logstore());

    // Walks the steps by hand, since ReadAll does not show the decoded payload. The order matters:
    // the header check yields the layout that ReadNextEncryption needs, and that call fills the
    // state, meta and data that DecodePayload then completes. Reading starts at 128, just after
    // the header.
    int64_t pos = 128;
    std::string data;
    bool ready = false;
    BufferReadEnd end;
    BufferFileLayout layout;
    ASSERT_TRUE(mWriter->CheckBufferFileHeader(path, layout));
    EXPECT_FALSE(layout.Bound());
    ASSERT_TRUE(mWriter->ReadNextEncryption(pos, path, layout, data, state, ready, meta, end));
    ASSERT_TRUE(mWriter->DecodePayload(path, state, meta, data));
    std::string expected;
    // The expected bytes come from compressing the same plain group, so the payload must match a
    // fresh LZ4 compression exactly. The raw size here is the size of the plain group itself,
    // because the record stored it uncompressed.
    ASSERT_TRUE(CompressLz4(plain, expected));
    EXPECT_EQ(expected, data);
    EXPECT_EQ("old-store", meta.logstore());
    EXPECT_EQ(1, meta.datatype());
    EXPECT_EQ(static_cast<int32_t>(plain.size()), meta.rawsize());
    EXPECT_EQ(zaq_logs::ZAQ_CMP_LZ4, meta.compresstype());

    // Without an endpoint the record names no destination: discarded and counted.
    LogCapture log;
    SendFile(path);
    EXPECT_FALSE(PathExists(path));
    EXPECT_TRUE(log.Contains({"send buffer file, discard LogGroup count:1"}));
}

// The time line is exclusive: 301 admits the names 100 and 300, while 300 admits 100 alone. A name
// without the prefix is left out, and one whose suffix is no number is left out with a log line.
TEST_F(DiskBufferTest, ListingTakesPrefixAndTimeNamesBelowTheTimeLine) {
    for (const char* name : {"send_buffer_file_100", "send_buffer_file_abc", "other_200", "send_buffer_file_300",
                             "send_buffer_file_4102444800"}) {
        mDir.Write(name, "");
    }
    LogCapture log;
    std::vector<std::string> files;
    ASSERT_TRUE(mWriter->LoadFileToSend(301, files));
    EXPECT_EQ((std::vector<std::string>{"send_buffer_file_100", "send_buffer_file_300"}), files);
    EXPECT_TRUE(log.Contains({"can not get file time from file name:send_buffer_file_abc"}));
    // The same vector is passed again and must hold one name afterwards, so a call replaces the
    // earlier result instead of adding to it.
    ASSERT_TRUE(mWriter->LoadFileToSend(300, files));
    EXPECT_EQ((std::vector<std::string>{"send_buffer_file_100"}), files);
    // A time after 2038 is still a time.
    ASSERT_TRUE(mWriter->LoadFileToSend(int64_t{5000000000}, files));
    EXPECT_EQ(3U, files.size());
}

// With a limit of 50 files, 53 old ones leave 3 too many: the names ending in 00, 01 and 02 go,
// each with its own discard alarm. The files hold just "x", so the choice rests on their names and
// not on their content.
TEST_F(DiskBufferTest, CountLimitDeletesTheOldestWhenANewFileStarts) {
    for (int i = 0; i < 53; ++i) {
        mDir.Write("send_buffer_file_" + std::to_string(1600000000 + i), "x");
    }
    // Taking the alarms empties the list, so the count below covers what CreateNewFile raises and
    // nothing from earlier steps. The other tests use TakeAlarms before an action for the same
    // reason.
    TakeAlarms();
    ASSERT_TRUE(mWriter->CreateNewFile());
    const auto alarms = TakeAlarms();
    EXPECT_EQ(3U, CountAlarms(alarms, "DISCARD_SECONDARY_ALARM"));
    for (int i = 0; i < 53; ++i) {
        EXPECT_EQ(i >= 3, PathExists(mDir.File("send_buffer_file_" + std::to_string(1600000000 + i)))) << i;
    }
    EXPECT_EQ(mDir.File("send_buffer_file_1700000000"), CurrentFile());
    SetBufferFileNum(50);
}

// The wait is the file's life plus one second, less its age: 300 + 1 - 0 = 301 seconds, and 300 +
// 1 - 300 = 1. At an age of 400 this would be negative, so the wait becomes
// write_secondary_wait_timeout, 2 seconds, which keeps the writer from spinning.
TEST_F(DiskBufferTest, TheIdleWriterSleepsUntilItsFileIsDueForANewName) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(mClock.Now().time_since_epoch()).count();
    struct Row {
        const char* name;
        int64_t divideAgo; // seconds
        int64_t waitMs;
    };
    // A name lives buffer_file_alive_interval (300) seconds; the next is taken after it.
    const Row rows[] = {
        {"a file just begun", 0, 301000},
        {"one due in a second", 300, 1000},
        {"one past due, whose name could not be taken: the flag's wait", 400, 2000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mWriter->SetBufferDivideTime(now - row.divideAgo);
        EXPECT_EQ(std::chrono::milliseconds(row.waitMs), mWriter->WriterIdleWait());
    }
}

// With 60 files and a limit of 50, the sender passes over the ten oldest and leaves them on disk.
// It handles the names from 1600000010 to 1600000059.
TEST_F(DiskBufferTest, TheSenderReadsOnlyTheNewestFilesOfTheLimit) {
    // Header-less files: the sender deletes each one it comes to.
    for (int i = 0; i < 60; ++i) {
        mDir.Write("send_buffer_file_" + std::to_string(1600000000 + i), "");
    }
    // The divide time is set past all the names, so the limit alone decides which of the files the
    // sender comes to.
    mWriter->SetBufferDivideTime(1700000000);
    mWriter->SendBufferFiles();
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(i < 10, PathExists(mDir.File("send_buffer_file_" + std::to_string(1600000000 + i)))) << i;
    }
}

// Two directories must be refused: one outside the agent's own that does not exist, which must not
// be created either, and one that other users can write in. Both listing and writing are refused,
// each with an alarm.
TEST_F(DiskBufferTest, DirectoriesThatAreMissingOrUnsafeAreRefused) {
    const std::string external = mDir.File("external/buffer");
    mWriter->SetBufferFilePath(external);
    TakeAlarms();
    std::vector<std::string> files;
    EXPECT_FALSE(mWriter->LoadFileToSend(1, files));
    EXPECT_FALSE(PathExists(external));
    EXPECT_EQ(1U, CountAlarms(TakeAlarms(), "SECONDARY_READ_WRITE_ALARM"));

    const std::string open = mDir.File("open");
    ASSERT_EQ(0, ::mkdir(open.c_str(), 0700));
    // A separate chmod is needed because mkdir's mode is reduced by the process umask, which would
    // usually take away the write permission for others that this case depends on.
    ASSERT_EQ(0, ::chmod(open.c_str(), 0777));
    mWriter->SetBufferFilePath(open);
    EXPECT_FALSE(mWriter->LoadFileToSend(1, files));
    auto item = Item("data");
    EXPECT_FALSE(mWriter->SendToBufferFile(item.get()));
    // The refusal has to come before any file is made, so even an empty buffer file in the open
    // directory would be a failure.
    EXPECT_TRUE(test::FilesIn(open).empty());
    EXPECT_GE(CountAlarms(TakeAlarms(), "SECONDARY_READ_WRITE_ALARM"), 2U);
}

// An expired record is reported when a read first comes to it. Once its header carries the handled
// mark, later reads step over it with no log line and no alarm, so one loss is not counted again
// on each pass.
TEST_F(DiskBufferTest, ExpiredRecordsAreDiscardedOnceAndHandledOnesSkippedSilently) {
    auto old = Item("old data");
    auto fresh = Item("fresh data");
    ASSERT_TRUE(mWriter->SendToBufferFile(old.get()));
    const std::string path = CurrentFile();
    // One second more than log_expire_time, 86400. The second record still goes into the same file
    // although its name is far older than 300 seconds: SendToBufferFile by itself does not move on
    // to a new name because of age.
    mClock.Advance(std::chrono::seconds(86401));
    ASSERT_TRUE(mWriter->SendToBufferFile(fresh.get()));

    LogCapture log;
    TakeAlarms();
    auto records = ReadAll(path);
    ASSERT_EQ(2U, records.size());
    EXPECT_FALSE(records[0].ready);
    EXPECT_TRUE(records[1].ready);
    EXPECT_EQ(1U, log.Count({"timeout buffer file, meta.mTimeStamp:1700000000"}));
    EXPECT_EQ(1U, CountAlarms(TakeAlarms(), "DISCARD_SECONDARY_ALARM"));

    // Marked: a re-read skips it without a word.
    records[0].header.mHandled = 1;
    char head[24];
    records[0].header.Encode(head);
    ASSERT_TRUE(mWriter->WriteBackMeta(128, head, sizeof(head), path));
    log.Clear();
    records = ReadAll(path);
    ASSERT_EQ(2U, records.size());
    EXPECT_FALSE(records[0].ready);
    EXPECT_EQ(1, records[0].header.mHandled);
    EXPECT_EQ(0U, log.Count({"timeout buffer file"}));
    EXPECT_EQ(0U, CountAlarms(TakeAlarms(), "DISCARD_SECONDARY_ALARM"));
}

// A file whose records have all expired is deleted like a finished one, but it must be logged as a
// discard of 1 and not as a success. Otherwise the loss would look like a delivery.
TEST_F(DiskBufferTest, AnExpiredRecordIsCountedWhenItsFileIsDeleted) {
    auto item = Item("expires");
    ASSERT_TRUE(mWriter->SendToBufferFile(item.get()));
    const std::string path = CurrentFile();
    mClock.Advance(std::chrono::seconds(86401));
    LogCapture log;
    SendFile(path);
    EXPECT_FALSE(PathExists(path));
    EXPECT_TRUE(log.Contains({"send buffer file, discard LogGroup count:1"}));
    EXPECT_FALSE(log.Contains({"send buffer file success"}));
}

TEST_F(DiskBufferTest, AnItemWithEmptyDataIsRefusedWithTheEncryptError) {
    LogCapture log;
    TakeAlarms();
    auto item = Item("");
    // The refusal comes after the file was begun, so a file is left that holds no record. The
    // checks below make sure it is still well formed: 128 + 24 + 8 + 28 = 188 bytes, and it reads
    // as closed and empty.
    EXPECT_FALSE(mWriter->SendToBufferFile(item.get()));
    EXPECT_TRUE(log.Contains({"encrypt error, project_name:proj"}));
    EXPECT_EQ(1U, CountAlarms(TakeAlarms(), "ENCRYPT_DECRYPT_FAIL_ALARM"));
    // The header and the closing record of a file of no record.
    EXPECT_EQ(128U + 24 + 8 + 28, Slurp(CurrentFile()).size());
    BufferReadEnd end = BufferReadEnd::None;
    EXPECT_TRUE(ReadAll(CurrentFile(), &end).empty());
    EXPECT_EQ(BufferReadEnd::Closed, end);
}

TEST_F(DiskBufferTest, AFileSomeoneElseMadeUnderTheChosenNameGetsNoRecordAndLosesNone) {
    // The name is chosen before the file exists; another writer may make it in between.
    ASSERT_TRUE(mWriter->CreateNewFile());
    const std::string taken = CurrentFile();
    test::ReplaceFile(taken, std::string(200, 'f'));

    auto item = Item("a record");
    ASSERT_TRUE(mWriter->SendToBufferFile(item.get()));
    // The writer finds the name taken when it comes to create the file and moves on to another
    // one. Appending would mix a record into foreign content, and truncating would destroy it, so
    // the 200 bytes must be unchanged.
    EXPECT_NE(taken, CurrentFile());
    EXPECT_EQ(std::string(200, 'f'), Slurp(taken));
    const auto records = ReadAll(CurrentFile());
    ASSERT_EQ(1U, records.size());
    EXPECT_EQ("a record", records[0].plain);
}

// Cuts the file at each byte from the end of the first record to its full size. Whatever the cut,
// the records before it must stay readable, and the end state must tell a complete file from one
// that stops at a record boundary and from one torn inside a record.
TEST_F(DiskBufferTest, AFileCutAtAnyOffsetReadsTheRecordsBeforeAndIsNeverWhole) {
    constexpr size_t kClosingSize = 24 + 8 + 28;
    auto first = Item("first record");
    auto second = Item(std::string(200, 's'));
    ASSERT_TRUE(mWriter->SendToBufferFile(first.get()));
    // The second send replaces the closing record with record two and a new closing record. The
    // end of the first record is thus the file size now, less the 60 closing bytes.
    const size_t firstEnd = Slurp(CurrentFile()).size() - kClosingSize;
    ASSERT_TRUE(mWriter->SendToBufferFile(second.get()));
    const std::string whole = Slurp(CurrentFile());
    const size_t secondEnd = whole.size() - kClosingSize;
    // Only the whole file reads as closed; a cut at a record boundary reads as ended
    // without its closing record, which the sender reports as cut.
    for (size_t cut = firstEnd; cut <= whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        // Read with the layout of the whole file: a copy under another name is refused.
        const std::string path = mDir.Write("cut", whole.substr(0, cut));
        BufferFileLayout layout;
        ASSERT_TRUE(mWriter->CheckBufferFileHeader(CurrentFile(), layout));
        BufferReadEnd end = BufferReadEnd::None;
        std::vector<test::ReadRecord> records;
        int64_t pos = 128;
        test::ReadRecord record;
        // Each call reads one record and moves pos behind it. When it returns false, end holds the
        // reason, so it may be checked only after the loop.
        while (mWriter->ReadNextEncryption(pos, path, layout, record.plain, record.header, record.ready, record.meta,
                                           end)) {
            records.push_back(record);
        }
        // The second record counts from the cut at its own last byte onwards. A cut inside the
        // closing record still gives both records, but the file then ends as Invalid.
        ASSERT_EQ(cut < secondEnd ? 1U : 2U, records.size());
        EXPECT_EQ("first record", records[0].plain);
        const BufferReadEnd expected = cut == whole.size()             ? BufferReadEnd::Closed
            : cut == firstEnd || cut == secondEnd                     ? BufferReadEnd::EndOfFile
                                                                      : BufferReadEnd::Invalid;
        EXPECT_EQ(expected, end);
    }
}

// The lengths in a record header are read before anything else can vouch for them. Each bad value
// must end the reading at once with no record returned, instead of leading to a huge allocation or
// a read past the end.
TEST_F(DiskBufferTest, InvalidLengthsEndTheFileBeforeAnyAllocation) {
    auto item = Item("valid");
    ASSERT_TRUE(mWriter->SendToBufferFile(item.get()));
    const std::string whole = Slurp(CurrentFile());
    const size_t metaLength = whole.size() - 128 - 24 - 5 - 28 - (24 + 8 + 28);
    // The field number picks one of the 32-bit words at the start of the record header: plain
    // length, stored length, meta length. "valid" has 5 bytes, so its stored length must be 33 and
    // 5 + 27 = 32 is one short. Meta lengths carry the added 65536: 65536 + 65537 means 65537, one
    // byte over the limit, and 65536 + 60000 is within the limit but longer than this file.
    struct Case {
        const char* name;
        int field;
        uint32_t value;
    } cases[] = {
        {"negative plain length", 0, 0xffffffffU},
        {"negative stored length", 1, 0x80000000U},
        {"huge stored length", 1, 0x7fffffffU},
        {"stored length not fitting the key version", 1, 5 + 27},
        {"negative meta length", 2, 0xfffffff0U},
        {"meta above 64 KiB", 2, 65536 + 65537},
        {"meta past the end of the file", 2, 65536 + 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = whole;
        // Four bytes are replaced by four, so everything else keeps its place and the changed
        // length is the one thing the reader can object to.
        bytes.replace(128 + 4 * c.field, 4, Le32(c.value));
        // The changed bytes go back under the file's own name, since a copy under another name is
        // refused and would end the test for the wrong reason.
        const std::string path = CurrentFile();
        test::ReplaceFile(path, bytes);
        BufferReadEnd end = BufferReadEnd::None;
        EXPECT_TRUE(ReadAll(path, &end).empty());
        EXPECT_EQ(BufferReadEnd::Invalid, end);
    }
    EXPECT_GT(metaLength, 0U);
}

TEST_F(DiskBufferTest, AFlippedPayloadByteFailsAuthenticationAndIsNeverSent) {
    auto item = Item("authentic payload");
    ASSERT_TRUE(mWriter->SendToBufferFile(item.get()));
    std::string bytes = Slurp(CurrentFile());
    // Going back over the 60-byte closing record and 20 bytes more lands inside the payload, which
    // is 17 + 28 = 45 bytes long: the flipped byte is at its offset 25. The record header and the
    // meta stay intact, so the record is still found and fails at decryption.
    const size_t flip = bytes.size() - (24 + 8 + 28) - 20; // in the record's payload
    bytes[flip] = static_cast<char>(bytes[flip] ^ 0x01);
    const std::string path = CurrentFile();
    test::ReplaceFile(path, bytes);
    LogCapture log;
    TakeAlarms();
    // No endpoint is reachable here: a record that got past the cipher would be tried
    // and kept; the tampered one is discarded.
    SendFile(path);
    EXPECT_FALSE(PathExists(path));
    EXPECT_TRUE(log.Contains({"decrypt error, project_name:proj"}));
    EXPECT_TRUE(log.Contains({"send buffer file, discard LogGroup count:1"}));
    EXPECT_EQ(1U, CountAlarms(TakeAlarms(), "ENCRYPT_DECRYPT_FAIL_ALARM"));
}

// Record two is torn halfway by a disk that fills up. The writer must cut the torn bytes off
// again, or record three would stand behind unreadable bytes and be lost with them.
TEST_F(DiskBufferTest, AShortWriteIsCutOffSoLaterRecordsStayReadable) {
    int writes = 0;
    bool failTruncate = false;
    mIo.onWrite = [&](int fd, const char* data, size_t size) -> ssize_t {
        if (++writes == 3) { // header, record 1, then record 2 is cut short
            // Half of the data really reaches the file, so there is something to cut off. errno is
            // set after the real write, which could otherwise overwrite it. Returning -2 further
            // down lets the call go on to the real file.
            const ssize_t n = BufferFileIo::System()->Write(fd, data, size / 2);
            errno = ENOSPC;
            return n;
        }
        return -2;
    };
    // Only the cut after the short write fails, once: the closing record is taken off
    // before each record.
    mIo.onTruncate = [&](int, off_t) {
        if (failTruncate && writes == 3) {
            failTruncate = false;
            errno = EIO;
            return -1;
        }
        return -2;
    };
    auto one = Item("record one");
    auto two = Item("record two");
    auto three = Item("record three");
    ASSERT_TRUE(mWriter->SendToBufferFile(one.get()));
    EXPECT_FALSE(mWriter->SendToBufferFile(two.get()));
    ASSERT_TRUE(mWriter->SendToBufferFile(three.get()));
    auto records = ReadAll(CurrentFile());
    ASSERT_EQ(2U, records.size());
    EXPECT_EQ("record one", records[0].plain);
    EXPECT_EQ("record three", records[1].plain);

    // When the cut fails too, the next record goes to a new file.
    const std::string firstFile = CurrentFile();
    failTruncate = true;
    // The next write is then number 3 again and is cut short as before. The cut that removes the
    // closing record runs while the count is still 2, so the hook lets it pass and fails just the
    // one after the short write.
    writes = 2;
    // Names carry the time in seconds, so the clock moves on to give the new file a name of its
    // own.
    mClock.Advance(std::chrono::seconds(1));
    EXPECT_FALSE(mWriter->SendToBufferFile(two.get()));
    // The new name is taken within the failing call already. Anything added to the first file
    // would follow a torn record, so it is given up for writing; record two is not repeated, and
    // the new file holds record three alone.
    EXPECT_NE(firstFile, CurrentFile());
    ASSERT_TRUE(mWriter->SendToBufferFile(three.get()));
    records = ReadAll(CurrentFile());
    ASSERT_EQ(1U, records.size());
    EXPECT_EQ("record three", records[0].plain);
}

// A disk full at the stop fails the first write of a file, its header: no empty file is
// left behind for the next start to delete with an alarm.
TEST_F(DiskBufferTest, AHeaderThatCannotBeWrittenLeavesNoFile) {
    mIo.onWrite = [](int, const char*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    auto item = Item("not written");
    EXPECT_FALSE(mWriter->SendToBufferFile(item.get()));
    EXPECT_FALSE(PathExists(CurrentFile()));
    // Looking at the whole directory also catches a file left under a name other than the current
    // one.
    EXPECT_TRUE(std::filesystem::is_empty(mDir.Path()));
}

// Being unable to open a file says nothing about its content: too many open files or an I/O error
// may be gone at the next pass. The file must therefore stay, with an error line that names it.
TEST_F(DiskBufferTest, AnOpenFailureKeepsTheFileForTheNextPass) {
    auto item = Item("kept");
    ASSERT_TRUE(mWriter->SendToBufferFile(item.get()));
    const std::string path = CurrentFile();
    for (int err : {EMFILE, EIO}) {
        SCOPED_TRACE(err);
        // The access mode is masked out because other open flags may be set along with it. Opens
        // for reading fail with the chosen errno, and others go on to the real file.
        mIo.onOpen = [err](const std::string&, int flags) { return (flags & O_ACCMODE) == O_RDONLY ? (errno = err, -1) : -2; };
        LogCapture log;
        SendFile(path);
        EXPECT_TRUE(PathExists(path));
        EXPECT_TRUE(log.Contains({"open file error:" + path}));
    }
}

TEST_F(DiskBufferTest, HeaderChecksKeepEveryFileThisAgentCannotRead) {
    // Nothing in a file this agent cannot read (a later release's, or a damaged
    // header) is thrown away: kept unread, with one alarm that names it and why.
    struct Case {
        const char* name;
        std::string header;
        const char* why;
    } cases[] = {
        {"no magic", std::string(128, 'x'), "its header is damaged"},
        {"key version 0", "key_version:0", "its header names key version \"0\""},
        {"negative key version", "key_version:-1", "its header names key version \"-1\""},
        {"not a number", "key_version:two", "its header names key version \"two\""},
        {"missing", "other:1", "its header names key version \"\""},
        {"the next release's key version", "key_version:3", "its header names key version \"3\""},
        {"bound layout without a file id", "key_version:2\x02layout:2", "its header is damaged"},
        {"bound layout with a short file id", "key_version:2\x02layout:2\x02" "file_id:0123", "its header is damaged"},
        {"bound layout under the unauthenticated key version",
         "key_version:1\x02layout:2\x02" "file_id:0123456789ABCDEF0123456789ABCDEF", "its header is damaged"},
        {"sealed layout without its time and key id",
         "key_version:2\x02layout:3\x02" "file_id:0123456789ABCDEF0123456789ABCDEF", "its header is damaged"},
        {"sealed layout with a key id of the wrong length",
         "key_version:2\x02layout:3\x02" "file_id:0123456789ABCDEF0123456789ABCDEF\x02time:1600000000\x02key_id:0e63",
         "its header is damaged"},
        {"the next release's layout", "key_version:2\x02layout:4\x02" "file_id:0123456789ABCDEF0123456789ABCDEF",
         "its header names layout \"4\""},
    };
    mWriter->SetBufferDivideTime(1700000000);
    int name = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string header = c.header.size() == 128 ? c.header : test::kBufferMagic + c.header;
        header.resize(128, '\0');
        // Counting from 10 keeps the suffix at two digits, so each name has a ten-digit time, from
        // 1600000010 on. Each case gets a name of its own, so a report for one file cannot silence
        // the report for the next.
        const std::string path = mDir.Write("send_buffer_file_16000000" + std::to_string(10 + name++), header);
        TakeAlarms();
        // Two passes over the same file must raise one alarm in total: a file that is kept would
        // otherwise raise it again at every check period.
        mWriter->SendBufferFiles();
        mWriter->SendBufferFiles();
        EXPECT_TRUE(PathExists(path));
        const std::vector<test::RaisedAlarm> alarms = TakeAlarms();
        EXPECT_EQ(0U, CountAlarms(alarms, "DISCARD_SECONDARY_ALARM"));
        ASSERT_EQ(1U, CountAlarms(alarms, "SECONDARY_READ_WRITE_ALARM"));
        EXPECT_TRUE(std::any_of(alarms.begin(), alarms.end(), [&](const test::RaisedAlarm& alarm) {
            // The position must be 0, so the message has to begin with this text. That ties the
            // alarm to this path and to the reason given in the row.
            return alarm.message.find("buffer file kept: " + path + ", " + c.why) == 0;
        }));
        // Removed before the next case, whose passes would otherwise come to this file as well.
        std::filesystem::remove(path);
    }
    // A file named and never written (a stop at a full disk) holds nothing: deleted
    // without an alarm.
    const std::string empty = mDir.Write("send_buffer_file_1600000002", "");
    TakeAlarms();
    mWriter->SendBufferFiles();
    EXPECT_FALSE(PathExists(empty));
    EXPECT_TRUE(TakeAlarms().empty());
    // A header that holds only its header is sent and deleted as a success.
    LogCapture log;
    const std::string path = mDir.Write("send_buffer_file_1600000001", mEncryption->BuildHeader());
    mWriter->SendBufferFiles();
    EXPECT_FALSE(PathExists(path));
    EXPECT_TRUE(log.Contains({"send buffer file success, delete buffer file:" + path}));
}

// Follows the three limits of the hand-over: the attempt count, the 20 items of
// secondary_buffer_count_limit, and the exit, which lifts the second. REPORTED means the item was
// refused and counted as discarded; KEPT means the caller has nothing more to do for it.
TEST_F(DiskBufferTest, HandOverLimitsAndExactlyOnceItems) {
    LogCapture log;
    TakeAlarms();
    auto item = Item("hand over");
    // An attempt count of 1 leaves no try, so the item is refused and counted although the queue
    // is empty.
    EXPECT_EQ(DiskBufferHandOff::REPORTED, mWriter->PushToDiskBuffer(item.get(), 1));
    EXPECT_TRUE(log.Contains({"failed to add sender queue item to disk buffer writer:queue is full"}));
    EXPECT_EQ(1U, CountAlarms(TakeAlarms(), "DISCARD_DATA_ALARM"));
    EXPECT_EQ(0U, mWriter->QueueSize());

    auto exactlyOnce = Item("range");
    exactlyOnce->mExactlyOnceCheckpoint = std::make_shared<RangeCheckpoint>();
    // An item with a checkpoint is answered with KEPT but never enters the queue. KEPT alone is
    // thus no proof that an item will be in a buffer file.
    EXPECT_EQ(DiskBufferHandOff::KEPT, mWriter->PushToDiskBuffer(exactlyOnce.get(), 3));
    EXPECT_EQ(0U, mWriter->QueueSize());

    // The same item is pushed 20 times and each push counts, so the queue does not merge
    // duplicates. It is then at its limit.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(DiskBufferHandOff::KEPT, mWriter->PushToDiskBuffer(item.get(), 3));
    }
    const size_t sleepsBefore = mClock.Sleeps().size();
    EXPECT_EQ(DiskBufferHandOff::REPORTED, mWriter->PushToDiskBuffer(item.get(), 3));
    const auto sleeps = mClock.Sleeps();
    // With a count of 3 and a full queue there are two waits of 50 milliseconds, the value of
    // send_retry_sleep_interval, before the item is refused. The test clock records the sleeps, so
    // their number is taken as a difference.
    ASSERT_EQ(sleepsBefore + 2, sleeps.size());
    EXPECT_EQ(std::chrono::milliseconds(50), sleeps.back());
    EXPECT_EQ(20U, mWriter->QueueSize());

    // Exiting: taken at once whatever the queue holds.
    mWriter->SetExitCheck([] { return true; });
    // At exit there is no later chance to hand the item over, so the limit no longer applies and
    // the queue grows to 21.
    EXPECT_EQ(DiskBufferHandOff::KEPT, mWriter->PushToDiskBuffer(item.get(), 3));
    EXPECT_EQ(21U, mWriter->QueueSize());
}

TEST_F(DiskBufferTest, StopWritesEveryQueuedItemBeforeItReturns) {
    FLAGS_buffer_check_period = 3600;
    // Captured before the threads start: they log too.
    LogCapture log;
    auto writer = MakeWriter(true);
    // The exit check is in place before Init starts the threads, so they run as they would in a
    // stopping agent from their first step. The check period of an hour keeps the sender's regular
    // passes out of the short test.
    writer->SetExitCheck([] { return true; });
    writer->Init();
    // Only raw pointers are handed over, so the vector keeps the items alive until the writer has
    // stopped and the file has been read.
    std::vector<std::unique_ptr<ZAQSenderQueueItem>> items;
    for (int i = 0; i < 5; ++i) {
        items.push_back(Item("item " + std::to_string(i)));
        ASSERT_EQ(DiskBufferHandOff::KEPT, writer->PushToDiskBuffer(items.back().get(), 3));
    }
    // Stop has to drain the queue before it returns: the five records are read right after it,
    // with no waiting, and must lie in one file in the order they were pushed.
    writer->Stop();
    EXPECT_TRUE(log.Contains({"disk buffer writer:stopped successfully"}));
    EXPECT_TRUE(log.Contains({"disk buffer sender:stopped successfully"}));
    const auto files = test::FilesIn(mDir.Path());
    ASSERT_EQ(1U, files.size());
    const auto records = ReadAll(mDir.File(files[0]));
    ASSERT_EQ(5U, records.size());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ("item " + std::to_string(i), records[i].plain);
    }
}

// A started writer that takes the log-service items of a sender queue at exit.
class DiskBufferExitTest : public test::DiskBufferFixture {
protected:
    // The order matters: the fixture prepares the directory, key and clock, then the flag is set
    // before Init starts the threads. The exit check returns true from the start, so the writer
    // takes items beyond its queue limit.
    void SetUp() override {
        test::DiskBufferFixture::SetUp();
        FLAGS_buffer_check_period = 3600;
        mExitWriter = MakeWriter(true);
        mExitWriter->SetExitCheck([] { return true; });
        mExitWriter->Init();
        SenderQueueManager::GetInstance()->CreateQueue(mKey, "", mContext, {}, 0);
    }
    // The queue belongs to a process-wide manager and would outlive the test, so it is removed
    // here.
    void TearDown() override { SenderQueueManager::GetInstance()->DeleteQueue(mKey); }

    // A failed assertion in a helper ends the helper and not the test that called it. The test
    // then fails all the same, but its later steps still run.
    void Push(const std::string& data) {
        std::unique_ptr<SenderQueueItem> item = Item(data);
        item->mQueueKey = mKey;
        ASSERT_EQ(0, SenderQueueManager::GetInstance()->PushQueue(mKey, std::move(item)));
    }
    bool Drained() const { return test::QueueProbe::SenderQueue(mKey).size == 0; }
    DiskBufferHandOff HandOff(SenderQueueItem* item, uint32_t attempts) {
        return mExitWriter->PushToDiskBuffer(item, attempts);
    }
    // The payloads of the one buffer file there is.
    std::vector<std::string> Written() {
        const auto files = test::FilesIn(mDir.Path());
        // The function returns a value, so an ASSERT, which returns nothing, cannot be used here.
        // The expectation goes on after a failure, and for that reason the loop checks for an
        // empty list before it takes files[0].
        EXPECT_EQ(1U, files.size());
        std::vector<std::string> written;
        for (const auto& record : files.empty() ? std::vector<test::ReadRecord>() : ReadAll(mDir.File(files[0]))) {
            written.push_back(record.plain);
        }
        return written;
    }

    CollectionPipelineContext mContext;
    // The key contains the name of the running test, so that each test has a queue of its own and
    // finds no items from another.
    const QueueKey mKey = QueueKeyManager::GetInstance()->GetKey(
        std::string("disk-buffer-exit-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::unique_ptr<DiskBufferWriter> mExitWriter;
};

// The flusher runner's thread may outlive its stop ("forced to stopped") and go on
// handing items over after the writer ended: each is then counted in the discard alarm.
TEST_F(DiskBufferExitTest, AtExitEveryItemIsWrittenOrCountedAlsoAfterTheWriterEnded) {
    FlusherRunner runner(HttpSink::GetInstance(), SenderQueueManager::GetInstance());
    // The hand-off is set before Init starts the runner's thread, which could otherwise come to an
    // item with nowhere to hand it.
    runner.SetDiskBufferHandOff([this](SenderQueueItem* item, uint32_t attempts) { return HandOff(item, attempts); });
    runner.Init([] { return true; });

    Push("written 1");
    Push("written 2");
    // The first two items must have left the queue before the writer stops, or they could arrive
    // late and be counted instead of written.
    ASSERT_TRUE(test::WaitUntil([this] { return Drained(); }, test::kWaitTimeout));
    mExitWriter->Stop();
    TakeAlarms();
    for (int i = 0; i < 3; ++i) {
        Push("late " + std::to_string(i));
    }
    ASSERT_TRUE(test::WaitUntil([this] { return Drained(); }, test::kWaitTimeout));
    runner.StopNow();

    size_t discarded = 0;
    for (const RaisedAlarm& alarm : TakeAlarms()) {
        // Counts are added up rather than alarms, because one alarm can stand for several
        // discarded items. Three late items must give 3 however they are grouped.
        discarded += alarm.type == "DISCARD_DATA_ALARM" ? alarm.count : 0;
    }
    EXPECT_EQ(3U, discarded);
    EXPECT_EQ(0U, mExitWriter->QueueSize());
    EXPECT_EQ((std::vector<std::string>{"written 1", "written 2"}), Written());
}

// What a runner stop that ran out of time left queued still reaches the buffer file:
// the road hands it over before the writer ends. Here the runner never got to it.
TEST_F(DiskBufferExitTest, WhatTheRunnerLeftQueuedIsWrittenBeforeTheWriterEnds) {
    for (int i = 0; i < 3; ++i) {
        Push("left " + std::to_string(i));
    }
    TakeAlarms();
    {
        SendingRoad road;
        road.SetDiskBuffer({[this](SenderQueueItem* item, uint32_t attempts) { return HandOff(item, attempts); },
                            [this] { mExitWriter->ReportDiscards(); },
                            [this] { mExitWriter->Stop(); }});
        // Stop hands the three queued items to the writer and then ends it through the callbacks
        // set above. In the reverse order the writer would be gone before the items came, and they
        // would be counted as discarded. The queue must be empty and no discard alarm raised.
        road.Stop();
    }
    EXPECT_TRUE(Drained());
    EXPECT_EQ(0U, CountAlarms(TakeAlarms(), "DISCARD_DATA_ALARM"));
    EXPECT_EQ((std::vector<std::string>{"left 0", "left 1", "left 2"}), Written());
}

// A full disk at the stop: the writer hands back what it cannot write, the road counts
// it with its size in the "data left at exit" line and the discard alarm (here the
// road's sink has ended, so nothing more is sent), and nothing is lost uncounted.
TEST_F(DiskBufferExitTest, WhatAFullDiskCannotTakeAtTheStopIsCountedWithItsSize) {
    for (int i = 0; i < 3; ++i) {
        Push("left " + std::to_string(i));
    }
    // The fault is set after SetUp has started the writer. Its check of the directory at the start
    // has passed by then, so it accepts the items and meets the full disk only when it writes.
    mIo.onWrite = [](int, const char*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    TakeAlarms();
    {
        SendingRoad road;
        // The callback holds a reference to the road. That holds because road.Stop() below also
        // stops the writer, so its threads have ended before the road is destroyed at the end of
        // the block.
        mExitWriter->SetGiveBack([&road](std::unique_ptr<SenderQueueItem>&& item) { road.GiveBack(std::move(item)); });
        road.SetDiskBuffer({[this](SenderQueueItem* item, uint32_t attempts) { return HandOff(item, attempts); },
                            [this] { mExitWriter->ReportDiscards(); },
                            [this] { mExitWriter->Stop(); },
                            [this] { return mExitWriter->Busy(); }});
        road.Stop();
    }
    EXPECT_TRUE(Drained());
    EXPECT_FALSE(mExitWriter->Busy());
    // The writer's threads log: the alarms tell what the lines say. Three items of 6
    // bytes, each counted as three times its size.
    const auto alarms = TakeAlarms();
    ASSERT_EQ(1U, CountAlarms(alarms, "DISCARD_DATA_ALARM")) << "not counted by the buffer as well";
    bool unusable = false;
    for (const RaisedAlarm& alarm : alarms) {
        if (alarm.type == "DISCARD_DATA_ALARM") {
            // "left 0" has 6 bytes and a raw size of 18, so three items make the 54 raw bytes in
            // the message.
            EXPECT_EQ(0U, alarm.message.find("data left at exit: 3 items queued (54 raw bytes), 0 items still being sent"))
                << alarm.message;
        }
        unusable = unusable
            || alarm.message.find("disk buffer cannot be written at exit: " + mDir.Path()) != std::string::npos;
    }
    EXPECT_TRUE(unusable);
    // A buffer file may remain after the failed writes, but it must be empty: a half-written
    // record would be data that is both counted as left and present on disk.
    for (const std::string& file : test::FilesIn(mDir.Path())) {
        EXPECT_EQ(0U, std::filesystem::file_size(mDir.File(file))) << file;
    }
}

// A write that fails at exit hands the item back to be sent instead, and every one
// after it: each item is handed back or not taken, none written or lost. Without a
// give-back the items are counted in the buffer's own report.
TEST_F(DiskBufferTest, AWriteThatFailsAtExitHandsEveryItemBack) {
    FLAGS_buffer_check_period = 3600;
    for (const bool giveBack : {true, false}) {
        SCOPED_TRACE(giveBack ? "handed back" : "no give-back");
        LogCapture log(0);
        auto writer = MakeWriter(true);
        writer->SetExitCheck([] { return true; });
        // Items are handed back from the writer's thread while the test is still pushing, so the
        // set needs a lock.
        std::mutex mux;
        std::set<std::string> back;
        if (giveBack) {
            writer->SetGiveBack([&](std::unique_ptr<SenderQueueItem>&& item) {
                std::lock_guard<std::mutex> lock(mux);
                back.insert(item->mData);
            });
        }
        writer->Init();
        // Set after Init, whose check of the directory must still succeed. Otherwise no item would
        // be taken and nothing could be handed back.
        mIo.onWrite = [](int, const char*, size_t) -> ssize_t {
            errno = ENOSPC;
            return -1;
        };
        std::vector<std::unique_ptr<ZAQSenderQueueItem>> items;
        std::set<std::string> notTaken;
        for (int i = 0; i < 4; ++i) {
            items.push_back(Item("item " + std::to_string(i)));
            const DiskBufferHandOff handOff = writer->PushToDiskBuffer(items.back().get(), 3);
            // Both answers are right, depending on timing: an item pushed before the writer meets
            // the failure is kept, one pushed after it is not taken. The counts below are
            // therefore derived from notTaken instead of being fixed.
            ASSERT_TRUE(handOff == DiskBufferHandOff::KEPT || handOff == DiskBufferHandOff::NOT_TAKEN);
            if (handOff == DiskBufferHandOff::NOT_TAKEN) {
                notTaken.insert(items.back()->mData);
            }
        }
        ASSERT_TRUE(test::WaitUntil([&] { return !writer->Busy(); }, test::kWaitTimeout));
        // By now the failure is known, so a further item must be turned away at once and remain
        // with its caller.
        EXPECT_EQ(DiskBufferHandOff::NOT_TAKEN, writer->PushToDiskBuffer(items.back().get(), 3));
        writer->Stop();
        // Cleared once the writer has stopped, so that the second round's start finds a directory
        // it can write in.
        mIo.onWrite = nullptr;
        EXPECT_EQ(1U, log.Count({"error", "disk buffer cannot be written at exit:" + mDir.Path()}));
        const size_t kept = 4 - notTaken.size();
        if (giveBack) {
            std::set<std::string> all = back;
            all.insert(notTaken.begin(), notTaken.end());
            EXPECT_EQ(kept, back.size());
            // The items differ in their data, so the sets can be compared by size. With three kept
            // and one not taken, three must come back and the union must be 4; an item in both
            // sets would make it 3, and so would a lost one.
            EXPECT_EQ(4U, all.size());
            EXPECT_EQ(0U, log.Count({"disk buffer discards data at exit"}));
        } else {
            // Each item has 6 bytes and thus 18 raw bytes, so three kept items would be reported
            // with 54.
            EXPECT_EQ(1U, log.Count({"disk buffer discards data at exit, items:" + std::to_string(kept),
                                     "raw bytes:" + std::to_string(kept * 18)}));
        }
    }
}

// An item too large for a record is no fault of the disk: the buffer does not take it,
// so the runner sends it, instead of the two handing it to each other until the exit's
// time is out.
TEST_F(DiskBufferTest, AnItemTooLargeForARecordIsNotTakenAtExit) {
    FLAGS_buffer_check_period = 3600;
    FLAGS_max_send_log_group_size = 4; // a record holds at most 8 bytes
    auto writer = MakeWriter(true);
    writer->SetExitCheck([] { return true; });
    // Atomic because the callback may run on the writer's thread while the test reads the count.
    std::atomic<int> handedBack{0};
    writer->SetGiveBack([&](std::unique_ptr<SenderQueueItem>&&) { ++handedBack; });
    writer->Init();
    // The limit of 8 bytes is inclusive: ten bytes are turned away at the hand-over, and exactly
    // eight are written. The count of items handed back must stay at 0, as the large one never
    // entered the queue.
    auto large = Item("0123456789");
    auto small = Item("01234567");
    EXPECT_EQ(DiskBufferHandOff::NOT_TAKEN, writer->PushToDiskBuffer(large.get(), 3));
    EXPECT_EQ(DiskBufferHandOff::KEPT, writer->PushToDiskBuffer(small.get(), 3));
    ASSERT_TRUE(test::WaitUntil([&] { return !writer->Busy(); }, test::kWaitTimeout));
    writer->Stop();
    EXPECT_EQ(0, handedBack.load());
    EXPECT_EQ(1U, test::FilesIn(mDir.Path()).size());
}

// A directory no buffer file can be written in is found at the start: an error line
// and an alarm that name it, and at exit nothing is handed to it (the runner sends).
TEST_F(DiskBufferTest, ADirectoryThatCannotBeWrittenIsReportedAtTheStartAndTakesNothing) {
    FLAGS_buffer_check_period = 3600;
    const struct {
        const char* name;
        std::string dir;
        // The fault is installed before Init here, unlike in the exit tests, so the check at the
        // start already meets it.
        std::function<void(test::HookedFileIo&)> fault;
        std::string reason;
    } cases[] = {
        {"a read-only directory", mDir.Path(),
         [](test::HookedFileIo& io) {
             io.onOpen = [](const std::string&, int) {
                 errno = EROFS;
                 return -1;
             };
         },
         std::strerror(EROFS)},
        {"a full disk", mDir.Path(),
         [](test::HookedFileIo& io) {
             io.onWrite = [](int, const char*, size_t) -> ssize_t {
                 errno = ENOSPC;
                 return -1;
             };
         },
         std::strerror(ENOSPC)},
        {"a directory outside the agent's that is not there", mDir.File("gone"), [](test::HookedFileIo&) {},
         "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own file layer, so no fault carries over to the next. It is declared
        // before the writer, which keeps a pointer to it, and so is destroyed after it.
        test::HookedFileIo io;
        c.fault(io);
        DiskBufferWriter::Options options;
        options.clock = mClock.AsClock();
        options.sleeper = mClock.AsSleeper();
        options.io = &io;
        options.encryption = mEncryption.get();
        options.bufferFilePath = c.dir;
        DiskBufferWriter writer(std::move(options));
        writer.SetExitCheck([] { return true; });
        LogCapture log(0);
        TakeAlarms();
        writer.Init();
        // The path is asked from the writer instead of taken from the row, so that the messages
        // are compared with the path in the form the writer uses.
        const std::string dir = writer.GetBufferFilePath();
        EXPECT_EQ(1U, log.Count({"error", "disk buffer directory cannot be used:" + dir, "reason:" + c.reason}));
        const auto alarms = TakeAlarms();
        ASSERT_EQ(1U, CountAlarms(alarms, "SECONDARY_READ_WRITE_ALARM"));
        for (const RaisedAlarm& alarm : alarms) {
            if (alarm.type == "SECONDARY_READ_WRITE_ALARM") {
                EXPECT_NE(std::string::npos, alarm.message.find(dir)) << alarm.message;
            }
        }
        auto item = Item("at exit");
        EXPECT_EQ(DiskBufferHandOff::NOT_TAKEN, writer.PushToDiskBuffer(item.get(), 3));
        EXPECT_FALSE(writer.Busy());
        writer.Stop();
    }
    // The check at the start must leave nothing behind, not even in the full-disk case, where a
    // file can be created but not filled.
    EXPECT_TRUE(test::FilesIn(mDir.Path()).empty());
}

// Without a key no buffer can hold the data: the flusher runner sends it instead, and
// counts what it cannot send; the buffer neither keeps nor counts it.
TEST_F(DiskBufferTest, WithoutAKeyNothingIsTakenAndNothingCounted) {
    FLAGS_file_encryption_key = "";
    FLAGS_buffer_check_period = 3600;
    FileEncryption noKey;
    DiskBufferWriter::Options options;
    options.encryption = &noKey;
    options.io = &mIo;
    options.bufferFilePath = mDir.Path();
    DiskBufferWriter writer(std::move(options));
    writer.SetExitCheck([] { return true; });
    LogCapture log;
    TakeAlarms();
    writer.Init();
    // Init by itself stays silent. The warning comes with the first destination that is
    // configured, and the second adds no other, so a log with several flushers shows it once.
    EXPECT_EQ(0U, log.Count({"disk buffer disabled"})) << "no flusher would use it yet";
    writer.AddConfiguredDestination("project-a", "a.zaq.example");
    writer.AddConfiguredDestination("project-b", "b.zaq.example");
    EXPECT_EQ(1U, log.Count({"warning", "disk buffer disabled: no file_encryption_key:data that cannot be sent is not kept on disk"}))
        << "one warning, at the first flusher\n"
        << log.All();
    std::vector<std::unique_ptr<ZAQSenderQueueItem>> items;
    for (int i = 0; i < 4; ++i) {
        items.push_back(Item("0123456789"));
        // NOT_TAKEN leaves the item and its accounting with the caller. If the buffer also raised
        // a discard alarm, the same item would be counted twice, or counted although the runner
        // sent it.
        EXPECT_EQ(DiskBufferHandOff::NOT_TAKEN, writer.PushToDiskBuffer(items.back().get(), 3));
    }
    EXPECT_FALSE(writer.Busy());
    writer.Stop();
    EXPECT_EQ(0U, log.Count({"disk buffer discards data at exit"}));
    const auto alarms = TakeAlarms();
    EXPECT_EQ(0U, CountAlarms(alarms, "SECONDARY_READ_WRITE_ALARM")) << "the default is no alarm at start";
    EXPECT_EQ(0U, CountAlarms(alarms, "DISCARD_DATA_ALARM"));
    EXPECT_TRUE(test::FilesIn(mDir.Path()).empty());
}

// A key was meant to be used: one that is not, unlike none at all, is a problem.
TEST_F(DiskBufferTest, AnInvalidKeyDisablesTheBufferWithAnAlarm) {
    FLAGS_file_encryption_key = "not 64 hexadecimal digits";
    FLAGS_buffer_check_period = 3600;
    const FileEncryption invalidKey;
    std::unique_ptr<DiskBufferWriter> writer = MakeWriter(false, true, &invalidKey);
    LogCapture log;
    TakeAlarms();
    // No destination has been configured yet, so the report of an invalid key does not wait for
    // the first flusher as the warning about a missing key does.
    writer->Init();
    EXPECT_EQ(1U, log.Count({"disk buffer disabled: file_encryption_key is invalid"}));
    writer->Stop();
    const auto alarms = TakeAlarms();
    // An assertion, because alarms[0] below must exist. The message is then compared as a whole,
    // so any text added to it fails the test.
    ASSERT_EQ(1U, CountAlarms(alarms, "SECONDARY_READ_WRITE_ALARM"));
    EXPECT_EQ("disk buffer disabled: file_encryption_key is invalid", alarms[0].message);
}

} // namespace ferrow
