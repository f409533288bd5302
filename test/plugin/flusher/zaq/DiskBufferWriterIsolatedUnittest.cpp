// Resends of buffer files against the fake service over verified HTTPS, in an
// isolated network where "proj.zaq.test" (and "victim.zaq.test") is 127.0.0.1:443:
// what each answer leads to, tampered records, destinations and paths no flusher
// names, files of the previous layout and of key version 1, a writer killed in the
// middle of a record, and a stop while the service stalls.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/FileSystemUtil.h"
#include "common/http/HttpRequest.h"
#include "plugin/flusher/zaq/BufferSentLedger.h"
#include "plugin/flusher/zaq/ZAQClientManager.h"
#include "plugin/flusher/zaq/ZAQConstants.h"
#include "test/plugin/flusher/zaq/DiskBufferTestSupport.h"
#include "test/plugin/flusher/zaq/ZaqBodies.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ChildProcess.h"
#include "test/support/FakeZaqService.h"
#include "test/support/LogCapture.h"

namespace ferrow {

namespace {

using namespace std::chrono_literals;
using test::FakeZaqService;
using test::kWaitTimeout;
using test::LogCapture;
using test::ZaqAnswer;

size_t CountAlarms(const std::string& type) {
    return test::CountAlarms(test::TakeAlarms(), type);
}

// A buffer file cut into its header and records, to be changed as someone who may
// write the file but lacks the key can, and joined again.
struct RawRecord {
    std::string head;
    std::string meta;
    std::string cipher;
};

struct RawFile {
    std::string header;
    std::vector<RawRecord> records;

    static RawFile Split(const std::string& bytes) {
        RawFile file;
        file.header = bytes.substr(0, 128);
        for (size_t pos = 128; pos + EncryptionStateMeta::kSize <= bytes.size();) {
            const EncryptionStateMeta state = EncryptionStateMeta::Decode(bytes.data() + pos);
            RawRecord record;
            record.head = bytes.substr(pos, EncryptionStateMeta::kSize);
            pos += EncryptionStateMeta::kSize;
            record.meta = bytes.substr(pos, static_cast<size_t>(state.MetaLength()));
            pos += record.meta.size();
            record.cipher = bytes.substr(pos, static_cast<size_t>(state.mEncryptionSize));
            pos += record.cipher.size();
            file.records.push_back(std::move(record));
        }
        return file;
    }

    std::string Join() const {
        std::string bytes = header;
        for (const RawRecord& record : records) {
            bytes += record.head + record.meta + record.cipher;
        }
        return bytes;
    }
};

// The file with its first record's header or label changed.
RawFile WithFirstHead(RawFile file, const std::function<void(EncryptionStateMeta&)>& change) {
    EncryptionStateMeta state = EncryptionStateMeta::Decode(file.records.at(0).head.data());
    change(state);
    state.Encode(file.records[0].head.data());
    return file;
}

RawFile WithFirstLabel(RawFile file, const std::function<void(zaq_logs::FerrowBufferMeta&)>& change) {
    zaq_logs::FerrowBufferMeta meta;
    EXPECT_TRUE(meta.ParseFromString(file.records.at(0).meta));
    change(meta);
    file.records[0].meta = meta.SerializeAsString();
    const auto length = static_cast<int32_t>(file.records[0].meta.size());
    return WithFirstHead(std::move(file), [length](EncryptionStateMeta& state) {
        state.mEncodedInfoSize = length + EncryptionStateMeta::kMetaTag;
    });
}

// A label of a log record as the writers before the bound layout stored it.
std::string LogsLabel(const std::string& project, size_t rawSize) {
    zaq_logs::FerrowBufferMeta meta;
    meta.set_project(project);
    meta.set_region("r");
    meta.set_tessuid("");
    meta.set_logstore("app");
    meta.set_datatype(1);
    meta.set_rawsize(static_cast<int32_t>(rawSize));
    meta.set_endpoint(test::kFakeZaqEndpoint);
    return meta.SerializeAsString();
}

std::string Le64(uint64_t value) {
    return test::Le32(static_cast<uint32_t>(value)) + test::Le32(static_cast<uint32_t>(value >> 32));
}

// A file as the release before the sealed layout wrote it: records bound to the file
// id and their offset, no closing record, no key id in the header.
std::string BoundLayoutFile(const FileEncryption& encryption, const std::vector<test::ZaqBody>& bodies) {
    const std::string fileId = "0123456789abcdef0123456789abcdef";
    std::string bytes = encryption.BuildHeader({{"layout", "2"}, {"file_id", fileId}});
    for (const test::ZaqBody& body : bodies) {
        const std::string label = LogsLabel("proj", body.rawSize);
        const auto plain = static_cast<uint32_t>(body.body.size());
        const std::string head = test::RecordHeaderBytes(plain, plain + 28, static_cast<uint32_t>(label.size()) + 65536,
                                                         1700000000);
        const std::string associated
            = fileId + Le64(bytes.size()) + head.substr(0, 16) + head.substr(20, 4) + label;
        std::unique_ptr<char[]> cipher;
        int32_t cipherLength = 0;
        EXPECT_TRUE(encryption.Encrypt(body.body.data(), static_cast<int32_t>(plain), cipher, cipherLength, 0,
                                       associated));
        bytes += head + label + std::string(cipher.get(), static_cast<size_t>(cipherLength));
    }
    return bytes;
}

// The file with the handled mark of its first record cleared, as someone who may
// write the file can.
void ResetFirstMark(const std::string& path) {
    std::string bytes = test::ReadAll(path);
    bytes.replace(128 + 16, 4, test::Le32(0));
    test::ReplaceFile(path, bytes);
}

class DiskBufferResendTest : public test::DiskBufferFixture {
protected:
    void SetUp() override {
        DiskBufferFixture::SetUp();
        FLAGS_default_access_key_id = test::kFakeZaqAccessKeyId;
        FLAGS_default_access_key = test::kFakeZaqAccessKeySecret;
        FLAGS_default_http_request_max_try_cnt = 1;
        // Every exchange is counted: one answer read after the time-out on a loaded,
        // instrumented build would be a network error and one more try. A stalled
        // resend ends at the writer's stop, not at the time-out.
        FLAGS_default_http_request_timeout_sec = 60;
        mWriter->SetBufferDivideTime(1800000000);
    }

    // A record of the layout before records were bound to their file: only its
    // payload is authenticated.
    std::string OlderLayoutRecord(const std::string& label, const std::string& body) {
        std::unique_ptr<char[]> cipher;
        int32_t cipherLength = 0;
        EXPECT_TRUE(mEncryption->Encrypt(body.data(), static_cast<int32_t>(body.size()), cipher, cipherLength));
        return test::RecordHeaderBytes(static_cast<uint32_t>(body.size()), static_cast<uint32_t>(cipherLength),
                                       static_cast<uint32_t>(label.size()) + 65536, 1700000000)
            + label + std::string(cipher.get(), static_cast<size_t>(cipherLength));
    }

    // A file of one log group written just now, for a writer whose threads run on the
    // system clock and make no pass of their own after the first.
    std::string WriteGroupForRunningWriter() {
        FLAGS_buffer_check_period = 3600;
        mClock.Set(std::chrono::system_clock::now() - 10s);
        return WriteGroups(1);
    }

    // Passes of the sender over the file, each when its waiting record is due, until
    // the file is gone; the waits between them.
    std::vector<std::chrono::nanoseconds> SendUntilGone(const std::string& path, size_t maxPasses = 1000) {
        std::vector<std::chrono::nanoseconds> waits;
        for (size_t pass = 0; pass < maxPasses; ++pass) {
            SendFile(path);
            const auto due = mWriter->NextRetryTime();
            if (!PathExists(path) || !due) {
                break;
            }
            waits.push_back(*due - mClock.Now());
            mClock.Set(*due);
        }
        return waits;
    }

    // A buffer file of `count` log groups, of topics `topic` and their number; their
    // bodies in `bodies`.
    std::string WriteGroups(int count,
                            std::vector<test::ZaqBody>* bodies = nullptr,
                            const std::string& topic = "topic-") {
        for (int i = 0; i < count; ++i) {
            test::ZaqBody body = test::LogGroupBody("lz4", topic + std::to_string(i), 5);
            auto item = Item(body.body, RawDataType::EVENT_GROUP, "app", nullptr, body.rawSize);
            EXPECT_TRUE(mWriter->SendToBufferFile(item.get()));
            if (bodies != nullptr) {
                bodies->push_back(std::move(body));
            }
        }
        return CurrentFile();
    }
};

} // namespace

TEST_F(DiskBufferResendTest, EachAnswerIsRetriedOrDiscardedAsItsClassSays) {
    const ZaqAnswer quota = ZaqAnswer::Error(403, "WriteQuotaExceed", "quota");
    const ZaqAnswer busy = ZaqAnswer::Error(500, "ServerBusy", "busy");
    const ZaqAnswer unauthorized = ZaqAnswer::Error(401, "Unauthorized", "who");
    const ZaqAnswer wrongSecret = ZaqAnswer::Error(401, "SignatureNotMatch", "signature");
    ZaqAnswer reset;
    reset.fault = ZaqAnswer::Fault::Reset;
    struct Case {
        const char* name;
        std::vector<ZaqAnswer> answers;
        bool delivered;
        std::vector<std::chrono::nanoseconds> waits;
        size_t retryWarnings;
        size_t sendFailAlarms; // the failures after the first of a cause only the operator can mend
        // The live sends' advice for a refused key, once per 10 s.
        size_t keyWarnings = 0;
    } cases[] = {
        {"quota retried after seconds that double", {quota, quota, ZaqAnswer::Accept()}, true, {5s, 10s}, 2, 0},
        {"server error retried", {busy, ZaqAnswer::Accept()}, true, {50ms}, 1, 0},
        {"server error again and again", {busy, busy, busy, ZaqAnswer::Accept()}, true, {50ms, 100ms, 200ms}, 3, 2},
        {"network error retried", {reset, ZaqAnswer::Accept()}, true, {50ms}, 1, 0},
        {"unauthorized retried with the advice", {unauthorized, unauthorized, ZaqAnswer::Accept()}, true, {1s, 2s}, 0, 1,
         1},
        {"a wrong secret retried as unauthorized", {wrongSecret, wrongSecret, ZaqAnswer::Accept()}, true, {1s, 2s}, 0, 1,
         1},
        {"no available host retried silently",
         {ZaqAnswer::Error(500, "RequestError", "can not get available host"), ZaqAnswer::Accept()},
         true,
         {50ms},
         0,
         0},
        {"parameter invalid discarded", {ZaqAnswer::Error(400, "ParameterInvalid", "bad")}, false, {}, 0, 0},
        {"other code discarded", {ZaqAnswer::Error(404, "ProjectNotExist", "gone")}, false, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeZaqService fake;
        for (const ZaqAnswer& answer : c.answers) {
            fake.Enqueue(answer);
        }
        const std::string path = WriteGroups(1);
        LogCapture log;
        test::TakeAlarms();
        EXPECT_EQ(c.waits, SendUntilGone(path));
        EXPECT_FALSE(PathExists(path));
        EXPECT_EQ(c.answers.size(), fake.Requests().size());
        EXPECT_EQ(c.delivered, fake.WaitForRecords(1, c.delivered ? kWaitTimeout : 0s));
        EXPECT_EQ(c.retryWarnings, log.Count({"send data to ZAQ fail:retry later"}));
        EXPECT_EQ(c.delivered, log.Contains({"send buffer file success, delete buffer file:" + path}));
        EXPECT_EQ(c.delivered ? 0U : 1U, log.Count({"send buffer file, discard LogGroup count:1"}));
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        EXPECT_EQ(c.delivered ? 0U : 1U, test::CountAlarms(alarms, "DISCARD_SECONDARY_ALARM"));
        EXPECT_EQ(c.sendFailAlarms, test::CountAlarms(alarms, "SEND_DATA_FAIL_ALARM"));
        EXPECT_EQ(c.keyWarnings,
                  log.Count({"warning", "failed to send request:write unauthorized", "suggestion:check access keys provided"}));
        // The next file gets a name of its own, and the next refused key its warning.
        mClock.Advance(11s);
        mWriter->SetBufferFilePath(mDir.Path());
    }
}

TEST_F(DiskBufferResendTest, ARecordFailingForSixHoursIsGivenUp) {
    FLAGS_send_retry_sleep_interval = 1800 * 1000 * 1000; // half an hour
    FakeZaqService fake;
    fake.SetHandler([](const test::ZaqRequest&) { return ZaqAnswer::Error(503, "ServerBusy", "busy"); });
    const std::string path = WriteGroups(1);
    LogCapture log;
    const auto waits = SendUntilGone(path);
    EXPECT_EQ(std::vector<std::chrono::nanoseconds>(12, 30min), waits);
    EXPECT_EQ(13U, fake.Requests().size());
    EXPECT_FALSE(PathExists(path));
    EXPECT_TRUE(log.Contains({"send buffer file, discard LogGroup count:1"}));
}

TEST_F(DiskBufferResendTest, AnUnknownTelemetryTypeIsDiscardedWithoutASend) {
    FakeZaqService fake;
    const test::ZaqBody body = test::LogGroupBody("lz4");
    const std::string label = LogsLabel("proj", body.rawSize) + std::string("\x48\x07", 2); // telemetrytype 7
    const std::string path = mDir.Write("send_buffer_file_1600000000",
                                        mEncryption->BuildHeader() + OlderLayoutRecord(label, body.body));
    LogCapture log;
    SendFile(path);
    EXPECT_EQ(0U, fake.Requests().size());
    EXPECT_FALSE(PathExists(path));
    EXPECT_TRUE(log.Contains({"Unhandled telemetry type"}));
    EXPECT_TRUE(log.Contains({"send buffer file, discard LogGroup count:1"}));
}

TEST_F(DiskBufferResendTest, TamperedRecordsAreRefusedWithTheDecryptAlarmAndNeverSent) {
    const std::string path = WriteGroups(2);
    const RawFile pristine = RawFile::Split(test::ReadAll(path));
    ASSERT_EQ(3U, pristine.records.size()); // two and the closing record
    ASSERT_EQ(pristine.records[0].cipher.size(), pristine.records[1].cipher.size());
    mClock.Advance(1s);
    mWriter->SetBufferFilePath(mDir.Path());
    const std::string anotherPath = WriteGroups(1);
    const RawFile another = RawFile::Split(test::ReadAll(anotherPath));

    // A longer label moves every later record too: the label rows change a file of one
    // record, without its closing record.
    RawFile first = pristine;
    first.records.resize(1);
    RawFile secondMoved = pristine;
    secondMoved.records.erase(secondMoved.records.begin());
    RawFile recordsSwapped = pristine;
    std::swap(recordsSwapped.records[0], recordsSwapped.records[1]);
    RawFile ciphersSwapped = pristine;
    std::swap(ciphersSwapped.records[0].cipher, ciphersSwapped.records[1].cipher);
    RawFile inAnotherFile = another;
    inAnotherFile.records = first.records;
    // A file of which no record authenticates is kept (its header may be what was
    // changed); one whose closing record still holds loses the records it counts.
    struct Case {
        const char* name;
        RawFile file;
        // Records counted lost when the file goes; 0: the file is kept unread.
        size_t lost;
        // Under the other file's name, which its header gives.
        bool inAnother = false;
    } cases[] = {
        {"project relabelled to one the service also has",
         WithFirstLabel(first, [](zaq_logs::FerrowBufferMeta& m) { m.set_project("victim"); }), 0},
        {"logstore relabelled", WithFirstLabel(first, [](zaq_logs::FerrowBufferMeta& m) { m.set_logstore("stolen"); }),
         0},
        {"account id relabelled",
         WithFirstLabel(first, [](zaq_logs::FerrowBufferMeta& m) { m.set_tessuid("account-2"); }), 0},
        {"region relabelled", WithFirstLabel(first, [](zaq_logs::FerrowBufferMeta& m) { m.set_region("region-b"); }),
         0},
        {"shard hash key relabelled",
         WithFirstLabel(first, [](zaq_logs::FerrowBufferMeta& m) { m.set_shardhashkey("other-key"); }), 0},
        {"write time in the record header rewritten",
         WithFirstHead(first, [](EncryptionStateMeta& h) { h.mTimeStamp += 1; }), 0},
        {"first record cut out, the second now at its offset", secondMoved, 0},
        {"two records swapped", recordsSwapped, 2},
        {"two records' ciphertexts swapped", ciphersSwapped, 2},
        {"a record under another buffer file's header, at its own offset", inAnotherFile, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeZaqService fake;
        const std::string& target = c.inAnother ? anotherPath : path;
        test::ReplaceFile(target, c.file.Join());
        LogCapture log;
        test::TakeAlarms();
        // A writer of its own: the one before keeps a file it kept unread so.
        auto writer = MakeWriter();
        BufferFileLayout layout;
        ASSERT_TRUE(writer->CheckBufferFileHeader(target, layout));
        writer->SendEncryptionBuffer(target, layout);
        EXPECT_TRUE(fake.Requests().empty());
        // The first refused record is reported; the search for the next one is quiet.
        EXPECT_EQ(1U, log.Count({"decrypt error, project_name"}));
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        if (c.lost == 0) {
            EXPECT_TRUE(PathExists(target));
            EXPECT_EQ(2U, test::CountAlarms(alarms, "ENCRYPT_DECRYPT_FAIL_ALARM")); // the record, the file kept
            EXPECT_TRUE(log.Contains({"buffer file kept:" + target}));
            std::filesystem::remove(target);
        } else {
            EXPECT_EQ(1U, test::CountAlarms(alarms, "ENCRYPT_DECRYPT_FAIL_ALARM"));
            EXPECT_TRUE(log.Contains({"send buffer file, discard LogGroup count:" + std::to_string(c.lost)}));
            EXPECT_FALSE(PathExists(target));
        }
    }
    // Untouched, the same bytes are sent: the rows failed for their change alone.
    FakeZaqService fake;
    test::ReplaceFile(path, pristine.Join());
    SendFile(path);
    EXPECT_TRUE(fake.WaitForRecords(2, kWaitTimeout));
}

TEST_F(DiskBufferResendTest, ARecordTheServiceKeepsRefusingDoesNotHoldTheOthers) {
    FakeZaqService fake;
    std::atomic<bool> refuse{true};
    fake.SetHandler([&refuse](const test::ZaqRequest& request) -> std::optional<ZaqAnswer> {
        if (refuse && !request.groups.empty() && request.groups[0].topic() == "topic-0") {
            return ZaqAnswer::Error(401, "Unauthorized", "denied");
        }
        return std::nullopt;
    });
    const std::string first = WriteGroups(2);
    mClock.Advance(1s);
    mWriter->SetBufferFilePath(mDir.Path());
    const std::string second = WriteGroups(1, nullptr, "later-");
    mWriter->SetBufferDivideTime(1800000000); // both are ready

    // One pass: the refused record waits, the one after it and the next file go.
    mWriter->SendBufferFiles();
    ASSERT_EQ(3U, fake.Requests().size());
    ASSERT_EQ(2U, fake.RecordCount());
    EXPECT_EQ("topic-1", fake.Records().at(0).group.topic());
    EXPECT_EQ("later-0", fake.Records().at(1).group.topic());
    EXPECT_TRUE(PathExists(first));
    EXPECT_FALSE(PathExists(second));
    EXPECT_TRUE(mClock.Sleeps().empty());

    // It comes back on its own wait, which grows: not before it is due.
    const auto start = mClock.Now();
    ASSERT_TRUE(mWriter->NextRetryTime());
    EXPECT_EQ(start + 1s, *mWriter->NextRetryTime());
    mWriter->SendBufferFiles();
    EXPECT_EQ(3U, fake.Requests().size());
    mClock.Set(*mWriter->NextRetryTime());
    mWriter->SendBufferFiles();
    EXPECT_EQ(4U, fake.Requests().size());
    EXPECT_EQ(start + 1s + 2s, *mWriter->NextRetryTime());

    // Accepted at last: sent once, the file goes.
    refuse = false;
    mClock.Set(*mWriter->NextRetryTime());
    mWriter->SendBufferFiles();
    EXPECT_EQ(5U, fake.Requests().size());
    ASSERT_EQ(3U, fake.RecordCount());
    EXPECT_EQ("topic-0", fake.Records().at(2).group.topic());
    EXPECT_FALSE(PathExists(first));
    EXPECT_FALSE(mWriter->NextRetryTime());
}

TEST_F(DiskBufferResendTest, AFileUnderAKeyNotConfiguredIsKeptUntilTheKeyIsAPreviousOne) {
    const std::string otherKey = "f0e1d2c3b4a5968778695a4b3c2d1e0fffeeddccbbaa99887766554433221100";
    const test::ZaqBody body = test::LogGroupBody("lz4", "topic-0", 5);
    struct Case {
        const char* name;
        std::function<std::string()> write;
        std::string reason;
    } cases[] = {
        {"a file that names its key",
         [&] { return WriteGroups(1); },
         "written under the key with id 0e63f600d1f9, which is not configured (configured key ids: 57baa99b94e6); "
         "add that key to file_encryption_previous_keys to send it"},
        {"a file of the previous release, which names no key",
         [&] { return mDir.Write("send_buffer_file_1600000000", BoundLayoutFile(*mEncryption, {body})); },
         "its header names no key id and none of the configured keys (ids: 57baa99b94e6) opens its records; add the "
         "key it was written under to file_encryption_previous_keys to send it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.write();
        FakeZaqService fake;
        FLAGS_file_encryption_key = otherKey;
        FLAGS_file_encryption_previous_keys = "";
        FileEncryption changed;
        auto writer = MakeWriter(false, true, &changed);
        writer->SetBufferDivideTime(1800000000);
        LogCapture log;
        test::TakeAlarms();
        writer->SendBufferFiles();
        writer->SendBufferFiles();
        EXPECT_TRUE(PathExists(path));
        EXPECT_TRUE(fake.Requests().empty());
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        EXPECT_EQ(1U, test::CountAlarms(alarms, "ENCRYPT_DECRYPT_FAIL_ALARM"));
        EXPECT_EQ(0U, test::CountAlarms(alarms, "DISCARD_SECONDARY_ALARM"));
        EXPECT_TRUE(std::any_of(alarms.begin(), alarms.end(), [&](const test::RaisedAlarm& alarm) {
            return alarm.message == "buffer file kept: " + path + ", " + c.reason;
        })) << c.reason;
        EXPECT_EQ(1U, log.Count({"buffer file kept:" + path}));
        // Neither key reaches the log.
        EXPECT_EQ(std::string::npos, log.All().find(otherKey));
        EXPECT_EQ(std::string::npos, log.All().find(test::kBufferKey));

        // The changed key stays, the one before is kept for reading: the file is sent.
        FLAGS_file_encryption_previous_keys = test::kBufferKey;
        FileEncryption withPrevious;
        auto restarted = MakeWriter(false, true, &withPrevious);
        restarted->SetBufferDivideTime(1800000000);
        restarted->SendBufferFiles();
        ASSERT_TRUE(fake.WaitForRecords(1, kWaitTimeout));
        EXPECT_EQ("topic-0", fake.Records().at(0).group.topic());
        EXPECT_FALSE(PathExists(path));
        FLAGS_file_encryption_key = test::kBufferKey;
        FLAGS_file_encryption_previous_keys = "";
        mClock.Advance(1s);
        mWriter->SetBufferFilePath(mDir.Path());
    }
}

TEST_F(DiskBufferResendTest, AFileOfThePreviousReleaseIsReadAndSent) {
    FakeZaqService fake;
    std::vector<test::ZaqBody> bodies = {test::LogGroupBody("lz4", "first", 5), test::LogGroupBody("lz4", "second", 5)};
    const std::string path = mDir.Write("send_buffer_file_1600000000", BoundLayoutFile(*mEncryption, bodies));
    LogCapture log;
    test::TakeAlarms();
    SendFile(path);
    ASSERT_TRUE(fake.WaitForRecords(2, kWaitTimeout));
    EXPECT_EQ("first", fake.Records().at(0).group.topic());
    EXPECT_EQ("second", fake.Records().at(1).group.topic());
    EXPECT_FALSE(PathExists(path));
    EXPECT_TRUE(log.Contains({"send buffer file success, delete buffer file:" + path}));
    EXPECT_EQ(0U, CountAlarms("DISCARD_SECONDARY_ALARM"));
}

TEST_F(DiskBufferResendTest, ARecordSentBeforeIsNotSentAgainAfterItsMarkIsReset) {
    FakeZaqService fake;
    // The second record is for a project no flusher names: the file stays, with the
    // first marked as sent.
    FlusherZAQ elsewhere;
    elsewhere.mProject = "other";
    elsewhere.mRegion = "region-a";
    elsewhere.mEndpoint = "elsewhere.test";
    const std::string path = WriteGroups(1);
    auto waiting = Item("waits", RawDataType::EVENT_GROUP, "app", &elsewhere);
    ASSERT_TRUE(mWriter->SendToBufferFile(waiting.get()));
    SendFile(path);
    ASSERT_EQ(1U, fake.RecordCount());
    ASSERT_TRUE(PathExists(path));

    // In this run, and in the next one, which reads the ledger from the directory.
    auto restarted = MakeWriter();
    for (DiskBufferWriter* writer : {mWriter.get(), restarted.get()}) {
        SCOPED_TRACE(writer == mWriter.get() ? "this run" : "the next run");
        ResetFirstMark(path);
        LogCapture log;
        test::TakeAlarms();
        BufferFileLayout layout;
        ASSERT_TRUE(writer->CheckBufferFileHeader(path, layout));
        writer->SendEncryptionBuffer(path, layout);
        EXPECT_EQ(1U, fake.Requests().size());
        EXPECT_EQ(1U, CountAlarms("SECONDARY_READ_WRITE_ALARM"));
        EXPECT_TRUE(log.Contains({"buffer file records sent before are marked unhandled, not sent again:1"}));
        EXPECT_EQ(1, ReadAll(path).at(0).header.mHandled) << "marked again";
    }
}

TEST_F(DiskBufferResendTest, AFileCopiedUnderAnotherNameOrPutBackAfterItWentIsNotSentAgain) {
    FakeZaqService fake;
    const std::string path = WriteGroups(1);
    mWriter->SetBufferDivideTime(1800000000); // ready, and so is every older name
    const std::string bytes = test::ReadAll(path);
    SendFile(path);
    ASSERT_TRUE(fake.WaitForRecords(1, kWaitTimeout));
    ASSERT_FALSE(PathExists(path));

    // Under an older name: kept and reported, not read.
    const std::string older = mDir.Write("send_buffer_file_1600000000", bytes);
    test::TakeAlarms();
    mWriter->SendBufferFiles();
    mWriter->SendBufferFiles();
    EXPECT_EQ(1U, fake.Requests().size());
    EXPECT_TRUE(PathExists(older));
    const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
    EXPECT_EQ(1U, test::CountAlarms(alarms, "SECONDARY_READ_WRITE_ALARM"));
    EXPECT_TRUE(std::any_of(alarms.begin(), alarms.end(), [&](const test::RaisedAlarm& alarm) {
        return alarm.message
            == "buffer file kept: " + older
            + ", it was written as send_buffer_file_1700000000: copied or renamed, not sent; rename it back to send it";
    }));

    // Put back under its own name: the ledger still names its record.
    test::ReplaceFile(path, bytes);
    mWriter->SendBufferFiles();
    EXPECT_EQ(1U, fake.Requests().size());
    EXPECT_FALSE(PathExists(path));
}

TEST_F(DiskBufferResendTest, AFileCutAtARecordBoundaryIsReportedAsCut) {
    FakeZaqService fake;
    const std::string path = WriteGroups(2);
    const RawFile whole = RawFile::Split(test::ReadAll(path));
    ASSERT_EQ(3U, whole.records.size());
    struct Case {
        const char* name;
        size_t records;
        bool cut;
    } cases[] = {
        {"the whole file", 3, false},
        {"its closing record cut off", 2, true},
        {"cut after its first record", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawFile file = whole;
        file.records.resize(c.records);
        test::ReplaceFile(path, file.Join());
        LogCapture log;
        test::TakeAlarms();
        const size_t before = fake.RecordCount();
        // A restarted writer, so that the ledger of the earlier rows is not read.
        auto writer = MakeWriter();
        std::filesystem::remove(mDir.File(BufferSentLedger::kFileName));
        BufferFileLayout layout;
        ASSERT_TRUE(writer->CheckBufferFileHeader(path, layout));
        writer->SendEncryptionBuffer(path, layout);
        const size_t data = std::min<size_t>(c.records, 2);
        EXPECT_TRUE(fake.WaitForRecords(before + data, kWaitTimeout));
        EXPECT_FALSE(PathExists(path));
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        const std::string message = "buffer file cut: " + path + " ends after " + std::to_string(data)
            + " records without its closing record, records after them are lost";
        EXPECT_EQ(c.cut, std::any_of(alarms.begin(), alarms.end(), [&](const test::RaisedAlarm& alarm) {
                      return alarm.type == "DISCARD_SECONDARY_ALARM" && alarm.message == message;
                  }));
        EXPECT_EQ(c.cut ? 1U : 0U, test::CountAlarms(alarms, "DISCARD_SECONDARY_ALARM"));
    }
}

TEST_F(DiskBufferResendTest, ARecordWaitsInItsFileUntilAFlusherNamesItsEndpoint) {
    const std::string path = WriteGroupForRunningWriter();
    FakeZaqService fake;
    // Captured before the threads start: they log too.
    LogCapture log;
    test::TakeAlarms();
    auto writer = MakeWriter(true, false);
    writer->AddConfiguredDestination("another", "other.test");
    writer->Init();
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            return log.Contains(
                {"buffer file kept, records for destinations not configured:1", "destination:proj.zaq.test"});
        },
        kWaitTimeout));
    EXPECT_TRUE(fake.Requests().empty());
    EXPECT_TRUE(PathExists(path));
    EXPECT_EQ(1U, CountAlarms("SEND_DATA_FAIL_ALARM"));

    // A flusher built later names it: the sender goes at once, not after its period.
    writer->AddConfiguredDestination("proj", "zaq.test");
    ASSERT_TRUE(fake.WaitForRecords(1, kWaitTimeout));
    EXPECT_EQ("topic-0", fake.Records().at(0).group.topic());
    EXPECT_TRUE(test::WaitUntil([&] { return !PathExists(path); }, kWaitTimeout));
    writer->Stop();
}

// A record whose endpoint no flusher names any more (a misspelt one, mended) goes to
// its project on the one endpoint the flushers name for that project now; while they
// name it on several, or not at all, it waits in its file.
TEST_F(DiskBufferResendTest, ARecordForAnEndpointNoLongerConfiguredGoesToItsProjectsOne) {
    FlusherZAQ misspelt;
    misspelt.mProject = "proj";
    misspelt.mRegion = "region-a";
    misspelt.mEndpoint = "zaq.tset";
    misspelt.mCompressor = CompressorFactory::GetInstance()->CreateByType(CompressType::LZ4);
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> configured;
        bool sent;
    } cases[] = {
        {"the project on one other endpoint", {{"proj", "zaq.test"}}, true},
        {"the project on two other endpoints", {{"proj", "zaq.test"}, {"proj", "other.test"}}, false},
        {"only another project on an endpoint", {{"victim", "zaq.test"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mClock.Advance(1s);
        mWriter->SetBufferFilePath(mDir.Path());
        const test::ZaqBody body = test::LogGroupBody("lz4", "misdirected", 5);
        auto item = Item(body.body, RawDataType::EVENT_GROUP, "app", &misspelt, body.rawSize);
        ASSERT_TRUE(mWriter->SendToBufferFile(item.get()));
        const std::string path = CurrentFile();
        FakeZaqService fake;
        LogCapture log;
        auto writer = MakeWriter(false, false);
        for (const auto& [project, endpoint] : c.configured) {
            writer->AddConfiguredDestination(project, endpoint);
        }
        BufferFileLayout layout;
        ASSERT_TRUE(writer->CheckBufferFileHeader(path, layout));
        writer->SendEncryptionBuffer(path, layout);
        EXPECT_EQ(c.sent, !PathExists(path));
        if (c.sent) {
            ASSERT_TRUE(fake.WaitForRecords(1, kWaitTimeout));
            EXPECT_EQ("misdirected", fake.Records().at(0).group.topic());
            EXPECT_TRUE(log.Contains({"sent to their project's configured endpoint", "written for:zaq.tset",
                                      "sent to:zaq.test"}));
        } else {
            EXPECT_TRUE(fake.Requests().empty());
            EXPECT_TRUE(log.Contains({"buffer file kept, records for destinations not configured:1"}));
            std::filesystem::remove(path);
        }
    }
}

TEST_F(DiskBufferResendTest, AnApmRecordIsSentOnlyToThePathOfItsType) {
    FlusherZAQ apm;
    apm.mProject = "proj";
    apm.mRegion = "region-a";
    apm.mEndpoint = test::kFakeZaqEndpoint;
    apm.mTelemetryType = zaq_logs::ZAQ_TELEMETRY_TYPE_APM_TRACES;
    apm.mCompressor = CompressorFactory::GetInstance()->CreateByType(CompressType::LZ4);
    struct Case {
        const char* name;
        std::string subpath;
        bool sent;
    } cases[] = {
        {"the path of its type", APM_TRACES_PATH, true},
        {"the path of another type", APM_METRICS_PATH, false},
        {"a logstore's path", "/logstores/app/shards/lb", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        apm.mSubpath = c.subpath;
        FakeZaqService fake;
        const test::ZaqBody body = test::LogGroupBody("lz4", "apm", 5);
        auto item = Item(body.body, RawDataType::EVENT_GROUP, "", &apm, body.rawSize);
        ASSERT_TRUE(mWriter->SendToBufferFile(item.get()));
        const std::string path = CurrentFile();
        LogCapture log;
        SendFile(path);
        const auto requests = fake.Requests();
        ASSERT_EQ(c.sent ? 1U : 0U, requests.size());
        if (c.sent) {
            EXPECT_EQ(APM_TRACES_PATH, requests[0].target);
        } else {
            EXPECT_TRUE(log.Contains({"buffer record names an invalid destination", "subpath:" + c.subpath}));
        }
        EXPECT_FALSE(PathExists(path));
        mClock.Advance(1s);
        mWriter->SetBufferFilePath(mDir.Path());
    }
}

TEST_F(DiskBufferResendTest, AFileOfThePreviousLayoutIsReadButSentOnlyToConfiguredProjects) {
    FakeZaqService fake;
    const test::ZaqBody mine = test::LogGroupBody("lz4", "mine", 5);
    const test::ZaqBody relabelled = test::LogGroupBody("lz4", "relabelled", 5);
    const std::string path = mDir.Write("send_buffer_file_1600000000",
                                        mEncryption->BuildHeader()
                                            + OlderLayoutRecord(LogsLabel("proj", mine.rawSize), mine.body)
                                            + OlderLayoutRecord(LogsLabel("victim", relabelled.rawSize),
                                                                relabelled.body));
    LogCapture log;
    test::TakeAlarms();
    SendFile(path);
    ASSERT_TRUE(fake.WaitForRecords(1, kWaitTimeout));
    EXPECT_EQ(1U, fake.Requests().size());
    EXPECT_EQ("mine", fake.Records().at(0).group.topic());
    EXPECT_TRUE(log.Contains({"buffer file of the older layout", "file:" + path}));
    EXPECT_TRUE(log.Contains(
        {"buffer file kept, records for destinations not configured:1", "destination:victim.zaq.test"}));
    EXPECT_EQ(1U, CountAlarms("SEND_DATA_FAIL_ALARM"));
    EXPECT_TRUE(PathExists(path));

    // Once a flusher names that project there, the record that waited goes, and only it.
    mWriter->AddConfiguredDestination("victim", test::kFakeZaqEndpoint);
    SendFile(path);
    ASSERT_TRUE(fake.WaitForRecords(2, kWaitTimeout));
    EXPECT_EQ(2U, fake.Requests().size());
    EXPECT_EQ("victim", fake.Records().at(1).project);
    EXPECT_FALSE(PathExists(path));
}

TEST_F(DiskBufferResendTest, AVersionOneFileIsReadAndSent) {
    FakeZaqService fake;
    const test::ZaqBody body = test::LogGroupBody("lz4", "v1", 7);
    zaq_logs::FerrowBufferMeta meta;
    meta.set_project("proj");
    meta.set_region("r");
    meta.set_tessuid("");
    meta.set_logstore("legacy");
    meta.set_datatype(1);
    meta.set_rawsize(static_cast<int32_t>(body.rawSize));
    meta.set_endpoint("zaq.test");
    const std::string metaBytes = meta.SerializeAsString();
    std::string cipher = body.body;
    cipher.resize((cipher.size() + 31) / 32 * 32, '\0');
    for (size_t i = 0; i < cipher.size(); ++i) {
        cipher[i] = static_cast<char>(cipher[i] ^ test::kBufferKeyV1[i % 32]);
    }
    std::string header = test::kBufferMagic + "key_version:1";
    header.resize(128, '\0');
    const std::string head = test::RecordHeaderBytes(static_cast<uint32_t>(body.body.size()),
                                                     static_cast<uint32_t>(cipher.size()),
                                                     static_cast<uint32_t>(metaBytes.size()) + 65536, 1700000000);
    mDir.Write("send_buffer_file_1600000000", header + head + metaBytes + cipher);
    LogCapture log;
    mWriter->SendBufferFiles();
    ASSERT_TRUE(fake.WaitForRecords(1, kWaitTimeout));
    const auto record = fake.Records().at(0);
    EXPECT_EQ("legacy", record.logstore);
    EXPECT_EQ("v1", record.group.topic());
    EXPECT_TRUE(log.Contains({"check local encryption file", "key_version:1"}));
    EXPECT_FALSE(PathExists(mDir.File("send_buffer_file_1600000000")));
}

TEST_F(DiskBufferResendTest, AWriterKilledInARecordLosesOnlyThatRecord) {
    // The child writes five records and is killed half-way through the third.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int writes = 0;
        mIo.onWrite = [&](int fd, const char* data, size_t size) -> ssize_t {
            if (++writes == 4) { // header, records 1 and 2, then record 3
                BufferFileIo::System()->Write(fd, data, size / 2);
                ::raise(SIGKILL);
            }
            return -2;
        };
        WriteGroups(5);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));

    FakeZaqService fake;
    const std::string path = mDir.File("send_buffer_file_1700000000");
    ASSERT_TRUE(PathExists(path));
    LogCapture log;
    test::TakeAlarms();
    mWriter->SendBufferFiles();
    ASSERT_TRUE(fake.WaitForRecords(2, kWaitTimeout));
    EXPECT_EQ("topic-0", fake.Records().at(0).group.topic());
    EXPECT_EQ("topic-1", fake.Records().at(1).group.topic());
    EXPECT_FALSE(PathExists(path));
    EXPECT_TRUE(log.Contains({"send buffer file, discard LogGroup count:1"}));
    EXPECT_EQ(1U, CountAlarms("DISCARD_SECONDARY_ALARM"));
}

TEST_F(DiskBufferResendTest, StopDuringAStalledResendKeepsTheRecordForTheNextRun) {
    const std::string path = WriteGroupForRunningWriter();
    {
        FakeZaqService stalled;
        ZaqAnswer stall;
        stall.fault = ZaqAnswer::Fault::Stall;
        stalled.Enqueue(stall);
        // Captured before the threads start: they log too.
        LogCapture log;
        auto writer = MakeWriter(true);
        writer->Init();
        ASSERT_TRUE(stalled.WaitForRequests(1, kWaitTimeout));
        writer->Stop();
        EXPECT_TRUE(log.Contains({"disk buffer sender:stopped successfully"}));
        EXPECT_EQ(0U, stalled.RecordCount());
    }
    ASSERT_TRUE(PathExists(path));
    const auto records = ReadAll(path);
    ASSERT_EQ(1U, records.size());
    EXPECT_EQ(0, records[0].header.mHandled);

    FakeZaqService healthy;
    mWriter->SetBufferDivideTime(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
    mWriter->SendBufferFiles();
    EXPECT_TRUE(healthy.WaitForRecords(1, kWaitTimeout));
    EXPECT_FALSE(PathExists(path));
}

} // namespace ferrow

namespace ferrow {

// One flipped bit in a sealed file of ten records costs at most the record it lies in:
// the reader goes on at the next record that authenticates at its place, and the alarm
// at the file's deletion counts what is lost; a file of which nothing authenticates
// (its file id damaged) is kept.
TEST_F(DiskBufferResendTest, AFlippedBitCostsTheRecordItLiesInOnly) {
    constexpr int kRecords = 10;
    constexpr size_t kDamaged = 2; // the third record
    // Where a bit is flipped, from the starts of the records (the closing one last).
    using Where = std::function<size_t(const std::vector<size_t>&)>;
    const auto inRecord = [](size_t field) { return Where([field](const auto& starts) { return starts[kDamaged] + field; }); };
    const struct Case {
        const char* name;
        Where where;
        int bit;
        size_t sent;
        // The deletion's alarm, or empty for none; "kept" for a file kept unread.
        std::string discard;
        bool cut = false;
        // The file ends in the middle of the damaged record instead.
        bool cutHere = false;
    } cases[] = {
        {"payload length, low bit", inRecord(0), 0, 9, "discard 1 logGroups: 0 given up, 1 unreadable"},
        {"stored length, low bit", inRecord(4), 0, 9, "discard 1 logGroups: 0 given up, 1 unreadable"},
        {"stored length, past the file's end", inRecord(4), 27, 9, "discard 1 logGroups: 0 given up, 1 unreadable"},
        {"meta length", inRecord(8), 2, 9, "discard 1 logGroups: 0 given up, 1 unreadable"},
        {"write time", inRecord(12), 0, 9, "discard 1 logGroups: 0 given up, 1 unreadable"},
        {"record kind", inRecord(20), 0, 9, "discard 1 logGroups: 0 given up, 1 unreadable"},
        {"label byte", inRecord(26), 4, 9, "discard 1 logGroups: 0 given up, 1 unreadable"},
        {"payload byte", [](const auto& starts) { return starts[kDamaged + 1] - 20; }, 7, 9,
         "discard 1 logGroups: 0 given up, 1 unreadable"},
        {"handled mark set without the ledger", inRecord(16), 0, 9,
         "discard 1 logGroups: 0 given up, 0 unreadable (damaged), 1 marked sent though never sent (removed)"},
        {"closing record's count", [](const auto& starts) { return starts.back() + 30; }, 1, 10, "", true},
        {"closing record's stored length", [](const auto& starts) { return starts.back() + 4; }, 0, 10, "", true},
        {"cut in the middle of the record", inRecord(40), -1, 2,
         "discard 1 logGroups: 0 given up, 1 or more unreadable", true, true},
        {"file id in the header", [](const auto&) { return size_t{60}; }, 0, 0, "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mClock.Advance(1s);
        mWriter->SetBufferFilePath(mDir.Path());
        const std::string path = WriteGroups(kRecords);
        std::string bytes = test::ReadAll(path);
        const RawFile raw = RawFile::Split(bytes);
        ASSERT_EQ(static_cast<size_t>(kRecords + 1), raw.records.size());
        std::vector<size_t> starts;
        size_t at = raw.header.size();
        for (const RawRecord& record : raw.records) {
            starts.push_back(at);
            at += record.head.size() + record.meta.size() + record.cipher.size();
        }
        const size_t offset = c.where(starts);
        if (c.cutHere) {
            bytes.resize(offset);
        } else {
            if (c.name == std::string("file id in the header")) {
                // Another hexadecimal digit: the header still reads as a valid one.
                const size_t digit = bytes.find("file_id:") + 8;
                ASSERT_LT(digit, raw.header.size());
                bytes[digit] = bytes[digit] == '0' ? '1' : '0';
            } else {
                char& byte = bytes[offset + static_cast<size_t>(c.bit / 8)];
                byte = static_cast<char>(byte ^ (1 << (c.bit % 8)));
            }
        }
        test::ReplaceFile(path, bytes);
        std::filesystem::remove(mDir.File(BufferSentLedger::kFileName));
        FakeZaqService fake;
        LogCapture log;
        test::TakeAlarms();
        auto writer = MakeWriter();
        writer->SetBufferDivideTime(1800000000);
        BufferFileLayout layout;
        const bool readable = writer->CheckBufferFileHeader(path, layout);
        ASSERT_TRUE(readable);
        writer->SendEncryptionBuffer(path, layout);
        EXPECT_EQ(c.sent, fake.Requests().size());
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        const auto raised = [&](const std::string& type, const std::string& text) {
            return std::any_of(alarms.begin(), alarms.end(), [&](const test::RaisedAlarm& alarm) {
                return alarm.type == type && alarm.message.find(text) != std::string::npos;
            });
        };
        if (c.discard == "kept") {
            EXPECT_TRUE(PathExists(path));
            EXPECT_TRUE(raised("ENCRYPT_DECRYPT_FAIL_ALARM", "buffer file kept: " + path + ", none of its records"));
            EXPECT_FALSE(raised("DISCARD_SECONDARY_ALARM", ""));
            continue;
        }
        EXPECT_FALSE(PathExists(path));
        if (c.discard.empty()) {
            EXPECT_FALSE(raised("DISCARD_SECONDARY_ALARM", "delete buffer file"));
        } else {
            EXPECT_TRUE(raised("DISCARD_SECONDARY_ALARM", "delete buffer file: " + path + ", " + c.discard))
                << ::testing::PrintToString(alarms);
        }
        EXPECT_EQ(c.cut, raised("DISCARD_SECONDARY_ALARM", "buffer file cut: " + path));
    }
}

} // namespace ferrow
