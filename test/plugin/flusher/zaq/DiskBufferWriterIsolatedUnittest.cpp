// Resends of buffer files against the fake service over verified HTTPS, in an
// isolated network where "proj.zaq.test" is 127.0.0.1:443: what each answer leads
// to, files of key version 1, a writer killed in the middle of a record, and a stop
// while the service stalls.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "common/FileSystemUtil.h"
#include "common/http/HttpRequest.h"
#include "plugin/flusher/zaq/ZAQClientManager.h"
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
    ZaqAnswer reset;
    reset.fault = ZaqAnswer::Fault::Reset;
    struct Case {
        const char* name;
        std::vector<ZaqAnswer> answers;
        bool delivered;
        std::vector<std::chrono::nanoseconds> waits;
        size_t retryWarnings;
    } cases[] = {
        {"quota retried after seconds that double", {quota, quota, ZaqAnswer::Accept()}, true, {5s, 10s}, 2},
        {"server error retried", {busy, ZaqAnswer::Accept()}, true, {50ms}, 1},
        {"network error retried", {reset, ZaqAnswer::Accept()}, true, {50ms}, 1},
        {"unauthorized retried silently", {unauthorized, unauthorized, ZaqAnswer::Accept()}, true, {1s, 2s}, 0},
        {"no available host retried silently",
         {ZaqAnswer::Error(500, "RequestError", "can not get available host"), ZaqAnswer::Accept()},
         true,
         {50ms},
         0},
        {"parameter invalid discarded", {ZaqAnswer::Error(400, "ParameterInvalid", "bad")}, false, {}, 0},
        {"other code discarded", {ZaqAnswer::Error(404, "ProjectNotExist", "gone")}, false, {}, 0},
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
        mWriter->SendEncryptionBuffer(path, 2);
        EXPECT_FALSE(PathExists(path));
        EXPECT_EQ(c.answers.size(), fake.Requests().size());
        EXPECT_EQ(c.delivered, fake.WaitForRecords(1, c.delivered ? kWaitTimeout : 0s));
        const auto sleeps = mClock.Sleeps();
        EXPECT_EQ(c.waits, std::vector<std::chrono::nanoseconds>(sleeps.begin() + sleepsBefore, sleeps.end()));
        EXPECT_EQ(c.retryWarnings, log.Count({"send data to ZAQ fail:retry later"}));
        EXPECT_EQ(c.delivered, log.Contains({"send buffer file success, delete buffer file:" + path}));
        EXPECT_EQ(c.delivered ? 0U : 1U, log.Count({"send buffer file, discard LogGroup count:1"}));
        EXPECT_EQ(c.delivered ? 0U : 1U, CountAlarms("DISCARD_SECONDARY_ALARM"));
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
    mWriter->SendEncryptionBuffer(path, 2);
    EXPECT_EQ(12U, fake.Requests().size());
    EXPECT_FALSE(PathExists(path));
    EXPECT_TRUE(log.Contains({"send buffer file, discard LogGroup count:1"}));
}

TEST_F(DiskBufferResendTest, AnUnknownTelemetryTypeIsDiscardedWithoutASend) {
    FakeZaqService fake;
    zaq_logs::FerrowBufferMeta meta;
    meta.set_project("proj");
    meta.set_region("r");
    meta.set_tessuid("");
    meta.set_logstore("app");
    meta.set_endpoint("zaq.test");
    std::string metaBytes = meta.SerializeAsString() + std::string("\x48\x07", 2); // telemetrytype 7
    const test::ZaqBody body = test::LogGroupBody("lz4");
    std::unique_ptr<char[]> cipher;
    int32_t cipherLength = 0;
    ASSERT_TRUE(mEncryption->Encrypt(body.body.data(), static_cast<int32_t>(body.body.size()), cipher, cipherLength));
    const std::string head = test::RecordHeaderBytes(static_cast<uint32_t>(body.body.size()),
                                                     static_cast<uint32_t>(cipherLength),
                                                     static_cast<uint32_t>(metaBytes.size()) + 65536, 1700000000);
    const std::string path = mDir.Write("send_buffer_file_1600000000", mEncryption->BuildHeader() + head + metaBytes
                                                                           + std::string(cipher.get(), cipherLength));
    LogCapture log;
    mWriter->SendEncryptionBuffer(path, 2);
    EXPECT_EQ(0U, fake.Requests().size());
    EXPECT_FALSE(PathExists(path));
    EXPECT_TRUE(log.Contains({"Unhandled telemetry type"}));
    EXPECT_TRUE(log.Contains({"send buffer file, discard LogGroup count:1"}));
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
    FLAGS_buffer_check_period = 3600;
    mClock.Set(std::chrono::system_clock::now() - 10s);
    const std::string path = WriteGroups(1);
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
