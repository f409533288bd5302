// Resends of buffer files against the fake service over verified HTTPS, in an
// isolated network where "proj.zaq.test" (and "victim.zaq.test") is 127.0.0.1:443:
// what each answer leads to, tampered records, destinations and paths no flusher
// names, files of the previous layout and of key version 1, a writer killed in the
// middle of a record, and a stop while the service stalls.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "common/FileSystemUtil.h"
#include "common/http/HttpRequest.h"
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

    // A buffer file of `count` log groups; their bodies in `bodies`.
    std::string WriteGroups(int count, std::vector<test::ZaqBody>* bodies = nullptr) {
        for (int i = 0; i < count; ++i) {
            test::ZaqBody body = test::LogGroupBody("lz4", "topic-" + std::to_string(i), 5);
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
    } cases[] = {
        {"quota retried after seconds that double", {quota, quota, ZaqAnswer::Accept()}, true, {5s, 10s}, 2, 0},
        {"server error retried", {busy, ZaqAnswer::Accept()}, true, {50ms}, 1, 0},
        {"server error again and again", {busy, busy, busy, ZaqAnswer::Accept()}, true, {50ms, 50ms, 50ms}, 3, 2},
        {"network error retried", {reset, ZaqAnswer::Accept()}, true, {50ms}, 1, 0},
        {"unauthorized retried silently", {unauthorized, unauthorized, ZaqAnswer::Accept()}, true, {1s, 2s}, 0, 1},
        {"a wrong secret retried as unauthorized", {wrongSecret, wrongSecret, ZaqAnswer::Accept()}, true, {1s, 2s}, 0, 1},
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
        const size_t sleepsBefore = mClock.Sleeps().size();
        LogCapture log;
        test::TakeAlarms();
        SendFile(path);
        EXPECT_FALSE(PathExists(path));
        EXPECT_EQ(c.answers.size(), fake.Requests().size());
        EXPECT_EQ(c.delivered, fake.WaitForRecords(1, c.delivered ? kWaitTimeout : 0s));
        const auto sleeps = mClock.Sleeps();
        EXPECT_EQ(c.waits, std::vector<std::chrono::nanoseconds>(sleeps.begin() + sleepsBefore, sleeps.end()));
        EXPECT_EQ(c.retryWarnings, log.Count({"send data to ZAQ fail:retry later"}));
        EXPECT_EQ(c.delivered, log.Contains({"send buffer file success, delete buffer file:" + path}));
        EXPECT_EQ(c.delivered ? 0U : 1U, log.Count({"send buffer file, discard LogGroup count:1"}));
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        EXPECT_EQ(c.delivered ? 0U : 1U, test::CountAlarms(alarms, "DISCARD_SECONDARY_ALARM"));
        EXPECT_EQ(c.sendFailAlarms, test::CountAlarms(alarms, "SEND_DATA_FAIL_ALARM"));
        mClock.Advance(1s); // the next file gets a name of its own
        mWriter->SetBufferFilePath(mDir.Path());
    }
}

TEST_F(DiskBufferResendTest, ARecordFailingForSixHoursIsGivenUp) {
    FLAGS_send_retry_sleep_interval = 1800 * 1000 * 1000; // half an hour
    FakeZaqService fake;
    fake.SetHandler([](const test::ZaqRequest&) { return ZaqAnswer::Error(503, "ServerBusy", "busy"); });
    const std::string path = WriteGroups(1);
    LogCapture log;
    SendFile(path);
    EXPECT_EQ(12U, fake.Requests().size());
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
    const RawFile pristine = RawFile::Split(test::ReadAll(WriteGroups(2)));
    ASSERT_EQ(2U, pristine.records.size());
    ASSERT_EQ(pristine.records[0].cipher.size(), pristine.records[1].cipher.size());
    mClock.Advance(1s);
    mWriter->SetBufferFilePath(mDir.Path());
    const RawFile another = RawFile::Split(test::ReadAll(WriteGroups(1)));

    // A longer label moves every later record too: the label rows change a file of one.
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
    struct Case {
        const char* name;
        RawFile file;
        size_t refused;
    } cases[] = {
        {"project relabelled to one the service also has",
         WithFirstLabel(first, [](zaq_logs::FerrowBufferMeta& m) { m.set_project("victim"); }), 1},
        {"logstore relabelled", WithFirstLabel(first, [](zaq_logs::FerrowBufferMeta& m) { m.set_logstore("stolen"); }),
         1},
        {"account id relabelled",
         WithFirstLabel(first, [](zaq_logs::FerrowBufferMeta& m) { m.set_tessuid("account-2"); }), 1},
        {"region relabelled", WithFirstLabel(first, [](zaq_logs::FerrowBufferMeta& m) { m.set_region("region-b"); }),
         1},
        {"shard hash key relabelled",
         WithFirstLabel(first, [](zaq_logs::FerrowBufferMeta& m) { m.set_shardhashkey("other-key"); }), 1},
        {"write time in the record header rewritten",
         WithFirstHead(first, [](EncryptionStateMeta& h) { h.mTimeStamp += 1; }), 1},
        {"first record cut out, the second now at its offset", secondMoved, 1},
        {"two records swapped", recordsSwapped, 2},
        {"two records' ciphertexts swapped", ciphersSwapped, 2},
        {"a record under another buffer file's header, at its own offset", inAnotherFile, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeZaqService fake;
        const std::string path = mDir.Write("send_buffer_file_1600000000", c.file.Join());
        LogCapture log;
        test::TakeAlarms();
        SendFile(path);
        EXPECT_TRUE(fake.Requests().empty());
        EXPECT_EQ(c.refused, CountAlarms("ENCRYPT_DECRYPT_FAIL_ALARM"));
        EXPECT_EQ(c.refused, log.Count({"decrypt error, project_name"}));
        EXPECT_TRUE(log.Contains({"send buffer file, discard LogGroup count:" + std::to_string(c.refused)}));
        EXPECT_FALSE(PathExists(path));
    }
    // Untouched, the same bytes are sent: the rows failed for their change alone.
    FakeZaqService fake;
    SendFile(mDir.Write("send_buffer_file_1600000000", pristine.Join()));
    EXPECT_TRUE(fake.WaitForRecords(2, kWaitTimeout));
}

TEST_F(DiskBufferResendTest, ARecordWaitsInItsFileUntilAFlusherNamesItsEndpoint) {
    const std::string path = WriteGroupForRunningWriter();
    FakeZaqService fake;
    // Captured before the threads start: they log too.
    LogCapture log;
    test::TakeAlarms();
    auto writer = MakeWriter(true, false);
    writer->AddConfiguredDestination("proj", "other.test");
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
